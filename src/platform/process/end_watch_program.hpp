// The end watch itself (platform/process/end_watch), once started: system calls only, no allocation, no
// library. Two programs run it: a small freestanding one carried inside this library as bytes
// (end_watch_program.cpp, started from memory), and, where the kernel will not run a program from
// memory, this program's own file, whose start-up recognises a watch before anything of the
// program runs (no sanitizer runtime, no library initialised: hence the attributes). Each gives
// the watch its own way to make a system call: `sys(number, args...)`, returning the result or
// minus the error number.
//
// What a watch is given, in its arguments:
//   end-watch WATCHED READY KILL WRITE [@GROUPS] [FOLDER]...
// WATCHED: a descriptor of the process to outlive; READY: where it says it is in place, or -1
// where nobody waits for the word; KILL: 1
// for kill(-1, SIGKILL); WRITE: a descriptor to write "1" to, or -1, or "N+P": write to N the time
// a write to P (a file of another file system) was given there: "ended <s> <ns> <major> <minor>\n",
// that file system's own clock read once everything before it is done, or "N+P+L+R": that, and
// before it what each path listed in L holds (see note_paths), looked up below the folder R;
// GROUPS: a descriptor of a table of process groups to kill (GroupSlot records, read only once the
// program has ended); FOLDER: absolute paths of folders to remove, in order.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <linux/openat2.h>

#include "platform/process/proc_stat.hpp"

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

#define END_WATCH_CODE __attribute__((no_sanitize("address", "undefined"), no_stack_protector, no_builtin))

namespace end_watch::program {

inline constexpr char kName[] = "end-watch";
// The texts it passes to the kernel, named so that the watch started as this program's own file
// can tell where they lie (it lets go of everything else).
inline constexpr char kRoot[] = "/";
inline constexpr char kOne[] = "1";
inline constexpr int kMostFolders = 4;
// The list of paths whose state the end note records: the most paths it may name, each at most
// kLongestPath bytes (a longer one is passed over), and the most bytes it may hold in all. What lies
// beyond is not looked at: the watch's end takes a bounded time.
inline constexpr int kMostPaths = 32768;
inline constexpr int kLongestPath = 4095;
inline constexpr long kMostListBytes = 4L << 20;

// One entry of a table of process groups (group_end): the group's number, which is also its
// leader's PID, and the leader's start time in clock ticks since boot, written in that order
// (the group last, cleared first). A group whose number names a process that started at another
// time is another's: that number was freed and given out again. An entry may name instead, by
// minus its PID, another watch whose parting must be over before an end note is written (the one
// that ends a sandboxed command's domain or cgroup), with that watch's start time.
struct GroupSlot {
  long long group;  // 0: an empty slot; below -1: minus the PID of a watch to outlast
  unsigned long long start_ticks;
};
inline constexpr int kGroupSlots = 1024;
struct Orders {
  int watched;
  int ready;
  bool kill_all;
  int write_fd;
  int stamp_fd;  // -1: write "1"
  int list_fd;   // -1: no paths to look at
  int root_fd;   // the folder the listed paths lie in
  int groups_fd;
  const char* folders[kMostFolders];
  int folder_count;
};

END_WATCH_CODE inline bool same_text(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// A descriptor number; with `none_allowed`, also "-1" for none.
END_WATCH_CODE inline bool read_descriptor(const char* text, bool none_allowed, int& fd) {
  if (none_allowed && same_text(text, "-1")) {
    fd = -1;
    return true;
  }
  if (*text == '\0') return false;
  long n = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || n > 1000000) return false;
    n = n * 10 + (*text - '0');
  }
  fd = static_cast<int>(n);
  return true;
}

