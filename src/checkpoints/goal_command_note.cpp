#include "checkpoints/goal_command_note.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_saves.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "foundation/state.hpp"
#include "platform/files/inotify_budget.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/rt.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace checkpoint_detail {

bool read_settles(const struct timespec& changed, const struct timespec& read_began) {
  return a_step_before(changed, read_began);
}

namespace {

// What identifies a file's content without reading it, as long as it was read a time granule after
// its last change: a change since moves at least one of these.
struct Metadata {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  bool operator==(const Metadata& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

Metadata metadata_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

// A path the goal's seals follow.
struct Followed {
  std::size_t slash = std::string::npos;  // where its folder's name ends; none: it lies in the root
  std::size_t newest = 0;                 // the newest seal that follows it, as its place among the ids
  // What it held when last read, trusted while its metadata stays as it was then: only what was read
  // at least a time granule after its last change, so that no later change can leave its metadata so.
  std::optional<Metadata> read_with;
  std::string read;
  // The file the change watch watches for it (ChangeWatch), where it does.
  int watch = -1;
  dev_t watched_device = 0;
  ino_t watched_inode = 0;
  // What it held when last looked at as a command started, and whether the watch was to tell of any
  // change from before that look on (its folders watched all the way, and it, where a file): while
  // the watch tells of none since, it holds that still.
  std::optional<std::string> looked;
  bool vouched = false;
  // The watch's reads of its queue (ChangeWatch::drain) as it was last looked at, last told changed
  // (written, its attributes changed, replaced, removed, made; a folder on its way changed) and last
  // told opened.
  std::uint64_t looked_at = 0;
  std::uint64_t changed_at = 0;
  std::uint64_t opened_at = 0;
};

class ChangeWatch;

// The paths the running goal's seals follow, each with the newest seal that follows it and what it
// held when last read. Kept from command to command, grown as seals and paths are added, and made
// again (keeping only the reads of paths still followed) when the seals change otherwise, the next
// goal's included. Used under disk_mutex only.
struct FollowedIndex {
  std::string root;
  std::vector<std::string> ids;
  std::vector<std::size_t> counted;  // how many paths each seal followed when last looked at
  std::map<std::string, Followed, std::less<>> paths;  // a map: a command's start keeps pointers to its entries
  std::set<std::string, std::less<>> folders;          // each folder on the way to one ("": the root)
  std::shared_ptr<ChangeWatch> watch;                  // made at the first command
  std::vector<std::string> looked_at_start;            // the paths the last command's start looked at
};

std::shared_ptr<FollowedIndex>& followed_index() {
  static std::shared_ptr<FollowedIndex> index;
  return index;
}

// Brings the index up to the seals `ids` of the project at `root` (resolved) and returns it.
std::shared_ptr<FollowedIndex> followed_by(const fs::path& root, const std::vector<std::string>& ids) {
  std::shared_ptr<FollowedIndex>& index = followed_index();
  std::shared_ptr<const FollowedIndex> before;
  auto fresh = [&] {
    if (index && index->root == root.native()) before = index;
    index = std::make_shared<FollowedIndex>();
    index->root = root.native();
  };
  if (!index || index->root != root.native() || index->ids.size() > ids.size() ||
      !std::equal(index->ids.begin(), index->ids.end(), ids.begin()))
    fresh();
  for (bool again = true; again;) {
    again = false;
    index->ids = ids;
    index->counted.resize(ids.size(), 0);
    checkpoint_seal::visit_seals(root, ids, [&](const std::vector<const checkpoint_seal::Seal*>& seals) {
      for (std::size_t i = 0; i < seals.size(); ++i) {
        const std::size_t count = seals[i] != nullptr ? seals[i]->left.size() : 0;
        if (count == index->counted[i]) continue;
        // A seal follows more paths as they are recorded, never fewer; one that does (forgotten, made
        // again) is a change of another kind.
        if (count < index->counted[i]) {
          again = true;
          return;
        }
        index->counted[i] = count;
        for (const auto& [path, left] : seals[i]->left) {
          auto [entry, added] = index->paths.try_emplace(path);
          if (!added) {
            entry->second.newest = std::max(entry->second.newest, i);
            continue;
          }
          entry->second.slash = path.rfind('/');
          entry->second.newest = i;
          index->folders.insert("");
          for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            index->folders.insert(path.substr(0, slash));
          if (!before) continue;
          if (const auto known = before->paths.find(path); known != before->paths.end()) {
            entry->second.read_with = known->second.read_with;
            entry->second.read = known->second.read;
          }
        }
      }
    });
    if (again) fresh();
  }
  return index;
}

// The state of a regular file's content: "file:<size>:<digest>", read from `fd`; none where the
// read fails.
std::optional<std::string> content_state(int fd) {
  checkpoint_seal::Hasher hasher;
  std::uint64_t size = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(buffer, static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
  return checkpoint_seal::file_state(size, hasher.hex());
}

// The folders of one pass over the followed paths, each opened once (below the root, never
// through a link): most of a goal's paths share a few folders, and a pass takes them in order.
class Folders {
 public:
  explicit Folders(const fs::path& root) : rooted_(root) {}

  // The folder `parent` ("" for the root): its descriptor, -1 where nothing (or no folder) stands
  // there; raises where it cannot be told.
  int fd_of(std::string_view parent) {
    if (parent.empty()) return rooted_.fd();
    if (last_ != open_.end() && last_->first == parent) return last_->second.get();
    auto it = open_.find(parent);
    if (it == open_.end()) {
      ::platform::rooted_fs::OwnedFd fd;
      try {
        fd = rooted_.open_folder(std::string(parent));
      } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT && e.code().value() != ENOTDIR) throw;
      }
      it = open_.emplace(std::string(parent), std::move(fd)).first;
    }
    last_ = it;
    return it->second.get();
  }

 private:
  ::platform::rooted_fs::Root rooted_;
  std::map<std::string, ::platform::rooted_fs::OwnedFd, std::less<>> open_;
  std::map<std::string, ::platform::rooted_fs::OwnedFd, std::less<>>::iterator last_ = open_.end();
};

// What the followed `path` holds now, as a seal's state (checkpoint_seal::state_now), its content
// read only where its metadata says it may have changed since it was last read. None where it
// cannot be read (a special file). Never through a link.
std::optional<std::string> state_of(Folders& folders, const std::string& path, Followed& entry,
                                    struct stat* looked = nullptr) {
  try {
    const bool in_root = entry.slash == std::string::npos;
    const char* name = in_root ? path.c_str() : path.c_str() + entry.slash + 1;
    const std::string_view base(name);
    if (base.empty() || base == "." || base == "..") return std::nullopt;
    const int folder = folders.fd_of(in_root ? std::string_view() : std::string_view(path).substr(0, entry.slash));
    if (folder < 0) return std::string(checkpoint_seal::NO_ENTRY);
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || errno == ENOTDIR ? std::optional<std::string>(checkpoint_seal::NO_ENTRY) : std::nullopt;
    if (looked != nullptr) *looked = st;
    if (S_ISDIR(st.st_mode)) return std::string("folder");
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t got = ::readlinkat(folder, name, target, sizeof target);
      if (got < 0 || static_cast<std::size_t>(got) >= sizeof target) return std::nullopt;
      return checkpoint_seal::link_state(std::string_view(target, static_cast<std::size_t>(got)));
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const Metadata seen = metadata_of(st);
    if (entry.read_with && *entry.read_with == seen) return entry.read;
    entry.read_with.reset();
    // The file system's time as the read begins: a change from here on is stamped no earlier.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const ::platform::rooted_fs::OwnedFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat before {};
    if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    std::optional<std::string> state = content_state(fd.get());
    struct stat after {};
    if (!state || ::fstat(fd.get(), &after) != 0) return state;
    const Metadata read = metadata_of(before);
    // Trusted later only where nothing moved while it was read and its last change lies a granule
    // before the read began: a save later in that granule could keep every stamp as it was.
    if (read == metadata_of(after) && read == seen && read_settles(before.st_ctim, now)) {
      entry.read_with = read;
      entry.read = *state;
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the kernel tells of changes to the followed paths, so that a path is looked at only where it
// may have changed: as a command starts, since its last look; once a command has ended, since that
// command started. Kept from command to command. Watched: each folder on the way to a followed path
// (entries made, removed or renamed there; attributes), and each followed file itself, whatever
// name it is reached by (written, its attributes changed, opened: a write through a shared mapping
// makes no event of its own, and a mapping needs an open). What it tells is stamped with the number
// of the read of its queue that brought it (drain): a look made after read n saw every change read
// n told, and a change after the look is told by a later read. It only spares looks: a path is
// looked at all the same where a watch is missing on its way (the limit, a file system whose files
// may change elsewhere, such as a network's or FUSE's) and every path after the queue overflowed.
// What a watch misses is a write through a shared mapping made before (no event; the kernel moves
// the file's stamps only at the first write to a page after it was saved). As a command starts, a
// path that was not looked at may hold such a write unseen: once the command has ended, that path
// is looked at only where the watch told of more than an open (a write, a replacement), and where an
// overflow left that untold, what it then holds is kept as undecided. So a missed write is a change
// of the command's taken for someone else's (R keeps it), or someone's taken for no one's (R keeps
// it too, as changed since); never someone else's taken for the command's, but for one case: the
// program killed while the next command runs, where the end watch finds the write there and R takes
// it for that command's.
// Used under disk_mutex only.
class ChangeWatch {
 public:
  ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  bool usable() const { return fd_.get() >= 0; }

  // Reads what the kernel has told so far; returns the number of this read, which a look made after
  // it is stamped with.
  std::uint64_t drain(FollowedIndex& index) {
    ++reads_;
    take_events(index);
    return reads_;
  }

  // Whether the path still holds what it held at its last look: the watch was in place before that
  // look, and has told of no change since (nor lost what it would have told). An open is no change:
  // a test run that reads every source costs the next start nothing.
  bool vouches(const Followed& entry) const {
    return entry.vouched && entry.looked && entry.looked_at >= std::max(entry.changed_at, overflowed_at_);
  }

  // Watches each folder on the way to the followed paths (again where another folder now stands
  // there); returns those watched all the way from the root, with their file systems. Worked out
  // again only where a folder on the way changed, the queue overflowed or folders were added since.
  const std::map<std::string, dev_t, std::less<>>& watch_folders(FollowedIndex& index, Folders& folders) {
    if (folders_checked_ != 0 && folders_counted_ == index.folders.size() &&
        folders_checked_ >= std::max(moved_at_, overflowed_at_))
      return watched_;
    watched_.clear();
    folders_checked_ = reads_;
    folders_counted_ = index.folders.size();
    // In order, each folder after the one that holds it.
    for (const auto& folder : index.folders) {
      const std::size_t slash = folder.rfind('/');
      if (!folder.empty() &&
          !watched_.contains(std::string_view(folder).substr(0, slash == std::string::npos ? 0 : slash)))
        continue;
      int fd = -1;
      try {
        fd = folders.fd_of(folder);
      } catch (const std::exception&) {
      }
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) continue;
      const auto known = folder_watches_.find(folder);
      if (known != folder_watches_.end()) {
        const Watched& was = folders_[known->second];
        if (was.device == st.st_dev && was.inode == st.st_ino) {
          watched_.emplace(folder, st.st_dev);
          continue;
        }
        forget(index, known->second);
      }
      if (!local(fd) || !budget_.take()) continue;
      const int wd = ::inotify_add_watch(fd_.get(), ("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                         IN_MASK_ADD | IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
      struct stat again {};
      // One this instance had already (the same folder by another name) is no new watch.
      if (wd < 0 || folders_.contains(wd) || files_.contains(wd)) {
        budget_.give();
        continue;
      }
      if (::fstat(fd, &again) != 0 || again.st_ino != st.st_ino) {
        ::inotify_rm_watch(fd_.get(), wd);
        budget_.give();
        continue;
      }
      folders_[wd] = Watched{folder, st.st_dev, st.st_ino};
      folder_watches_[folder] = wd;
      watched_.emplace(folder, st.st_dev);
    }
    return watched_;
  }

  // Whether the regular file `st` (seen at `name` in the folder open as `folder`) is watched for
  // `entry`, watching it now where it is not: then it is to be looked at again.
  bool watches(Followed& entry, int folder, const char* name, const struct stat& st, bool& added) {
    added = false;
    if (entry.watch >= 0 && entry.watched_device == st.st_dev && entry.watched_inode == st.st_ino) return true;
    unwatch(entry);
    if (!budget_.take()) return false;
    const int wd = ::inotify_add_watch(fd_.get(), ("/proc/self/fd/" + std::to_string(folder) + "/" + name).c_str(),
                                       IN_MASK_ADD | IN_DONT_FOLLOW | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                           IN_OPEN | IN_DELETE_SELF | IN_MOVE_SELF);
    // A folder's is not a file's (a link made meanwhile); another path's file (a hard link) is no
    // new watch.
    if (wd < 0 || folders_.contains(wd) || files_.contains(wd)) budget_.give();
    if (wd < 0 || folders_.contains(wd)) return false;
    auto& watchers = files_[wd];
    watchers.push_back(&entry);
    entry.watch = wd;
    entry.watched_device = st.st_dev;
    entry.watched_inode = st.st_ino;
    added = true;
    return true;
  }

  // What was told of `entry` after the read numbered `since` (the one as a command started), up to
  // the last read: that it may have changed, that it was opened, that the queue overflowed (what
  // it would have told is lost).
  struct Told {
    bool changed = false;
    bool opened = false;
    bool overflowed = false;
  };
  Told told(const Followed& entry, std::uint64_t since) const {
    return {entry.changed_at > since, entry.opened_at > since, overflowed_at_ > since};
  }

 private:
  struct Watched {
    std::string folder;
    dev_t device = 0;
    ino_t inode = 0;
  };

  static bool local(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // XFS
      case 0x9123683E:  // Btrfs
      case 0x01021994:  // tmpfs
      case 0xF2F52010:  // F2FS
        return true;
      default:
        return false;
    }
  }

  void unwatch(Followed& entry) {
    if (entry.watch < 0) return;
    const auto it = files_.find(entry.watch);
    if (it != files_.end()) {
      std::erase(it->second, &entry);
      if (it->second.empty()) {
        ::inotify_rm_watch(fd_.get(), it->first);
        files_.erase(it);
        budget_.give();
      }
    }
    entry.watch = -1;
  }

  void forget(FollowedIndex& index, int wd) {
    if (const auto folder = folders_.find(wd); folder != folders_.end()) {
      changed_below(index, folder->second.folder);
      folder_watches_.erase(folder->second.folder);
      folders_.erase(folder);
      ::inotify_rm_watch(fd_.get(), wd);
      budget_.give();
    }
  }

  // A folder on the way changed: each path below it may lead elsewhere now.
  void changed_below(FollowedIndex& index, const std::string& folder) {
    moved_at_ = reads_;
    if (folder.empty()) {
      for (auto& [path, entry] : index.paths) entry.changed_at = reads_;
      return;
    }
    const std::string prefix = folder + "/";
    for (auto it = index.paths.lower_bound(prefix); it != index.paths.end() && it->first.starts_with(prefix); ++it)
      it->second.changed_at = reads_;
  }

  void take_events(FollowedIndex& index) {
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // EAGAIN: nothing more for now
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        take(index, *event);
      }
    }
  }

  void take(FollowedIndex& index, const struct inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      overflowed_at_ = reads_;
      return;
    }
    if (const auto file = files_.find(event.wd); file != files_.end()) {
      // An open alone changes nothing (but may make a mapping that writes later, without a word).
      const bool opened_only = (event.mask & ~static_cast<std::uint32_t>(IN_OPEN | IN_ISDIR)) == 0;
      for (Followed* entry : file->second) (opened_only ? entry->opened_at : entry->changed_at) = reads_;
      if (event.mask & IN_IGNORED) {
        for (Followed* entry : file->second) entry->watch = -1;
        files_.erase(file);
        budget_.give();
      }
      return;
    }
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return;
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // The folder itself went: what lies below it now is told by no watch.
      changed_below(index, folder->second.folder);
      if (event.mask & IN_IGNORED) {
        folder_watches_.erase(folder->second.folder);
        folders_.erase(folder);
        budget_.give();
      }
      return;
    }
    if (event.len == 0) return;
    const std::string child =
        folder->second.folder.empty() ? std::string(event.name) : folder->second.folder + "/" + event.name;
    // A folder on the way to followed paths made, removed, renamed or changed its attributes: what
    // lies below it now is told by no watch.
    if ((event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB)) && index.folders.contains(child))
      changed_below(index, child);
    if (const auto followed = index.paths.find(child); followed != index.paths.end())
      followed->second.changed_at = reads_;
  }

