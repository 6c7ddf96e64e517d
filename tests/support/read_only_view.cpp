#include "support/read_only_view.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace zembra::testkit {

namespace fs = std::filesystem;

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// In the calling thread only: a mount namespace of its own with `folders` read-only.
std::string make_view(const std::vector<fs::path>& folders) {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare");
  // Nothing done here may reach the mounts everyone else sees.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
  for (const auto& folder : folders) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failure("binding " + folder.string());
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return failure("making " + folder.string() + " read-only");
  }
  return {};
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string run_with_read_only(const std::vector<fs::path>& folders, const std::function<void()>& body) {
  std::string problem;
  std::exception_ptr thrown;
  // A thread of its own: its namespace goes with it, and the test's own thread keeps the real one.
  // What the body throws is thrown again here, where the test catches it: out of the thread it
  // would end the whole program.
  std::thread worker([&] {
    try {
      problem = make_view(folders);
      if (problem.empty()) body();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  return problem;
}

std::vector<std::string> read_only_command(const std::vector<fs::path>& folders, const std::vector<std::string>& argv) {
  if (::geteuid() != 0) {
    std::vector<std::string> out{"bwrap", "--dev-bind", "/", "/"};
    for (const auto& folder : folders) out.insert(out.end(), {"--ro-bind", folder.string(), folder.string()});
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string script = "mount --make-rprivate / || exit 97";
  for (const auto& folder : folders) {
    const std::string f = quoted(folder.string());
    script += " && mount --bind " + f + " " + f + " && mount -o remount,bind,ro " + f + " " + f;
  }
  script += " || exit 97; exec \"$@\"";
  std::vector<std::string> out{"unshare", "-m", "/bin/sh", "-c", script, "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string read_only_command_unavailable() {
  static const std::string why = []() -> std::string {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    const std::vector<std::string> command = read_only_command({folder}, {"/bin/true"});
    const pid_t pid = ::fork();
    if (pid < 0) return failure("fork");
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      std::vector<char*> args;
      for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return failure("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return "no folder can be made read-only for a program here: " + command[0] + " failed (status " +
           std::to_string(status) + ")";
  }();
  return why;
}

}  // namespace zembra::testkit