// Whether the arguments are a watch's; nothing else is ever taken for one.
END_WATCH_CODE inline bool read_orders(int argc, char** argv, Orders& o) {
  o.watched = o.ready = o.write_fd = o.stamp_fd = o.list_fd = o.root_fd = o.groups_fd = -1;
  o.kill_all = false;
  o.folder_count = 0;
  if (argv == nullptr || argc < 5 || argc > 6 + kMostFolders || !same_text(argv[0], kName)) return false;
  // "N", "N+P" or "N+P+L+R": the note, the file its stamp is read from, the list of paths and
  // their folder.
  char write_arg[48];
  int parts[4] = {0, -1, -1, -1};
  int part_count = 1;
  for (int i = 0; i < 48; ++i) {
    write_arg[i] = argv[4][i];
    if (write_arg[i] == '+') {
      if (part_count == 4) return false;
      parts[part_count++] = i + 1;
      write_arg[i] = '\0';
    }
    if (argv[4][i] == '\0') break;
    if (i == 47) return false;
  }
  if (part_count == 3) return false;
  if (!read_descriptor(argv[1], false, o.watched) || !read_descriptor(argv[2], true, o.ready) ||
      !read_descriptor(write_arg, true, o.write_fd))
    return false;
  if (part_count > 1 && (o.write_fd < 0 || !read_descriptor(write_arg + parts[1], false, o.stamp_fd))) return false;
  if (part_count == 4 && (!read_descriptor(write_arg + parts[2], false, o.list_fd) ||
                          !read_descriptor(write_arg + parts[3], false, o.root_fd)))
    return false;
  if (same_text(argv[3], "1"))
    o.kill_all = true;
  else if (!same_text(argv[3], "0"))
    return false;
  int first_folder = 5;
  if (argc > 5 && argv[5][0] == '@') {
    if (!read_descriptor(argv[5] + 1, false, o.groups_fd)) return false;
    first_folder = 6;
  }
  if (argc - first_folder > kMostFolders) return false;
  for (int i = first_folder; i < argc; ++i) {
    if (argv[i][0] != '/') return false;
    o.folders[o.folder_count++] = argv[i];
  }
  return true;
}

// A system call made directly, with no library: the result, or minus the error number.
#if defined(__x86_64__)
#define END_WATCH_RAW_SYSCALL 1
END_WATCH_CODE inline long raw_syscall(long n, long a, long b, long c, long d, long e) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return r;
}
#elif defined(__aarch64__)
#define END_WATCH_RAW_SYSCALL 1
END_WATCH_CODE inline long raw_syscall(long n, long a, long b, long c, long d, long e) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#endif

// Entry `i` of the table as it stands; false past its end.
template <typename Sys>
END_WATCH_CODE bool read_slot(Sys sys, int table, int i, GroupSlot& slot) {
  slot.group = 0;
  slot.start_ticks = 0;
  return sys(SYS_pread64, table, reinterpret_cast<long>(&slot), sizeof slot,
             static_cast<long>(i) * static_cast<long>(sizeof slot), 0) == static_cast<long>(sizeof slot);
}

// Kills every group the table names that is still the one it names: its leader, where one is to
// be seen, started when the table says. A group whose leader has gone may still hold members (the
// number is not given out again while it does), and is killed too.
template <typename Sys>
END_WATCH_CODE void kill_groups(Sys sys, int table) {
  for (int i = 0; i < kGroupSlots; ++i) {
    GroupSlot slot;
    if (!read_slot(sys, table, i, slot)) break;
    if (slot.group <= 1) continue;
    proc_stat::Fields leader;
    leader.start = 0;
    const int seen = proc_stat::read(sys, slot.group, leader);
    if (seen == 1 && leader.start != slot.start_ticks) continue;
    sys(SYS_kill, -slot.group, SIGKILL, 0, 0, 0);
  }
}

// Waits until every watch the table names has ended, its parting done: one whose number now names
// a process that started at another time has ended already. A watch that is stopped for good holds
// the end note back for good: no note says the run's commands could no longer change anything
// then, which is what such a watch leaves in doubt.
template <typename Sys>
END_WATCH_CODE void outlast_watches(Sys sys, int table) {
  for (int i = 0; i < kGroupSlots; ++i) {
    GroupSlot slot;
    if (!read_slot(sys, table, i, slot)) break;
    if (slot.group >= -1) continue;
    const long pid = -slot.group;
    // The descriptor first, then the start time: a descriptor taken of a number given out again
    // shows a process that started at another time.
    const long fd = sys(SYS_pidfd_open, pid, 0, 0, 0, 0);
    if (fd < 0) continue;  // gone
    proc_stat::Fields watch;
    watch.start = 0;
    if (proc_stat::read(sys, static_cast<pid_t>(pid), watch) == 1 && watch.start == slot.start_ticks) {
      struct pollfd p;
      p.fd = static_cast<int>(fd);
      p.events = POLLIN;
      p.revents = 0;
      while (sys(SYS_ppoll, reinterpret_cast<long>(&p), 1, 0, 0, 0) == 0) {
      }
    }
    sys(SYS_close, fd, 0, 0, 0, 0);
  }
}

