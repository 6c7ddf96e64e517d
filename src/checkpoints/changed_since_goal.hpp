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
// the goal's. One an earlier R kept stays undecided. Where the seal says a command of the goal had
// started and what it changed was not noted yet, a path that holds what it held as that command
// started is someone else's; any other is judged by its change time against when the run's commands
// ended, as the project's own file system stamped it (the end note): before that, the goal's; well
// after it, someone else's; in between, on another file system, or where that end is not known,
// undecided.
SinceGoal judge_since_goal(const std::filesystem::path& base, const LeftoverCheckpoints& leftover);

// Of `paths`, those that do not hold what stood there before the goal, as the oldest of the leftover
// checkpoints whose seal follows each recorded it (an earlier R put those back): the paths an offer
// still names. A path no seal follows is kept in the list.
std::vector<std::string> unlike_before_goal(const std::filesystem::path& base, const LeftoverCheckpoints& leftover,
                                            const std::vector<std::string>& paths);

namespace checkpoint_detail {

enum class Whose { GOALS, CHANGED, UNDECIDED };

// When a path last changed, and on which file system (as makedev() makes it): its own change time,
// or, where nothing stands there, that of the nearest folder above it that is there (a removal
// changes the folder it was made in). Read below the root, never through a link.
struct ChangedAt {
  struct timespec at {};
  std::uint64_t device = 0;
};
std::optional<ChangedAt> changed_at(const std::filesystem::path& root, const std::string& path);
bool is_there(const std::filesystem::path& root, const std::string& path);

// Whose a change made while a command of the goal was open is, by its change time against when the
// run's commands ended (`ended`, a stamp of the project's file system): one that can be told to come
// before that end (a step of its own stamps included) is the goal's; one more than a second after
// it (a killed process may still finish a call it had begun) someone else's, where the path is still
// there (`there`: a removal's folder may have changed since for another reason); one in between, or
// on another file system than the stamp's, undecided.
Whose whose_by_end(const ChangedAt& changed, bool there, const checkpoint_seal::CommandsEnded& ended);

namespace fs = std::filesystem;

// Judges the interrupted goal's paths one at a time, each by the newest of the leftover checkpoints
// whose seal follows it (checkpoint_seal.hpp); a path no seal follows (one an earlier version
// recorded) is the goal's as it stands. `root` is the resolved project root. What a command of the
// goal changed is the goal's, though it was not noted: where the seal says a command had started
// and what it left was not noted yet, the path is judged by its change time (judged_by_time).
class SinceGoalJudge {
 public:
  SinceGoalJudge(fs::path root, const LeftoverCheckpoints& leftover) : root_(std::move(root)), leftover_(leftover) {}

  Whose operator()(const std::string& path);

  // Whether the path holds what the oldest seal that follows it says it held before the goal: R
  // would put that back, so it is no one's change (an R before this one put it back, and a later
  // checkpoint stayed for a path it kept).
  bool holds_what_stood_there_before(const std::string& path) const;

  // Called before R changes anything: a path that is gone is judged by its folder's change time,
  // which R changes as it puts back the paths beside it, so that time is read now.
  void before_changes();

 private:
  // Each end note read once per judge.
  const std::optional<checkpoint_seal::CommandsEnded>& commands_ended(const std::string& note);

  fs::path root_;
  const LeftoverCheckpoints& leftover_;
  std::map<std::string, std::optional<checkpoint_seal::CommandsEnded>> ends_;  // end note -> what it says
  std::map<std::string, std::optional<ChangedAt>> gone_before_;                 // see before_changes
};

}  // namespace checkpoint_detail

}  // namespace zembra
