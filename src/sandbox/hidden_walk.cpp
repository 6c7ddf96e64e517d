#include "sandbox/hidden_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/files/inotify_budget.hpp"

namespace zembra::hidden_walk {

namespace fs = std::filesystem;

namespace {

// Every way a folder's entries can come or go, and the folder itself be removed or moved away. Not
// IN_DONT_FOLLOW: the watch is placed through /proc/self/fd, a link to the very folder opened.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// One folder of a walked tree, as last listed.
struct Folder {
  fs::path path;
  int wd = -1;         // its watch; none where it could not be placed (listed at every walk)
  bool told = true;    // a change told since its listing (or never listed, or unwatched)
  bool gone = false;   // removed or moved away since (its name may hold another folder now)
  ino_t ino = 0;       // as its parent's listing gave it (the root: its own stat, with its device)
  dev_t dev = 0;
  std::size_t entries = 0;
  std::vector<fs::path> links;
  struct Sub {
    std::string name;
    ino_t ino;
    std::unique_ptr<Folder> folder;  // none until walked
  };
  std::vector<Sub> subs;
};

class Cache {
 public:
  // `watching`: false for a walk that keeps nothing (every folder listed, none watched).
  explicit Cache(bool watching) : watching_(watching) {}
  ~Cache() {
    if (inotify_ >= 0) ::close(inotify_);
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // `mount`: the id of the mount the folder at `route` lies on. A folder listed on another mount (a
  // file system moved in inside a folder by rename: no mount changes, so the mount table tells
  // nothing) makes the tree one that is walked whole at every walk, kept or not, until a walk finds
  // none.
  bool walk(const fs::path& route, unsigned long mount, std::vector<fs::path>& found) {
    if (watching_ && mounted_.contains(route.native())) {
      Cache whole(false);
      const bool walked = whole.walk(route, mount, found);
      if (!whole.crossed_) mounted_.erase(route.native());
      return walked;
    }
    mount_ = mount;
    crossed_ = false;
    const bool walked = walk_kept(route, found);
    if (crossed_ && watching_) {
      if (auto it = roots_.find(route.native()); it != roots_.end()) {
        unwatch(*it->second);
        roots_.erase(it);
      }
      mounted_.insert(route.native());
    }
    return walked;
  }

  bool walk_kept(const fs::path& route, std::vector<fs::path>& found) {
    drain();
    if (inotify_ < 0 && watching_) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    struct stat st {};
    if (::lstat(route.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (auto it = roots_.find(route.native()); it != roots_.end()) {
        unwatch(*it->second);
        roots_.erase(it);
      }
      return true;
    }
    std::unique_ptr<Folder>& root = roots_[route.native()];
    if (root && (root->gone || root->ino != st.st_ino || root->dev != st.st_dev)) {
      unwatch(*root);
      root.reset();
    }
    if (!root) {
      root = std::make_unique<Folder>();
      root->path = route;
      root->ino = st.st_ino;
      root->dev = st.st_dev;
    }
    std::size_t seen = 0;
    std::vector<std::pair<Folder*, int>> folders = {{root.get(), 0}};
    while (!folders.empty()) {
      const auto [folder, depth] = folders.back();
      folders.pop_back();
      if (folder->told || folder->gone) list(*folder);
      seen += folder->entries;
      if (seen > kEntries) return false;
      found.insert(found.end(), folder->links.begin(), folder->links.end());
      for (Folder::Sub& sub : folder->subs) {
        if (depth + 1 >= kDepth) return false;
        if (!sub.folder) {
          sub.folder = std::make_unique<Folder>();
          sub.folder->path = folder->path / sub.name;
          sub.folder->ino = sub.ino;
        }
        folders.push_back({sub.folder.get(), depth + 1});
      }
    }
    return true;
  }

  void forget() {
    if (inotify_ >= 0) ::close(inotify_);
    inotify_ = -1;
    roots_.clear();
    mounted_.clear();
    by_wd_.clear();
    budget_ = std::make_unique<platform::inotify_budget::Held>();
  }

 private:
  // What the kernel has told since the last walk: each folder told of marked to be listed again.
  void drain() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: the queue is empty
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          // Events were lost: nothing kept can be vouched for.
          forget();
          return;
        }
        const auto it = by_wd_.find(e->wd);
        if (it == by_wd_.end()) continue;  // a watch given up already
        const bool self = (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0;
        for (Folder* f : it->second) {
          f->told = true;
          if (self) f->gone = true;
        }
        if (e->mask & IN_IGNORED) {
          // The kernel has taken the watch away (its folder removed, or unmounted).
          for (Folder* f : it->second) f->wd = -1;
          by_wd_.erase(it);
          budget_->give();
        }
      }
    }
  }

