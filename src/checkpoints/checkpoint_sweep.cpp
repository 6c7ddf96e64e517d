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
  // Oldest first by the sequence each seal records, never by the clock their names were read from.
  std::vector<std::pair<std::string, checkpoint_seal::Seal>> sealed;
  try {
    const fs::path resolved = resolve_path(store->parent_path().parent_path());
    for (const auto& id : leftover.ids) sealed.emplace_back(id, checkpoint_seal::stored(resolved, id));
  } catch (const std::exception& e) {
    log().warn("Cannot read the seals of the interrupted goal's checkpoints: {}", e.what());
    sealed.clear();
    for (const auto& id : leftover.ids) sealed.emplace_back(id, checkpoint_seal::Seal{});
  }
  std::stable_sort(sealed.begin(), sealed.end(), [](const auto& a, const auto& b) {
    return checkpoint_seal::made_before(a.second, a.first, b.second, b.first);
  });
  auto seals = std::make_shared<std::vector<checkpoint_seal::Seal>>();
  leftover.ids.clear();
  for (auto& [id, seal] : sealed) {
    leftover.ids.push_back(id);
    seals->push_back(std::move(seal));
  }
  leftover.seals = std::move(seals);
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

bool is_there(const fs::path& root, const std::string& path) {
  try {
    return ::platform::rooted_fs::Root(root).stat(path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// A path that holds none of the states its seal lets it hold, judged while a command of the goal
// was open: by its change time against `ended` (when the run's commands ended, none where that is
// not known). A change that can be told to come before that end is the goal's; one well after it
// someone else's; only a path that is still there says so of itself (a removal's folder may have
// changed since for another reason). `gone_before`: for a path that was gone before R began, when
// its folder changed then (R's own changes there come later); none: read now.
Whose judged_by_time(const fs::path& root, const std::string& path, const std::optional<struct timespec>& ended,
                     const std::optional<struct timespec>& gone_before) {
  if (!ended) return Whose::UNDECIDED;
  const bool there = is_there(root, path);
  const auto changed = !there && gone_before ? gone_before : changed_at(root, path);
  if (!changed) return Whose::UNDECIDED;
  const long long end = ns_of(*ended);
  const long long at = ns_of(*changed);
  // A change after the end is stamped no earlier than one step of its own stamps before it.
  if (at + granularity_ns(*changed) <= end) return Whose::GOALS;
  if (there && at >= end + granularity_ns(*ended) + kStragglingNs) return Whose::CHANGED;
  return Whose::UNDECIDED;
}

// Judges the interrupted goal's paths one at a time, each by the newest of the leftover checkpoints
// whose seal follows it (checkpoint_seal.hpp); a path no seal follows (one an earlier version
// recorded) is the goal's as it stands. `root` is the resolved project root. What a command of the
// goal changed is the goal's, though it was not noted: where the seal says a command had started
// and what it left was not noted yet, the path is judged by its change time (judged_by_time).
class SinceGoalJudge {
 public:
  SinceGoalJudge(fs::path root, const LeftoverCheckpoints& leftover) : root_(std::move(root)), leftover_(leftover) {}

  Whose operator()(const std::string& path) {
    if (!leftover_.seals) return Whose::GOALS;
    for (std::size_t i = leftover_.seals->size(); i-- > 0;) {
      const checkpoint_seal::Seal& seal = (*leftover_.seals)[i];
      const auto left = seal.left.find(path);
      if (left == seal.left.end()) continue;
      // Read below the root, never through a link: what cannot be read counts as changed.
      if (checkpoint_seal::holds_one_of(root_, path, left->second)) return Whose::GOALS;
      if (holds_what_stood_there_before(path)) return Whose::GOALS;
      Whose whose = Whose::CHANGED;
      if (seal.command_open) {
        const auto gone = gone_before_.find(path);
        whose = judged_by_time(root_, path, commands_ended_at(seal.command_end_note),
                               gone != gone_before_.end() ? gone->second : std::nullopt);
      }
      if (whose == Whose::CHANGED)
        log().info("'{}' no longer holds what the interrupted goal left there", path);
      else if (whose == Whose::UNDECIDED)
        log().info("'{}' changed as a command of the interrupted goal ended: whose change it is cannot be told",
                   path);
      else
        log().info("'{}' was changed by a command of the interrupted goal before it ended", path);
      return whose;
    }
    return Whose::GOALS;
  }

  // Whether the path holds what the oldest seal that follows it says it held before the goal: R
  // would put that back, so it is no one's change (an R before this one put it back, and a later
  // checkpoint stayed for a path it kept).
  bool holds_what_stood_there_before(const std::string& path) const {
    for (const checkpoint_seal::Seal& seal : *leftover_.seals) {
      if (!seal.left.contains(path)) continue;
      const auto recorded = seal.recorded.find(path);
      return recorded != seal.recorded.end() && checkpoint_seal::holds_one_of(root_, path, {recorded->second});
    }
    return false;
  }

  // Called before R changes anything: a path that is gone is judged by its folder's change time,
  // which R changes as it puts back the paths beside it, so that time is read now.
  void before_changes() {
    if (!leftover_.seals || std::none_of(leftover_.seals->begin(), leftover_.seals->end(),
                                         [](const checkpoint_seal::Seal& seal) { return seal.command_open; }))
      return;
    for (const auto& path : leftover_.paths)
      if (!is_there(root_, path)) gone_before_[path] = changed_at(root_, path);
  }

 private:
  // Each end note read once per judge.
  const std::optional<struct timespec>& commands_ended_at(const std::string& note) {
    auto [end, fresh] = ends_.try_emplace(note);
    if (fresh && !note.empty()) end->second = checkpoint_seal::commands_ended_at(root_, note);
    return end->second;
  }

  fs::path root_;
  const LeftoverCheckpoints& leftover_;
  std::map<std::string, std::optional<struct timespec>> ends_;  // end note -> when it says
  std::map<std::string, std::optional<struct timespec>> gone_before_;  // see before_changes
};

}  // namespace
}  // namespace checkpoint_detail

LeftoverRevert revert_leftover_checkpoints(const fs::path& base, const LeftoverCheckpoints& leftover,
                                           const std::set<std::string>& left_alone,
                                           const std::set<std::string>& keep_copies) {
  using namespace checkpoint_detail;
  LeftoverRevert result;
  const auto store = real_store(base);
  if (!store) return result;
  const fs::path root = store->parent_path().parent_path();
  if (!leftover.seals || leftover.seals->size() != leftover.ids.size()) {
    // Not as the sweep makes it: nothing is touched, and R says so.
    for (const auto& id : leftover.ids) result.failures.push_back({id, "its seal was not read"});
    return result;
  }
  fs::path resolved_root;
  try {
    resolved_root = resolve_path(root);
  } catch (const std::exception& e) {
    result.failures.push_back({root.string(), e.what()});
    return result;
  }
  std::set<std::string> kept;
  std::set<std::string> undecided(keep_copies.begin(), keep_copies.end());
  SinceGoalJudge since_goal(resolved_root, leftover);
  since_goal.before_changes();
  // Judged as R comes to it, not before: a save made while the paths before it are put back is kept.
  const JudgeBeforePutBack judge = [&](const std::string& path) {
    if (kept.contains(path)) return true;
    const Whose whose = since_goal(path);
    if (whose == Whose::GOALS) return false;
    kept.insert(path);
    result.kept.push_back(path);
    if (whose == Whose::UNDECIDED) {
      undecided.insert(path);
      result.undecided.push_back(path);
    }
    return true;
  };
  bool kept_newer = false;
  for (std::size_t i = leftover.ids.size(); i-- > 0;) {
    const std::string& id = leftover.ids[i];
    if (!is_checkpoint_id(id)) continue;
    const checkpoint_seal::Seal& seal = (*leftover.seals)[i];
    RevertReport report = revert_checkpoint_folder(root, id, seal, left_alone, judge);
    if (report.outcome == RevertOutcome::REFUSED) {
      result.failures.push_back({id, report.refusal});
      for (auto& failure : report.failures) result.failures.push_back(std::move(failure));
      kept_newer = true;
      continue;
    }
    if (!report.failures.empty()) {
      for (auto& failure : report.failures) result.failures.push_back(std::move(failure));
      kept_newer = true;
      continue;  // kept, so the copies are not lost
    }
    if (std::any_of(seal.lines.begin(), seal.lines.end(),
                    [&](const auto& line) { return undecided.contains(line.second); })) {
      kept_newer = true;
      continue;  // its copy from before the goal stays where the user can take it
    }
    // Older checkpoints stay with a newer one: the next start offers them again, and only the
    // oldest tells that a path R put back now holds what stood there before the goal.
    if (kept_newer) continue;
    remove_tree_ignoring_errors(*store / id);
    checkpoint_seal::forget(resolved_root, id);
  }
  std::sort(result.kept.begin(), result.kept.end());
  std::sort(result.undecided.begin(), result.undecided.end());
  return result;
}

SinceGoal judge_since_goal(const fs::path& base, const LeftoverCheckpoints& leftover) {
  using namespace checkpoint_detail;
  SinceGoal judged;
  fs::path root;
  try {
    root = resolve_path(base.empty() ? fs::current_path() : base);
  } catch (const std::exception&) {
    return judged;  // nothing can be read there, and the revert refuses the root itself
  }
  SinceGoalJudge since_goal(root, leftover);
  for (const auto& path : leftover.paths) {
    const Whose whose = since_goal(path);
    if (whose == Whose::CHANGED) judged.changed.push_back(path);
    if (whose == Whose::UNDECIDED) judged.undecided.push_back(path);
  }
  return judged;
}

BeforeGoal before_goal(const fs::path& base, const LeftoverCheckpoints& leftover, const std::string& path) {
  using namespace checkpoint_detail;
  BeforeGoal before;
  if (!leftover.seals || leftover.seals->size() != leftover.ids.size()) return before;
  try {
    const auto store = real_store(base);
    if (!store) return before;
    for (std::size_t i = 0; i < leftover.ids.size(); ++i) {
      const std::string& id = leftover.ids[i];
      if (!is_checkpoint_id(id)) continue;
      const checkpoint_seal::Seal& seal = (*leftover.seals)[i];
      const auto recorded = seal.recorded.find(path);
      if (recorded == seal.recorded.end()) continue;
      // What the seal says the path held, which no one could change since.
      const std::string& held = recorded->second;
      before.checkpoint = (fs::path(".zembra") / CHECKPOINTS_DIR / id).string();
      if (held == checkpoint_seal::NO_ENTRY) {
        before.kind = BeforeGoal::Kind::NOTHING;
      } else if (held == "folder") {
        before.kind = BeforeGoal::Kind::FOLDER;
      } else if (held.starts_with("link:")) {
        before.kind = BeforeGoal::Kind::LINK;
        before.link_target = held.substr(5);
      } else if (held.starts_with("file:")) {
        before.kind = BeforeGoal::Kind::FILE;
        const ManifestRead manifest = read_manifest(*store / id / CHECKPOINT_MANIFEST_FILE);
        for (std::size_t j = 0; j < manifest.entries.size(); ++j) {
          const auto& entry = manifest.entries[j].second;
          if (!seal.lines.contains(checkpoint_seal::digest(manifest.texts[j])) ||
              entry.value("filepath", std::string()) != path)
            continue;
          std::string copy = std::string(CHECKPOINT_FILES_DIR) + "/" + path;
          if (const auto it = entry.find("copy"); it != entry.end() && it->is_string()) copy = it->get<std::string>();
          if (seal.copies.contains(copy)) before.copy = (fs::path(before.checkpoint) / copy).string();
          break;
        }
      }
      return before;
    }
  } catch (const std::exception&) {
    // A manifest that cannot be read: its copy is vouched for by nothing.
  }
  return before;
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
