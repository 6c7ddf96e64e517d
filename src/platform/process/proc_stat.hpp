// A process's line in /proc/<pid>/stat, read and parsed here alone: its state, its parent, its
// process group and its start time. Made of system calls only, with no allocation and no library,
// so that a child between its fork and its exec and the end watch (which runs before anything of
// the program is set up: hence the attributes) read it as the program's own threads do.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#define PROC_STAT_CODE __attribute__((no_sanitize("address", "undefined"), no_stack_protector))

namespace proc_stat {

struct Fields {
  char state;                // field 3: 'R', 'S', ... 'Z' (a zombie), 'X' (dead)
  long long parent;          // field 4
  long long group;           // field 5: the process group
  unsigned long long start;  // field 22: the start time, in clock ticks since boot
};

// Parses the `size` bytes of a stat line. The command name in parentheses (field 2) may hold
// anything, parentheses and spaces included: the fields start after its last ')'. False when a
// field up to the start time is missing or not a number (`out` then holds what was read so far).
// Fields are set one by one, never copied or cleared whole: the compiler may make a library call of
// that, and the end watch may have unmapped the library.
PROC_STAT_CODE inline bool parse(const char* text, long size, Fields& out) {
  long close = -1;
  for (long i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  if (close < 0) return false;
  out.state = 0;
  int field = 2;
  bool in_field = false;
  unsigned long long value = 0;
  for (long i = close + 1; i <= size; ++i) {
    const char c = i < size ? text[i] : ' ';
    if (c == ' ' || c == '\n') {
      if (!in_field) continue;
      in_field = false;
      if (field == 4) out.parent = static_cast<long long>(value);
      if (field == 5) out.group = static_cast<long long>(value);
      if (field == 22) {
        out.start = value;
        return true;
      }
      continue;
    }
    if (!in_field) {
      in_field = true;
      ++field;
      value = 0;
    }
    if (field == 3) {
      out.state = c;
    } else if (field == 4 || field == 5 || field == 22) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
  }
  return false;
}

// Reads and parses the stat file `path`, relative to the folder `dir` (AT_FDCWD for an absolute
// path), through `sys(number, args...)`, which returns the result or minus the error number: 1
// when it was read, 0 when no such process is to be seen, -1 when /proc could not tell.
template <typename Sys>
PROC_STAT_CODE int read_file(Sys sys, int dir, const char* path, Fields& out) {
  const long fd = sys(SYS_openat, dir, reinterpret_cast<long>(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, 0);
  if (fd == -ENOENT || fd == -ESRCH) return 0;
  if (fd < 0) return -1;
  // The kernel writes the line whole in one read; the fields read here lie well within it.
  char text[1024];
  long got;
  do got = sys(SYS_read, fd, reinterpret_cast<long>(text), sizeof text, 0, 0);
  while (got == -EINTR);
  sys(SYS_close, fd, 0, 0, 0, 0);
  if (got <= 0) return got == -ESRCH ? 0 : -1;
  return parse(text, got, out) ? 1 : -1;
}

// The stat line of process `pid`, through `sys` as above.
template <typename Sys>
PROC_STAT_CODE int read(Sys sys, long long pid, Fields& out) {
  if (pid <= 0) return 0;
  char path[40] = "/proc/";
  char digits[24];
  int n = 0;
  for (long long v = pid; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (int i = 0; tail[i] != '\0'; ++i) path[at++] = tail[i];
  path[at] = '\0';
  return read_file(sys, AT_FDCWD, path, out);
}

// The same through the C library's system calls, for the program's own threads: of process `pid`,
// or of the process whose /proc folder `process_dir` is open (so that every file read of it is of
// one process, whatever number is given out again meanwhile).
int read(long long pid, Fields& out);
int read_at(int process_dir, Fields& out);

}  // namespace proc_stat
