// The end watch's own small program (platform/end_watch): freestanding and static, so that it
// starts in a fraction of the time this program's file takes (which loads every library the
// program links) and holds a few pages. It is not part of the library: the build compiles it on
// its own and the library carries the result as bytes, which Watch::start runs from a sealed
// memory file, so nothing on disk that a command could have rewritten is ever started.
#include "platform/end_watch_program.hpp"

#include <stddef.h>

namespace {

#if defined(__x86_64__)
long sys(long n, long a, long b, long c, long d, long e) {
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
long sys(long n, long a, long b, long c, long d, long e) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "the end watch's program knows no system calls of this architecture"
#endif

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
