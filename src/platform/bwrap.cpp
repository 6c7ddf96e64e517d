/*
 * Builds the bubblewrap command line that confines a command, and tests once whether such a
 * sandbox starts here. arguments() runs nothing itself: it turns a Spec into an argument list,
 * which usable() also uses for its trial run with the binary that program() found. Bubblewrap
 * carries out mount options in the order given, so a later list covers an earlier one where their
 * paths overlap. The results of program() and usable() are kept for the life of the process.
 */
#include "platform/bwrap.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace bwrap {

namespace fs = std::filesystem;

namespace {

// The namespace flags every sandbox gets; the probe uses the same ones, so a kernel that refuses
// any of them makes the probe fail.
const char* const kNamespaceFlags[] = {"--die-with-parent", "--new-session", "--unshare-pid",
                                       "--unshare-net",     "--unshare-ipc", "--cap-drop",
                                       "ALL"};

enum class BwrapKind { Missing, Folder, Other };

// Links are followed, and any failure of stat, a refused permission included, counts as Missing.
BwrapKind kind_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return BwrapKind::Missing;
  return S_ISDIR(st.st_mode) ? BwrapKind::Folder : BwrapKind::Other;
}

}  // namespace

fs::path program() {
  // Only the system's own folders, not PATH: a folder of PATH may lie in the project (an activated
  // virtual environment, direnv), where an unapproved command could plant a "bwrap" that runs the
  // next one unconfined.
  static const fs::path found = [] {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      fs::path candidate = fs::path(dir) / "bwrap";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    return fs::path();
  }();
  return found;
}

std::vector<std::string> arguments(const fs::path& program, const Spec& spec, const std::vector<std::string>& command) {
  std::vector<std::string> a = {program.string()};
  for (const char* f : kNamespaceFlags) a.emplace_back(f);
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  // Paths that are not there are skipped in each list, since bubblewrap gives up the whole start
  // when a mount fails.
  for (const auto& p : spec.private_folders)
    if (kind_of(p) == BwrapKind::Folder) a.insert(a.end(), {"--tmpfs", p.string()});
  // Comes after the private folders so that a writable folder inside one shows again: with /tmp
  // private and /tmp/work writable, the empty /tmp is mounted first and the real /tmp/work on top.
  for (const auto& p : spec.writable)
    if (kind_of(p) != BwrapKind::Missing) a.insert(a.end(), {"--bind", p.string(), p.string()});
  for (const auto& p : spec.read_only)
    if (kind_of(p) != BwrapKind::Missing) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  for (const auto& p : spec.hidden) {
    switch (kind_of(p)) {
      case BwrapKind::Folder:
        // Without the remount, the command could write into the empty folder and its files would
        // vanish unnoticed.
        a.insert(a.end(), {"--tmpfs", p.string(), "--remount-ro", p.string()});
        break;
      case BwrapKind::Other:
        a.insert(a.end(), {"--ro-bind", "/dev/null", p.string()});
        break;
      case BwrapKind::Missing:
        break;
    }
  }
  if (spec.seccomp_fd >= 0) a.insert(a.end(), {"--seccomp", std::to_string(spec.seccomp_fd)});
  if (!spec.cwd.empty()) a.insert(a.end(), {"--chdir", spec.cwd.string()});
  // Ends bubblewrap's own options, so a command that starts with a dash is not taken for one.
  a.emplace_back("--");
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

bool usable() {
  static const bool answer = [] {
    const fs::path bin = program();
    if (bin.empty()) return false;
    std::vector<std::string> args = arguments(bin, Spec{}, {"/bin/true"});
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return false;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // A successful spawn only shows that the binary started; a refused namespace or mount shows up
    // later, as a nonzero exit status.
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return answer;
}

}  // namespace bwrap
