// zembra-exit_witness RECORD PROGRAM [ARG...]: the end-to-end tests' pane program. It runs PROGRAM
// as its child and outlives it, hang-ups and stop signals included (a shell would die of the
// terminal's hang-up before the program ends, and its `$?` cannot tell an exit from a signal). It
// writes how the program ended to RECORD ("exit N" or "signal N"), prints "[program exited: S]"
// with S the status a shell would give, and then waits for the terminal to go away.
// The terminal's hang-up reaches only its session's leader, the witness: it passes it on to the
// program once, as a shell leading the session would, so a program that does not watch its
// terminal (a `sleep`) ends with the session too.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

volatile sig_atomic_t g_hung_up = 0;
volatile sig_atomic_t g_child = 0;

void note_signal(int sig) {
  if (sig != SIGHUP || g_hung_up) return;
  g_hung_up = 1;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), SIGHUP);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zembra-exit_witness RECORD PROGRAM [ARG...]\n");
    return 2;
  }
  // Caught, not ignored: the program gets them at their defaults again when it is executed.
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  // The caught signals are held back until the child's number is known, so a hang-up cannot fall
  // between.
  sigset_t caught, before;
  sigemptyset(&caught);
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&caught, sig);
  ::sigprocmask(SIG_BLOCK, &caught, &before);
  const pid_t child = ::fork();
  if (child < 0) return 126;
  if (child == 0) {
    // Until it executes the program, the child has the witness's handlers: a hang-up passed on to
    // it now would be caught and lost, and the program would never hear it. Their defaults come
    // back while they are still held, so one that came meanwhile ends the child as it would the
    // program.
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  g_child = child;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  // Waited for without being reaped, so its number cannot be given out again while a hang-up may
  // still be passed on to it.
  siginfo_t info {};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::sigprocmask(SIG_BLOCK, &caught, nullptr);
  g_child = 0;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool by_signal = WIFSIGNALED(status);
  const int number = by_signal ? WTERMSIG(status) : WEXITSTATUS(status);
  const std::string record = std::string(argv[1]);
  if (FILE* out = std::fopen((record + ".part").c_str(), "w")) {
    std::fprintf(out, "%s %d\n", by_signal ? "signal" : "exit", number);
    std::fclose(out);
    std::rename((record + ".part").c_str(), record.c_str());
  }
  std::printf("\n[program exited: %d]\n", by_signal ? 128 + number : number);
  std::fflush(stdout);
  // The pane stays, its last screen readable, until the terminal goes away.
  sigdelset(&before, SIGHUP);
  while (!g_hung_up) ::sigsuspend(&before);
  return 0;
}
