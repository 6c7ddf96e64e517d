#pragma once

// Which file a name leads to, told apart from any file that comes after it: device and inode, and
// the birth time where the file system keeps one (an inode number freed by one file is given to
// the next; a birth time never comes again). The one identity of a file every module compares.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace file_identity {

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;  // none where the file system keeps none
  bool operator==(const FileId&) const = default;
  // Where a name leads at one moment (stat tells no birth time): for places, not for files that
  // may be removed and made again between two looks.
  static FileId of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::nullopt};
  }
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// What one look at a file tells: its identity, its kind (st_mode) and its change time.
struct FileLook {
  FileId id;
  unsigned mode = 0;
  long long changed_ns = 0;
  // The birth time, else the change time: no later than any change the file has had since it was
  // made (a file made after a moment has this time at or after it, where the clock was not set back).
  long long made_by_ns() const;
};

// The file `name` in the open folder `dir_fd` (AT_FDCWD for a path; the folder itself for an empty
// name), a link at the end followed only with `follow`. None (errno set) when it cannot be looked at.
std::optional<FileLook> look_at(int dir_fd, const char* name, bool follow = false);

// The regular file at `path` itself (a link is not followed), or the one a descriptor link of
// /proc leads to with `follow`; none for anything else.
std::optional<FileId> regular_file_id(const std::filesystem::path& path, bool follow = false);

// A time as nanoseconds since the epoch.
inline long long ns(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace file_identity
