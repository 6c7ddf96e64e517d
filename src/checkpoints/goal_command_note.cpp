#include "checkpoints/goal_command_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "foundation/state.hpp"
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
};

// The paths the running goal's seals follow, each with the newest seal that follows it and what it
// held when last read. Kept from command to command, grown as seals and paths are added, and made
// again (keeping only the reads of paths still followed) when the seals change otherwise, the next
// goal's included. Used under disk_mutex only.
struct FollowedIndex {
  std::string root;
  std::vector<std::string> ids;
  std::vector<std::size_t> counted;  // how many paths each seal followed when last looked at
  std::map<std::string, Followed> paths;  // a map: a command's start keeps pointers to its entries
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
std::optional<std::string> state_of(Folders& folders, const std::string& path, Followed& entry) {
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
    if (S_ISDIR(st.st_mode)) return std::string("folder");
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t got = ::readlinkat(folder, name, target, sizeof target);
      if (got < 0 || static_cast<std::size_t>(got) >= sizeof target) return std::nullopt;
      return "link:" + std::string(target, static_cast<std::size_t>(got));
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
  };
  std::shared_ptr<FollowedIndex> index;  // keeps the entries alive
  std::vector<Path> paths;
  std::vector<bool> told;  // by the seal's place among the ids
};

void forget_followed() { followed_index().reset(); }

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
    for (auto& [path, entry] : start->index->paths)
      start->paths.push_back({&path, &entry, entry.newest, state_of(folders, path, entry)});
    // What the goal did not leave at a path, someone saved there: noted, so that a later start does
    // not take it for the command's.
    std::vector<checkpoint_seal::CommandNote> notes(ids.size());
    checkpoint_seal::visit_seals(root, ids, [&](const std::vector<const checkpoint_seal::Seal*>& seals) {
      for (const auto& item : start->paths) {
        start->told[item.newest] = true;
        if (!item.held || seals[item.newest] == nullptr) continue;
        const auto left = seals[item.newest]->left.find(*item.path);
        if (left != seals[item.newest]->left.end() && !left->second.contains(*item.held))
          notes[item.newest].at_start.emplace_back(*item.path, *item.held);
      }
    });
    std::vector<std::size_t> noted;
    try {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!start->told[i]) continue;
        notes[i].open = true;
        checkpoint_seal::note_command(root, ids[i], notes[i]);
        noted.push_back(i);
      }
    } catch (const checkpoint_seal::NoteError&) {
      // The command will not run: the seals noted it opened say it ended, with nothing changed.
      for (const std::size_t i : noted) {
        try {
          checkpoint_seal::note_command(root, ids[i], {});
        } catch (const checkpoint_seal::NoteError&) {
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
  try {
    Folders folders(root_);
    for (const auto& item : start_->paths) {
      std::optional<std::string> now = state_of(folders, *item.path, *item.entry);
      // What cannot be read (a special file the command left, one it may not open) cannot be told
      // from a save of someone's: kept, as an R keeps what it cannot tell, so that the command is
      // closed all the same. Left open, its seal would take every path's later change up to the
      // run's end for the goal's.
      if (!now || !item.held)
        notes[item.newest].kept.push_back(*item.path);
      else if (*now != *item.held)
        changed.emplace_back(&item, std::move(*now));
    }
  } catch (const std::exception& e) {
    log().warn("Cannot read what the goal's command left in '{}': {}", root_.string(), e.what());
    return;  // every seal stays open: the next start judges its paths by the end note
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
      // that could not be noted keeps the command open in this seal, as above.
      log().warn("Cannot note in checkpoint {} what the goal's command left: {}", ids_[i], e.what());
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
