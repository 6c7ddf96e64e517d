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

std::optional<checkpoint_seal::LeftAtEnd> left_now(const fs::path& root, const std::string& path) {
  try {
    const auto st = ::platform::rooted_fs::Root(root).stat(path);
    checkpoint_seal::LeftAtEnd now;
    if (!st) return now;
    now.kind = S_ISREG(st->st_mode) ? 'f' : S_ISDIR(st->st_mode) ? 'd' : S_ISLNK(st->st_mode) ? 'l' : 'o';
    now.device = st->st_dev;
    now.inode = st->st_ino;
    now.size = static_cast<std::uint64_t>(st->st_size);
    now.modified = st->st_mtim;
    now.changed = st->st_ctim;
    return now;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

bool same(const checkpoint_seal::LeftAtEnd& a, const checkpoint_seal::LeftAtEnd& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == '-') return true;
  if (a.device != b.device || a.inode != b.inode) return false;
  // A folder is a folder whatever it holds: what lies in it is judged path by path.
  if (a.kind == 'd') return true;
  return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

}  // namespace

Whose whose_by_end(const std::string& path, const std::optional<checkpoint_seal::LeftAtEnd>& now,
                   const checkpoint_seal::CommandsEnded& ended) {
  const auto noted = ended.left.find(path);
  if (noted == ended.left.end() || !now) return Whose::UNDECIDED;
  const checkpoint_seal::LeftAtEnd& seen = noted->second;
  if (!same(*now, seen)) return Whose::CHANGED;
  if (seen.kind == '-' || seen.kind == 'd') return Whose::GOALS;
  // The stamp was read before the watch looked: a change after the look is stamped no earlier, so
  // differs from a change a granule before it.
  if (seen.device != ended.device) return Whose::UNDECIDED;
  return a_step_before(seen.changed, ended.at) ? Whose::GOALS : Whose::UNDECIDED;
}

Whose SinceGoalJudge::operator()(const std::string& path) {
  if (!leftover_.seals) return Whose::GOALS;
  for (std::size_t i = leftover_.seals->size(); i-- > 0;) {
    const checkpoint_seal::Seal& seal = (*leftover_.seals)[i];
    const auto left = seal.left.find(path);
    if (left == seal.left.end()) continue;
    // Read below the root, never through a link: what cannot be read counts as changed.
    if (checkpoint_seal::holds_one_of(root_, path, left->second)) {
      // The goal wrote over a save of the user's whose bytes were not kept: neither what it left nor
      // anything older is what the user last had there.
      if (!in_session_ && !save_kept(path)) {
        log().info("'{}' was changed by the interrupted goal over a save whose bytes were not kept", path);
        return Whose::UNDECIDED;
      }
      return Whose::GOALS;
    }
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
      if (in_session_) {
        whose = Whose::UNDECIDED;
      } else {
        const auto& ended = commands_ended(seal.command_end_note);
        whose = ended ? whose_by_end(path, left_now(root_, path), *ended) : Whose::UNDECIDED;
      }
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

bool SinceGoalJudge::save_kept(const std::string& path) const {
  for (std::size_t i = leftover_.seals->size(); i-- > 0;) {
    const auto& saved = (*leftover_.seals)[i].saved;
    if (const auto save = saved.find(path); save != saved.end()) return save->second.restorable();
  }
  return true;
}

bool SinceGoalJudge::holds_what_stood_there_before(const std::string& path) const {
  for (const checkpoint_seal::Seal& seal : *leftover_.seals) {
    if (!seal.left.contains(path)) continue;
    const auto recorded = seal.recorded.find(path);
    return recorded != seal.recorded.end() && checkpoint_seal::holds_one_of(root_, path, {recorded->second});
  }
  return false;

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
