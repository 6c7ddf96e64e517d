#include "platform/files/rooted_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

namespace platform::rooted_fs {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

namespace {

// -1 unknown, 0 missing, 1 present.
std::atomic<int> openat2_state{-1};
std::atomic<bool> walk_forced{false};

[[noreturn]] void fail(int err, std::string_view what, std::string_view rel) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " '" + std::string(rel) + "'");
}

// The path's components, or EXDEV for an absolute path or "..".
std::vector<std::string_view> components(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') fail(EXDEV, "absolute path", rel);
  std::vector<std::string_view> parts = path_components(rel);
  for (std::string_view c : parts)
    if (c == "..") fail(EXDEV, "path leads out", rel);
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

int raw_openat2(int dirfd, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the lookup; retried a bounded number of times so that a
  // process renaming in a loop cannot hold the caller forever.
  int fd = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return fd;
}

bool openat2_usable(int dirfd) {
  if (walk_forced.load()) return false;
  int state = openat2_state.load();
  if (state >= 0) return state == 1;
  int fd = raw_openat2(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  bool present = fd >= 0 || (errno != ENOSYS && errno != EPERM);
  if (fd >= 0) ::close(fd);
  openat2_state.store(present ? 1 : 0);
  return present;
}

OwnedFd checked(int fd, std::string_view what, std::string_view rel) {
  if (fd < 0) fail(errno, what, rel);
  return OwnedFd(fd);
}

// Opens the first `count` components below `dirfd` as an O_PATH folder, one component at a time,
// never following a link.
OwnedFd walk_folder(int dirfd, const std::vector<std::string_view>& parts, std::size_t count, std::string_view rel) {
  OwnedFd cur = checked(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0), "cannot open", rel);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(parts[i]);
    int fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      struct stat st {};
      // A link where a folder is wanted reads as ENOTDIR from openat; say what it is.
      if (err == ENOTDIR && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      fail(err, "cannot open", rel);
    }
    OwnedFd next(fd);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) fail(errno, "cannot open", rel);
    if (S_ISLNK(st.st_mode)) fail(ELOOP, "link on the way", rel);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "cannot open", rel);
    cur = std::move(next);
  }
  return cur;
}

OwnedFd folder_of(int rootfd, const std::vector<std::string_view>& parts, std::size_t count, std::string_view rel) {
  if (count == 0 || !openat2_usable(rootfd)) return walk_folder(rootfd, parts, count, rel);
  OwnedFd fd = checked(raw_openat2(rootfd, joined(parts, count), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0),
                       "cannot open", rel);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot open", rel);
  if (!S_ISDIR(st.st_mode)) fail(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR, "cannot open", rel);
  return fd;
}

// The parent folder of the last component and that component's name; EINVAL for the root.
struct Parent {
  OwnedFd folder;
  std::string name;
};

Parent parent_of(int rootfd, std::string_view rel) {
  auto parts = components(rel);
  if (parts.empty()) fail(EINVAL, "not an entry below the root", rel);
  Parent p{folder_of(rootfd, parts, parts.size() - 1, rel), std::string(parts.back())};
  return p;
}

std::string temp_name(const std::string& name) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix += digits[gen() % 36];
  std::string base = name.size() > 200 ? name.substr(0, 200) : name;
  return "." + base + "." + suffix + ".tmp";
}

void write_all(int fd, std::string_view bytes, std::string_view rel) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", rel);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Root::Root(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open root '" + root.string() + "'");
  root_ = OwnedFd(fd);
}

OwnedFd Root::open(std::string_view rel, int flags, mode_t mode) const {
  auto parts = components(rel);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (parts.empty()) {
    if (flags & O_CREAT) fail(EEXIST, "cannot create", rel);
    return checked(::openat(root_.get(), ".", flags, mode), "cannot open", rel);
  }
  OwnedFd out;
  if (openat2_usable(root_.get())) {
    out = checked(raw_openat2(root_.get(), joined(parts, parts.size()), flags, mode), "cannot open", rel);
  } else {
    OwnedFd folder = walk_folder(root_.get(), parts, parts.size() - 1, rel);
    std::string name(parts.back());
    out = checked(::openat(folder.get(), name.c_str(), flags, mode), "cannot open", rel);
  }
  struct stat st {};
  // O_PATH | O_NOFOLLOW opens a link itself; refuse it like openat2 refuses a link on the way.
  if ((flags & O_PATH) && ::fstat(out.get(), &st) == 0 && S_ISLNK(st.st_mode)) fail(ELOOP, "link", rel);
  return out;
}

