#include "platform/cgroup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

namespace cgroup {

namespace fs = std::filesystem;

namespace {

// A field of /proc/self/mountinfo, whose blanks and backslashes are written as octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// This program's own cgroup in the version 2 hierarchy, as a folder; empty when there is none.
fs::path own_group_folder() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line))
    if (line.starts_with("0::")) path = line.substr(3);
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return {};
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::string_view fields(line.data(), dash);
    std::string_view parts[5];
    for (auto& part : parts) {
      const auto blank = fields.find(' ');
      part = fields.substr(0, blank);
      fields = blank == std::string_view::npos ? std::string_view() : fields.substr(blank + 1);
    }
    const std::string root = unescape_mount_field(parts[3]);
    const std::string mount_point = unescape_mount_field(parts[4]);
    if (root == "/") return fs::path(mount_point) / path.substr(1);
    if (path == root) return mount_point;
    if (path.starts_with(root + "/")) return fs::path(mount_point) / path.substr(root.size() + 1);
  }
  return {};
}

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

}  // namespace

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
  const fs::path path = base / ("zembra-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  if (::mkdir(path.c_str(), 0755) != 0) return std::nullopt;
  if (::access((path / "cgroup.kill").c_str(), W_OK) != 0) {
    ::rmdir(path.c_str());
    errno = EOPNOTSUPP;
    return std::nullopt;
  }
  return KillGroup(path);
}

KillGroup::KillGroup(KillGroup&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

KillGroup& KillGroup::operator=(KillGroup&& other) noexcept {
  if (this != &other) {
    end_all();
    path_ = std::move(other.path_);
    other.path_.clear();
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
  Ending ending;
  ending.ended = line_count(read_group_file(path_ / "cgroup.procs"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  write_group_file(path_ / "cgroup.kill", "1");
  // The kernel says on cgroup.events when the group empties; a process leaves it only once it has
  // let go of its files.
  const int events = ::open((path_ / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  while (events >= 0 && group_populated(events)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ending.stuck = std::max<std::size_t>(1, line_count(read_group_file(path_ / "cgroup.procs")));
      break;
    }
    pollfd p{events, POLLPRI, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  if (events >= 0) ::close(events);
  ::rmdir(path_.c_str());  // a group that would not empty stays; its processes were killed
  path_.clear();
  return ending;
}

}  // namespace cgroup
