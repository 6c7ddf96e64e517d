#include "checkpoints/changed_since_goal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace checkpoint_detail {

// How long after the end note a process of a killed command may still finish a change it had
// begun (a call in the kernel that the kill lets end), or a command the end watch does not kill
// itself (a sandboxed one, ended with its namespace or domain) may take to end: a change in that
// time cannot be told from one made right after the end.
constexpr long long kStragglingNs = 1'000'000'000;

std::optional<ChangedAt> changed_at(const fs::path& root, const std::string& path) {
  try {
    const ::platform::rooted_fs::Root rooted(root);
    for (fs::path at(path); !at.empty(); at = at.parent_path()) {
      if (const auto st = rooted.stat(at.string())) return ChangedAt{st->st_ctim, st->st_dev};
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::nullopt;
  return ChangedAt{st.st_ctim, st.st_dev};
}

bool is_there(const fs::path& root, const std::string& path) {
  try {
    return ::platform::rooted_fs::Root(root).stat(path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

Whose whose_by_end(const ChangedAt& changed, bool there, const checkpoint_seal::CommandsEnded& ended) {
  if (changed.device != ended.device) return Whose::UNDECIDED;
  // A change after the end is stamped no earlier than one step of its own stamps before it.
  if (a_step_before(changed.at, ended.at)) return Whose::GOALS;
  if (there && a_step_before(ended.at, changed.at, kStragglingNs)) return Whose::CHANGED;
  return Whose::UNDECIDED;
}

// A path that holds none of the states its seal lets it hold, judged while a command of the goal
// was open, by whose_by_end; undecided where the end is not known (`ended` none) or the change time
// cannot be read. `gone_before`: for a path that was gone before R began, when its folder changed
// then (R's own changes there come later); none: read now.
Whose judged_by_time(const fs::path& root, const std::string& path,
                     const std::optional<checkpoint_seal::CommandsEnded>& ended,
                     const std::optional<ChangedAt>& gone_before) {
  if (!ended) return Whose::UNDECIDED;
  const bool there = is_there(root, path);
  const auto changed = !there && gone_before ? gone_before : changed_at(root, path);
  if (!changed) return Whose::UNDECIDED;
  return whose_by_end(*changed, there, *ended);
}

Whose SinceGoalJudge::operator()(const std::string& path) {
  if (!leftover_.seals) return Whose::GOALS;
  for (std::size_t i = leftover_.seals->size(); i-- > 0;) {
    const checkpoint_seal::Seal& seal = (*leftover_.seals)[i];
    const auto left = seal.left.find(path);
    if (left == seal.left.end()) continue;
    // Read below the root, never through a link: what cannot be read counts as changed.
    if (checkpoint_seal::holds_one_of(root_, path, left->second)) return Whose::GOALS;
    if (holds_what_stood_there_before(path)) return Whose::GOALS;
    // An R before this one kept it, as a command may have changed it: kept, unless the user is
    // asked about it by name.
    if (seal.kept.contains(path)) {
      log().info("'{}' was kept by an earlier R: whose change it is cannot be told", path);
      return Whose::UNDECIDED;
    }
    Whose whose = Whose::CHANGED;
    // What it held as the open command started, which the goal had not left there, is not the
    // command's change.
    const auto at_start = seal.at_start.find(path);
    if (seal.command_open &&
        !(at_start != seal.at_start.end() && checkpoint_seal::holds_one_of(root_, path, {at_start->second}))) {
      const auto gone = gone_before_.find(path);
      whose = judged_by_time(root_, path, commands_ended(seal.command_end_note),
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

bool SinceGoalJudge::holds_what_stood_there_before(const std::string& path) const {
  for (const checkpoint_seal::Seal& seal : *leftover_.seals) {
    if (!seal.left.contains(path)) continue;
    const auto recorded = seal.recorded.find(path);
    return recorded != seal.recorded.end() && checkpoint_seal::holds_one_of(root_, path, {recorded->second});
  }
  return false;

}

void SinceGoalJudge::before_changes() {
  if (!leftover_.seals || std::none_of(leftover_.seals->begin(), leftover_.seals->end(),
                                       [](const checkpoint_seal::Seal& seal) { return seal.command_open; }))
    return;
  for (const auto& path : leftover_.paths)
    if (!is_there(root_, path)) gone_before_[path] = changed_at(root_, path);

}

const std::optional<checkpoint_seal::CommandsEnded>& SinceGoalJudge::commands_ended(const std::string& note) {
  auto [end, fresh] = ends_.try_emplace(note);
  if (fresh && !note.empty()) end->second = checkpoint_seal::commands_ended(root_, note);
  return end->second;

}

}  // namespace checkpoint_detail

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

std::vector<std::string> unlike_before_goal(const fs::path& base, const LeftoverCheckpoints& leftover,
                                            const std::vector<std::string>& paths) {
  using namespace checkpoint_detail;
  if (!leftover.seals) return paths;
  fs::path root;
  try {
    root = resolve_path(base.empty() ? fs::current_path() : base);
  } catch (const std::exception&) {
    return paths;
  }
  SinceGoalJudge since_goal(root, leftover);
  std::vector<std::string> unlike;
  for (const auto& path : paths)
    if (!since_goal.holds_what_stood_there_before(path)) unlike.push_back(path);
  return unlike;
}

}  // namespace zembra