// Appends `n` in decimal at `at`; returns the end.
END_WATCH_CODE inline char* put_number(char* at, unsigned long long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

// Appends `n` in decimal at `at`, minus sign included; returns the end.
END_WATCH_CODE inline char* put_signed(char* at, long long n) {
  if (n < 0) {
    *at++ = '-';
    return put_number(at, 0ULL - static_cast<unsigned long long>(n));
  }
  return put_number(at, static_cast<unsigned long long>(n));
}

// Writes all of `size` bytes, or gives up.
template <typename Sys>
END_WATCH_CODE bool write_all(Sys sys, int fd, const char* text, long size) {
  while (size > 0) {
    const long put = sys(SYS_write, fd, reinterpret_cast<long>(text), size, 0, 0);
    if (put == -EINTR) continue;
    if (put <= 0) return false;
    text += put;
    size -= put;
  }
  return true;
}

inline constexpr unsigned kIdentity = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

// How a listed path is looked up below the project: never through a link, and never into another
// file system mounted inside it (a hung FUSE or NFS mount there would hold the watch for good).
inline constexpr unsigned long long kBelowRoot =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

// Puts at `at` the end note's record of the NUL-ended `path`, which holds what `st` tells (nothing
// where none); returns the end.
END_WATCH_CODE inline char* put_record(char* at, const struct statx* st, const char* path) {
  if (st == nullptr) {
    *at++ = '-';
  } else {
    const unsigned type = st->stx_mode & S_IFMT;
    *at++ = type == S_IFREG ? 'f' : type == S_IFDIR ? 'd' : type == S_IFLNK ? 'l' : 'o';
    *at++ = ' ';
    at = put_number(at, st->stx_dev_major);
    *at++ = ' ';
    at = put_number(at, st->stx_dev_minor);
    *at++ = ' ';
    at = put_number(at, st->stx_ino);
    *at++ = ' ';
    at = put_number(at, st->stx_size);
    *at++ = ' ';
    at = put_signed(at, st->stx_mtime.tv_sec);
    *at++ = ' ';
    at = put_number(at, st->stx_mtime.tv_nsec);
    *at++ = ' ';
    at = put_signed(at, st->stx_ctime.tv_sec);
    *at++ = ' ';
    at = put_number(at, st->stx_ctime.tv_nsec);
  }
  *at++ = ' ';
  while (*path != '\0') *at++ = *path++;
  *at++ = '\0';
  return at;
}

// Looks up each path of the list `list` (paths relative to the folder `root`, each ended by a NUL)
// and writes to `note` what it holds, by what the kernel keeps of it, no content read, without
// following a link on the way or at its end: a record per path, ended by a NUL,
//   "<kind> <major> <minor> <inode> <size> <mtime s> <mtime ns> <ctime s> <ctime ns> <path>"
// where kind is f (a file), d (a folder), l (a link) or o (anything else), or "- <path>" where
// nothing is there. A path that cannot be told (a link on the way, another file system on the way or
// at its end, a failure, one too long) gets none. The folders of consecutive paths are opened once. False where the note could not be
// written.
template <typename Sys>
END_WATCH_CODE bool note_paths(Sys sys, int note, int list, int root) {
  char in[2 * (kLongestPath + 1)];
  char out[16384];
  long out_size = 0;
  char parent[kLongestPath + 1];
  long parent_size = -1;  // the folder open (or not) as parent_fd; -1: none yet
  long parent_fd = -1;    // or minus the error its open gave
  long offset = 0;
  int paths = 0;
  bool written = true;
  while (paths < kMostPaths && offset < kMostListBytes) {
    long got;
    do got = sys(SYS_pread64, list, reinterpret_cast<long>(in), sizeof in - 1, offset, 0);
    while (got == -EINTR);
    if (got <= 0) break;
    long start = 0;
    while (start < got && paths < kMostPaths) {
      long end = start;
      while (end < got && in[end] != '\0') ++end;
      if (end == got) break;  // cut off by the buffer: read again from its start
      const char* path = in + start;
      const long size = end - start;
      start = end + 1;
      if (size == 0 || size > kLongestPath || path[0] == '/') continue;
      ++paths;
      long slash = size - 1;
      while (slash >= 0 && path[slash] != '/') --slash;
      const char* name = path + slash + 1;
      if (name[0] == '\0' || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) continue;
      long folder = root;
      if (slash > 0) {
        bool same = parent_size == slash;
        for (long i = 0; same && i < slash; ++i) same = parent[i] == path[i];
        if (!same) {
          if (parent_fd >= 0) sys(SYS_close, parent_fd, 0, 0, 0, 0);
          parent_size = slash;
          for (long i = 0; i < slash; ++i) parent[i] = path[i];
          parent[slash] = '\0';
          struct open_how how;
          how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
          how.mode = 0;
          how.resolve = kBelowRoot;
          do parent_fd = sys(SYS_openat2, root, reinterpret_cast<long>(parent), reinterpret_cast<long>(&how),
                             sizeof how, 0);
          while (parent_fd == -EINTR || parent_fd == -EAGAIN);
        }
        folder = parent_fd;
      }
      struct statx st;
      const struct statx* seen = &st;
      if (folder == -ENOENT || folder == -ENOTDIR) {
        seen = nullptr;
      } else if (folder < 0) {
        continue;
      } else {
        // The path itself is opened as it stands (a link as the link), never across a mount: a
        // statx of a name that is a mount point would ask the file system mounted there.
        struct open_how how;
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.mode = 0;
        how.resolve = kBelowRoot;
        long fd;
        do fd = sys(SYS_openat2, folder, reinterpret_cast<long>(name), reinterpret_cast<long>(&how), sizeof how, 0);
        while (fd == -EINTR || fd == -EAGAIN);
        if (fd == -ENOENT || fd == -ENOTDIR) {
          seen = nullptr;
        } else if (fd < 0) {
          continue;
        } else {
          char empty = '\0';
          const long r = sys(SYS_statx, fd, reinterpret_cast<long>(&empty), AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                             kIdentity, reinterpret_cast<long>(&st));
          sys(SYS_close, fd, 0, 0, 0, 0);
          if (r != 0 || (st.stx_mask & kIdentity) != kIdentity) continue;
        }
      }
      if (out_size + size + 200 > static_cast<long>(sizeof out)) {
        written = written && write_all(sys, note, out, out_size);
        out_size = 0;
      }
      out_size = put_record(out + out_size, seen, path) - out;
    }
    if (start == 0) {
      // No whole path in a full buffer: one longer than any looked at, passed over to its end.
      for (;;) {
        long i = 0;
        while (i < got && in[i] != '\0') ++i;
        offset += i < got ? i + 1 : got;
        if (i < got) break;
        do got = sys(SYS_pread64, list, reinterpret_cast<long>(in), sizeof in - 1, offset, 0);
        while (got == -EINTR);
        if (got <= 0) break;
      }
      continue;
    }
    offset += start;
  }
  if (parent_fd >= 0) sys(SYS_close, parent_fd, 0, 0, 0, 0);
  return written && write_all(sys, note, out, out_size);
}

// The end note: "1", or, given a file of the project's file system, the time that file system gives
// a write made now, and which file system it is. Given a list of paths too, what each holds comes
// first (note_paths), looked at after that time was read, so that a change made after the look is
// stamped no earlier; the time's line comes last: a note without it was cut short. Where the stamp
// cannot be read, "1": the note then says the end came, not when.
template <typename Sys>
END_WATCH_CODE void write_end_note(Sys sys, int note, int stamp_from, int list, int root) {
  if (stamp_from >= 0 && sys(SYS_pwrite64, stamp_from, reinterpret_cast<long>(kOne), 1, 0, 0) == 1) {
    struct statx st;
    char empty = '\0';
    if (sys(SYS_statx, stamp_from, reinterpret_cast<long>(&empty), AT_EMPTY_PATH, STATX_CTIME,
            reinterpret_cast<long>(&st)) == 0 &&
        (st.stx_mask & STATX_CTIME) != 0 && st.stx_ctime.tv_sec >= 0) {
      if (list >= 0 && root >= 0 && !note_paths(sys, note, list, root)) return;
      char line[128];
      // Written out, no text of the program's needed: the watch started as the program's own file
      // keeps only the few mappings it names.
      char* at = line;
      *at++ = 'e';
      *at++ = 'n';
      *at++ = 'd';
      *at++ = 'e';
      *at++ = 'd';
      *at++ = ' ';
      at = put_number(at, static_cast<unsigned long long>(st.stx_ctime.tv_sec));
      *at++ = ' ';
      at = put_number(at, st.stx_ctime.tv_nsec);
      *at++ = ' ';
      at = put_number(at, st.stx_dev_major);
      *at++ = ' ';
      at = put_number(at, st.stx_dev_minor);
      *at++ = '\n';
      write_all(sys, note, line, at - line);
      return;
    }
  }
  sys(SYS_write, note, reinterpret_cast<long>(kOne), 1, 0, 0);
}

template <typename Sys>
[[noreturn]] END_WATCH_CODE void run(const Orders& o, Sys sys) {
  // Every signal blocked (the starter blocked them before the exec; the kernel's mask is 64 bits
  // wide here): the terminal's Ctrl+C and hang-up are no business of the watch.
  const unsigned long long all = ~0ULL;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, sizeof all, 0);
  sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kName), 0, 0, 0);
  // Not dumpable: no process of this user can trace it, read its memory or take its descriptors.
  sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A session and group of its own: a kill of the program's whole process group (a shell's
  // `kill -9 %1`) does not take the watch along.
  sys(SYS_setsid, 0, 0, 0, 0, 0);
  // Every descriptor closed but the ones it needs.
  int keep[7] = {o.watched, o.ready, o.write_fd, o.groups_fd, o.stamp_fd, o.list_fd, o.root_fd};
  for (int i = 0; i < 7; ++i)
    for (int j = i + 1; j < 7; ++j)
      if (keep[j] < keep[i]) {
        const int t = keep[i];
        keep[i] = keep[j];
        keep[j] = t;
      }
  long next = 0;
  for (int fd : keep) {
    if (fd < next) continue;
    if (fd > next) sys(SYS_close_range, next, fd - 1, 0, 0, 0);
    next = fd + 1;
  }
  sys(SYS_close_range, next, 0xffffffffL, 0, 0, 0);
  // Out of every folder it was started in (the project, a mount someone may want to unmount).
  sys(SYS_chdir, reinterpret_cast<long>(kRoot), 0, 0, 0, 0);
  // A process descriptor, and a starter waiting on the other end where there is one: else this
  // is no watch that Watch::start started, and it does nothing at all.
  const long reach = sys(SYS_pidfd_send_signal, o.watched, 0, 0, 0, 0);
  if (reach != 0 && reach != -ESRCH && reach != -EPERM) sys(SYS_exit_group, 2, 0, 0, 0, 0);
  if (o.ready >= 0) {
    if (sys(SYS_write, o.ready, reinterpret_cast<long>(kOne), 1, 0, 0) != 1) sys(SYS_exit_group, 2, 0, 0, 0, 0);
    sys(SYS_close, o.ready, 0, 0, 0, 0);
  }
  // Until the program has ended; an error (none is expected) counts as its end.
  struct pollfd p;
  p.fd = o.watched;
  p.events = POLLIN;
  p.revents = 0;
  while (sys(SYS_ppoll, reinterpret_cast<long>(&p), 1, 0, 0, 0) == 0) {
  }
  if (o.groups_fd >= 0) kill_groups(sys, o.groups_fd);
  // A note says when nothing of the run's commands could change anything any more: once what the
  // other watches end has been ended too.
  if (o.groups_fd >= 0 && o.write_fd >= 0) outlast_watches(sys, o.groups_fd);
  if (o.kill_all) sys(SYS_kill, -1, SIGKILL, 0, 0, 0);
  // A plain "1" (a cgroup's cgroup.kill) comes before the cgroups go; a note that reads the
  // project's file system comes after: were that file system to hang, the cgroups are gone already.
  if (o.write_fd >= 0 && o.stamp_fd < 0) sys(SYS_write, o.write_fd, reinterpret_cast<long>(kOne), 1, 0, 0);
  // A cgroup goes once its killed processes have all gone; one already gone is passed over.
  int pauses_left = 1000;  // 10 ms each
  for (int i = 0; i < o.folder_count; ++i)
    for (;;) {
      const long r = sys(SYS_unlinkat, AT_FDCWD, reinterpret_cast<long>(o.folders[i]), AT_REMOVEDIR, 0, 0);
      if (r == 0 || (r != -EBUSY && r != -ENOTEMPTY) || pauses_left-- <= 0) break;
      struct timespec pause;
      pause.tv_sec = 0;
      pause.tv_nsec = 10000000;
      sys(SYS_nanosleep, reinterpret_cast<long>(&pause), 0, 0, 0, 0);
    }
  if (o.write_fd >= 0 && o.stamp_fd >= 0) write_end_note(sys, o.write_fd, o.stamp_fd, o.list_fd, o.root_fd);
  sys(SYS_exit_group, 0, 0, 0, 0, 0);
  __builtin_unreachable();
}

}  // namespace end_watch::program
