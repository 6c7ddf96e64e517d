#include "checkpoints/checkpoints.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_sweep.hpp"
#include "checkpoints/changed_since_goal.hpp"
#include "checkpoints/kept_index.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/git/git.hpp"
#include "platform/rt.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/state_folder.hpp"

// The start-up of a project: the locks an earlier Zembra's gits left, and the offer of an
// interrupted goal's changes (R to revert them, K to keep), with its texts.

namespace zembra {

namespace fs = std::filesystem;

namespace checkpoint_detail {
namespace {

// A path's entry in a commit, or none where the commit holds nothing there.
using Entry = std::optional<git::CommittedEntry>;

// Whether two commits hold the same at a path: nothing in both, or the same kind and object. A
// folder is a folder whatever it holds: what lies inside is recorded, and judged, path by path.
bool same_entry(const Entry& before, const Entry& now) {
  if (!before || !now) return !before && !now;
  if (before->mode != now->mode) return false;
  return before->mode == "040000" || before->object == now->object;
}

// The HEAD a leftover path is judged against: the one noted with the oldest leftover checkpoint
// that recorded it (the revert puts that checkpoint's record back). No value: it cannot be told.
struct PathBase {
  bool known = false;
  std::optional<std::string> commit;  // none: the branch had no commit yet
};

// Of the interrupted goal's paths, those no commit made since its checkpoints changed: the path's
// entry in the HEAD noted with its checkpoint (PathBase) is its entry in HEAD now. Whatever the
// goal did to such a path, a deletion of a file no commit holds included, it is offered. A path
// whose entry differs was changed by a commit since (the goal's own, or the user's): it is left
// out, and R never writes over it. A path is offered as well where that cannot be told (no commit
// noted with its checkpoint, the noted commit gone from the repository, git failing): the user
// sees it named and decides. With no commit on HEAD now, no commit can have changed anything.
asio::awaitable<std::vector<std::string>> uncommitted_paths(const fs::path& base,
                                                            const LeftoverCheckpoints& leftover) {
  try {
    auto bases_work = [seals = leftover.seals, paths = leftover.paths] {
      std::map<std::string, PathBase> bases;
      for (const checkpoint_seal::Seal& seal : seals ? *seals : std::vector<checkpoint_seal::Seal>{}) {
        for (const auto& [line_digest, path] : seal.lines) {
          if (bases.contains(path)) continue;
          bases[path] = PathBase{seal.head.has_value() || seal.unborn, seal.head};
        }
      }
      std::vector<PathBase> per_path;
      for (const auto& path : paths) {
        const auto it = bases.find(path);
        per_path.push_back(it == bases.end() ? PathBase{} : it->second);
      }
      return per_path;
    };
    const std::vector<PathBase> bases = co_await rt::run_blocking(std::move(bases_work));
    const std::optional<std::string> now = co_await git::head_commit(base);
    if (!now) co_return leftover.paths;
    const std::map<std::string, git::CommittedEntry> entries_now =
        co_await git::committed_entries(base, *now, leftover.paths);
    auto entry_in = [](const std::map<std::string, git::CommittedEntry>& entries, const std::string& path) {
      const auto it = entries.find(path);
      return it == entries.end() ? Entry{} : Entry(it->second);
    };
    // Each commit noted before, read once for the paths judged against it.
    std::map<std::string, std::vector<std::string>> asked;
    for (std::size_t i = 0; i < leftover.paths.size(); ++i)
      if (bases[i].known && bases[i].commit && *bases[i].commit != *now)
        asked[*bases[i].commit].push_back(leftover.paths[i]);
    std::map<std::string, std::optional<std::map<std::string, git::CommittedEntry>>> entries_before;
    for (auto& [commit, paths] : asked) {
      try {
        entries_before[commit] = co_await git::committed_entries(base, commit, paths);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(std::current_exception())) throw;
        log().warn("Cannot tell which of the interrupted goal's changes a commit since holds: {}", e.what());
        entries_before[commit] = std::nullopt;
      }
    }
    std::vector<std::string> offered;
    for (std::size_t i = 0; i < leftover.paths.size(); ++i) {
      const std::string& path = leftover.paths[i];
      const PathBase& before = bases[i];
      bool untouched = true;
      if (before.known && !before.commit) {
        untouched = !entry_in(entries_now, path);
      } else if (before.known && *before.commit != *now) {
        const auto& listed = entries_before[*before.commit];
        untouched = !listed || same_entry(entry_in(*listed, path), entry_in(entries_now, path));
      }
      if (untouched) offered.push_back(path);
    }
    co_return offered;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().warn("Cannot tell which of the interrupted goal's changes a commit since holds: {}", e.what());
  }
  co_return leftover.paths;
}

// Where this process records the lock files its gits hold: the folder "git-locks" of the state
// folder, opened relative to it and held for the run (callers never close it), only where no
// command run without approval can write (it could write a record naming a lock of its choice).
// -1 when there is no such place.
int git_lock_records_folder(const fs::path& project_root) {
  fs::path root;
  try {
    root = resolve_path(project_root.empty() ? fs::current_path() : project_root);
  } catch (const std::exception&) {
    return -1;  // a project root that cannot be resolved: nothing to judge the folder against
  }
  const state_folder::Held& state = state_folder::for_project(root);
  if (state.fd < 0) return -1;
  static std::mutex mutex;
  static std::map<int, int> held;  // the state folder's descriptor -> its git-locks folder's
  std::lock_guard lock(mutex);
  auto [it, fresh] = held.try_emplace(state.fd, -1);
  if (fresh || it->second < 0) it->second = state_folder::open_subfolder(state.fd, "git-locks", true);
  return it->second;
}

void log_left_locks(const git::LeftLocks& left) {
  for (const auto& lock : left.removed)
    log().warn("Removed the lock '{}' that a git of Zembra's left when it ended with an earlier Zembra",
               lock.string());
  for (const auto& lock : left.not_ours)
    log().warn("Left the lock '{}' alone: a git of an earlier Zembra held a lock there, but the file there now "
               "is another",
               lock.string());
  for (const auto& lock : left.another_users)
    log().warn("Left the lock '{}' alone: it belongs to another user, so no git of Zembra's made it", lock.string());
  for (const auto& lock : left.held)
    log().warn("A git of an earlier Zembra still runs and holds '{}'", lock.string());
  for (const auto& lock : left.unproven)
    log().warn("Left the lock '{}' alone: a git of an earlier Zembra may have made it, but when that git ended is "
               "not known",
               lock.string());
  for (const auto& lock : left.at_work)
    log().warn("Left the lock '{}' alone: a git of an earlier Zembra may have made it, but another git may be at "
               "work in this repository ({}). {}",
               lock.string(), left.at_work_by, git::stale_lock_advice());
}

constexpr auto kGitAtWorkBound = std::chrono::seconds(20);

// Waits, up to kGitAtWorkBound, until no git is at work in the project's repository: no lock of
// its index or HEAD stands, no git of an earlier Zembra holds one (its locks are removed once it
// has gone), and no git that is not Zembra's runs in it. Says so on screen once when it has to
// wait. Returns what is still at work after the bound, or nothing once the repository is settled
// (or is none).
asio::awaitable<std::optional<std::string>> git_still_at_work(const fs::path& base) {
  const auto until = std::chrono::steady_clock::now() + kGitAtWorkBound;
  bool said = false;
  // The gits seen at work, waited for by their identity: /proc is looked through again only once
  // they have all ended.
  std::vector<git::ProcessStamp> seen;
  std::string unseen;
  for (;;) {
    const int records = git_lock_records_folder(base);
    auto left = co_await rt::run_blocking([records, base] { return git::settle_left_locks(records, base); });
    log_left_locks(left);
    std::vector<fs::path> standing;
    try {
      standing = co_await git::locks_standing(base);
    } catch (const git::CommandError&) {
      co_return std::nullopt;  // no repository to wait for
    } catch (const git::ExecutableMissing&) {
      co_return std::nullopt;
    }
    for (auto& held : left.held)
      if (std::find(standing.begin(), standing.end(), held) == standing.end()) standing.push_back(held);
    std::string named;  // what is at work, as the screen names it
    std::string after;  // what the screen adds once the wait is over
    if (!standing.empty()) {
      named = "'" + standing.front().string() + "' exists";
      after = "; another git is running, or one that ended left it";
    } else {
      std::erase_if(seen, [](const git::ProcessStamp& p) { return !git::still_runs(p); });
      if (seen.empty()) {
        const auto others = co_await rt::run_blocking([records, base] { return git::others_at_work(records, base); });
        seen = others.gits;
        // A process of this user that cannot be looked at may be a git at work here: it holds the
        // offer back as one would (up to the bound; the changes then stay for the next start).
        // Another user's that cannot be looked at is not judged (it may run anywhere on the
        // machine, and would hold the offer back at every start).
        unseen = others.unseen;
      }
      if (!seen.empty())
        named = git::GitsAtWork{seen, ""}.named();
      else if (!unseen.empty())
        named = unseen;
    }
    if (named.empty()) co_return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) co_return named + after;
    if (!said) {
      said = true;
      log().info("Waiting for the git at work in the repository ({})", named);
      if (Ui* ui = get_state().tui)
        ui->print("\nA git is at work in this repository (" + named +
                      "); waiting for it before settling the interrupted goal's changes.",
                  "yellow");
    }
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
}

// What the screen says when a git still works in the repository after the wait.
std::string git_at_work_text(const std::string& what) {
  return "A git is still at work in this repository (" + what +
         "): the interrupted goal's changes are left "
         "as they are for now. Once no git runs (remove the lock if none does), start Zembra again to revert or "
         "keep them.";
}

// What stood at a path R leaves before the goal, and what its checkpoint keeps of it, as R's line
// says it.
std::string before_goal_text(const BeforeGoal& before) {
  switch (before.kind) {
    case BeforeGoal::Kind::NOTHING:
      return "no file stood there before the goal";
    case BeforeGoal::Kind::FILE:
      if (before.copy) return "its copy from before the goal is " + *before.copy;
      return "a file stood there before the goal, but the checkpoint " + before.checkpoint +
             " holds no copy of it that Zembra can vouch for";
    case BeforeGoal::Kind::LINK:
      return "a link to '" + pytext::visible_text(before.link_target, false) +
             "' stood there before the goal, as the checkpoint " + before.checkpoint + " records";
    case BeforeGoal::Kind::FOLDER:
      return "a folder stood there before the goal, as the checkpoint " + before.checkpoint + " records";
    case BeforeGoal::Kind::UNKNOWN:
      break;
  }
  return "no checkpoint records what stood there before the goal";
}

// What the offer says, before the key, of the paths R would leave as they are. `before`: what
// stood at each undecided path before the goal.
std::string kept_before_key_text(const SinceGoal& judged, const std::map<std::string, BeforeGoal>& before) {
  std::string text;
  if (!judged.changed.empty()) text += "; changed since, so R keeps: " + joined_paths(judged.changed);
  // Only a file's copy is a copy: for the rest the checkpoint holds its record of what stood there.
  std::vector<std::string> with_copy;
  std::vector<std::string> with_record;
  for (const auto& path : judged.undecided) {
    const auto it = before.find(path);
    (it != before.end() && it->second.copy ? with_copy : with_record).push_back(path);
  }
  const std::string undecided = "; changed as a command of the goal ended, by it or since (which cannot be told), so R keeps";
  if (!with_copy.empty()) text += undecided + ", with its copy from before the goal: " + joined_paths(with_copy);
  if (!with_record.empty())
    text += undecided + ", with the checkpoint's record of what stood there before the goal: " + joined_paths(with_record);
  return text;
}

// A path R left as it is: changed since the goal, or as a command of the goal ended (where its
// checkpoint keeps what stood there before the goal).
struct KeptPath {
  std::string path;
  bool undecided = false;
  BeforeGoal before;
};

// R's line about the paths it left: each named with why, and what stood there before the goal.
std::string kept_after_revert_text(const std::vector<KeptPath>& kept) {
  std::vector<std::string> since;
  std::string text;
  for (const auto& k : kept) {
    if (!k.undecided) {
      since.push_back(k.path);
      continue;
    }
    text += "; kept " + k.path + ", changed as a command of the goal ended (by it or since: that cannot be told): " +
            before_goal_text(k.before);
  }
  if (!since.empty()) text = "; kept, as changed since the goal last changed them: " + joined_paths(since) + text;
  return text;
}

// Of `paths` (every path of the project when none is given), those the index holds staged (other
// than HEAD), as git names them; none where git cannot tell (logged).
asio::awaitable<std::vector<std::string>> staged_in_index(const fs::path& base, std::vector<std::string> paths) {
  try {
    co_return co_await git::staged_paths(base, std::move(paths));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().warn("Cannot tell what the index holds staged: {}", e.what());
  }
  co_return std::vector<std::string>{};
}

// The user decides what happens to an interrupted goal's changes; nothing is deleted unasked. Only
// `leftover.paths` are offered and put back; `committed` (changed by a commit since) stay as they
// are. `index_left`: the start left the index holding the goal's staging (it changed since), so R's
// line names what of the paths it put back the index still holds staged.
asio::awaitable<void> offer_leftover(const fs::path& base, LeftoverCheckpoints leftover,
                                     std::set<std::string> committed, bool index_left) {
  Ui* ui = get_state().tui;
  if (ui == nullptr) {
    log().warn("Leftover checkpoints {} kept for the next start", joined_paths(leftover.ids));
    co_return;
  }
  const Json& cli = get_state().cli_options;
  if (cli.is_object() && cli.contains("goal") && pyjson::py_truthy(cli["goal"])) {
    // A command-line run has nobody to answer; the next interactive start asks.
    ui->print("\nAn interrupted goal left changes in: " + joined_paths(leftover.paths) +
                  "; start Zembra without --goal to revert or keep them.",
              "yellow");
    co_return;
  }
  // The sign-in hands the prompt over when it ends; asking before that, its prompt would replace
  // this question.
  if (rt::Task login = get_state().tasks.auto_login_task)
    co_await rt::wait_done(login, std::chrono::hours(24 * 365));
  ui = get_state().tui;
  if (ui == nullptr) co_return;
  // Without a seal kept for a later start, R could revert nothing: no question is asked that
  // cannot be acted on, and the checkpoints go as with K, so that it is not asked at every start.
  auto sealed_work = [base, seals = leftover.seals] {
    const fs::path root = resolve_path(base);
    if (seals)
      for (const checkpoint_seal::Seal& seal : *seals)
        if (!seal.lines.empty()) return std::string();
    const std::string why = checkpoint_seal::kept_in_memory_because(root);
    return why.empty() ? std::string("the run that was interrupted kept no seal of them for a later start")
                       : "Zembra can keep nothing on disk for a later start here (" + why + ")";
  };
  if (const std::string unsealed = co_await rt::run_blocking(std::move(sealed_work)); !unsealed.empty()) {
    auto guard = co_await checkpoint_lock().lock();
    auto work = [base, ids = leftover.ids] {
      std::lock_guard disk(disk_mutex());
      discard_checkpoints(base, ids);
    };
    co_await rt::run_blocking(std::move(work));
    log().warn("Cleared the interrupted goal's checkpoints {}: {}", joined_paths(leftover.ids), unsealed);
    ui->print("\nAn interrupted goal left changes in: " + joined_paths(leftover.paths) +
                  ". They cannot be reverted: " + unsealed +
                  ", so what Zembra wrote cannot be told from what a command planted. They are kept as they are.",
              "yellow");
    co_return;
  }
  // What someone changed since the goal stays as it is, and is named before the key.
  auto judged_work = [base, leftover] {
    std::lock_guard disk(disk_mutex());
    std::pair<SinceGoal, std::map<std::string, BeforeGoal>> judged{judge_since_goal(base, leftover), {}};
    for (const auto& path : judged.first.undecided) judged.second[path] = before_goal(base, leftover, path);
    return judged;
  };
  const auto judged_and_before = co_await rt::run_blocking(std::move(judged_work));
  const SinceGoal& judged = judged_and_before.first;
  ui->print("\nAn interrupted goal left changes in: " + joined_paths(leftover.paths) +
                kept_before_key_text(judged, judged_and_before.second) + "; R to revert them, K to keep",
            "yellow");
  const std::string choice = co_await ui->get_choice({"r", "k"});
  struct CommandPromptBack {
    ~CommandPromptBack() {
      if (SessionStore* s = try_get_state(); s != nullptr && s->workflow.input_mode == InputMode::PICKER)
        receive_command();
    }
  } prompt_back;
  auto guard = co_await checkpoint_lock().lock();
  if (choice == "r") {
    // A git that started meanwhile is waited for too: the revert never races it.
    if (const auto busy = co_await git_still_at_work(base)) {
      ui->print(git_at_work_text(*busy), "yellow");
      co_return;
    }
  }
  if (choice != "r") {
    auto work = [base, ids = leftover.ids] {
      std::lock_guard disk(disk_mutex());
      discard_checkpoints(base, ids);
    };
    co_await rt::run_blocking(std::move(work));
    ui->print("Kept the interrupted goal's changes.", "default");
    co_return;
  }
  // Each path is judged again right before R puts it back: what changed while the question waited,
  // or while R put back the paths before it, is kept too.
  struct Reverted {
    std::vector<PathFailure> failures;
    std::vector<std::string> reverted;  // the paths R put back
    std::vector<KeptPath> kept;         // those it left, and why
  };
  auto work = [base, leftover, committed = std::move(committed), judged] {
    std::lock_guard disk(disk_mutex());
    std::set<std::string> left_alone = committed;
    left_alone.insert(judged.changed.begin(), judged.changed.end());
    left_alone.insert(judged.undecided.begin(), judged.undecided.end());
    std::set<std::string> undecided(judged.undecided.begin(), judged.undecided.end());
    const LeftoverRevert result = revert_leftover_checkpoints(base, leftover, left_alone, undecided);
    undecided.insert(result.undecided.begin(), result.undecided.end());
    std::set<std::string> changed(judged.changed.begin(), judged.changed.end());
    changed.insert(result.kept.begin(), result.kept.end());
    Reverted done;
    done.failures = result.failures;
    for (const auto& path : leftover.paths) {
      if (undecided.contains(path))
        done.kept.push_back({path, true, before_goal(base, leftover, path)});
      else if (changed.contains(path))
        done.kept.push_back({path, false, {}});
      else if (!committed.contains(path))
        done.reverted.push_back(path);
    }
    return done;
  };
  const Reverted done = co_await rt::run_blocking(std::move(work));
  std::string kept_text = kept_after_revert_text(done.kept);
  if (index_left) {
    // R never touches the index: what it still holds of the paths put back, a commit would commit.
    std::set<std::string> failed;
    for (const auto& failure : done.failures) failed.insert(failure.path);
    std::vector<std::string> put_back;
    for (const auto& path : done.reverted)
      if (!failed.contains(path)) put_back.push_back(path);
    if (!put_back.empty()) {
      const std::vector<std::string> staged = co_await staged_in_index(base, std::move(put_back));
      if (!staged.empty()) kept_text += "; still staged in the index: " + joined_paths(staged) + " (see git status)";
    }
  }
  if (done.failures.empty()) {
    if (done.kept.empty())
      ui->print("Reverted the interrupted goal's changes" + kept_text + ".", "green");
    else if (done.reverted.empty())
      ui->print("Reverted nothing of the interrupted goal's changes" + kept_text + ".", "yellow");
    else
      ui->print("Reverted the interrupted goal's changes to " + joined_paths(done.reverted) + kept_text + ".", "green");
  } else {
    std::string text;
    for (const auto& f : done.failures) text += (text.empty() ? "" : "; ") + f.path + " (" + f.reason + ")";
    ui->print("Could not revert every change of the interrupted goal: " + text + kept_text, "red");
  }
}

}  // namespace
}  // namespace checkpoint_detail