  ::platform::rooted_fs::OwnedFd fd_;
  std::map<int, Watched> folders_;                            // by watch
  std::map<std::string, int, std::less<>> folder_watches_;    // by folder
  std::map<int, std::vector<Followed*>> files_;               // by watch: the paths that lead to it
  // One for each watch of folders_ and files_, from the share the nested repositories' watch takes
  // from too: a path past it is looked at as each command starts and ends.
  ::platform::inotify_budget::Held budget_;
  std::uint64_t reads_ = 0;          // the queue's reads so far
  std::uint64_t overflowed_at_ = 0;  // the read that told of the last overflow
  std::uint64_t moved_at_ = 0;       // the read that told of the last change of a folder on the way
  // The folders watched all the way from the root, as worked out after read `folders_checked_`, when
  // the index had `folders_counted_` folders.
  std::map<std::string, dev_t, std::less<>> watched_;
  std::uint64_t folders_checked_ = 0;
  std::size_t folders_counted_ = 0;
};

// The closes of commands a reset ended, run as tasks of their own: a revert waits for them.
std::vector<rt::Task>& closing() {
  static std::vector<rt::Task> tasks;
  return tasks;
}

}  // namespace

// What each followed path held as a command started (none where that could not be read), with the
// newest seal that followed it then; and which seals were told that the command runs.
struct CommandStart {
  struct Path {
    const std::string* path;
    Followed* entry;
    std::size_t newest;
    std::optional<std::string> held;
    bool watched;  // the change watch tells whether it may have changed while the command ran
    bool vouched;  // not looked at: the watch told of no change since its last look
  };
  std::shared_ptr<FollowedIndex> index;  // keeps the entries (and the watch) alive
  std::shared_ptr<ChangeWatch> watch;    // none where the kernel gives none
  std::uint64_t read = 0;                // the watch's read of its queue as it started
  std::vector<Path> paths;
  std::vector<bool> told;  // by the seal's place among the ids
};

