// File access confined to a folder tree: every path is taken relative to an open descriptor of a
// root folder and resolved by the kernel with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS), or, where openat2 is missing (Linux before 5.6), by a walk that opens
// one component at a time with O_NOFOLLOW. No symbolic link is ever followed, on the way or at the
// end, so nothing renamed or swapped in concurrently (a folder exchanged with a link to elsewhere)
// can make an operation reach outside the root: it fails instead.
//
// Paths are relative, "/"-separated; empty components and "." are skipped; an absolute path or a
// ".." component fails with EXDEV; a link on the way fails with ELOOP (or ENOTDIR). Failures
// throw std::system_error carrying the errno value. Safe on any thread; holds no shared state
// besides the test switch.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_identity.hpp"

namespace platform::rooted_fs {

// A file by what the kernel knows it by (its device and inode), whatever route reached it.
using FileId = ::file_identity::FileId;
using FileIdHash = ::file_identity::FileIdHash;

// An owned descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class EntryKind { File, Folder, Link, Other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

class Root {
 public:
  // Opens `root` (links in `root` itself are followed: it is the caller's trusted starting point).
  explicit Root(const std::filesystem::path& root);

  int fd() const { return root_.get(); }

  // open(2) flags for the entry at `rel`; O_NOFOLLOW and O_CLOEXEC are always added. With
  // O_CREAT, `mode` applies.
  OwnedFd open(std::string_view rel, int flags, mode_t mode = 0) const;
  // An O_PATH descriptor of the folder at `rel` ("" is the root); ENOTDIR when it is not one.
  OwnedFd open_folder(std::string_view rel) const;

  // The entry itself (a link is described, not followed); none when it does not exist (ENOENT,
  // or a component on the way is not a folder).
  std::optional<struct stat> stat(std::string_view rel) const;
  // The entries of the folder at `rel`, without "." and "..", in directory order.
  std::vector<Entry> list(std::string_view rel) const;
  // The bytes of the regular file at `rel`: EISDIR for a folder, EINVAL for anything else that is
  // not a regular file (FIFO, device, socket, link), EFBIG when larger than `max_bytes`. Never
  // blocks on a FIFO.
  std::string read(std::string_view rel, std::size_t max_bytes) const;
  // The text of the link at `rel`.
  std::string read_link(std::string_view rel) const;

  // Replaces (or creates) the file at `rel` atomically: a temporary file in the same folder,
  // written and synced, then renamed over the name with renameat on the folder's descriptor. The
  // new file gets `mode` when given, else 0666 less the umask. The parent folder must exist.
  void write(std::string_view rel, std::string_view bytes, std::optional<mode_t> mode = {}) const;
  // Removes the file or link at `rel` (not a folder: EISDIR).
  void remove(std::string_view rel) const;
  // Removes the empty folder at `rel`.
  void remove_folder(std::string_view rel) const;
  // Removes the entry at `rel` whatever it is, a folder with everything in it (at any depth: what
  // lies deeper than 256, or deeper than the descriptors the program has left, is moved up into
  // the folder at `rel` and removed from there), a link as
  // the link; nothing when it does not exist. Folders of this user's beneath that their
  // owner may not read, search or change get the owner's rights back on the way down.
  void remove_all(std::string_view rel) const;
  // Creates the folder at `rel` and any missing parents (an existing folder is fine; an existing
  // non-folder or link on the way fails).
  void make_folders(std::string_view rel, mode_t mode = 0777) const;

 private:
  OwnedFd root_;
};

// The folder `name` of the folder open as `base`, open to read (never through a link). One of this
// user's that its owner may not read, search or change (a command in it may change its rights,
// which no write confinement governs) gets the owner's rights back first, by its descriptor, never
// by a name that could meanwhile be a link. Every walk that takes our own folders down goes through
// here. -1 (errno set) where it cannot be opened.
int open_own_folder(int base, const std::string& name);

// The components of a "/"-separated path, in order: empty ones and "." left out, ".." kept. Only
// text is read; nothing is checked.
std::vector<std::string_view> path_components(std::string_view path);

// True when the kernel's openat2 is in use (false after the test switch, or on old kernels).
bool uses_openat2();
// For tests: resolve by the component walk even where openat2 exists.
void force_walk_for_tests(bool on);
// For tests: the most passes remove_all makes over its top folder before it refuses a tree still
// being made deeper (the usual number again for 0); returns the number in force before. Each pass
// takes 256 levels: a test shows the bound with fewer folders to make and remove.
int most_remove_passes_for_tests(int passes);

}  // namespace platform::rooted_fs
