#pragma once

// What changed since an interrupted goal: of the paths its checkpoints follow, those that no longer
// hold what the goal's own writers (its file tools, its commands) left there, judged from the seals
// (checkpoint_seal.hpp). Someone else's change is kept by R and named; one that cannot be told from
// a command's (made as a killed command ended) is kept too, with its checkpoint. Blocking functions,
// safe on worker threads.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_sweep.hpp"

namespace zembra {

// The interrupted goal's paths that R leaves as they are, each once, in the order given.
struct SinceGoal {
  // Changed after the goal ended: someone else's change, kept.
  std::vector<std::string> changed;
  // Changed as the goal ended, while one of its commands ran or just after: whose the change is
  // cannot be told, so R keeps it and its copy from before the goal.
  std::vector<std::string> undecided;
};

// Of the leftover's paths, those that no longer hold what the goal left there. Each is judged by
// the newest of the leftover checkpoints whose seal follows it (checkpoint_seal.hpp); a path no
// seal follows (one an earlier version recorded) is not judged, and one that holds what stood there
// before the goal (as the oldest seal that follows it recorded it: an earlier R put it back) is
// the goal's. One an earlier R kept stays undecided, and so does one where the goal wrote over a save
// of the user's whose bytes were not kept (checkpoint_saves.hpp). Where the seal says a command of the goal had
// started and what it changed was not noted yet, a path that holds what it held as that command
// started is someone else's; any other is judged by what the end watch saw there once it had ended
// the run's commands (the end note, whose_by_end).
SinceGoal judge_since_goal(const std::filesystem::path& base, const LeftoverCheckpoints& leftover);

// Of `paths`, those that do not hold what stood there before the goal, as the oldest of the leftover
// checkpoints whose seal follows each recorded it (an earlier R put those back): the paths an offer
// still names. A path no seal follows is kept in the list.
std::vector<std::string> unlike_before_goal(const std::filesystem::path& base, const LeftoverCheckpoints& leftover,
                                            const std::vector<std::string>& paths);

namespace checkpoint_detail {

enum class Whose { GOALS, CHANGED, UNDECIDED };

// What `path` holds now, as the end watch notes it (its kind, device, inode, size and times; no
// content read); none where that cannot be read. Read below the root, never through a link.
std::optional<checkpoint_seal::LeftAtEnd> left_now(const std::filesystem::path& root, const std::string& path);

// Whose a change made while a command of the goal was open is, by what the end watch saw at `path`
// once it had ended the run's commands (`ended`) and what it holds now (`now`; none where that
// cannot be read): just that, the command's; anything else, someone else's. Only what was noted is
// compared, never a clock read now: a clock set back since changes nothing. Cannot be told: where
// the watch saw nothing of the path, or where it looked within the time granule of the path's last
// change (a save right after the look, in that granule, could have kept every stamp as it was), as
// the time it read from the project's file system before looking says (a file system other than
// that one's: cannot be told either).
Whose whose_by_end(const std::string& path, const std::optional<checkpoint_seal::LeftAtEnd>& now,
                   const checkpoint_seal::CommandsEnded& ended);

namespace fs = std::filesystem;

// Judges the interrupted goal's paths one at a time, each by the newest of the leftover checkpoints
// whose seal follows it (checkpoint_seal.hpp); a path no seal follows (one an earlier version
// recorded) is the goal's as it stands. `root` is the resolved project root. What a command of the
// goal changed is the goal's, though it was not noted: where the seal says a command had started
// and what it left was not noted yet, the path is judged by the end note (whose_by_end).
//
// `in_session`: the checkpoints are the running goal's own (a failed attempt's revert, with this
// process's seals). No end note is read then: the run that writes it is this one, still alive, so a
// path a command may have changed without its end being noted cannot be told (undecided). And a
// path that holds what the goal wrote over a save whose bytes were not kept is left to the revert,
// which names it as one it could not put back.
class SinceGoalJudge {
 public:
  SinceGoalJudge(fs::path root, const LeftoverCheckpoints& leftover, bool in_session = false)
      : root_(std::move(root)), leftover_(leftover), in_session_(in_session) {}

  Whose operator()(const std::string& path);

  // Whether the path holds what the oldest seal that follows it says it held before the goal: R
  // would put that back, so it is no one's change (an R before this one put it back, and a later
  // checkpoint stayed for a path it kept).
  bool holds_what_stood_there_before(const std::string& path) const;

 private:
  // Whether the newest save of the user's the seals note at the path (none: true) can be put back.
  bool save_kept(const std::string& path) const;

  // Each end note read once per judge.
  const std::optional<checkpoint_seal::CommandsEnded>& commands_ended(const std::string& note);

  fs::path root_;
  const LeftoverCheckpoints& leftover_;
  bool in_session_ = false;
  std::map<std::string, std::optional<checkpoint_seal::CommandsEnded>> ends_;  // end note -> what it says
};

}  // namespace checkpoint_detail

}  // namespace zembra
