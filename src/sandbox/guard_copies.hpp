#pragma once

// The copies the sandbox's guard keeps of guarded files too large to keep in memory: each an
// unlinked file in the run's own folder, so no path leads to it and no command can change it. A
// copy whose file has not changed since is used again by the next record rather than made anew.
// Blocking file work; callers run it on a worker thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/rooted_fs.hpp"

namespace zembra {

struct GuardCopy {
  GuardCopy();
  ~GuardCopy();
  GuardCopy(const GuardCopy&) = delete;
  GuardCopy& operator=(const GuardCopy&) = delete;

  platform::rooted_fs::OwnedFd fd;
  // The file it copies, as it was then.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  mode_t mode = 0;
  // That file's change time lay below the clock when the copy began, on a file system whose change
  // times the kernel keeps: while its change time stays, it still holds what the copy holds.
  bool settled = false;
  // The copy as written: anything that changed it would show.
  ino_t copy_inode = 0;
  long long copy_ctime_ns = 0;
};

namespace guard_copies {

// The copy of the large regular file at `path` (lstat described it as `st`) for a record of the
// project at `root`: the one kept, where it still holds what the file holds, or a new one. None,
// with why, where no copy can be made (or only where a command could reach it), or the file
// changed while it was copied.
std::shared_ptr<const GuardCopy> copy_of(const std::filesystem::path& path, const struct stat& st,
                                         const std::filesystem::path& root, bool keeps_change_times,
                                         std::string& why);

// Lets go of the copies kept for files under `folder` other than `kept` (full paths): a record
// still holding one keeps it alive, and nothing else does.
void let_go_others(const std::filesystem::path& folder, const std::vector<std::string>& kept);

// Whether the regular file at `path` holds what `copy` holds, with the rights `perms`.
bool same_as(const std::filesystem::path& path, const GuardCopy& copy, std::filesystem::perms perms);

// Puts `copy`'s content at `path` with `perms`, by a rename over whatever file is there.
bool put_back(const std::filesystem::path& path, const GuardCopy& copy, std::filesystem::perms perms);

// For tests: how many copies this process has made, and how many it holds now.
std::size_t made();
std::size_t held();

}  // namespace guard_copies
}  // namespace zembra
