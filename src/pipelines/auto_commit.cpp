#include "pipelines/auto_commit.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ai/tools/project_paths.hpp"
#include "checkpoints/checkpoints.hpp"
#include "checkpoints/kept_index.hpp"
#include "common/utils.hpp"
#include "config/settings_store.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/goal_record.hpp"
#include "pipelines/goal_stages.hpp"
#include "platform/git/git.hpp"
#include "platform/git/git_locks.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::goal_pipeline {

namespace fs = std::filesystem;

namespace {

// The auto-commit is a step of the goal pipeline and logs as part of it.
auto commit_log() { return logger::get("goal_pipeline"); }

}  // namespace

std::string commit_message(const std::string& headline, const Json& modified, const Json& deleted) {
  std::vector<std::string> lines{headline, ""};
  auto block = [&lines](const char* title, const Json& records) {
    if (!records.is_array() || records.empty()) return;
    lines.push_back(title);
    for (const auto& r : records) {
      lines.push_back("  - " + record_text(r.at("filepath")));
      const std::string explanation = record_text(r.at("explanation"));
      std::size_t start = 0;
      while (true) {
        const std::size_t nl = explanation.find('\n', start);
        lines.push_back("    " + explanation.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      lines.push_back("");
    }
  };
  block("Modified files:", modified);
  block("Deleted files:", deleted);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return pytext::py_strip(joined);
}

namespace {

// The project-relative form of a delta path that may be staged: inside the project, and
// changed by a file tool during this goal. Otherwise the reason it is left out.
struct StageCheck {
  std::string relative;
  std::string refusal;
};

StageCheck check_for_staging(const fs::path& root, const std::string& path, const std::set<std::string>& changed) {
  auto resolved = ai::tools::resolve_project_path(root, path, {ai::tools::PathAccess::Write, false});
  if (!resolved.ok()) return {"", "it is not a path inside the project"};
  if (!changed.count(resolved.relative)) return {"", "no file tool changed it during this goal"};
  return {resolved.relative, ""};
}

void print_not_committed() { cout("Your changes have been applied but not committed.", "yellow"); }

std::string git_error_line(std::string text) {
  for (const char* prefix : {"fatal: ", "error: "})
    if (text.rfind(prefix, 0) == 0) text.erase(0, std::strlen(prefix));
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  return text;
}

// The auto-commit that uses git, from its first use of git to its end: its task, and whether its
// commit is to be stopped at once when cancelled (the program is ending) rather than given its
// time.
struct Committing {
  rt::Task task;
  std::shared_ptr<bool> stop_at_once;
};

Committing& committing() {
  static Committing current;
  return current;
}

struct CommittingMark {
  explicit CommittingMark(rt::Task running) : task(std::move(running)) {
    committing() = {task, std::make_shared<bool>(false)};
  }
  ~CommittingMark() {
    if (committing().task == task) committing() = {};
  }
  CommittingMark(const CommittingMark&) = delete;
  CommittingMark& operator=(const CommittingMark&) = delete;
  rt::Task task;
};

void report_index_left(const std::string& what, const std::string& why) {
  commit_log()->error("{}: {}", what, why);
  cout("\nThe index could not be put back as it was; check `git status`.", "red");
}

// How the screen names a lock that stands where the commit needs to make one: as git names a stale
// lock, with git's own advice. It is never removed here: it marks another git's work in progress
// (a commit waiting in its editor keeps it while it waits).
std::string index_lock_text(const fs::path& lock) { return git::stale_lock_text(lock); }

}  // namespace

namespace {

// Whether the goal (#commit) or the project ("auto_commit") asks for a commit; #no-commit forbids
// it, and says so.
bool commit_wanted() {
  if (goal_record_flag("no_commit")) {
    cout("\nno-commit directive detected, skipping commit.", "yellow");
    return false;
  }
  std::optional<Json> config = get_project_state().project_config;
  if (!config) config = config::load_project_config();
  const bool auto_commit_enabled = config->is_object() && pyjson::py_truthy(config->value("auto_commit", Json(false)));
  return goal_record_flag("commit") || auto_commit_enabled;
}

// What a step of the auto-commit decided: none to go on, else what run_auto_commit returns.
using CommitVerdict = std::optional<bool>;

rt::awaitable<CommitVerdict> check_git() {
  try {
    co_await git::check_available();
  } catch (const git::ExecutableMissing&) {
    cout("\nGit executable missing or not in PATH; unable to commit.", "red");
    commit_log()->error("Missing git: {}", describe_error_chain(std::current_exception()));
    co_return false;
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    cout("\nError using git; unable to commit.", "red");
    commit_log()->error("Error loading git: {}", describe_error_chain(std::current_exception()));
    co_return false;
  }
  co_return std::nullopt;
}

// The project's repository, committed to only through its own .git folder.
rt::awaitable<CommitVerdict> open_own_repository(const fs::path& root) {
  fs::path work_tree;
  try {
    work_tree = co_await git::open_repository(root);
  } catch (const git::NotARepository&) {
    cout("\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow");
    co_return true;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    commit_log()->warn("Failed to open the git repository: {}", e.what());
    cout("\nCould not initialize git repository. Is git installed and in your PATH? Skipping commit.", "yellow");
    co_return false;
  }

  // A command run in the project could have pointed git at metadata of its own making (a ".git"
  // file, ".git/commondir"): its configuration would then decide what our git runs. Only the
  // redirections git makes for a linked worktree or a submodule's checkout, naming this work tree
  // back from where no such command can write, are taken.
  if (const auto redirected = git::redirected_metadata(work_tree)) {
    cout("\nNot committing: " + *redirected +
             "; Zembra commits only to the project's own .git folder, a linked worktree's or a submodule's.",
         "red");
    print_not_committed();
    co_return false;
  }
  co_return std::nullopt;
}

// One attempt at staging and committing, and what its failure handlers need to know of it.
struct CommitAttempt {
  fs::path root;
  bool committed = false;
  // What the user had staged for the paths the attempt stages; put back whenever nothing is
  // committed.
  std::optional<git::IndexSnapshot> snapshot;
  // The user's whole index, kept on disk before any staging, so that it comes back even after an
  // end without warning (the next start puts it back); the records go when the attempt ends.
  std::unique_ptr<kept_index::Keeping> keeping;
  // A cancellation held until the index is back.
  std::exception_ptr cancelled;
  // Cancelled while git committed: passed on once the commit's outcome is shown.
  bool cancelled_while_committing = false;
};

// Puts back what the user had staged: the whole index as kept before staging when it still holds
// what the staging left, else (it changed meanwhile) the entries of the staged paths. Never claims
// the index was not put back when it holds what the user left.
rt::awaitable<void> put_index_back(CommitAttempt& attempt) {
  if (attempt.keeping) {
    const kept_index::Outcome outcome = attempt.keeping->put_back();
    switch (outcome.result) {
      case kept_index::PutBack::DONE:
      case kept_index::PutBack::UNCHANGED:
        co_return;
      case kept_index::PutBack::LOCKED:
        commit_log()->error("Could not put the index back: {} exists", outcome.detail);
        cout("\nThe index could not be put back as it was: " + index_lock_text(outcome.detail) +
                 "; check `git status`.",
             "red");
        co_return;
      case kept_index::PutBack::CHANGED:
      case kept_index::PutBack::FAILED:
        commit_log()->warn("Putting back the staged paths' entries alone: {}", outcome.detail);
        break;
    }
  }
  if (!attempt.snapshot) co_return;
  try {
    co_await git::restore_index_entries(attempt.root, *attempt.snapshot);
  } catch (const std::exception&) {
    const std::string why = describe_error_chain(std::current_exception());
    if (attempt.keeping && attempt.keeping->index_as_user_left())
      commit_log()->warn("Could not rewrite the index after a failed commit, but it is as it was: {}", why);
    else
      report_index_left("Could not put the index back after a failed commit", why);
  }
}

struct CommitCandidate {
  std::string relative;
  bool deleted;
  Json record;
};

// The deltas whose paths may be staged (see check_for_staging); the others are named and left out.
std::vector<CommitCandidate> commit_candidates(const fs::path& root, const Json& deltas) {
  std::set<std::string> changed;
  for (const auto& p : record_strings(goal_record_value(std::string(MODIFIED_FILES_KEY)))) {
    auto resolved = ai::tools::resolve_project_path(root, p, {ai::tools::PathAccess::Write, false});
    if (resolved.ok()) changed.insert(resolved.relative);
  }
  std::vector<CommitCandidate> candidates;
  if (!deltas.is_array()) throw std::invalid_argument("The goal's deltas are not a list.");
  for (const auto& d : deltas) {
    const std::string path = record_text(d.at("filepath"));
    (void)d.at("explanation");
    const bool deleted = pyjson::py_truthy(d.at("deleted"));
    const StageCheck check = check_for_staging(root, path, changed);
    if (!check.refusal.empty()) {
      cout("\nNot committing '" + path + "': " + check.refusal + ".", "yellow");
      continue;
    }
    candidates.push_back({check.relative, deleted, d});
  }
  return candidates;
}

// What git staged, with the delta records of the modified and the deleted files.
struct StagedChanges {
  std::vector<std::string> paths;
  Json modified_info = Json::array();
  Json deleted_info = Json::array();
  std::string last_failure;  // git's own text for the last path it refused
};

rt::awaitable<void> stage_paths(const fs::path& root, std::vector<std::string> paths, bool deleted,
                                const kept_index::Keeping& keeping) {
  if (deleted)
    co_await git::remove_cached(root, std::move(paths), keeping.staging());
  else
    co_await git::add(root, std::move(paths), keeping.staging());
}

// Stages one kind of change (additions, or removals) of `candidates`, in one call. Where git
// refuses the list, each path is staged on its own, so that a path git refuses (ignored, never
// tracked) costs only itself and is named. A git that ran out of time refused nothing: path by
// path would only take that time again, so the staging fails as a whole.
rt::awaitable<void> stage_kind(const fs::path& root, const std::vector<CommitCandidate>& candidates, bool deleted,
                               const kept_index::Keeping& keeping, StagedChanges& staged) {
  std::vector<const CommitCandidate*> kind;
  for (const auto& c : candidates)
    if (c.deleted == deleted) kind.push_back(&c);
  if (kind.empty()) co_return;
  auto staged_one = [&](const CommitCandidate& c) {
    staged.paths.push_back(c.relative);
    (deleted ? staged.deleted_info : staged.modified_info).push_back(c.record);
  };
  std::vector<std::string> paths;
  for (const auto* c : kind) paths.push_back(c->relative);
  bool refused = false;
  try {
    co_await stage_paths(root, std::move(paths), deleted, keeping);
  } catch (const git::TimedOut&) {
    throw;
  } catch (const git::CommandError& e) {
    commit_log()->info("Git refused the list to stage, staging path by path: {}", e.what());
    refused = true;
  }
  if (!refused) {
    for (const auto* c : kind) staged_one(*c);
    co_return;
  }
  for (const auto* c : kind) {
    try {
      co_await stage_paths(root, {c->relative}, deleted, keeping);
    } catch (const git::CommandError& e) {
      cout("\nNot committing '" + c->relative + "': " + git_error_line(e.what()), "yellow");
      staged.last_failure = e.what();
      continue;
    }
    staged_one(*c);
  }
}

// The additions are staged in one call, then the removals in one call. The staging goes into the
// kept copy of the index (kept_index), which takes the index's place only once all of it is noted
// on disk: however the program ends, an index it staged is one the next start knows.
rt::awaitable<StagedChanges> stage_all(const fs::path& root, const std::vector<CommitCandidate>& candidates,
                                       const kept_index::Keeping& keeping) {
  StagedChanges staged;
  co_await stage_kind(root, candidates, false, keeping, staged);
  co_await stage_kind(root, candidates, true, keeping, staged);
  co_return staged;
}

// The commit of what was staged, under the headline the goal_headline stage writes, and the
// branch it went to.
rt::awaitable<void> commit_staged(CommitAttempt& attempt, const StagedChanges& staged) {
  const fs::path& root = attempt.root;
  const std::string headline = co_await stages().goal_headline();
  const git::CommitOutcome outcome = co_await git::commit(
      root, commit_message(headline, staged.modified_info, staged.deleted_info), staged.paths,
      committing().stop_at_once);
  attempt.cancelled_while_committing = outcome.cancelled;
  if (outcome.error) throw git::CommandError(*outcome.error);
  attempt.committed = true;
  // The goal's changes are in the commit now: an end of the program from here on leaves nothing
  // for the next start to offer back.
  close_goal_checkpoints();
  if (outcome.index_error)
    report_index_left("Could not set the index to the commit a stopped git had made",
                      *outcome.index_error);
  const std::string branch = co_await git::current_branch(root);
  if (branch == "HEAD")
    cout("\nChanges committed (detached HEAD).", "green");
  else
    cout("\nChanges committed to branch '" + branch + "'.", "green");
  if (attempt.cancelled_while_committing) throw rt::Cancelled{};
}

rt::awaitable<bool> stage_and_commit(CommitAttempt& attempt, const Json& deltas) {
  const fs::path& root = attempt.root;
  // Staging during a merge or rebase would mark its conflicts resolved.
  if (const auto operation = co_await git::operation_in_progress(root)) {
    cout("\nNot committing: a " + *operation + " is in progress in this repository. Finish or abort it, then "
         "commit the changes yourself.",
         "red");
    print_not_committed();
    co_return false;
  }
  const std::vector<CommitCandidate> candidates = commit_candidates(root, deltas);
  if (candidates.empty()) co_return true;
  std::vector<std::string> all_paths;
  for (const auto& c : candidates) all_paths.push_back(c.relative);
  const fs::path index = co_await git::index_file(root);
  // Staging would fail on the lock, and the lock is not ours to remove.
  if (const fs::path lock = index.string() + ".lock"; fs::exists(fs::symlink_status(lock))) {
    cout("\nNot committing: " + index_lock_text(lock) + ".", "red");
    print_not_committed();
    co_return false;
  }
  const std::optional<std::string> head = co_await git::head_commit(root);
  try {
    attempt.keeping = std::make_unique<kept_index::Keeping>(root, index, head);
  } catch (const std::runtime_error& e) {
    commit_log()->error("Cannot keep the index before staging: {}", e.what());
    cout("\nNot committing: the index could not be kept safe while staging (" + std::string(e.what()) + ").", "red");
    print_not_committed();
    co_return false;
  }
  attempt.snapshot = co_await git::snapshot_index_entries(root, all_paths);

  const StagedChanges staged = co_await stage_all(root, candidates, *attempt.keeping);
  // Git refused every path (an object it could not write, a full disk): the commit failed as a
  // whole, though the index was never touched.
  if (staged.paths.empty()) throw git::CommandError(staged.last_failure);
  const kept_index::Outcome taken = attempt.keeping->take_staged();
  switch (taken.result) {
    case kept_index::PutBack::DONE:
    case kept_index::PutBack::UNCHANGED:
      break;
    case kept_index::PutBack::LOCKED:
      cout("\nNot committing: " + index_lock_text(taken.detail) + ".", "red");
      print_not_committed();
      co_return false;
    case kept_index::PutBack::CHANGED:
    case kept_index::PutBack::FAILED:
      commit_log()->error("Cannot put the staged index in place: {}", taken.detail);
      cout("\nNot committing: " + taken.detail + ".", "red");
      print_not_committed();
      co_return false;
  }
  // The goal may have written the files back to what HEAD holds: nothing to commit, and no
  // failure either. The staging done for the check goes: what the user had staged comes back.
  if (!co_await git::has_staged_changes(root, staged.paths)) {
    co_await put_index_back(attempt);
    attempt.snapshot.reset();
    cout("\nNo changes to commit: the files are as they were.", "yellow");
    co_return true;
  }
  co_await commit_staged(attempt, staged);
  co_return true;
}

// How an attempt that failed with `failure` ends. A commit that was made stands (once the
// cancellation it met, if any, has passed on); a cancellation passes at once when nothing of the
// user's index needs putting back, else it is held in the attempt. Otherwise the failure is shown
// and none is returned: the caller puts the index back.
CommitVerdict settle_failed_attempt(CommitAttempt& attempt, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const rt::Cancelled&) {
    if (attempt.committed || !attempt.snapshot) throw;
    attempt.cancelled = std::current_exception();
  } catch (const git::CommandError& e) {
    if (attempt.committed) {
      commit_log()->warn("Committed, but the branch name could not be read: {}", e.what());
      cout("\nChanges committed.", "green");
      if (attempt.cancelled_while_committing) throw rt::Cancelled{};
      return true;
    }
    cout("\nAn error occurred while committing: " + std::string(e.what()), "red");
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) {
      if (attempt.committed || !attempt.snapshot) throw;
      attempt.cancelled = std::current_exception();
    } else {
      commit_log()->error("An unexpected error occurred during auto-commit. {}",
                          describe_error_chain(std::current_exception()));
      cout("\nAn unexpected error occurred during auto-commit: " + std::string(e.what()), "red");
      if (attempt.committed) {
        cout("\nChanges committed.", "green");
        if (attempt.cancelled_while_committing) throw rt::Cancelled{};
        return true;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

rt::awaitable<bool> run_auto_commit() {
  if (!commit_wanted()) co_return true;
  const Json deltas = goal_record_value("deltas");
  if (!pyjson::py_truthy(deltas)) co_return true;

  const CommittingMark mark(co_await rt::current_task());
  if (const CommitVerdict verdict = co_await check_git()) co_return *verdict;
  std::error_code ec;
  CommitAttempt attempt;
  attempt.root = fs::absolute(get_project_state().project_root, ec);
  if (const CommitVerdict verdict = co_await open_own_repository(attempt.root)) co_return *verdict;

  std::exception_ptr failure;
  try {
    co_return co_await stage_and_commit(attempt, deltas);
  } catch (...) {
    failure = std::current_exception();
  }
  if (const CommitVerdict verdict = settle_failed_attempt(attempt, failure)) co_return *verdict;
  // Nothing was committed: the index goes back to what it held before the attempt.
  if (attempt.snapshot) co_await put_index_back(attempt);
  if (attempt.cancelled) std::rethrow_exception(attempt.cancelled);
  print_not_committed();
  if (attempt.cancelled_while_committing) throw rt::Cancelled{};
  co_return false;
}

rt::Task auto_commit_task() {
  rt::Task task = committing().task;
  return task && !task.done() ? task : rt::Task();
}

rt::Task stop_auto_commit_at_once() {
  const rt::Task task = auto_commit_task();
  if (!task) return task;
  if (committing().stop_at_once) *committing().stop_at_once = true;
  task.cancel();
  return task;
}

rt::Duration auto_commit_stop_bound() {
  // The commit's own bound, the grace its stop gives git before a kill, and the clean-up after.
  return git::kCommitStopBound + std::chrono::seconds(8);
}

}  // namespace zembra::goal_pipeline
