#include "checkpoints/goal_command_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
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
  return ns_of(changed) + granularity_ns(changed) <= ns_of(read_began);
}

namespace {

// What identifies a file's content without reading it, as long as it was read a time granule after
// its last change: a change since moves at least one of these.
struct Metadata {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(const Metadata&) const = default;
};

Metadata metadata_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

struct ReadBefore {
  Metadata metadata;
  std::string state;
};

// The content each followed path held when last read, by project root and path; only what was read
// at least a time granule after its last change, so that no later change can leave its metadata
// as it was.
struct ReadCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, ReadBefore> read;
};

ReadCache& read_cache() {
  static ReadCache cache;
  return cache;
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
// through a link): most of a goal's paths share a few folders.
class Folders {
 public:
  explicit Folders(const fs::path& root) : rooted_(root) {}

  // The folder `parent` ("" for the root): its descriptor, -1 where nothing (or no folder) stands
  // there; raises where it cannot be told.
  int fd_of(const std::string& parent) {
    if (parent.empty()) return rooted_.fd();
    auto [it, fresh] = open_.try_emplace(parent);
    if (fresh) {
      try {
        it->second = rooted_.open_folder(parent);
      } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT && e.code().value() != ENOTDIR) {
          open_.erase(it);
          throw;
        }
      }
    }
    return it->second.get();
  }

 private:
  ::platform::rooted_fs::Root rooted_;
  std::map<std::string, ::platform::rooted_fs::OwnedFd> open_;
};

// What `path` holds now, as a seal's state (checkpoint_seal::state_now), its content read only
// where its metadata says it may have changed since it was last read. None where it cannot be read
// (a special file). Never through a link.
std::optional<std::string> state_of(Folders& folders, const std::string& root_key, const std::string& path) {
  try {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const int folder = folders.fd_of(parent);
    if (folder < 0) return std::string(checkpoint_seal::NO_ENTRY);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || errno == ENOTDIR ? std::optional<std::string>(checkpoint_seal::NO_ENTRY) : std::nullopt;
    if (S_ISDIR(st.st_mode)) return std::string("folder");
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t got = ::readlinkat(folder, name.c_str(), target, sizeof target);
      if (got < 0 || static_cast<std::size_t>(got) >= sizeof target) return std::nullopt;
      return "link:" + std::string(target, static_cast<std::size_t>(got));
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const Metadata seen = metadata_of(st);
    ReadCache& cache = read_cache();
    const auto key = std::make_pair(root_key, path);
    {
      std::lock_guard lock(cache.mutex);
      const auto it = cache.read.find(key);
      if (it != cache.read.end() && it->second.metadata == seen) return it->second.state;
    }
    // The file system's time as the read begins: a change from here on is stamped no earlier.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const ::platform::rooted_fs::OwnedFd fd(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat before {};
    if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    std::optional<std::string> state = content_state(fd.get());
    struct stat after {};
    if (!state || ::fstat(fd.get(), &after) != 0) return state;
    const Metadata read = metadata_of(before);
    // Trusted later only where nothing moved while it was read and its last change lies a granule
    // before the read began: a save later in that granule could keep every stamp as it was.
    const bool settled = read == metadata_of(after) && read == seen && read_settles(before.st_ctim, now);
    std::lock_guard lock(cache.mutex);
    if (settled)
      cache.read[key] = ReadBefore{read, *state};
    else
      cache.read.erase(key);
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What each path the seals `ids` follow holds now, each read (or looked at) once.
std::map<std::string, std::optional<std::string>> followed_states(const fs::path& root,
                                                                  const std::vector<std::string>& ids) {
  std::map<std::string, std::optional<std::string>> states;
  for (const auto& id : ids)
    checkpoint_seal::visit_followed(root, id, [&](const std::string& path, const std::set<std::string>&) {
      states.try_emplace(path);
    });
  Folders folders(root);
  for (auto& [path, state] : states) state = state_of(folders, root.native(), path);
  return states;
}

// The closes of commands a reset ended, run as tasks of their own: a revert waits for them.
std::vector<rt::Task>& closing() {
  static std::vector<rt::Task> tasks;
  return tasks;
}

}  // namespace
}  // namespace checkpoint_detail

