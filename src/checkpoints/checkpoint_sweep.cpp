#include "checkpoints/checkpoint_sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using ::platform::rooted_fs::OwnedFd;

}  // namespace

namespace checkpoint_detail {
namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::size_t OWNER_FILE_CAP = 128;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The token in a checkpoint folder's owner file: a regular file (never a link), read up to a cap.
std::optional<std::string> read_owner(const fs::path& folder) {
  const fs::path file = folder / CHECKPOINT_OWNER_FILE;
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::array<char, OWNER_FILE_CAP + 1> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got <= 0 || static_cast<std::size_t>(got) > OWNER_FILE_CAP) return std::nullopt;
  std::string token(buffer.data(), static_cast<std::size_t>(got));
  if (!is_owner_token(token)) return std::nullopt;
  return token;
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The store folder itself when it is a real folder (no link), else nullopt.
std::optional<fs::path> real_store(const fs::path& base) {
  const fs::path store = store_path(base.empty() ? fs::current_path() : base);
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const fs::path zembra = store.parent_path();
  if (::lstat(zembra.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return store;
}

}  // namespace
}  // namespace checkpoint_detail

LeftoverCheckpoints sweep_checkpoint_store(const fs::path& base) {
  using namespace checkpoint_detail;
  LeftoverCheckpoints leftover;
  const auto store = real_store(base);
  if (!store) return leftover;
  try {
    hold_instance_lock(base.empty() ? fs::current_path() : base);
  } catch (const std::exception& e) {
    log().warn("Cannot hold the instance lock in {}: {}", quoted(*store), e.what());
  }
  const std::string& self = checkpoint_owner_token();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(*store, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  std::set<std::string> paths;
  std::vector<fs::path> stale_locks;
  for (const auto& name : names) {
    const fs::path entry = *store / name;
    if (ends_with(name, LOCK_SUFFIX)) {
      const std::string token = name.substr(0, name.size() - LOCK_SUFFIX.size());
      if (token != self && !checkpoint_owner_alive(*store, token)) stale_locks.push_back(entry);
      continue;
    }
    if (ends_with(name, TEMPORARY_SUFFIX)) {
      // "<id>.<token>.tmp": the owner may be building it right now.
      const std::string stem = name.substr(0, name.size() - TEMPORARY_SUFFIX.size());
      const auto dot = stem.rfind('.');
      const std::string token = dot == std::string::npos ? "" : stem.substr(dot + 1);
      if (!checkpoint_owner_alive(*store, token)) remove_tree_ignoring_errors(entry);
      continue;
    }
    struct stat st {};
    if (!is_checkpoint_id(name) || ::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      remove_tree_ignoring_errors(entry);
      continue;
    }
    const auto owner = read_owner(entry);
    if (owner && checkpoint_owner_alive(*store, *owner)) continue;
    std::vector<Json> records;
    try {
      if (!entry_exists(entry / CHECKPOINT_CLOSED_FILE))
        records = read_manifest_entries(entry / CHECKPOINT_MANIFEST_FILE);
    } catch (const std::exception& e) {
      log().warn("Leftover checkpoint '{}' has an unreadable manifest: {}", name, e.what());
    }
    std::vector<std::string> recorded;
    for (const auto& record : records) {
      const auto it = record.find("filepath");
      if (it != record.end() && it->is_string()) recorded.push_back(it->get<std::string>());
    }
    if (recorded.empty()) {
      remove_tree_ignoring_errors(entry);
      continue;
    }
    leftover.ids.push_back(name);
    paths.insert(recorded.begin(), recorded.end());
  }
  for (const auto& lock : stale_locks) ::unlink(lock.c_str());
  leftover.paths.assign(paths.begin(), paths.end());
  // Seals of checkpoints that are gone are of no more use.
  std::set<std::string> remaining;
  for (fs::directory_iterator it(*store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    remaining.insert(name);
    // "<id>.<token>.tmp": a checkpoint its owner may still be building, already with its seal.
    if (ends_with(name, TEMPORARY_SUFFIX)) {
      const std::string stem = name.substr(0, name.size() - TEMPORARY_SUFFIX.size());
      if (const auto dot = stem.rfind('.'); dot != std::string::npos) remaining.insert(stem.substr(0, dot));
    }
  }
  try {
    if (!ec) checkpoint_seal::forget_all_but(resolve_path(store->parent_path().parent_path()), remaining);
  } catch (const std::exception& e) {
    log().warn("Cannot clear old checkpoint seals: {}", e.what());
  }
  return leftover;
}

std::vector<PathFailure> revert_leftover_checkpoints(const fs::path& base,
                                                     const std::vector<std::string>& ids,
                                                     const std::set<std::string>& left_alone,
                                                     const std::set<std::string>& keep_copies) {
  using namespace checkpoint_detail;
  std::vector<PathFailure> failures;
  const auto store = real_store(base);
  if (!store) return failures;
  const fs::path root = store->parent_path().parent_path();
  std::vector<std::string> newest_first = ids;
  std::sort(newest_first.rbegin(), newest_first.rend());
  fs::path resolved_root;
  try {
    resolved_root = resolve_path(root);
  } catch (const std::exception& e) {
    failures.push_back({root.string(), e.what()});
    return failures;
  }
  for (const auto& id : newest_first) {
    if (!is_checkpoint_id(id)) continue;
    const checkpoint_seal::Seal seal = checkpoint_seal::stored(resolved_root, id);
    RevertReport report = revert_checkpoint_folder(root, id, seal, left_alone);
    if (report.outcome == RevertOutcome::REFUSED) {
      failures.push_back({id, report.refusal});
      for (auto& failure : report.failures) failures.push_back(std::move(failure));
      continue;
    }
    if (!report.failures.empty()) {
      for (auto& failure : report.failures) failures.push_back(std::move(failure));
      continue;  // kept, so the copies are not lost
    }
    if (std::any_of(seal.lines.begin(), seal.lines.end(),
                    [&](const auto& line) { return keep_copies.contains(line.second); }))
      continue;  // its copy from before the goal stays where the user can take it
    remove_tree_ignoring_errors(*store / id);
    checkpoint_seal::forget(resolved_root, id);
  }
  return failures;
}

namespace checkpoint_detail {
namespace {

// How long after the end note a process of a killed command may still finish a change it had
// begun (a call in the kernel that the kill lets end), or a command the end watch does not kill
// itself (a sandboxed one, ended with its namespace or domain) may take to end: a change in that
// time cannot be told from one made right after the end.
constexpr long long kStragglingNs = 1'000'000'000;

// How finely a time stamp of a file system was kept, guessed from the stamp itself: a file system
// that keeps whole seconds (or two, as FAT) writes none of the nanoseconds.
long long granularity_ns(const struct timespec& t) {
  if (t.tv_nsec == 0) return 2'000'000'000;
  long long step = 1;
  for (long n = t.tv_nsec; n % 10 == 0 && step < 100'000'000; n /= 10) step *= 10;
  return step;
}

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// When `path` last changed: its own change time, or, where nothing stands there, that of the
// nearest folder above it that is there (a removal changes the folder it was made in). Read below
// the root, never through a link.
std::optional<struct timespec> changed_at(const fs::path& root, const std::string& path) {
  try {
    const ::platform::rooted_fs::Root rooted(root);
    for (fs::path at(path); !at.empty(); at = at.parent_path()) {
      if (const auto st = rooted.stat(at.string())) return st->st_ctim;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::nullopt;
  return st.st_ctim;
}

enum class Whose { GOALS, CHANGED, UNDECIDED };

// A path that holds none of the states its seal lets it hold, judged while a command of the goal
// was open: by its change time against `ended` (when the run's commands ended, none where that is
// not known). A change that can be told to come before that end is the goal's; one well after it
// someone else's; only a path that is still there says so of itself (a removal's folder may have
// changed since for another reason).
Whose judged_by_time(const fs::path& root, const std::string& path, const std::optional<struct timespec>& ended) {
  if (!ended) return Whose::UNDECIDED;
  const auto changed = changed_at(root, path);
  if (!changed) return Whose::UNDECIDED;
  const long long end = ns_of(*ended);
  const long long at = ns_of(*changed);
  // A change after the end is stamped no earlier than one step of its own stamps before it.
  if (at + granularity_ns(*changed) <= end) return Whose::GOALS;
  const bool there = [&] {
    try {
      return ::platform::rooted_fs::Root(root).stat(path).has_value();
    } catch (const std::exception&) {
      return false;
    }
  }();
  if (there && at >= end + granularity_ns(*ended) + kStragglingNs) return Whose::CHANGED;
  return Whose::UNDECIDED;
}

}  // namespace
}  // namespace checkpoint_detail

SinceGoal judge_since_goal(const fs::path& base, const std::vector<std::string>& ids,
                           const std::vector<std::string>& paths) {
  using namespace checkpoint_detail;
  SinceGoal judged;
  fs::path root;
  try {
    root = resolve_path(base.empty() ? fs::current_path() : base);
  } catch (const std::exception&) {
    return judged;  // nothing can be read there, and the revert refuses the root itself
  }
  std::vector<checkpoint_seal::Seal> newest_first;
  std::vector<std::string> ordered = ids;
  std::sort(ordered.rbegin(), ordered.rend());
  for (const auto& id : ordered)
    if (is_checkpoint_id(id)) newest_first.push_back(checkpoint_seal::stored(root, id));
  std::map<std::string, std::optional<struct timespec>> ends;  // end note -> when it says
  for (const auto& path : paths) {
    for (const auto& seal : newest_first) {
      const auto left = seal.left.find(path);
      if (left == seal.left.end()) continue;
      // Read below the root, never through a link: what cannot be read counts as changed.
      if (checkpoint_seal::holds_one_of(root, path, left->second)) break;
      Whose whose = Whose::CHANGED;
      if (seal.command_open) {
        auto [end, fresh] = ends.try_emplace(seal.command_end_note);
        if (fresh && !seal.command_end_note.empty())
          end->second = checkpoint_seal::commands_ended_at(root, seal.command_end_note);
        whose = judged_by_time(root, path, end->second);
      }
      if (whose == Whose::CHANGED) {
        log().info("'{}' no longer holds what the interrupted goal left there", path);
        judged.changed.push_back(path);
      } else if (whose == Whose::UNDECIDED) {
        log().info("'{}' changed as a command of the interrupted goal ended: whose change it is cannot be told",
                   path);
        judged.undecided.push_back(path);
      } else {
        log().info("'{}' was changed by a command of the interrupted goal before it ended", path);
      }
      break;
    }
  }
  return judged;
}

std::vector<std::string> changed_since_goal(const fs::path& base, const std::vector<std::string>& ids,
                                            const std::vector<std::string>& paths) {
  const SinceGoal judged = judge_since_goal(base, ids, paths);
  std::vector<std::string> left;
  for (const auto& path : paths)
    if (std::find(judged.changed.begin(), judged.changed.end(), path) != judged.changed.end() ||
        std::find(judged.undecided.begin(), judged.undecided.end(), path) != judged.undecided.end())
      left.push_back(path);
  return left;
}

std::optional<std::string> copy_before_goal(const fs::path& base, const std::vector<std::string>& ids,
                                            const std::string& path) {
  using namespace checkpoint_detail;
  try {
    const auto store = real_store(base);
    if (!store) return std::nullopt;
    const fs::path root = store->parent_path().parent_path();
    const fs::path resolved_root = resolve_path(root);
    std::vector<std::string> oldest_first = ids;
    std::sort(oldest_first.begin(), oldest_first.end());
    for (const auto& id : oldest_first) {
      if (!is_checkpoint_id(id)) continue;
      const checkpoint_seal::Seal seal = checkpoint_seal::stored(resolved_root, id);
      const auto recorded = seal.recorded.find(path);
      if (recorded == seal.recorded.end()) continue;
      if (!recorded->second.starts_with("file:")) return std::nullopt;
      const ManifestRead manifest = read_manifest(*store / id / CHECKPOINT_MANIFEST_FILE);
      for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const auto& entry = manifest.entries[i].second;
        if (!seal.lines.contains(checkpoint_seal::digest(manifest.texts[i])) ||
            entry.value("filepath", std::string()) != path)
          continue;
        std::string copy = std::string(CHECKPOINT_FILES_DIR) + "/" + path;
        if (const auto it = entry.find("copy"); it != entry.end() && it->is_string())
          copy = it->get<std::string>();
        if (!seal.copies.contains(copy)) return std::nullopt;
        return (fs::path(".zembra") / CHECKPOINTS_DIR / id / copy).string();
      }
      return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void discard_checkpoints(const fs::path& base, const std::vector<std::string>& ids) {
  using namespace checkpoint_detail;
  const auto store = real_store(base);
  if (!store) return;
  fs::path resolved_root;
  try {
    resolved_root = resolve_path(store->parent_path().parent_path());
  } catch (const std::exception&) {
  }
  for (const auto& id : ids) {
    if (!is_checkpoint_id(id)) continue;
    remove_tree_ignoring_errors(*store / id);
    if (!resolved_root.empty()) checkpoint_seal::forget(resolved_root, id);
  }
}

}  // namespace zembra