namespace checkpoint_detail {
namespace {

// The index an auto-commit killed while it staged goes back to what the user had, whatever the
// user then answers about the goal's changes: the staging was a step toward a commit that never
// came. Never raises for an error of its own.
asio::awaitable<kept_index::AfterCrash> restore_kept_index(const fs::path& base) {
  try {
    const std::optional<std::string> head = co_await git::head_commit(base);
    // The only index ever put back: the repository's own, as git finds it (never a record's word).
    fs::path index;
    try {
      index = co_await git::index_file(base);
    } catch (const git::CommandError&) {
      // No repository here (or git failing): any record is left for a start that finds one.
    }
    auto work = [base, head, index] {
      const fs::path root = resolve_path(base);
      return kept_index::restore_after_crash(root, store_path(root), head, index);
    };
    co_return co_await rt::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().error("Could not look for an index an interrupted goal staged: {}", e.what());
  }
  co_return kept_index::AfterCrash{};
}

// Tells the user that the index may hold an interrupted goal's staging in place of theirs: where
// nothing could be kept on disk, or where a goal was staging and no record of it put its index back.
// Tells the user what the index still holds staged where the start left an interrupted goal's
// staging in it (the index changed since): of `paths` (the goal's; every path when none is given).
asio::awaitable<void> name_index_left(const fs::path& base, std::vector<std::string> paths) {
  const std::vector<std::string> staged = co_await staged_in_index(base, std::move(paths));
  if (staged.empty()) co_return;
  if (Ui* ui = get_state().tui)
    ui->print("\nThe index changed since an interrupted goal staged its changes, so Zembra left it as it is; "
              "still staged in it: " + joined_paths(staged) + " (see git status).",
              "yellow");
}

void say_index_may_hold_staging() {
  log().warn("The index may hold an interrupted goal's staging: no kept copy of the user's index could be used");
  if (Ui* ui = get_state().tui)
    ui->print("\nNo kept copy of your index can be read here: if the interrupted goal ended while committing, "
                  "the index may hold its staged changes in place of yours (see git status).",
              "yellow");
}

}  // namespace
}  // namespace checkpoint_detail

