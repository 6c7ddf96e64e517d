/*
 * Reads the clipboard's text by running one of the desktop's clipboard programs. paste() picks the
 * first candidate that can be located and hands it to run(), which gathers its output and error
 * text through two pipes under one time limit. Only a program that cannot be located leads on to
 * the next candidate; once one is run, its failure reaches the caller as Unavailable. An empty
 * clipboard gives an empty text instead.
 */
#include "platform/clipboard.hpp"

#include "platform/program_lookup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

extern char** environ;

namespace clipboard {
namespace {

// Covers the whole reading of both pipes, not each wait.
constexpr auto kTimeLimit = std::chrono::seconds(2);

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The order is the preference: a Wayland session often sets DISPLAY too, for its X11 programs, and
// wl-paste is then tried first. The list may be empty, in which case paste() throws.
std::vector<std::vector<std::string>> candidates() {
  std::vector<std::vector<std::string>> out;
  if (env_set("WAYLAND_DISPLAY")) out.push_back({"wl-paste", "--no-newline"});
  if (env_set("DISPLAY")) {
    out.push_back({"xclip", "-selection", "clipboard", "-o"});
    out.push_back({"xsel", "--clipboard", "--output"});
  }
#ifdef __APPLE__
  out.push_back({"pbpaste"});
#endif
  return out;
}

// What the clipboard programs say on stderr (exiting 1) when the clipboard is merely empty:
// wl-paste "Nothing is copied" / "No selection", xclip "Error: target STRING not available".
bool says_empty(std::string_view err) {
  for (std::string_view marker : {"Nothing is copied", "No selection", "No suitable type of content",
                                  "not available"}) {
    if (err.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// This process's environment with PATH replaced by the trusted one: what a clipboard program
// starts by name comes from there too.
std::vector<std::string> program_environment() {
  std::vector<std::string> env;
  // Each existing PATH entry is dropped, as an environment may hold a name twice and the program
  // might see the old one first.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  env.push_back("PATH=" + program_lookup::clean_path());
  return env;
}

// Runs argv with stdin on /dev/null; the output, or Unavailable. An empty clipboard is an empty
// text, not a failure.
std::string run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Unavailable("cannot create a pipe");
  int errs[2];
  if (::pipe2(errs, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw Unavailable("cannot create a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made on 1 and 2 lose the close-on-exec flag, while the pipes' original descriptors
  // keep it, so the program holds no stray end of either pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = program_environment();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // After the spawn this process must close its own write ends, or the reads below would never see
  // the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(errs[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(errs[0]);
    throw Unavailable("cannot start " + args[0]);
  }

  constexpr std::size_t kMaxErrorText = 4096;
  std::string out, err;
  bool timed_out = false;
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  char buf[4096];
  while (out_open || err_open) {
    // Worked out anew on each round, so a signal that interrupts poll does not extend the limit.
    // Fractions are cut off: with 0.4 ms left the count is 0 and the time is up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll ignores a negative descriptor, so a stream that has ended no longer wakes the loop
    // while the other is still open.
    pollfd p[2] = {{out_open ? fds[0] : -1, POLLIN, 0}, {err_open ? errs[0] : -1, POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0, which ends that stream.
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      if (k == 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (err.size() < kMaxErrorText) {
        // Error text past the limit is still read but dropped, so the program never blocks on a
        // full pipe. The size is checked before adding, so 4095 bytes held and 4096 read make 8191
        // at most.
        err.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fds[0]);
  ::close(errs[0]);
  // Must come before the wait, which has no time limit and would hang on a program that does not
  // end.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) throw Unavailable(args[0] + " did not answer");
  // Checked before the general failure below, as these programs exit with 1 for an empty clipboard
  // too. Any output at all rules this case out.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && out.empty() && says_empty(err)) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Unavailable(args[0] + " failed");
  return out;
}

}  // namespace

std::string paste() {
  for (const auto& args : candidates()) {
    if (const auto program = program_lookup::locate(args[0])) return run(*program, args);
  }
  throw Unavailable("no clipboard program is available");
}

}  // namespace clipboard