void forget_followed() { followed_index().reset(); }

std::vector<std::string> looked_at_start() {
  std::lock_guard disk(disk_mutex());
  const auto& index = followed_index();
  return index ? index->looked_at_start : std::vector<std::string>();
}

}  // namespace checkpoint_detail

asio::awaitable<GoalCommandNote> GoalCommandNote::opened() {
  using namespace checkpoint_detail;
  GoalCommandNote note;
  const fs::path project_root = get_project_state().project_root;
  note.ids_ = goal_checkpoints(project_root);
  if (note.ids_.empty()) co_return note;
  auto work = [project_root, ids = note.ids_] {
    std::lock_guard disk(disk_mutex());
    const fs::path root = resolve_path(project_root.empty() ? fs::current_path() : project_root);
    auto start = std::make_shared<CommandStart>();
    start->index = followed_by(root, ids);
    start->told.assign(ids.size(), false);
    start->paths.reserve(start->index->paths.size());
    Folders folders(root);
    FollowedIndex& index = *start->index;
    if (!index.watch) index.watch = std::make_shared<ChangeWatch>();
    const std::map<std::string, dev_t, std::less<>>* watched_folders = nullptr;
    if (index.watch->usable()) {
      start->watch = index.watch;
      start->read = start->watch->drain(index);
      watched_folders = &start->watch->watch_folders(index, folders);
    }
    // Looked at only where the watch cannot vouch for what a path held at its last look: the watch
    // told of a change or an open since, or was not in place all the way before that look (a path
    // first followed, a folder not watched, a file system it does not trust, the watches' limit),
    // or its queue overflowed.
    index.looked_at_start.clear();
    for (auto& [path, entry] : index.paths) {
      if (start->watch && start->watch->vouches(entry)) {
        start->paths.push_back({&path, &entry, entry.newest, entry.looked, true, true});
        continue;
      }
      struct stat looked {};
      looked.st_mode = 0;
      std::optional<std::string> held = state_of(folders, path, entry, &looked);
      const std::string_view folder =
          entry.slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, entry.slash);
      bool watched = false;
      if (watched_folders != nullptr && held) {
        const auto watched_folder = watched_folders->find(folder);
        // A file of another file system mounted there is watched by none of this one's watches.
        watched = watched_folder != watched_folders->end() &&
                  (!S_ISREG(looked.st_mode) || looked.st_dev == watched_folder->second);
      }
      if (watched && S_ISREG(looked.st_mode)) {
        bool added = false;
        const char* name = entry.slash == std::string::npos ? path.c_str() : path.c_str() + entry.slash + 1;
        watched = start->watch->watches(entry, folders.fd_of(folder), name, looked, added);
        if (added) {
          // Looked at again, now that the watch tells of any change: one before it is seen here.
          struct stat again {};
          again.st_mode = 0;
          held = state_of(folders, path, entry, &again);
          watched = held && S_ISREG(again.st_mode) && again.st_dev == looked.st_dev && again.st_ino == looked.st_ino;
        }
      }
      entry.looked = held;
      entry.vouched = watched;
      entry.looked_at = start->read;
      index.looked_at_start.push_back(path);
      start->paths.push_back({&path, &entry, entry.newest, std::move(held), watched, false});
    }
    // What the goal did not leave at a path, someone saved there: noted, so that a later start does
    // not take it for the command's; and kept (checkpoint_saves.hpp), unless this save is kept
    // already, so that a revert of what the command does over it gives it back.
    std::vector<checkpoint_seal::CommandNote> notes(ids.size());
    std::vector<std::pair<std::size_t, const CommandStart::Path*>> saves;
    checkpoint_seal::visit_seals(root, ids, [&](const std::vector<const checkpoint_seal::Seal*>& seals) {
      for (const auto& item : start->paths) {
        start->told[item.newest] = true;
        if (!item.held || seals[item.newest] == nullptr) continue;
        const checkpoint_seal::Seal& seal = *seals[item.newest];
        const auto left = seal.left.find(*item.path);
        if (left == seal.left.end() || left->second.contains(*item.held)) continue;
        notes[item.newest].at_start.emplace_back(*item.path, *item.held);
        // Where a command's change was left unnoted (its end could not be noted), or one was kept
        // as such, what stands there cannot be told from a save.
        if (seal.command_open || seal.kept.contains(*item.path)) continue;
        const auto saved = seal.saved.find(*item.path);
        if (saved == seal.saved.end() || saved->second.holds != *item.held) saves.emplace_back(item.newest, &item);
      }
    });
    // Listed for the end watch before the command starts: should the program end while it runs, the
    // watch notes what each of these holds once it has ended the command.
    std::vector<std::string_view> listed;
    listed.reserve(start->paths.size());
    for (const auto& item : start->paths) listed.push_back(*item.path);
    checkpoint_seal::note_paths_for_end(root, listed);
    std::vector<std::size_t> noted;
    try {
      std::uint64_t budget = checkpoint_saves::kMostBytesAtOnce;
      for (const auto& [newest, item] : saves)
        notes[newest].saved.emplace_back(*item->path,
                                         checkpoint_saves::keep(root, ids[newest], *item->path, *item->held, budget));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!start->told[i]) continue;
        notes[i].open = true;
        checkpoint_seal::note_command(root, ids[i], notes[i]);
        noted.push_back(i);
      }
    } catch (const std::exception&) {
      // The command will not run: the seals noted it opened say it ended, with nothing changed.
      for (const std::size_t i : noted) {
        try {
          checkpoint_seal::note_command(root, ids[i], {});
        } catch (const std::exception&) {
          // Logged; that seal's paths are then judged by the end note, and nothing changed since.
        }
      }
      throw;
    }
    return std::make_pair(root, std::shared_ptr<const CommandStart>(std::move(start)));
  };
  try {
    std::tie(note.root_, note.start_) = co_await rt::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().error("Cannot note the goal's command in its checkpoints: {}", e.what());
    throw CheckpointError(std::string("Cannot note in the goal's checkpoints that a command runs, so a revert "
                                      "could not tell its changes from others': ") +
                          e.what());
  }
  co_return note;
}

