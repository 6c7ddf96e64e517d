#include "platform/files/owned_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/rooted_fs.hpp"

namespace owned_folder {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdDigits = 16;
// The most candidates one sweep looks at in one folder.
constexpr std::size_t kMostCandidates = 4096;

// An owner id: 64 random bits.
std::string draw_id() {
  unsigned char bytes[kIdDigits / 2] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No getrandom (a kernel before 3.17 or a filter refusing it): the kernel's random device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The run's owner id, drawn once (and again in a child that did not start anew).
std::string run_id() {
  static std::mutex mutex;
  static pid_t drawn_in = 0;
  static std::string id;
  std::lock_guard lock(mutex);
  if (drawn_in != ::getpid()) {
    id = draw_id();
    drawn_in = ::getpid();
  }
  return id;
}

// Whether the entry `name` of the folder `base_fd` is the folder open as `fd`.
bool still_named(int fd, int base_fd, const std::string& name) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(base_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The folders this process owns, for let_go_all(); never destroyed, as folders held by objects
// destroyed at exit, in whatever order, still leave it.
std::mutex& owned_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::vector<OwnedFolder*>& owned() {
  static auto* folders = new std::vector<OwnedFolder*>;
  return *folders;
}

// The folder `name` of `base_fd`, open to read (never through a link). One of this user's that its
// owner may not read, search or change gets the owner's rights back first (rooted_fs): else it
// could never be opened, so never swept. -1 where it cannot be opened.
int open_own_folder(int base_fd, const std::string& name) {
  const int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return platform::rooted_fs::open_own_folder(base_fd, name);
}

}  // namespace

bool owner_named(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kIdDigits) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<OwnedFolder> OwnedFolder::make(const fs::path& base, std::string_view prefix, mode_t mode) {
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return std::nullopt;
  int err = EAGAIN;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = std::string(prefix) + (attempt == 0 ? run_id() : draw_id());
    if (::mkdirat(base_fd, name.c_str(), mode) != 0) {
      err = errno;
      if (err == EEXIST) continue;
      break;
    }
    // Between the folder's making and its lock, a sweep may take it for one whose owner has
    // gone: it then holds the lock, or has removed the folder, and another name is drawn.
    const int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd, base_fd, name)) {
      ::close(fd);
      continue;
    }
    ::close(base_fd);
    return OwnedFolder(base, base / name, fd);
  }
  ::close(base_fd);
  errno = err;
  return std::nullopt;
}

OwnedFolder::OwnedFolder(fs::path base, fs::path path, int fd)
    : base_(std::move(base)), path_(std::move(path)), fd_(fd), maker_(::getpid()) {
  std::lock_guard lock(owned_mutex());
  owned().push_back(this);
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept {
  std::lock_guard lock(owned_mutex());
  base_ = std::move(other.base_);
  path_ = std::move(other.path_);
  fd_ = std::exchange(other.fd_, -1);
  maker_ = other.maker_;
  std::replace(owned().begin(), owned().end(), &other, this);
}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    std::lock_guard lock(owned_mutex());
    let_go_locked();
    base_ = std::move(other.base_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    maker_ = other.maker_;
    std::erase(owned(), this);
    std::replace(owned().begin(), owned().end(), &other, this);
  }
  return *this;
}

OwnedFolder::~OwnedFolder() {
  std::lock_guard lock(owned_mutex());
  let_go_locked();
  std::erase(owned(), this);
}

void OwnedFolder::let_go() {
  std::lock_guard lock(owned_mutex());
  let_go_locked();
}

void OwnedFolder::let_go_locked() {
  if (fd_ < 0) return;
  // Empty only: what is still in it (a command's folder, a cgroup that has not emptied) stays
  // for a later sweep.
  if (maker_ == ::getpid()) ::rmdir(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool OwnedFolder::still_there() const {
  if (fd_ < 0) return false;
  struct stat held {}, named {};
  return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

void OwnedFolder::keep_mode(mode_t mode) const {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && (st.st_mode & 07777) != mode) ::fchmod(fd_, mode);
}

fs::path RunFolder::in(const fs::path& base) {
  std::lock_guard lock(mutex_);
  if (held_ && held_->base() == base) {
    held_->keep_mode(mode_);
    return held_->path();
  }
  held_.reset();
  held_ = OwnedFolder::make(base, prefix_, mode_);
  return held_ ? held_->path() : fs::path();
}

void RunFolder::keep_mode(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  if (held_ && held_->path() == folder) held_->keep_mode(mode_);
}

fs::path RunFolder::anew(const fs::path& base, const fs::path& missing) {
  std::lock_guard lock(mutex_);
  // A folder made anew may take the name of the one gone (the run's owner id names both): the
  // name alone does not tell them apart, whether the one held is still in its place does. Its
  // descriptor is open, so no other folder can take its inode number meanwhile.
  if (held_ && held_->base() == base && (held_->path() != missing || held_->still_there())) return held_->path();
  held_.reset();
  held_ = OwnedFolder::make(base, prefix_, mode_);
  return held_ ? held_->path() : fs::path();
}

void let_go_all() {
  std::lock_guard lock(owned_mutex());
  for (OwnedFolder* folder : owned()) folder->let_go_locked();
}

std::size_t sweep(const fs::path& base, std::string_view prefix,
                  const std::function<bool(int fd, const fs::path& path)>& remove) {
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return 0;
  std::vector<std::string> candidates;
  if (DIR* dir = ::fdopendir(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(dir)) {
      if (owner_named(entry->d_name, prefix)) candidates.emplace_back(entry->d_name);
      if (candidates.size() == kMostCandidates) break;
    }
    ::closedir(dir);
  }
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    const int fd = open_own_folder(base_fd, name);
    if (fd < 0) continue;
    struct stat st {};
    // Held (its owner runs, or another sweep is at it), or no longer the folder of that name.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd, base_fd, name)) {
      ::close(fd);
      continue;
    }
    if (remove(fd, base / name)) ++removed;
    ::close(fd);
  }
  ::close(base_fd);
  return removed;
}

}  // namespace owned_folder
