#include "sandbox/nested_repos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "foundation/logger.hpp"
#include "platform/files/file_identity.hpp"
#include "platform/files/inotify_budget.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

namespace rooted = platform::rooted_fs;
namespace inotify_budget = platform::inotify_budget;

std::atomic<std::size_t> g_entries_for_tests{0};

// Whether a failure to open or look at an entry just listed means it is gone (removed, or replaced
// by something that is no folder, in the meantime) rather than hidden from us.
bool gone_meanwhile(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Marks `found` incomplete; the first cause is the one kept.
void incomplete(NestedRepos& found, std::string why) {
  if (!found.incomplete) found.why = std::move(why);
  found.incomplete = true;
}

std::string shown(const fs::path& rel) { return rel.empty() ? std::string("the project's folder") : rel.string(); }

std::string because(int err) { return std::string(" (") + std::strerror(err) + ")"; }

struct Walk {
  NestedRepos found;
  std::size_t seen = 0;
  std::size_t bound = nested_repo_walk_entries();

  // `fd` is an open folder at `rel`; takes it over.
  void folder(int fd, const fs::path& rel, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      const int err = errno;
      ::close(fd);
      incomplete(found, shown(rel) + " cannot be read" + because(err));
      return;
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        // The rest of this folder went unseen.
        if (const int err = errno; err != 0) incomplete(found, shown(rel) + " could not be read through" + because(err));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (++seen > bound) {
        incomplete(found, "past its bound of " + std::to_string(bound) + " entries");
        break;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (!gone_meanwhile(err)) incomplete(found, (rel / e->d_name).string() + " cannot be looked at" + because(err));
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      const bool is_git = std::strcmp(e->d_name, ".git") == 0;
      if (is_git && !rel.empty() && (type == DT_DIR || type == DT_REG)) found.git_entries.push_back(rel / e->d_name);
      // A repository's own metadata holds no work tree to look into (its modules are covered
      // with it); links are never followed.
      if (is_git || type != DT_DIR) continue;
      if (depth + 1 > kNestedRepoWalkDepth) {
        incomplete(found, "past its bound of " + std::to_string(kNestedRepoWalkDepth) + " folders deep at " +
                              (rel / e->d_name).string());
        continue;
      }
      const int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      if (child >= 0)
        folder(child, rel / e->d_name, depth + 1);
      else if (!gone_meanwhile(err))
        // A folder we may not read can hide a repository.
        incomplete(found, (rel / e->d_name).string() + " cannot be opened" + because(err));
      if (seen > bound) break;
    }
    ::closedir(dir);
  }
};

// ---- Following a project by the kernel's change reports.

// The kernel cannot report every change here: the whole walk runs on every call (said once).
struct CannotFollow {
  std::string why;
};
// The project is past the walk's bounds: walked whole until it fits again.
struct PastBounds {};
// What is known may no longer match the project (reports lost, the root or a folder replaced,
// the mount table changed below the root): followed anew.
struct LostTrack {};

// Entries made, removed or renamed in a followed folder, the folder itself going, and its own
// attributes changing (a folder made unreadable may hide what comes into it later).
constexpr std::uint32_t kFollowMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// File systems where every change passes through this kernel, so inotify hears of it; a network
// or FUSE file system changes behind its back.
bool reports_every_change(unsigned long type) {
  static constexpr unsigned long kLocal[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,
                                             TMPFS_MAGIC,      F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC,
                                             0x2FC12FC1 /* zfs */, 0xCA451A4E /* bcachefs */};
  return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

// Who a folder is: a folder removed and made again may get the same inode number, never the same
// birth time (where the file system keeps one).
using FolderId = file_identity::FileId;

// The identity of `name` in the open folder `dir_fd` (of `dir_fd` itself for an empty name), a link
// at the end followed only when `follow`; none (errno set) when it cannot be looked at.
std::optional<FolderId> folder_id(int dir_fd, const char* name, bool follow = false) {
  const auto look = file_identity::look_at(dir_fd, name, follow);
  if (!look) return std::nullopt;
  return look->id;
}

struct FollowedFolder {
  std::string name;
  FollowedFolder* parent = nullptr;
  int depth = 0;
  FolderId id;
  bool gone = false;  // the kernel reported it removed or moved away: forgotten at the next listing
  int wd = -1;  // -1: it could not be opened (no read permission); tried again at every call
  std::size_t entries = 0;
  bool git = false;  // holds a ".git" folder or file
  std::map<std::string, std::unique_ptr<FollowedFolder>> children;
};

std::string followed_rel(const FollowedFolder& f) {
  std::vector<const FollowedFolder*> chain;
  for (const FollowedFolder* at = &f; at->parent; at = at->parent) chain.push_back(at);
  std::string rel;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) rel += (rel.empty() ? "" : "/") + (*it)->name;
  return rel;
}

// One folder's entries as they are now.
struct FolderListing {
  std::size_t entries = 0;
  bool git = false;
  std::map<std::string, FolderId> folders;  // ".git" left out; a zero identity: not looked at
};

// Mount points at or below `root` in the calling thread's mount table `mounts`.
std::set<std::string> mounts_below(const fs::path& root, const std::vector<mount_table::Mount>& mounts) {
  std::set<std::string> found;
  const std::string base = root.string();
  for (const auto& mount : mounts) {
    const std::string point = mount.mount_point.string();
    if (point == base || point.starts_with(base + "/")) found.insert(point);
  }
  return found;
}

class Follower {
 public:
  explicit Follower(const fs::path& root) : root_(root), dir_(root) {
    bound_ = nested_repo_walk_entries();
    std::error_code ec;
    const fs::path real = fs::canonical(root, ec);
    real_root_ = ec ? root : real;
    // The table the kernel's reports keep current, of the calling thread's mount namespace as the
    // walk's routes are.
    table_ = mount_table::current();
    if (table_->empty()) throw CannotFollow{"the mount table cannot be read"};
    mount_points_ = mounts_below(real_root_, *table_);
    inotify_ = rooted::OwnedFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) throw CannotFollow{std::string("inotify cannot be used: ") + std::strerror(errno)};
    top_ = std::make_unique<FollowedFolder>();
    const int fd = ::openat(dir_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw LostTrack{};
    scan(fd, *top_);
  }

  NestedRepos refresh() {
    check_mounts();
    const auto root_id = folder_id(AT_FDCWD, root_.c_str(), /*follow=*/true);
    if (!root_id || !(*root_id == top_->id)) throw LostTrack{};
    const std::set<int> dirty = read_reports();
    if (!dirty.empty()) relist(dirty);
    retry_unopened();
    NestedRepos now;
    // A folder that cannot be read may hold a repository.
    if (!unopened_.empty()) incomplete(now, followed_rel(**unopened_.begin()) + " cannot be opened");
    for (const FollowedFolder* f : repos_) now.git_entries.push_back(fs::path(followed_rel(*f)) / ".git");
    std::sort(now.git_entries.begin(), now.git_entries.end());
    return now;
  }

 private:
  // Watches the open folder `fd` (taken over) as `f`, then lists it and every folder below.
  void scan(int fd, FollowedFolder& f) {
    rooted::OwnedFd owned(fd);
    const auto id = folder_id(fd, "");
    if (!id) throw LostTrack{};
    f.id = *id;
    if (devices_.insert(id->device).second) {
      struct statfs sf {};
      if (::fstatfs(fd, &sf) != 0 || !reports_every_change(static_cast<unsigned long>(sf.f_type)))
        throw CannotFollow{"the project lies on a file system whose changes the kernel may not hear of"};
    }
    // Shared with the goal's change watch: together they take no more than their share.
    if (!watches_.take())
      throw CannotFollow{"the project's folders need more than a quarter of the user's inotify watches"};
    // Watched through the descriptor: the folder just opened without following a link, and no other.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(inotify_.get(), self.c_str(), kFollowMask);
    if (wd < 0) {
      watches_.give();
      throw CannotFollow{errno == ENOSPC ? std::string("the user's inotify watches are used up")
                                         : std::string("inotify cannot watch a folder: ") + std::strerror(errno)};
    }
    if (!by_wd_.emplace(wd, &f).second) {
      watches_.give();
      throw CannotFollow{"a folder of the project is reachable by two paths"};
    }
    f.wd = wd;
    // Listed after the watch: what comes later is reported, what came before is listed.
    const FolderListing listing = list(fd, f.depth, /*identify=*/false, entries_ - f.entries);
    set_listing(f, listing);
    for (const auto& [name, id] : listing.folders) add_child(fd, f, name);
  }

  // Adds the folder `name` of `parent` (open as `parent_fd`) and whatever lies below it.
  void add_child(int parent_fd, FollowedFolder& parent, const std::string& name) {
    if (parent.depth + 1 > kNestedRepoWalkDepth) throw PastBounds{};
    auto node = std::make_unique<FollowedFolder>();
    node->name = name;
    node->parent = &parent;
    node->depth = parent.depth + 1;
    FollowedFolder& child = *node;
    parent.children[name] = std::move(node);
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      scan(fd, child);
      return;
    }
    if (const auto id = folder_id(parent_fd, name.c_str())) child.id = *id;
    unopened_.insert(&child);
  }

  // A folder that could not be read is watched and listed once it can be (a change of its mode
  // is no change of its parent's entries).
  void retry_unopened() {
    const std::vector<FollowedFolder*> waiting(unopened_.begin(), unopened_.end());
    for (FollowedFolder* f : waiting) {
      rooted::OwnedFd fd;
      try {
        fd = dir_.open(followed_rel(*f), O_RDONLY | O_DIRECTORY);
      } catch (const std::system_error&) {
        continue;
      }
      unopened_.erase(f);
      scan(fd.release(), *f);
    }
  }

  // The entries of the open folder `fd` at `depth`; `counted`: the entries known elsewhere, for the
  // bound. With `identify`, every subfolder's device and inode too.
  FolderListing list(int fd, int depth, bool identify, std::size_t counted) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!dir) {
      if (dup >= 0) ::close(dup);
      throw LostTrack{};
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    FolderListing out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) throw LostTrack{};
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ++out.entries;
      if (counted + out.entries > bound_) throw PastBounds{};
      unsigned char type = e->d_type;
      FolderId id;
      if (type == DT_UNKNOWN || (identify && type == DT_DIR)) {
        struct statx sx {};
        if (::statx(::dirfd(dir), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) {
          if (gone_meanwhile(errno)) continue;
          // Not to be looked at here: taken for a folder, which then cannot be opened either and
          // leaves the answer incomplete until it can.
          if (type == DT_UNKNOWN) type = DT_DIR;
        } else {
          type = S_ISDIR(sx.stx_mode) ? DT_DIR : S_ISREG(sx.stx_mode) ? DT_REG : DT_UNKNOWN;
          if (type == DT_DIR) id = folder_id(::dirfd(dir), e->d_name).value_or(FolderId{});
        }
      }
      if (std::strcmp(e->d_name, ".git") == 0) {
        out.git = out.git || (depth > 0 && (type == DT_DIR || type == DT_REG));
        continue;
      }
      if (type != DT_DIR) continue;
      out.folders[e->d_name] = id;
    }
    return out;
  }

  void set_listing(FollowedFolder& f, const FolderListing& listing) {
    entries_ = entries_ - f.entries + listing.entries;
    f.entries = listing.entries;
    f.git = listing.git;
    if (f.git)
      repos_.insert(&f);
    else
      repos_.erase(&f);
  }

  // Forgets `f` and everything below it.
  void forget(FollowedFolder& f) {
    for (auto& [name, child] : f.children) forget(*child);
    if (f.wd >= 0) {
      ::inotify_rm_watch(inotify_.get(), f.wd);  // gone already when the folder was removed
      if (by_wd_.erase(f.wd) != 0) watches_.give();
    }
    entries_ -= f.entries;
    repos_.erase(&f);
    unopened_.erase(&f);
  }

  void check_mounts() {
    auto now = mount_table::current();
    if (now == table_) return;
    // The table changed somewhere (or the calling thread's is another): only a mount at or below
    // the project changes what it holds.
    if (now->empty() || mounts_below(real_root_, *now) != mount_points_) throw LostTrack{};
    table_ = std::move(now);
  }

  // The folders where a folder or a ".git" came, went or changed since the last call.
  std::set<int> read_reports() {
    std::set<int> dirty;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) throw LostTrack{};
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) throw LostTrack{};
        const auto it = by_wd_.find(e->wd);
        if (it == by_wd_.end()) continue;  // a folder already forgotten
        FollowedFolder& f = *it->second;
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          if (!f.parent) throw LostTrack{};  // the project's folder itself
          // Whatever stands under its name now is another folder, even with the same inode.
          f.gone = true;
          dirty.insert(f.parent->wd);
          continue;
        }
        if (e->mask & IN_ATTRIB) {
          // The folder's own mode may have changed: listed again, it must still open. An entry's
          // attributes are its own watch's to report.
          if (e->len == 0) dirty.insert(e->wd);
          continue;
        }
        if ((e->mask & IN_ISDIR) || (e->len && std::strcmp(e->name, ".git") == 0)) dirty.insert(e->wd);
      }
    }
    return dirty;
  }

  // Lists the folders named again, shallowest first: what went is forgotten first, then what came
  // is added (a folder renamed from one place to another is forgotten before it is watched anew).
  void relist(const std::set<int>& dirty) {
    std::vector<std::pair<int, int>> order;  // depth, watch
    for (int wd : dirty)
      if (auto it = by_wd_.find(wd); it != by_wd_.end()) order.emplace_back(it->second->depth, wd);
    std::sort(order.begin(), order.end());
    std::vector<std::pair<int, std::vector<std::string>>> added;  // parent's watch, new folder names
    for (const auto& [depth, wd] : order) {
      const auto found = by_wd_.find(wd);
      if (found == by_wd_.end()) continue;  // forgotten with a folder above it
      FollowedFolder& f = *found->second;
      rooted::OwnedFd fd = open_followed(f);
      const FolderListing listing = list(fd.get(), f.depth, /*identify=*/true, entries_ - f.entries);
      set_listing(f, listing);
      std::vector<std::string> fresh;
      for (auto it = f.children.begin(); it != f.children.end();) {
        const auto now = listing.folders.find(it->first);
        FollowedFolder& child = *it->second;
        if (now != listing.folders.end() && !child.gone && now->second == child.id && child.id != FolderId{}) {
          ++it;
          continue;
        }
        forget(child);
        it = f.children.erase(it);
      }
      for (const auto& [name, id] : listing.folders)
        if (!f.children.count(name)) fresh.push_back(name);
      if (!fresh.empty()) added.emplace_back(wd, std::move(fresh));
    }
    for (const auto& [wd, names] : added) {
      const auto it = by_wd_.find(wd);
      if (it == by_wd_.end()) continue;
      FollowedFolder& parent = *it->second;
      rooted::OwnedFd fd = open_followed(parent);
      for (const auto& name : names)
        if (!parent.children.count(name)) add_child(fd.get(), parent, name);
    }
  }

  // The folder `f` stands for, opened again without following a link; it must still be the same.
  rooted::OwnedFd open_followed(const FollowedFolder& f) {
    rooted::OwnedFd fd;
    try {
      fd = dir_.open(followed_rel(f), O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error&) {
      throw LostTrack{};
    }
    const auto id = folder_id(fd.get(), "");
    if (!id || !(*id == f.id)) throw LostTrack{};
    return fd;
  }

  fs::path root_;
  fs::path real_root_;
  rooted::Root dir_;
  std::shared_ptr<const std::vector<mount_table::Mount>> table_;
  std::set<std::string> mount_points_;
  rooted::OwnedFd inotify_;
  inotify_budget::Held watches_;  // one for each of by_wd_
  std::size_t bound_ = 0;
  std::unique_ptr<FollowedFolder> top_;
  std::unordered_map<int, FollowedFolder*> by_wd_;
  std::set<dev_t> devices_;  // file systems already checked
  std::set<const FollowedFolder*> repos_;
  std::set<FollowedFolder*> unopened_;
  std::size_t entries_ = 0;
};