OwnedFd Root::open_folder(std::string_view rel) const {
  auto parts = components(rel);
  return folder_of(root_.get(), parts, parts.size(), rel);
}

std::optional<struct stat> Root::stat(std::string_view rel) const {
  struct stat st {};
  auto parts = components(rel);
  if (parts.empty()) {
    if (::fstat(root_.get(), &st) != 0) fail(errno, "cannot stat", rel);
    return st;
  }
  OwnedFd folder;
  try {
    folder = folder_of(root_.get(), parts, parts.size() - 1, rel);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return std::nullopt;
    throw;
  }
  std::string name(parts.back());
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, "cannot stat", rel);
  }
  return st;
}

std::vector<Entry> Root::list(std::string_view rel) const {
  OwnedFd fd = open(rel, O_RDONLY | O_DIRECTORY);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) fail(errno, "cannot list", rel);
  fd.release();
  std::vector<Entry> out;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name), EntryKind::Other};
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    if (type == DT_REG) e.kind = EntryKind::File;
    if (type == DT_DIR) e.kind = EntryKind::Folder;
    if (type == DT_LNK) e.kind = EntryKind::Link;
    out.push_back(std::move(e));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) fail(err, "cannot list", rel);
  return out;
}

std::string Root::read(std::string_view rel, std::size_t max_bytes) const {
  Parent p = parent_of(root_.get(), rel);
  struct stat st {};
  if (::fstatat(p.folder.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "cannot read", rel);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, "cannot read", rel);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file", rel);
  int fd = ::openat(p.folder.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail(errno, "cannot read", rel);
  OwnedFd file(fd);
  if (::fstat(file.get(), &st) != 0) fail(errno, "cannot read", rel);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "not a regular file", rel);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) fail(EFBIG, "file too large", rel);
  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read", rel);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) fail(EFBIG, "file too large", rel);
  out.resize(got);
  return out;
}

std::string Root::read_link(std::string_view rel) const {
  Parent p = parent_of(root_.get(), rel);
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(p.folder.get(), p.name.c_str(), buf.data(), buf.size());
  if (n < 0) fail(errno, "cannot read link", rel);
  if (static_cast<std::size_t>(n) >= buf.size()) fail(ENAMETOOLONG, "link too long", rel);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void Root::write(std::string_view rel, std::string_view bytes, std::optional<mode_t> mode) const {
  auto parts = components(rel);
  if (parts.empty()) fail(EISDIR, "cannot write", rel);
  // The parent is opened readable (not O_PATH) so that the rename can be synced.
  OwnedFd path_folder = folder_of(root_.get(), parts, parts.size() - 1, rel);
  int rd = ::openat(path_folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  OwnedFd folder = rd >= 0 ? OwnedFd(rd) : std::move(path_folder);
  std::string name(parts.back());
  std::string temp;
  OwnedFd file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = temp_name(name);
    int fd = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) file = OwnedFd(fd);
    else if (errno != EEXIST) fail(errno, "cannot write", rel);
  }
  if (!file) fail(EEXIST, "cannot write", rel);
  try {
    if (mode && ::fchmod(file.get(), *mode) != 0) fail(errno, "cannot write", rel);
    write_all(file.get(), bytes, rel);
    if (::fsync(file.get()) != 0) fail(errno, "cannot write", rel);
    file = OwnedFd();
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) fail(errno, "cannot write", rel);
  } catch (...) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    throw;
  }
  if (rd >= 0) ::fsync(folder.get());  // best effort: the data itself is already synced
}

void Root::remove(std::string_view rel) const {
  Parent p = parent_of(root_.get(), rel);
  if (::unlinkat(p.folder.get(), p.name.c_str(), 0) != 0) fail(errno, "cannot remove", rel);
}

void Root::remove_folder(std::string_view rel) const {
  Parent p = parent_of(root_.get(), rel);
  if (::unlinkat(p.folder.get(), p.name.c_str(), AT_REMOVEDIR) != 0) fail(errno, "cannot remove", rel);
}