void GoalCommandNote::closed() const {
  using namespace checkpoint_detail;
  if (ids_.empty() || !start_) return;
  std::lock_guard disk(disk_mutex());
  // Only what changed while it ran is the command's; what cannot be read now, or could not then,
  // cannot be told.
  std::vector<checkpoint_seal::CommandNote> notes(ids_.size());
  std::vector<std::pair<const CommandStart::Path*, std::string>> changed;
  if (start_->watch) start_->watch->drain(*start_->index);
  try {
    Folders folders(root_);
    for (const auto& item : start_->paths) {
      bool untold = false;
      if (item.watched) {
        // Where the watch tells of no change, it holds what it held as the command started. One
        // not looked at then may hold a write through a mapping made before, which no watch tells
        // of: an open alone is no change of the command's there (the next start looks at it), and
        // where an overflow lost what the watch would have told, what changed is not the command's
        // for sure.
        const ChangeWatch::Told told = start_->watch->told(*item.entry, start_->read);
        if (!told.changed && !told.overflowed && (item.vouched || !told.opened)) continue;
        untold = item.vouched && !told.changed;
      }
      std::optional<std::string> now = state_of(folders, *item.path, *item.entry);
      // What cannot be read (a special file the command left, one it may not open) cannot be told
      // from a save of someone's: kept, as an R keeps what it cannot tell, so that the command is
      // closed all the same. Left open, its seal would take every path's later change up to the
      // run's end for the goal's.
      if (!now || !item.held || (untold && *now != *item.held))
        notes[item.newest].kept.push_back(*item.path);
      else if (*now != *item.held)
        changed.emplace_back(&item, std::move(*now));
    }
  } catch (const std::exception& e) {
    log().warn("Cannot read what the goal's command left in '{}': {}", root_.string(), e.what());
    // Every seal stays open; the end note is to name none of their paths, as below.
    checkpoint_seal::note_paths_for_end(root_, {});
    return;
  }
  checkpoint_seal::visit_seals(root_, ids_, [&](const std::vector<const checkpoint_seal::Seal*>& seals) {
    for (auto& [item, now] : changed) {
      if (seals[item->newest] == nullptr) continue;
      const auto left = seals[item->newest]->left.find(*item->path);
      if (left != seals[item->newest]->left.end() && !left->second.contains(now))
        notes[item->newest].made.emplace_back(*item->path, std::move(now));
    }
  });
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!start_->told[i]) continue;
    try {
      checkpoint_seal::note_command(root_, ids_[i], notes[i]);
    } catch (const std::exception& e) {
      // Never raised over the command's own result (nor over the reset that ended it). What it left
      // that could not be noted keeps the command open in this seal, as above; and the end note is
      // to name none of the paths till the next command lists them again: what it would see there
      // at a later kill would be what someone saved since, not what this command left, so each
      // path is then left undecided rather than taken for the command's.
      log().warn("Cannot note in checkpoint {} what the goal's command left: {}", ids_[i], e.what());
      checkpoint_seal::note_paths_for_end(root_, {});
    }
  }
}

