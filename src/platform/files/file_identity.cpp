/*
 * Takes a file's identity, mode and change time from a single statx call, so that they describe
 * the same file at the same moment; the check for a regular file and the fallback for a missing
 * birth time build on that look.
 */
#include "platform/files/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace file_identity {

long long FileLook::made_by_ns() const {
  if (id.born) return static_cast<long long>(id.born->first) * 1'000'000'000LL + id.born->second;
  return changed_ns;
}

std::optional<FileLook> look_at(int dir_fd, const char* name, bool follow) {
  struct statx st {};
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (*name != '\0' ? 0 : AT_EMPTY_PATH);
  if (::statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
  FileLook look;
  look.id.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  look.id.inode = st.stx_ino;
  // Without this test a birth time the file system did not give would be stored as a real one, and
  // made_by_ns would not fall back to the change time.
  if (st.stx_mask & STATX_BTIME) look.id.born = std::make_pair(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  look.mode = st.stx_mode;
  look.changed_ns = static_cast<long long>(st.stx_ctime.tv_sec) * 1'000'000'000LL + st.stx_ctime.tv_nsec;
  return look;
}

std::optional<FileId> regular_file_id(const std::filesystem::path& path, bool follow) {
  const auto look = look_at(AT_FDCWD, path.c_str(), follow);
  if (!look || !S_ISREG(look->mode)) return std::nullopt;
  return look->id;
}

}  // namespace file_identity
