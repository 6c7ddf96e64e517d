#include "platform/process/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files/mount_table.hpp"
#include "platform/files/owned_folder.hpp"

namespace cgroup {

namespace fs = std::filesystem;

fs::path own_group_folder() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line))
    if (line.starts_with("0::")) path = line.substr(3);
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return {};
  for (const auto& mount : mount_table::read()) {
    if (mount.type != "cgroup2") continue;
    const std::string root = mount.root.string();
    if (root == "/") return mount.mount_point / path.substr(1);
    if (path == root) return mount.mount_point;
    if (path.starts_with(root + "/")) return mount.mount_point / path.substr(root.size() + 1);
  }
  return {};
}

namespace {

std::string read_group_file(const fs::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 24);)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

bool write_group_file(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

std::size_t line_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Whether a process lives in the group or beneath it, told by its cgroup.events (open as `fd`).
bool group_populated(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return true;  // cannot tell: keep waiting until the deadline
  return std::string_view(buf, static_cast<std::size_t>(n)).find("populated 0") == std::string_view::npos;
}

// What ending a group found: the processes in it when it was killed, and how many of those had
// not ended by the deadline.
struct GroupEnding {
  std::size_t ended = 0;
  std::size_t stuck = 0;
};

// Kills every process in the group at `path`, waits up to `limit` until it is empty, and removes
// it (a group that would not empty stays; its processes were killed).
GroupEnding kill_and_remove(const fs::path& path, std::chrono::milliseconds limit) {
  GroupEnding ending;
  ending.ended = line_count(read_group_file(path / "cgroup.procs"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  write_group_file(path / "cgroup.kill", "1");
  // The kernel says on cgroup.events when the group empties; a process leaves it only once it has
  // let go of its files.
  const int events = ::open((path / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  while (events >= 0 && group_populated(events)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ending.stuck = std::max<std::size_t>(1, line_count(read_group_file(path / "cgroup.procs")));
      break;
    }
    pollfd p{events, POLLPRI, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  if (events >= 0) ::close(events);
  ::rmdir(path.c_str());
  return ending;
}

// The folder of this run's own beneath its cgroup, which holds each command's group: named by an
// owner id, and locked while the run lasts (platform/files/owned_folder), so a later start, in whatever
// PID namespace, can tell the groups of a run that has gone from those of one still running.
constexpr std::string_view kOwnerPrefix = "zembra-";

owned_folder::RunFolder g_owner{std::string(kOwnerPrefix), 0755};

// Removes the folder open as `fd` and every folder beneath it, deepest first, down to a bound;
// what is not empty stays.
void remove_folders_beneath(int fd, int depth) {
  if (depth > 16) return;
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_type == DT_DIR && std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != ".." &&
          names.size() < 4096)
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    remove_folders_beneath(child, depth + 1);
    ::close(child);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// Kills every process in the subtree of a run that has gone (its folder open as `fd`, its lock
// held here), waits up to `limit` until none is left, and removes the run's groups and folder.
bool kill_and_remove_run(int fd, const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One write reaches every process of every group beneath.
  if (const int kill = ::openat(fd, "cgroup.kill", O_WRONLY | O_CLOEXEC); kill >= 0) {
    (void)!::write(kill, "1", 1);
    ::close(kill);
  }
  const int events = ::openat(fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
  while (events >= 0 && group_populated(events)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{events, POLLPRI, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  if (events >= 0) ::close(events);
  remove_folders_beneath(fd, 0);
  return ::rmdir(path.c_str()) == 0;
}

}  // namespace

KillGroup::KillGroup(fs::path path, int kill_fd, end_watch::Watch watch)
    : path_(std::move(path)), kill_fd_(kill_fd), watch_(std::move(watch)) {}

bool KillGroup::available() {
  static const bool found = [] {
    auto group = create();
    if (!group) return false;
    // Moving a process needs write access to the group it leaves as well.
    const bool movable = ::access((group->path_.parent_path() / "cgroup.procs").c_str(), W_OK) == 0;
    group->end_all();
    return movable;
  }();
  return found;
}

std::optional<KillGroup> KillGroup::create() {
  static std::atomic<unsigned> made{0};
  const fs::path base = own_group_folder();
  if (base.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  fs::path owner, path;
  for (int attempt = 0; attempt < 2 && path.empty(); ++attempt) {
    owner = attempt == 0 ? g_owner.in(base) : g_owner.anew(base, owner);
    if (owner.empty()) return std::nullopt;
    const fs::path group = owner / std::to_string(made++);
    if (::mkdir(group.c_str(), 0755) == 0)
      path = group;
    else if (errno != ENOENT)  // else the run's folder has gone missing: another one
      return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  const int kill_fd = ::open((path / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (kill_fd < 0) {
    ::rmdir(path.c_str());
    errno = EOPNOTSUPP;
    return std::nullopt;
  }
  // Should this program end first, the watch kills the group and removes it. Never the run's
  // folder: that one is judged by its lock, which the watch does not hold; the next start's sweep
  // takes it, lock and all.
  auto watch = end_watch::Watch::start({.write_one_to = kill_fd, .remove_when_empty = {path}, .before_end_notes = true});
  if (!watch) {
    const int err = errno;
    ::close(kill_fd);
    ::rmdir(path.c_str());
    errno = err;
    return std::nullopt;
  }
  return KillGroup(path, kill_fd, std::move(*watch));
}

KillGroup::KillGroup(KillGroup&& other) noexcept
    : path_(std::move(other.path_)), kill_fd_(std::exchange(other.kill_fd_, -1)), watch_(std::move(other.watch_)) {
  other.path_.clear();
  other.watch_.reset();
}

KillGroup& KillGroup::operator=(KillGroup&& other) noexcept {
  if (this != &other) {
    end_all();
    path_ = std::move(other.path_);
    other.path_.clear();
    kill_fd_ = std::exchange(other.kill_fd_, -1);
    watch_ = std::move(other.watch_);
    other.watch_.reset();
  }
  return *this;
}

KillGroup::~KillGroup() { end_all(); }

bool KillGroup::adopt(pid_t pid) const {
  if (path_.empty()) {
    errno = ENOENT;
    return false;
  }
  return write_group_file(path_ / "cgroup.procs", std::to_string(pid));
}

KillGroup::Ending KillGroup::end_all(std::chrono::milliseconds limit) {
  if (path_.empty()) return {};
  const GroupEnding found = kill_and_remove(path_, limit);
  // Only now: until the group is gone, the program's end would still have it ended.
  if (watch_) watch_->dismiss();
  watch_.reset();
  if (kill_fd_ >= 0) ::close(kill_fd_);
  kill_fd_ = -1;
  path_.clear();
  return {found.ended, found.stuck};
}

std::size_t KillGroup::remove_left_behind(const fs::path& beneath) {
  const fs::path base = beneath.empty() ? own_group_folder() : beneath;
  if (base.empty()) return 0;
  return owned_folder::sweep(base, kOwnerPrefix, [](int fd, const fs::path& path) {
    return kill_and_remove_run(fd, path, std::chrono::seconds(2));
  });
}

}  // namespace cgroup
