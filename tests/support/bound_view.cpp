/*
 * Forks a child that enters its own mount namespace, makes the binds and runs the body there,
 * while the parent collects its text through a pipe and then its exit status. A step that fails in
 * the child travels the same pipe, marked by a prefix and exit code 77, and becomes `skip`.
 */
#include "support/bound_view.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembra::testkit {

namespace fs = std::filesystem;

namespace {

ViewRun refused_view(std::string why) {
  ViewRun run;
  run.skip = std::move(why);
  return run;
}

}  // namespace

ViewRun run_in_bound_view(const std::vector<std::pair<fs::path, fs::path>>& binds, const std::function<int(int)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return refused_view("no pipe");
  // Read before the fork: inside a new user namespace the ids show as the overflow id until they
  // are mapped.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto refuse = [&](const std::string& what) {
      const std::string text = "skip:" + what + ": " + std::strerror(errno);
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(77);
    };
    auto put = [&](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) refuse("a mount namespace");
    } else {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) refuse("a user and mount namespace");
      // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this order
      // matters. The map "1000 1000 1" keeps one id as itself.
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        refuse("mapping the user namespace");
    }
    // Without this, binds could propagate to the host where / is a shared mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("making / private");
    for (const auto& [source, target] : binds)
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        refuse("binding " + source.string());
    ::_exit(body(fds[1]));
  }
  ::close(fds[1]);
  ViewRun run;
  char buf[4096];
  // Read to the end before waiting: a child that fills the pipe would otherwise block and never
  // exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return refused_view("no child");
  // Death by signal 9 gives 137, as in a shell.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Both signs are needed, so a body that returns 77 without the prefix is not taken for a skip.
  if (run.status == 77 && run.said.starts_with("skip:")) run.skip = run.said.substr(5);
  return run;
}

}  // namespace zembra::testkit