namespace {

constexpr int kMaxRemoveDepth = 256;
// Passes over the top folder, each taking kMaxRemoveDepth more levels of what was moved up (fewer
// where descriptors run short): a tree something keeps making deeper while it is removed (a
// command's process that outlived it) is refused past that, not chased for ever.
constexpr int kMostRemovePasses = 64;
std::atomic<int> most_remove_passes{kMostRemovePasses};

// The folder a removal began with, once it is open: what lies deeper than the removal goes at
// once is moved up into it, under a name of its own, and taken by a later pass over it.
struct Removal {
  int top = -1;
  unsigned long moved = 0;
};

// Moves the folder `name` of `folder` into the removal's top folder; false where it cannot be.
bool move_up(int folder, const std::string& name, Removal& removal) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string fresh = ".zembra-deep-" + std::to_string(removal.moved + static_cast<unsigned long>(attempt));
    if (::renameat2(folder, name.c_str(), removal.top, fresh.c_str(), RENAME_NOREPLACE) == 0) {
      removal.moved += static_cast<unsigned long>(attempt) + 1;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Removes the entry `name` of the folder `folder`, and all it holds when it is a folder; a link is
// removed itself. A folder of this user's that its owner could not read, search or change (one
// that a command made unreadable, say) gets its owner's rights back first: it is going anyway.
// Deeper than kMaxRemoveDepth, a folder is moved up into the one the removal began with, which
// is gone over again until nothing was moved into it, at most kMostRemovePasses times: a tree
// still being made deeper meanwhile is refused then (what is left goes at a later removal).
void remove_entry(int folder, const std::string& name, int depth, std::string_view rel, Removal& removal) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) fail(errno, "cannot remove", rel);
  if (depth > kMaxRemoveDepth) {
    if (removal.top >= 0 && move_up(folder, name, removal)) return;
    fail(ELOOP, "too deep to remove", rel);
  }
  const int fd = open_own_folder(folder, name);
  if (fd < 0) {
    const int err = errno;
    // Each level down holds a descriptor: where the program has too few left, the folder goes up
    // into the top one as if it lay too deep, and a later pass takes it with those of this chain
    // closed. Not from the top folder itself, where moving up is no step.
    if ((err == EMFILE || err == ENFILE) && folder != removal.top && removal.top >= 0 &&
        move_up(folder, name, removal))
      return;
    fail(err, "cannot remove", rel);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    fail(errno, "cannot remove", rel);
  }
  const bool top = removal.top < 0;
  if (top) removal.top = ::dirfd(dir);
  try {
    for (int pass = 0;; ++pass) {
      if (pass == most_remove_passes.load()) fail(ELOOP, "too deep to remove", rel);
      const unsigned long moved_before = removal.moved;
      std::vector<std::string> names;
      ::rewinddir(dir);
      errno = 0;
      while (dirent* d = ::readdir(dir)) {
        std::string_view entry = d->d_name;
        if (entry != "." && entry != "..") names.emplace_back(entry);
        errno = 0;
      }
      if (errno != 0) fail(errno, "cannot list", rel);
      for (const auto& entry : names) remove_entry(::dirfd(dir), entry, depth + 1, rel, removal);
      // What was moved up in this pass lies in the top folder now: another pass takes it.
      if (!top || removal.moved == moved_before) break;
    }
  } catch (...) {
    if (top) removal.top = -1;
    ::closedir(dir);
    throw;
  }
  if (top) removal.top = -1;
  ::closedir(dir);
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno, "cannot remove", rel);
}

}  // namespace

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture (Linux 6.6)
#endif

int open_own_folder(int base, const std::string& name) {
  // Pinned without reading it (which a folder without rights refuses), and never through a link.
  const OwnedFd pinned(::openat(base, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned) return -1;
  struct stat st {};
  if (::fstat(pinned.get(), &st) != 0) return -1;
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
    const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
    if (::syscall(SYS_fchmodat2, pinned.get(), "", mode, AT_EMPTY_PATH) != 0) {
      // Before Linux 6.6: the kernel's own link to the open folder.
      const std::string self = "/proc/self/fd/" + std::to_string(pinned.get());
      (void)::chmod(self.c_str(), mode);
    }
  }
  return ::openat(pinned.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void Root::remove_all(std::string_view rel) const {
  Parent p;
  try {
    p = parent_of(root_.get(), rel);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return;
    throw;
  }
  Removal removal;
  remove_entry(p.folder.get(), p.name, 0, rel, removal);
}

void Root::make_folders(std::string_view rel, mode_t mode) const {
  auto parts = components(rel);
  OwnedFd cur = checked(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0), "cannot open", rel);
  for (auto part : parts) {
    std::string name(part);
    if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) fail(errno, "cannot create folder", rel);
    std::vector<std::string_view> one{part};
    cur = walk_folder(cur.get(), one, 1, rel);
  }
}

bool uses_openat2() {
  if (walk_forced.load()) return false;
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool usable = openat2_usable(fd);
  ::close(fd);
  return usable;
}

void force_walk_for_tests(bool on) { walk_forced.store(on); }

int most_remove_passes_for_tests(int passes) {
  return most_remove_passes.exchange(passes > 0 ? passes : kMostRemovePasses);
}

}  // namespace platform::rooted_fs
