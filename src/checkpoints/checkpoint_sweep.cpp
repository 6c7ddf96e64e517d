#include "checkpoints/checkpoint_sweep.hpp"
#include "checkpoints/changed_since_goal.hpp"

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
  std::set<std::string> judged_undecided(keep_copies.begin(), keep_copies.end());
  std::set<std::string> removed;  // checkpoints reverted whole and gone
  SinceGoalJudge since_goal(resolved_root, leftover);
  // Judged as R comes to it, not before: a save made while the paths before it are put back is kept.
  const JudgeBeforePutBack judge = [&](const std::string& path) {
    if (kept.contains(path)) return true;
    const Whose whose = since_goal(path);
    if (whose == Whose::GOALS) return false;
    kept.insert(path);
    result.kept.push_back(path);
    if (whose == Whose::UNDECIDED) {
      undecided.insert(path);
      judged_undecided.insert(path);
      result.undecided.push_back(path);
    }
    return true;
  };
  bool kept_newer = false;
  // A path an R kept stays as it is through this checkpoint and every older one: what they hold of
  // it is from before the change that cannot be told. A newer checkpoint (a later goal's, which
  // found it so) still puts back what it recorded.
  std::set<std::string> kept_by_earlier_r = left_alone;
  std::set<std::string> put_back;  // by the checkpoints reverted so far
  for (std::size_t i = leftover.ids.size(); i-- > 0;) {
    const std::string& id = leftover.ids[i];
    if (!is_checkpoint_id(id)) continue;
    const checkpoint_seal::Seal& seal = (*leftover.seals)[i];
    for (const auto& path : seal.kept) {
      kept_by_earlier_r.insert(path);
      undecided.insert(path);  // this checkpoint stays, with its copy
      // Named kept, unless a newer checkpoint put back what it held as that goal began.
      if (!left_alone.contains(path) && !kept.contains(path) && !put_back.contains(path)) {
        kept.insert(path);
        result.kept.push_back(path);
        result.undecided.push_back(path);
      }
    }
    RevertReport report = revert_checkpoint_folder(root, id, seal, kept_by_earlier_r, judge);
    put_back.insert(report.restored.begin(), report.restored.end());
    // What it put back to a save of the user's stays so through the older ones, as in a session.
    kept_by_earlier_r.insert(report.saved.begin(), report.saved.end());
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
    removed.insert(id);
  }
  // Each path kept as undecided is marked so in the newest checkpoint that follows it (which stays),
  // so that no later R, whatever goals come between, puts it back from there or from an older one.
  for (const auto& path : judged_undecided) {
    for (std::size_t i = leftover.ids.size(); i-- > 0;) {
      const checkpoint_seal::Seal& seal = (*leftover.seals)[i];
      if (removed.contains(leftover.ids[i]) || !seal.left.contains(path)) continue;
      if (!seal.kept.contains(path)) {
        try {
          checkpoint_seal::note_kept(resolved_root, leftover.ids[i], path);
        } catch (const checkpoint_seal::NoteError& e) {
          log().warn("Cannot note in checkpoint {} that R kept '{}': {}", leftover.ids[i], path, e.what());
        }
      }
      break;
    }
  }
  std::sort(result.kept.begin(), result.kept.end());
  std::sort(result.undecided.begin(), result.undecided.end());
  return result;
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
