/*
 * Walks a project tree depth first through directory descriptors and collects the ".git" entries
 * below its top folder. One Walk carries the result and the entry count through the whole
 * recursion, so the entry limit covers the tree, not each folder.
 */
#include "nested_repos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zembra {

namespace fs = std::filesystem;

namespace {

struct Walk {
  NestedRepos found;
  std::size_t seen = 0;

  // `fd` is an open folder at `rel`; takes it over.
  void folder(int fd, const fs::path& rel, int depth) {
    DIR* dir = ::fdopendir(fd);
    // fdopendir owns the descriptor only when it succeeds; after that closedir releases it.
    if (!dir) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (++seen > kNestedRepoWalkEntries) {
        found.incomplete = true;
        break;
      }
      unsigned char type = e->d_type;
      // Some file systems report no type in the entry, so it is asked for without following a
      // link.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      const bool is_git = std::strcmp(e->d_name, ".git") == 0;
      if (is_git && !rel.empty() && (type == DT_DIR || type == DT_REG)) found.git_entries.push_back(rel / e->d_name);
      // A repository's own metadata holds no work tree to look into (its modules are covered
      // with it); links are never followed.
      if (is_git || type != DT_DIR) continue;
      // The root is depth 0: a folder at depth 64 is still read, its subfolders are not.
      if (depth + 1 > kNestedRepoWalkDepth) {
        found.incomplete = true;
        continue;
      }
      // O_NOFOLLOW also refuses a folder replaced by a link since it was listed.
      const int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) folder(child, rel / e->d_name, depth + 1);
      // The depth limit sets incomplete too, but must not end the walk of the siblings; only a
      // spent entry count unwinds every level.
      if (found.incomplete && seen > kNestedRepoWalkEntries) break;
    }
    ::closedir(dir);
  }
};

}  // namespace

NestedRepos find_nested_repos(const fs::path& root) {
  Walk walk;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk.folder(fd, fs::path(), 0);
  return std::move(walk.found);
}

}  // namespace zembra
