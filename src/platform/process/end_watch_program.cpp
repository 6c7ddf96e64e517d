// The end watch's own small program (platform/process/end_watch): freestanding and static, so that it
// starts in a fraction of the time this program's file takes (which loads every library the
// program links) and holds a few pages. It is not part of the library: the build compiles it on
// its own and the library carries the result as bytes, which Watch::start runs from a sealed
// memory file, so nothing on disk that a command could have rewritten is ever started.
#include "platform/process/end_watch_program.hpp"

#include <stddef.h>

#ifndef END_WATCH_RAW_SYSCALL
#error "the end watch's program knows no system calls of this architecture"
#endif

namespace {

long sys(long n, long a, long b, long c, long d, long e) { return end_watch::program::raw_syscall(n, a, b, c, d, e); }

}  // namespace

// What the compiler may call for copies and fills of its own making.
extern "C" void* memset(void* to, int c, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  while (n-- > 0) *p++ = static_cast<unsigned char>(c);
  return to;
}

extern "C" void* memcpy(void* to, const void* from, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  const auto* q = static_cast<const unsigned char*>(from);
  while (n-- > 0) *p++ = *q++;
  return to;
}

// The stack as the kernel leaves it: the argument count, then the arguments.
extern "C" [[noreturn]] void end_watch_start(long* stack) {
  end_watch::program::Orders orders;
  if (end_watch::program::read_orders(static_cast<int>(stack[0]), reinterpret_cast<char**>(stack + 1), orders))
    end_watch::program::run(orders, sys);
  sys(SYS_exit_group, 2, 0, 0, 0, 0);
  __builtin_unreachable();
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call end_watch_start\n"
    "  hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl end_watch_start\n"
    "  brk #0\n");
#endif