asio::awaitable<void> GoalCommandNote::close() const {
  if (ids_.empty()) co_return;
  auto work = [note = *this] { note.closed(); };
  co_await rt::run_blocking(std::move(work));
}

asio::awaitable<Json> run_goal_command(std::string command, double timeout, bool sandboxed) {
  GoalCommandNote note;
  try {
    note = co_await GoalCommandNote::opened();
  } catch (const CheckpointError& e) {
    Json record = shell_run_record(command);
    record["error"] = std::string("Error: ") + e.what() + "; the command was not run.";
    co_return record;
  }
  Json record;
  std::exception_ptr failed;
  try {
    record = co_await run_shell_command(std::move(command), timeout, sandboxed);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // A reset: this coroutine is ended, but what the command left is noted all the same, on a
    // worker, before the revert the reset makes (commands_noted).
    auto& tasks = checkpoint_detail::closing();
    std::erase_if(tasks, [](const rt::Task& task) { return task.done(); });
    tasks.push_back(rt::spawn([note]() -> asio::awaitable<void> { co_await note.close(); }, "goal command note"));
    std::rethrow_exception(failed);
  }
  co_await note.close();
  co_return record;
}

asio::awaitable<void> commands_noted() {
  auto& tasks = checkpoint_detail::closing();
  std::vector<rt::Task> waited = tasks;
  for (const auto& task : waited) co_await rt::wait_done(task, std::chrono::hours(24));
  std::erase_if(tasks, [](const rt::Task& task) { return task.done(); });
}

}  // namespace zembra
