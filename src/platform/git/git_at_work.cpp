#include "platform/git/git_at_work.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process/proc_stat.hpp"
#include "platform/process/process.hpp"

namespace git {
namespace {

namespace fs = std::filesystem;
using platform::rooted_fs::OwnedFd;

// Folders on the way up from where a git is; deeper, it is taken to be in the repository.
constexpr int kMostDepth = 4096;
// Parents followed from a git to the process of Zembra's that may have started it.
constexpr int kMostAncestors = 256;
constexpr std::size_t kMostArgBytes = 256 * 1024;

// At most `cap` bytes of the file `name` in the process folder `dir`; none (errno set) where it
// cannot be read.
std::optional<std::string> read_proc(int dir, const char* name, std::size_t cap) {
  const OwnedFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < cap) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// What /proc/<pid>/stat says of the process whose folder is open as `dir`: its state, its parent
// and its start time.
std::optional<proc_stat::Fields> stat_line(int dir) {
  proc_stat::Fields fields{};
  if (proc_stat::read_at(dir, fields) != 1) return std::nullopt;
  return fields;
}

OwnedFd process_folder(pid_t pid) {
  return OwnedFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool gone(int err) { return err == ENOENT || err == ESRCH; }

bool is_git_name(std::string_view comm) {
  while (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  return comm == "git" || comm.starts_with("git-");
}

// The NUL-separated strings of /proc's cmdline and environ.
std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\0'), text.size());
    parts.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// The repository's folders, by identity.
struct Places {
  std::vector<std::pair<dev_t, ino_t>> ids;
  bool has(const struct stat& st) const {
    return std::find(ids.begin(), ids.end(), std::make_pair(st.st_dev, st.st_ino)) != ids.end();
  }
};

// Whether the folder `fd` is one of `places` or lies beneath one, following ".." up to its root.
bool lies_in(int fd, const Places& places) {
  OwnedFd at(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  for (int depth = 0; at && depth < kMostDepth; ++depth) {
    struct stat here {};
    if (::fstat(at.get(), &here) != 0) return false;
    if (places.has(here)) return true;
    OwnedFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return false;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // its root
    at = std::move(up);
  }
  return static_cast<bool>(at);
}

// Whether the folder `value` names (relative ones from the folder `cwd`), or the folder holding
// it where it is a file, lies in `places`.
bool names_a_place(int cwd, const std::string& value, const Places& places) {
  if (value.empty()) return false;
  OwnedFd fd(::openat(cwd, value.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    const fs::path parent = fs::path(value).parent_path();
    fd = OwnedFd(::openat(cwd, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
  }
  return lies_in(fd.get(), places);
}

// Whether the process whose /proc folder is `dir` has let go of its memory (or has gone since): it
// then runs none of its own code again (it is ending, on its way to a zombie), so it works nowhere.
// Its environment then cannot be read by anyone, for a while its folder still can: no reason to
// take it for a git that hides where it works. Its status names its memory's size for as long as
// it has any, whoever asks.
bool ending(int dir) {
  const auto status = read_proc(dir, "status", 64 * 1024);
  if (!status) return gone(errno);
  return status->find("\nVmSize:") == std::string::npos;
}

// Where the git whose /proc folder is `dir` works: whether in `places`; none where it cannot be
// looked at.
std::optional<bool> works_in(int dir, const Places& places) {
  const OwnedFd cwd(::openat(dir, "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd) return gone(errno) || ending(dir) ? std::optional<bool>(false) : std::nullopt;
  if (lies_in(cwd.get(), places)) return true;
  if (const auto environ = read_proc(dir, "environ", kMostArgBytes)) {
    for (const auto entry : split_nul(*environ))
      for (const std::string_view key : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_COMMON_DIR="})
        if (entry.starts_with(key) && names_a_place(cwd.get(), std::string(entry.substr(key.size())), places))
          return true;
  } else if (!gone(errno) && !ending(dir)) {
    return std::nullopt;
  }
  if (const auto cmdline = read_proc(dir, "cmdline", kMostArgBytes)) {
    const auto args = split_nul(*cmdline);
    // git's own options stand before its command.
    for (std::size_t i = 1; i < args.size() && args[i].starts_with("-"); ++i) {
      for (const std::string_view option : {"--git-dir", "--work-tree"}) {
        std::optional<std::string> value;
        if (args[i] == option && i + 1 < args.size())
          value = std::string(args[i + 1]);
        else if (args[i].starts_with(std::string(option) + "="))
          value = std::string(args[i].substr(option.size() + 1));
        if (value && names_a_place(cwd.get(), *value, places)) return true;
      }
      if (args[i] == "-C" || args[i] == "-c" || args[i] == "--git-dir" || args[i] == "--work-tree" ||
          args[i] == "--namespace" || args[i] == "--config-env")
        ++i;
    }
  }
  return false;
}

// The user ids a process runs as: its real, effective, saved and file-system ids from its status
// where that can be read, else the owner of its /proc folder (`entry`), which /proc gives as its
// effective id (root's for a process that cannot be dumped).
std::vector<uid_t> user_ids(int dir, const struct stat& entry) {
  const auto status = dir >= 0 ? read_proc(dir, "status", 64 * 1024) : std::nullopt;
  const std::size_t at = status ? status->find("\nUid:") : std::string::npos;
  if (at == std::string::npos) return {entry.st_uid};
  std::vector<uid_t> ids;
  const char* p = status->c_str() + at + 5;
  for (char* end = nullptr; ids.size() < 4; p = end) {
    const unsigned long id = std::strtoul(p, &end, 10);
    if (end == p) break;
    ids.push_back(static_cast<uid_t>(id));
  }
  if (ids.empty()) return {entry.st_uid};
  return ids;
}

// Whether the process `pid`, or one it descends from, is a git that is one of `ours` (a record of
// Zembra's own lock names Zembra itself, which no git of anyone else it runs is made one of ours by).
bool started_by(pid_t pid, const std::vector<ProcessStamp>& ours) {
  for (int step = 0; step < kMostAncestors && pid > 1; ++step) {
    const OwnedFd dir = process_folder(pid);
    const auto line = dir ? stat_line(dir.get()) : std::nullopt;
    if (!line) return false;
    if (std::find(ours.begin(), ours.end(), ProcessStamp{pid, line->start}) != ours.end()) {
      const auto comm = read_proc(dir.get(), "comm", 64);
      if (comm && is_git_name(*comm)) return true;
    }
    pid = static_cast<pid_t>(line->parent);
  }
  return false;
}

}  // namespace

bool still_runs(const ProcessStamp& process) {
  if (process.pid <= 0) return false;
  const OwnedFd dir = process_folder(process.pid);
  const auto line = dir ? stat_line(dir.get()) : std::nullopt;
  return line && line->start == process.start && line->state != 'Z' && line->state != 'X';
}

bool not_ended(pid_t pid) {
  const OwnedFd dir = pid > 0 ? process_folder(pid) : OwnedFd();
  const auto line = dir ? stat_line(dir.get()) : std::nullopt;
  return line && line->state != 'Z' && line->state != 'X';
}

std::string GitsAtWork::named() const {
  if (gits.empty()) return unseen;
  std::string numbers;
  for (const auto& g : gits) numbers += (numbers.empty() ? "" : ", ") + std::to_string(g.pid);
  return gits.size() == 1 ? "git (process " + numbers + ") runs in it" : "gits (processes " + numbers + ") run in it";
}

GitsAtWork gits_at_work(const RepositoryFolders& repository, const std::vector<ProcessStamp>& ours, Whose whose) {
  GitsAtWork found;
  Places places;
  for (const auto& m : repository.metadata) {
    struct stat st {};
    if (::fstat(m.fd.get(), &st) == 0) places.ids.emplace_back(st.st_dev, st.st_ino);
  }
  for (const auto& tree : repository.work_trees) {
    struct stat st {};
    if (::stat(tree.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) places.ids.emplace_back(st.st_dev, st.st_ino);
  }
  if (places.ids.empty()) return found;
  auto cannot_see = [&](const std::string& why) {
    if (found.unseen.empty()) found.unseen = why;
  };
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    cannot_see("the processes cannot be looked at (/proc cannot be read)");
    return found;
  }
  const pid_t self = ::getpid();
  const uid_t me = ::geteuid();
  while (const dirent* d = ::readdir(proc)) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
    if (pid == self) continue;
    const OwnedFd dir(::openat(::dirfd(proc), d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto comm = dir ? read_proc(dir.get(), "comm", 64) : std::nullopt;
    // Whose it is is asked only of a git, and of a process that cannot be looked at (its /proc
    // folder's owner is told even where the folder cannot be opened, as under hidepid).
    auto runs_as_me = [&] {
      struct stat entry {};
      if (::fstatat(::dirfd(proc), d->d_name, &entry, 0) != 0) return !gone(errno);
      const auto ids = user_ids(dir.get(), entry);
      return std::find(ids.begin(), ids.end(), me) != ids.end();
    };
    if (!comm) {
      if (!gone(errno) && runs_as_me()) cannot_see("process " + std::string(name) + ", which runs as this user, cannot be looked at");
      continue;
    }
    if (!is_git_name(*comm)) continue;
    // A process can give the files it makes any of its ids as their owner.
    const bool mine = runs_as_me();
    if (!mine && whose == Whose::ThisUser) continue;
    const auto line = stat_line(dir.get());
    if (!line || line->state == 'Z' || line->state == 'X') continue;
    const auto in_repository = works_in(dir.get(), places);
    if (in_repository && !*in_repository) continue;
    if (started_by(pid, ours)) continue;
    if (!in_repository) {
      // Another user's git whose folders cannot be read made no file of this user's.
      if (mine) cannot_see("git (process " + std::string(name) + "), which runs as this user, works where it cannot be looked at");
      continue;
    }
    found.gits.push_back({pid, line->start});
  }
  ::closedir(proc);
  return found;
}

}  // namespace git
