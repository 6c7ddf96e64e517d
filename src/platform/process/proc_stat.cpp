/*
 * Runs the header's stat-line templates over the C library's syscall().
 */
#include "platform/process/proc_stat.hpp"

#include <unistd.h>

namespace proc_stat {

namespace {

long libc_sys(long n, long a, long b, long c, long d, long e) {
  const long r = ::syscall(n, a, b, c, d, e);
  // syscall() reports failure as -1 plus errno, but read_file tests for values such as -ENOENT and
  // -EINTR.
  return r < 0 ? -errno : r;
}

}  // namespace

int read(long long pid, Fields& out) { return read(libc_sys, pid, out); }

int read_at(int process_dir, Fields& out) { return read_file(libc_sys, process_dir, "stat", out); }

}  // namespace proc_stat
