#pragma once

// The auto-commit, the last step of a goal run: the goal's changed and deleted files committed
// with git when the goal (#commit) or the project ("auto_commit") asks for it and #no-commit does
// not forbid it. What the user had staged is snapshot first and put back whenever no commit is
// made; the whole index is also kept on disk before any staging (checkpoints/kept_index.hpp), so
// that the next start puts it back after an end without warning. A lock standing at the index's
// place is named, and nothing is staged. The message is the headline from the `goal_headline` stage (reached through the goal
// pipeline's `stages()` table) followed by the file lists built here.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

// Commits the goal's changes with git when the goal or the project asks for it. False when a
// commit was asked for and none could be made (git missing or failing, an operation in progress);
// the index is then left as it was. Every such failure is shown here, and the goal still ends as
// a success: the changes are made, only not committed. A cancellation passes; one that arrives while git commits
// passes only once the commit has ended or been stopped (git::commit) and its outcome is shown.
rt::awaitable<bool> run_auto_commit();

// The task running an auto-commit that has begun to use git, or an empty handle. Cancelled, such a
// task lets a commit already started end (or stops it, see git::commit), shows what became of it
// and then ends cancelled, within auto_commit_stop_bound().
rt::Task auto_commit_task();
rt::Duration auto_commit_stop_bound();
// For a program that is ending: cancels the running auto-commit (the task auto_commit_task names)
// and has its git stopped at once instead of given its time, so that no commit lands after the
// program has gone. The task ends, the index put back and the outcome shown, well within
// auto_commit_stop_bound(). The task, or an empty handle when none runs.
rt::Task stop_auto_commit_at_once();

// The commit message: headline, blank line, the modified and the deleted files with their
// explanations ("Modified files:", "Deleted files:").
std::string commit_message(const std::string& headline, const Json& modified, const Json& deleted);

}  // namespace zembra::goal_pipeline
