#include "support/fault_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/core_fixtures.hpp"

extern char** environ;

namespace zembra::testkit::fault_report {

namespace {

// Everything the handler uses is made here, before any fault: in the handler only calls that are
// safe in a signal handler remain (no allocation, no lock).
pid_t g_owner = 0;
std::vector<std::string> g_args;
std::vector<char*> g_argv;
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;

// The stack the handler runs on, so that a stack overflow is reported too.
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  for (std::string::size_type start = 0;;) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

void say(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void on_fault(int sig) {
  if (::getpid() == g_owner && !g_reporting.test_and_set()) {
    say("\n*** the test program got a fatal signal (");
    say(::sigabbrev_np(sig) != nullptr ? ::sigabbrev_np(sig) : "?");
    if (g_argv.empty()) {
      say("); gdb is not installed, so no stacks follow ***\n");
    } else {
      say("); every thread's stack follows, as gdb reads it ***\n");
      // gdb is our child: where only a process's ancestors may trace it, let it.
      ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
      const pid_t child = ::vfork();
      if (child == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execve(g_argv[0], g_argv.data(), environ);
        ::_exit(127);
      }
      if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }
      say("*** end of the stacks ***\n");
    }
  }
  // As before: the default action, the same signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install() {
  if (g_owner != 0) return;
  g_owner = ::getpid();
  const std::string gdb = find_program("gdb");
  const std::string timeout = find_program("timeout");
  if (!gdb.empty() && !timeout.empty()) {
    // gdb gets two minutes; what it has not printed by then stays unprinted.
    g_args = {timeout, "-s", "KILL", "120", gdb, "-p", std::to_string(g_owner), "-batch", "-nx", "-q",
              "-ex", "set pagination off", "-ex", "thread apply all bt"};
    for (auto& arg : g_args) g_argv.push_back(arg.data());
    g_argv.push_back(nullptr);
  }
  // Under the sanitizers only an abort is handled, never a stack overflow, and their runtime cannot
  // follow a vfork from a stack of our own: the handler runs on the thread's stack there.
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  const bool alt_stack = !kSanitizedBuild && ::sigaltstack(&stack, nullptr) == 0;
  std::vector<int> signals = {SIGABRT};
  if (!kSanitizedBuild) signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGILL, SIGFPE});
  for (const int sig : signals) {
    struct sigaction action{};
    action.sa_handler = on_fault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | (alt_stack ? SA_ONSTACK : 0);
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace zembra::testkit::fault_report