asio::awaitable<GoalCommandNote> GoalCommandNote::opened() {
  using namespace checkpoint_detail;
  GoalCommandNote note;
  const fs::path project_root = get_project_state().project_root;
  note.ids_ = goal_checkpoints(project_root);
  if (note.ids_.empty()) co_return note;
  using States = std::map<std::string, std::optional<std::string>>;
  auto work = [project_root, ids = note.ids_] {
    std::lock_guard disk(disk_mutex());
    const fs::path root = resolve_path(project_root.empty() ? fs::current_path() : project_root);
    auto states = std::make_shared<States>(followed_states(root, ids));
    // Listed for the end watch before the command starts: should the program end while it runs, the
    // watch notes what each of these holds once it has ended the command.
    std::vector<std::string_view> listed;
    listed.reserve(states->size());
    for (const auto& entry : *states) listed.push_back(entry.first);
    checkpoint_seal::note_paths_for_end(root, listed);
    std::vector<std::string> noted;
    try {
      for (const auto& id : ids) {
        // What the goal did not leave at a path, someone saved there: noted, so that a later start
        // does not take it for the command's.
        std::vector<std::pair<std::string, std::string>> saved;
        checkpoint_seal::visit_followed(root, id, [&](const std::string& path, const std::set<std::string>& left) {
          const auto it = states->find(path);
          if (it != states->end() && it->second && !left.contains(*it->second)) saved.emplace_back(path, *it->second);
        });
        for (const auto& [path, state] : saved) checkpoint_seal::note_at_start(root, id, path, state);
        checkpoint_seal::note_command(root, id, true);
        noted.push_back(id);
      }
    } catch (const checkpoint_seal::NoteError&) {
      // The command will not run: the seals noted it opened say it ended, with nothing changed.
      for (const auto& id : noted) {
        try {
          checkpoint_seal::note_command(root, id, false);
        } catch (const checkpoint_seal::NoteError&) {
          // Logged; that seal's paths are then judged by the end note, and nothing changed since.
        }
      }
      throw;
    }
    return std::make_pair(root, std::shared_ptr<const States>(std::move(states)));
  };
  try {
    std::tie(note.root_, note.at_start_) = co_await rt::run_blocking(std::move(work));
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
  if (ids_.empty() || !at_start_) return;
  std::lock_guard disk(disk_mutex());
  // Only what changed while it ran is the command's; what cannot be read now, or could not then,
  // cannot be told.
  std::map<std::string, std::string> changed;
  std::set<std::string> untold;
  try {
    Folders folders(root_);
    for (const auto& [path, before] : *at_start_) {
      const std::optional<std::string> now = state_of(folders, root_.native(), path);
      if (!now || !before)
        untold.insert(path);
      else if (*now != *before)
        changed.emplace(path, *now);
    }
  } catch (const std::exception& e) {
    log().warn("Cannot read what the goal's command left in '{}': {}", root_.string(), e.what());
    return;  // every seal stays open: the next start judges its paths by the end note
  }
  for (const auto& id : ids_) {
    try {
      std::vector<std::pair<std::string, std::string>> made;
      std::vector<std::string> unread;
      checkpoint_seal::visit_followed(root_, id, [&](const std::string& path, const std::set<std::string>& left) {
        if (untold.contains(path)) unread.push_back(path);
        const auto it = changed.find(path);
        if (it != changed.end() && !left.contains(it->second)) made.emplace_back(path, it->second);
      });
      for (const auto& [path, state] : made) checkpoint_seal::note_made(root_, id, path, state, true);
      // What cannot be read (a special file the command left, one it may not open) cannot be told
      // from a save of someone's: kept, as an R keeps what it cannot tell, so that the command is
      // closed all the same. Left open, its seal would take every path's later change up to the
      // run's end for the goal's.
      for (const auto& path : unread) checkpoint_seal::note_kept(root_, id, path);
      checkpoint_seal::note_command(root_, id, false);
    } catch (const std::exception& e) {
      // Never raised over the command's own result (nor over the reset that ended it). What it left
      // that could not be noted keeps the command open in this seal, as above.
      log().warn("Cannot note in checkpoint {} what the goal's command left: {}", id, e.what());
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