  // Lists `folder` again, at its path: its watch placed first (on the very folder listed, reached as
  // a descriptor), so that no change made after the listing goes untold. Subfolders still there as
  // they were keep what was walked of them.
  void list(Folder& folder) {
    const fs::path& path = folder.path;
    unwatch_self(folder);
    std::vector<Folder::Sub> old = std::move(folder.subs);
    folder.subs.clear();
    folder.links.clear();
    folder.entries = 0;
    folder.gone = false;
    folder.told = true;
    const int at = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) {
      drop(old);
      return;
    }
    if (const auto on = ::mount_table::mount_id_of(at); !on || *on != mount_) crossed_ = true;
    watch(folder, at);
    const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      if (fd >= 0) ::close(fd);
      drop(old);
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++folder.entries;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK) folder.links.push_back(path / std::string(name));
      if (type != DT_DIR) continue;
      Folder::Sub sub{std::string(name), e->d_ino, nullptr};
      for (Folder::Sub& was : old)
        if (was.folder && was.name == sub.name && was.ino == sub.ino && !was.folder->gone) {
          sub.folder = std::move(was.folder);
          break;
        }
      folder.subs.push_back(std::move(sub));
    }
    ::closedir(dir);
    drop(old);
  }

  void watch(Folder& folder, int at) {
    if (inotify_ < 0 || !budget_->take()) return;
    const std::string self = "/proc/self/fd/" + std::to_string(at);
    const int wd = ::inotify_add_watch(inotify_, self.c_str(), kMask);
    if (wd < 0) {
      budget_->give();
      return;
    }
    std::vector<Folder*>& watched = by_wd_[wd];
    if (!watched.empty()) budget_->give();  // the same folder reached by another way: one watch
    watched.push_back(&folder);
    folder.wd = wd;
    folder.told = false;
  }

  void unwatch_self(Folder& folder) {
    if (folder.wd < 0) return;
    const auto it = by_wd_.find(folder.wd);
    if (it != by_wd_.end()) {
      std::erase(it->second, &folder);
      if (it->second.empty()) {
        ::inotify_rm_watch(inotify_, folder.wd);
        by_wd_.erase(it);
        budget_->give();
      }
    }
    folder.wd = -1;
  }

  void unwatch(Folder& folder) {
    unwatch_self(folder);
    drop(folder.subs);
  }

  void drop(std::vector<Folder::Sub>& subs) {
    for (Folder::Sub& s : subs)
      if (s.folder) unwatch(*s.folder);
    subs.clear();
  }

  bool watching_;
  unsigned long mount_ = 0;  // the walked tree's own mount
  bool crossed_ = false;     // a folder of the tree lies on another mount
  std::unordered_set<std::string> mounted_;  // trees found to hold another mount, walked whole
  int inotify_ = -1;
  std::unordered_map<std::string, std::unique_ptr<Folder>> roots_;
  std::unordered_map<int, std::vector<Folder*>> by_wd_;
  std::unique_ptr<platform::inotify_budget::Held> budget_ = std::make_unique<platform::inotify_budget::Held>();
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

Cache& cache() {
  static Cache* c = new Cache(true);  // lives as long as the process: no order of destruction to mind
  return *c;
}

// Whether the kernel tells a watch of every change on a file system of type `type`: a local one's
// changes are all made through this kernel. A network or FUSE file system changed from elsewhere
// tells nothing.
bool told_of_every_change(std::string_view type) {
  static constexpr std::string_view kLocal[] = {"ext2",  "ext3", "ext4",  "xfs",    "btrfs", "tmpfs", "f2fs",
                                                "bcachefs", "zfs", "jfs", "reiserfs", "overlay", "vfat", "exfat",
                                                "ntfs3", "hfsplus", "nilfs2"};
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

}  // namespace

bool links_within(const fs::path& route, const std::vector<::mount_table::Mount>& mounts,
                  std::vector<fs::path>& found) {
  // The mount the folder lies on, and none below it: where anything else may change the tree
  // untold, nothing is kept. Both found through the table's index, at a cost flat in its size.
  const int at = ::open(route.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const ::mount_table::Mount* on = at < 0 ? nullptr : ::mount_table::mount_of(at, mounts);
  if (at >= 0) ::close(at);
  if (!on || !told_of_every_change(on->type) || ::mount_table::has_mounts_below(route, mounts))
    return Cache(false).walk(route, on ? on->id : 0, found);
  std::lock_guard lock(cache_mutex());
  return cache().walk(route, on->id, found);
}

void forget() {
  std::lock_guard lock(cache_mutex());
  cache().forget();
}

}  // namespace zembra::hidden_walk