// The one project followed, shared by the worker threads that prepare commands.
struct Followed {
  fs::path root;
  std::unique_ptr<Follower> follower;
  bool cannot_follow = false;  // for this project: the whole walk every time
  bool past_bounds = false;    // the whole walk until one fits the bounds again
};

std::mutex& followed_mutex() {
  static std::mutex m;
  return m;
}

Followed& followed() {
  static Followed state;
  return state;
}

}  // namespace

std::size_t nested_repo_walk_entries() {
  const std::size_t set = g_entries_for_tests.load();
  return set ? set : kNestedRepoWalkEntries;
}

void set_nested_repo_walk_entries_for_tests(std::optional<std::size_t> entries) {
  g_entries_for_tests = entries.value_or(0);
  std::lock_guard lock(followed_mutex());
  followed() = Followed{};  // followed anew under the new bound
}

NestedRepos find_nested_repos(const fs::path& root) {
  Walk walk;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = errno;
  if (fd >= 0)
    walk.folder(fd, fs::path(), 0);
  else
    incomplete(walk.found, shown(fs::path()) + " cannot be opened" + because(err));
  return std::move(walk.found);
}

NestedRepos current_nested_repos(const fs::path& root) {
  std::lock_guard lock(followed_mutex());
  Followed& s = followed();
  if (s.root != root) {
    s.follower.reset();
    s = Followed{};
    s.root = root;
  }
  // Followed already: the reports since the last call; else (or when they went wrong) from scratch.
  for (int attempt = 0; attempt < 2 && !s.cannot_follow && !s.past_bounds; ++attempt) {
    try {
      if (!s.follower) s.follower = std::make_unique<Follower>(root);
      return s.follower->refresh();
    } catch (const LostTrack&) {
    } catch (const PastBounds&) {
      s.past_bounds = true;
    } catch (const CannotFollow& c) {
      s.cannot_follow = true;
      logger::get("sandbox")->info(
          "Nested repositories are looked for by a whole walk of the project before every command run without "
          "approval: {}.",
          c.why);
    } catch (const std::system_error&) {
      // The project's folder cannot be opened now: walked (and found incomplete) like any other time.
    }
    s.follower.reset();
  }
  NestedRepos walked = find_nested_repos(root);
  if (s.past_bounds && !walked.incomplete) s.past_bounds = false;  // followed again from the next call
  return walked;
}

bool nested_repos_followed(const fs::path& root) {
  std::lock_guard lock(followed_mutex());
  return followed().root == root && followed().follower != nullptr;
}

}  // namespace zembra