void settle_git_locks_on_startup() {
  using namespace checkpoint_detail;
  try {
    fs::path root = get_project_state().project_root;
    if (root.empty()) root = fs::current_path();
    const int records = git_lock_records_folder(root);
    git::keep_lock_records_in(records);
    log_left_locks(git::settle_left_locks(records, root));
  } catch (const std::exception& e) {
    log().error("Could not settle the locks gits of an earlier Zembra left: {}", e.what());
  }
}

asio::awaitable<void> cleanup_checkpoints_on_startup() {
  using namespace checkpoint_detail;
  fs::path base;
  LeftoverCheckpoints leftover;
  std::string in_memory_because;
  try {
    auto guard = co_await checkpoint_lock().lock();
    base = get_project_state().project_root;
    if (base.empty()) base = fs::current_path();
    in_memory_because = co_await rt::run_blocking(
        [base] { return checkpoint_seal::kept_in_memory_because(resolve_path(base)); });
    if (!in_memory_because.empty()) {
      // Said once, at start: what a crash will cost in this run.
      log().warn("Nothing is kept on disk for a later start: {}", in_memory_because);
      if (Ui* ui = get_state().tui)
        ui->print("\nZembra can keep nothing on disk for a later start here (" + in_memory_because +
                      "): a goal interrupted by a crash cannot be put back after it, nor the index it was staging.",
                  "yellow");
    }
    // And where the log cannot be written anywhere (its folder was judged as the app started).
    if (const state_folder::Held* log_held = state_folder::log_folder_chosen(); log_held && log_held->fd < 0)
      if (Ui* ui = get_state().tui)
        ui->print("\nZembra writes no log in this run (" + log_held->why_none + ").", "yellow");
    auto work = [base] {
      std::lock_guard disk(disk_mutex());
      return sweep_checkpoint_store(base);
    };
    leftover = co_await rt::run_blocking(std::move(work));
    log().info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    log().error("Unexpected error during checkpoint cleanup: {}\n{}", e.what(),
                describe_error_chain(std::current_exception()));
    co_return;
  }
  if (leftover.ids.empty()) {
    // A goal whose checkpoints are gone may still have been staging.
    const kept_index::AfterCrash index = co_await restore_kept_index(base);
    if (index.untold) say_index_may_hold_staging();
    if (index.left) co_await name_index_left(base, {});
    co_return;
  }
  try {
    // What a commit changed is judged, the index an interrupted commit staged put back, and
    // anything offered, only once no git works here.
    if (const auto busy = co_await git_still_at_work(base)) {
      log().warn("Not settling the interrupted goal's checkpoints now: {}", *busy);
      if (Ui* ui = get_state().tui) ui->print("\n" + git_at_work_text(*busy), "yellow");
      co_return;
    }
    const kept_index::AfterCrash index = co_await restore_kept_index(base);
    if (index.untold || !in_memory_because.empty()) say_index_may_hold_staging();
    if (index.left) co_await name_index_left(base, leftover.paths);
    std::vector<std::string> offered = co_await uncommitted_paths(base, leftover);
    // Offered again after an R that kept some of its paths: a path that holds what stood there
    // before the goal (that R put it back) is no change left to offer.
    if (leftover.seals && std::any_of(leftover.seals->begin(), leftover.seals->end(),
                                      [](const checkpoint_seal::Seal& seal) { return !seal.kept.empty(); })) {
      auto unlike_work = [base, leftover, offered] {
        std::lock_guard disk(disk_mutex());
        return unlike_before_goal(base, leftover, offered);
      };
      offered = co_await rt::run_blocking(std::move(unlike_work));
    }
    if (offered.empty()) {
      // Commits made since changed every path the goal left: there is nothing to offer back.
      auto guard = co_await checkpoint_lock().lock();
      auto work = [base, ids = leftover.ids] {
        std::lock_guard disk(disk_mutex());
        discard_checkpoints(base, ids);
      };
      co_await rt::run_blocking(std::move(work));
      log().info("Cleared the interrupted goal's checkpoints {}: commits since changed every path "
                 "they recorded, or it holds what stood there before the goal",
                 joined_paths(leftover.ids));
      co_return;
    }
    std::set<std::string> committed;
    for (const auto& path : leftover.paths)
      if (std::find(offered.begin(), offered.end(), path) == offered.end()) committed.insert(path);
    leftover.paths = std::move(offered);
    co_await offer_leftover(base, std::move(leftover), std::move(committed), index.left);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().error("Could not settle the interrupted goal's checkpoints: {}",
                describe_error_chain(std::current_exception()));
  }
}


}  // namespace zembra
