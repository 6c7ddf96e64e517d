#include "checkpoints/checkpoints.hpp"
#include "checkpoints/kept_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "checkpoints/changed_since_goal.hpp"
#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoint_saves.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_sweep.hpp"
#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/files/user_home.hpp"
#include "platform/git/git.hpp"
#include "platform/rt.hpp"
#include "platform/text/line_diff.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/state_folder.hpp"

namespace zembra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using ::platform::rooted_fs::OwnedFd;

}  // namespace

std::size_t calculate_line_changes(std::string_view before_contents,
                                   std::string_view after_contents) {
  return linediff::changed_line_count(before_contents, after_contents);
}

// ---- Session operations -----------------------------------------------------------------------

namespace checkpoint_detail {

std::mutex& disk_mutex() {
  static std::mutex mutex;
  return mutex;
}

rt::AsyncMutex& checkpoint_lock() {
  static rt::AsyncMutex mutex;
  return mutex;
}

namespace {

// The current checkpoint identifier as text; none when absent, null or empty. Reading failures
// count as none. A non-text value is passed on as its JSON text, which the folder check refuses.
std::optional<std::string> current_checkpoint_id() {
  try {
    const Json& issue = get_workflow_state().issue;
    if (!issue.is_object()) return std::nullopt;
    const auto it = issue.find(CHECKPOINT_ID_KEY);
    if (it == issue.end() || it->is_null()) return std::nullopt;
    std::string id = it->is_string() ? it->get<std::string>() : it->dump();
    if (id.empty()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "Could not restore 2 paths from checkpoint <id>: a.txt (reason); b (reason)"; long lists are cut
// short in the text (the error keeps them all).
std::string revert_failure_message(std::string_view checkpoint_id,
                                   const std::vector<PathFailure>& failures) {
  constexpr std::size_t shown = 10;
  std::string message =
      fmt::format("Could not restore {} {} from checkpoint {}: ", failures.size(),
                  failures.size() == 1 ? "path" : "paths", checkpoint_id);
  for (std::size_t i = 0; i < failures.size() && i < shown; ++i) {
    if (i > 0) message += "; ";
    message += failures[i].path + " (" + failures[i].reason + ")";
  }
  if (failures.size() > shown) message += fmt::format("; and {} more", failures.size() - shown);
  return message;
}


bool has_checkpoint_id(const Json& issue) {
  const auto it = issue.find(CHECKPOINT_ID_KEY);
  if (it == issue.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The project a checkpoint belongs to, as the chains below key it: identifiers are timestamps, so
// two projects (or a project reopened at once) can hold checkpoints of the same name.
std::string project_key(const fs::path& project_root) {
  std::error_code ec;
  const fs::path root = project_root.empty() ? fs::current_path(ec) : project_root;
  return root.lexically_normal().native();
}

struct GoalCheckpoint {
  fs::path root;  // project_key of the root it was made in
  std::string id;
};

// The checkpoints this process made for the running goal, and for each automatic checkpoint the
// one current when it was cut: a failed attempt reverts through all of them. Both are keyed by
// project as well as identifier and are emptied when the goal ends.
struct GoalChains {
  std::vector<GoalCheckpoint> made;
  std::map<std::pair<std::string, std::string>, std::string> parents;  // (project, id) -> parent id
};

GoalChains& goal_chains() {
  static GoalChains chains;
  return chains;
}


// HEAD as a checkpoint notes it, so that a later start can tell the paths a commit made since has
// changed from those no commit touched: its commit, or that its branch has no commit yet.
struct HeadNote {
  bool known = false;
  std::optional<std::string> commit;  // none: the branch had no commit yet
};

asio::awaitable<HeadNote> head_note(const fs::path& project_root) {
  const fs::path folder = project_root.empty() ? fs::current_path() : project_root;
  try {
    if (auto commit = co_await git::head_commit(folder)) co_return HeadNote{true, std::move(commit)};
    if (co_await git::branch_unborn(folder)) co_return HeadNote{true, std::nullopt};
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().info("No commit noted with the checkpoint: {}", e.what());
  }
  co_return HeadNote{};
}

asio::awaitable<std::string> create_checkpoint_locked(std::vector<std::string> files_to_save) {
  const fs::path project_root = get_project_state().project_root;
  const HeadNote head = co_await head_note(project_root);
  // Worker lambdas are named locals: g++ 12 destroys a capturing temporary inside co_await twice.
  auto work = [project_root, files = std::move(files_to_save), head, ids = goal_checkpoints(project_root)]() mutable {
    std::lock_guard disk(disk_mutex());
    BuiltCheckpoint built = build_checkpoint(project_root, files);
    const fs::path root = resolve_path(project_root.empty() ? fs::current_path() : project_root);
    if (head.known)
      checkpoint_seal::note_head(root, built.checkpoint_id,
                                 head.commit ? std::optional<std::string_view>(*head.commit) : std::nullopt);
    // What it recorded over what an older checkpoint of the goal follows may be a save of the user's.
    ids.push_back(built.checkpoint_id);
    try {
      checkpoint_saves::as_recorded(root, ids);
    } catch (const checkpoint_seal::NoteError& e) {
      forget_recorded(root, built.checkpoint_id);
      discard_checkpoints(project_root, {built.checkpoint_id});
      throw ZembraError(std::string("Cannot make a checkpoint: ") + e.what());
    }
    return built;
  };
  const BuiltCheckpoint built = co_await rt::run_blocking(std::move(work));
  try {
    Json& issue = get_workflow_state().issue;
    issue[CHECKPOINT_ID_KEY] = built.checkpoint_id;
    issue[LINE_CHANGE_COUNT_KEY] = 0;
    goal_chains().made.push_back({project_key(project_root), built.checkpoint_id});
  } catch (const std::exception& e) {
    log().error("Failed to update app.issue['checkpoint_id'] to '{}': {}", built.checkpoint_id,
                e.what());
    throw;
  }
  log().info("Created new checkpoint '{}' at {} (copied {} files).", built.checkpoint_id,
             quoted(built.folder), built.requested);
  co_return built.checkpoint_id;
}

// What a failed attempt's revert keeps of the chain's paths: those that no longer hold what the
// goal's writers last left there (SinceGoalJudge, with this process's seals of the chain), judged
// once each, as the revert comes to them.
struct AttemptJudge {
  fs::path root;  // resolved; empty where it cannot be
  LeftoverCheckpoints checkpoints;  // the chain, oldest first, with its seals
  std::unique_ptr<SinceGoalJudge> since_goal;
  std::set<std::string> kept;
  std::vector<std::string> changed;    // someone else's change, in the order found
  std::vector<std::string> undecided;  // changed as a command of the goal ended, by it or since

  // A path the revert found holding a save the user made after the goal's last change to it: kept
  // as the user saved it, and named as any other path changed since.
  void found_at_save(const std::string& path) {
    if (kept.insert(path).second) changed.push_back(path);
  }

  bool keeps(const std::string& path) {
    if (kept.contains(path)) return true;
    const Whose whose = (*since_goal)(path);
    if (whose == Whose::GOALS) return false;
    kept.insert(path);
    (whose == Whose::CHANGED ? changed : undecided).push_back(path);
    return true;
  }

  // What the screen says of them, in the words R uses for the paths it keeps.
  std::string named() const {
    std::vector<std::string> since = changed;
    std::vector<std::string> untold = undecided;
    std::sort(since.begin(), since.end());
    std::sort(untold.begin(), untold.end());
    std::string text;
    if (!since.empty()) text = "Kept, as changed since the goal last changed them: " + joined_paths(since);
    for (const auto& path : untold)
      text += (text.empty() ? "Kept " : "; kept ") + path +
              ", changed as a command of the goal ended (by it or since: that cannot be told)";
    return text + ".";
  }
};

asio::awaitable<void> create_automatic_checkpoint_if_due() {
  const Json& issue = get_workflow_state().issue;
  const std::int64_t count = issue.value(LINE_CHANGE_COUNT_KEY, std::int64_t{0});
  if (count < env::AUTO_CHECKPOINT_THRESHOLD) co_return;
  try {
    std::vector<std::string> files;
    if (const auto it = issue.find(MODIFIED_FILES_KEY); it != issue.end()) {
      for (const auto& path : *it) files.push_back(path.get<std::string>());
    }
    const auto parent = current_checkpoint_id();
    const fs::path project_root = get_project_state().project_root;
    const std::string id = co_await create_checkpoint_locked(std::move(files));
    if (parent && *parent != id) goal_chains().parents[{project_key(project_root), id}] = *parent;
  } catch (const std::exception& e) {
    log().error("Unable to create automatic code checkpoint\n{}",
                describe_error_chain(std::current_exception()));
  }
}

}  // namespace

std::string joined_paths(const std::vector<std::string>& paths) {
  constexpr std::size_t shown = 20;
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < shown; ++i) text += (i ? ", " : "") + paths[i];
  if (paths.size() > shown) text += fmt::format(" and {} more", paths.size() - shown);
  return text;
}

std::vector<std::string> goal_checkpoints(const fs::path& project_root) {
  const std::string key = project_key(project_root);
  std::vector<std::string> ids;
  for (const auto& made : goal_chains().made)
    if (made.root.native() == key) ids.push_back(made.id);
  return ids;
}

}  // namespace checkpoint_detail

asio::awaitable<std::string> create_new_checkpoint(std::vector<std::string> files_to_save) {
  using namespace checkpoint_detail;
  auto guard = co_await checkpoint_lock().lock();
  co_return co_await create_checkpoint_locked(std::move(files_to_save));
}

void ChangeNote::before_write(std::string_view bytes) {
  if (id_.empty()) return;
  note_before(checkpoint_seal::file_state(bytes.size(), checkpoint_seal::digest(bytes)));
}

void ChangeNote::before_removal() {
  if (id_.empty()) return;
  note_before(std::string(checkpoint_seal::NO_ENTRY));
}

void ChangeNote::note_before(std::string state) {
  try {
    checkpoint_seal::note_made(root_, id_, path_, state, false);
  } catch (const checkpoint_seal::NoteError& e) {
    throw CheckpointError(fmt::format("Cannot note in checkpoint {} what '{}' is about to hold: {}", id_, path_,
                                      e.what()));
  }
  state_ = std::move(state);
}

void ChangeNote::made() const {
  if (id_.empty() || state_.empty()) return;
  try {
    checkpoint_seal::note_made(root_, id_, path_, state_, true);
  } catch (const checkpoint_seal::NoteError& e) {
    // The change is made. The note before it already names what the path holds now, so a later
    // start still takes it for the goal's; only the states noted before it stay the goal's too.
    checkpoint_detail::log().warn("'{}' was changed, but its note in checkpoint {} that it was could not be kept: {}",
                                  path_, id_, e.what());
  }
}

asio::awaitable<ChangeNote> add_file_to_checkpoint(std::string relative_filepath) {
  using namespace checkpoint_detail;
  auto guard = co_await checkpoint_lock().lock();
  const fs::path project_root = get_project_state().project_root;
  const auto checkpoint_id = current_checkpoint_id();
  if (!checkpoint_id) {
    log().warn("Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.",
               relative_filepath);
    co_return ChangeNote();
  }
  std::vector<std::string> ids = goal_checkpoints(project_root);
  if (ids.empty() || ids.back() != *checkpoint_id) ids = {*checkpoint_id};
  auto work = [project_root, id = *checkpoint_id, ids = std::move(ids), path = std::move(relative_filepath)] {
    std::lock_guard disk(disk_mutex());
    bool fresh = false;
    std::string recorded = add_file_to_checkpoint_folder(project_root, id, path, &fresh);
    const fs::path root = resolve_path(project_root.empty() ? fs::current_path() : project_root);
    // A save of the user's that the change would write over is kept first.
    try {
      checkpoint_saves::before_change(root, ids, recorded, fresh);
    } catch (const checkpoint_seal::NoteError& e) {
      throw CheckpointError(fmt::format("Cannot keep in checkpoint {} what was saved in '{}' before changing it: {}",
                                        id, recorded, e.what()));
    }
    return ChangeNote(root, id, std::move(recorded));
  };
  co_return co_await rt::run_blocking(std::move(work));
}

asio::awaitable<void> record_file_change(std::string relative_filepath, std::string before_contents,
                                         std::string after_contents) {
  using namespace checkpoint_detail;
  auto guard = co_await checkpoint_lock().lock();
  {
    Json& issue = get_workflow_state().issue;
    Json& modified = issue[MODIFIED_FILES_KEY];
    if (modified.is_null()) modified = Json::array();
    if (!modified.is_array())
      throw ZembraError("The goal's 'modified_files' is not a set of paths.");
    const bool known = std::any_of(modified.begin(), modified.end(), [&](const Json& path) {
      return path.is_string() && path.get_ref<const std::string&>() == relative_filepath;
    });
    if (!known) modified.push_back(relative_filepath);
    if (!has_checkpoint_id(issue)) co_return;
  }
  // Large files make the diff worth a worker thread.
  auto work = [before = std::move(before_contents), after = std::move(after_contents)] {
    return calculate_line_changes(before, after);
  };
  const std::size_t changed = co_await rt::run_blocking(std::move(work));
  if (changed == 0) co_return;
  Json& issue = get_workflow_state().issue;
  const std::int64_t count = issue.value(LINE_CHANGE_COUNT_KEY, std::int64_t{0});
  issue[LINE_CHANGE_COUNT_KEY] = count + static_cast<std::int64_t>(changed);
  co_await create_automatic_checkpoint_if_due();
}

asio::awaitable<void> revert_to_checkpoint() {
  using namespace checkpoint_detail;
  auto guard = co_await checkpoint_lock().lock();
  // What the command a reset ended left is noted before anything is put back.
  co_await commands_noted();
  const fs::path project_root = get_project_state().project_root;
  const auto checkpoint_id = current_checkpoint_id();
  if (!checkpoint_id) {
    log().warn("Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    co_return;
  }
  // The attempt began at the first checkpoint of the automatic chain; the later ones only hold the
  // attempt's own intermediate states. Newest first, so each path ends as the oldest recorded it.
  const std::string project = project_key(project_root);
  const auto& parents = goal_chains().parents;
  std::vector<std::string> chain{*checkpoint_id};
  for (auto it = parents.find({project, chain.back()}); it != parents.end();
       it = parents.find({project, chain.back()})) {
    if (std::find(chain.begin(), chain.end(), it->second) != chain.end()) break;
    chain.push_back(it->second);
  }
  // What keeps its change, by path. The chain is reverted newest first, so what an older
  // checkpoint reports for a path replaces what a newer one did, and a path it puts back keeps
  // nothing.
  struct Kept {
    std::size_t checkpoint;  // its index in the chain
    std::size_t order;
    PathFailure failure;
  };
  std::map<std::string, std::vector<Kept>> kept;
  std::size_t order = 0;
  auto kept_in_order = [&kept] {
    std::vector<Kept> all;
    for (auto& [path, entries] : kept)
      for (auto& entry : entries) all.push_back(std::move(entry));
    std::sort(all.begin(), all.end(), [](const Kept& a, const Kept& b) {
      return std::tie(a.checkpoint, a.order) < std::tie(b.checkpoint, b.order);
    });
    return all;
  };
  bool reverted = false;
  // Put back to a save of the user's by a newer checkpoint: older ones hold nothing as new.
  std::set<std::string> saved;
  // Each path is judged as the revert comes to it, as R judges it: one that holds something other
  // than what the goal's own writers (its file tools, its commands) last left there is someone
  // else's (a save in an editor beside the terminal), kept as it stands by this checkpoint and every
  // older one, and named.
  auto judging = [project_root, chain] {
    std::lock_guard disk(disk_mutex());
    auto judging = std::make_shared<AttemptJudge>();
    try {
      judging->root = resolve_path(project_root.empty() ? fs::current_path() : project_root);
    } catch (const std::exception&) {
      // An unusable root: each revert below refuses it with its reason.
    }
    auto seals = std::make_shared<std::vector<checkpoint_seal::Seal>>();
    for (auto id = chain.rbegin(); id != chain.rend(); ++id) {
      judging->checkpoints.ids.push_back(*id);
      seals->push_back(judging->root.empty() ? checkpoint_seal::Seal{} : checkpoint_seal::held(judging->root, *id));
    }
    judging->checkpoints.seals = seals;
    judging->since_goal = std::make_unique<SinceGoalJudge>(judging->root, judging->checkpoints, true);
    return judging;
  };
  const std::shared_ptr<AttemptJudge> judge = co_await rt::run_blocking(std::move(judging));
  for (std::size_t index = 0; index < chain.size(); ++index) {
    const std::string& id = chain[index];
    auto work = [project_root, id, saved, judge, seal = chain.size() - 1 - index] {
      std::lock_guard disk(disk_mutex());
      const JudgeBeforePutBack keeps = [&judge](const std::string& path) { return judge->keeps(path); };
      return revert_checkpoint_folder(project_root, id, (*judge->checkpoints.seals)[seal], saved,
                                      judge->root.empty() ? JudgeBeforePutBack() : keeps, true);
    };
    RevertReport report = co_await rt::run_blocking(std::move(work));
    saved.insert(report.saved.begin(), report.saved.end());
    for (const auto& path : report.at_save) judge->found_at_save(path);
    switch (report.outcome) {
      case RevertOutcome::NOTHING_RECORDED:
        continue;
      case RevertOutcome::REFUSED: {
        // Nothing of this one was touched: what newer ones could not restore keeps its change too.
        std::set<std::string> named;
        for (const auto& failure : report.failures) named.insert(failure.path);
        for (auto& entry : kept_in_order())
          if (!named.contains(entry.failure.path)) report.failures.push_back(std::move(entry.failure));
        std::string message = fmt::format("Could not revert to checkpoint {}: {}.", id, report.refusal);
        if (!report.failures.empty()) {
          std::vector<std::string> paths;
          for (const auto& failure : report.failures) paths.push_back(failure.path);
          message += " These keep their changes: " + joined_paths(paths) + ".";
        }
        log().error("{}", message);
        throw CheckpointRevertError(message, std::move(report.failures));
      }
      case RevertOutcome::REVERTED:
        reverted = true;
        for (const auto& path : report.restored) kept.erase(path);
        std::set<std::string> reported;
        for (auto& failure : report.failures) {
          std::vector<Kept>& entries = kept[failure.path];
          if (reported.insert(failure.path).second) entries.clear();
          entries.push_back(Kept{index, order++, std::move(failure)});
        }
        break;
    }
  }
  // Said in the log, where everything the revert does is said.
  if (!judge->kept.empty()) log().warn("{}", judge->named());
  Json& issue = get_workflow_state().issue;
  if (issue.is_object() && chain.size() > 1) issue[CHECKPOINT_ID_KEY] = chain.back();
  if (!reverted) co_return;
  if (issue.is_object()) issue[LINE_CHANGE_COUNT_KEY] = 0;
  if (kept.empty()) {
    // The attempt is taken back whole: its newer checkpoints are done with. Left, the next start
    // would judge the next attempt's changes by what they followed, and keep them as someone else's.
    if (chain.size() > 1) {
      const std::vector<std::string> done(chain.begin(), chain.end() - 1);
      auto& made = goal_chains().made;
      std::erase_if(made, [&](const GoalCheckpoint& c) {
        return c.root.native() == project && std::find(done.begin(), done.end(), c.id) != done.end();
      });
      for (const auto& id : done) goal_chains().parents.erase({project, id});
      auto work = [project_root, done] {
        std::lock_guard disk(disk_mutex());
        for (const auto& id : done) {
          try {
            forget_recorded(resolve_path(project_root), id);
          } catch (const std::exception&) {
            // A project that cannot be resolved any more has nothing recorded to forget.
          }
        }
        discard_checkpoints(project_root, done);
      };
      co_await rt::run_blocking(std::move(work));
    }
    log().info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.",
               chain.back());
    co_return;
  }
  // Each checkpoint named with the paths it could not restore.
  std::vector<PathFailure> failures;
  std::string message;
  const std::vector<Kept> in_order = kept_in_order();
  for (std::size_t start = 0; start < in_order.size();) {
    std::size_t end = start;
    std::vector<PathFailure> group;
    while (end < in_order.size() && in_order[end].checkpoint == in_order[start].checkpoint)
      group.push_back(in_order[end++].failure);
    message += (message.empty() ? "" : ". ") + revert_failure_message(chain[in_order[start].checkpoint], group);
    for (auto& failure : group) failures.push_back(std::move(failure));
    start = end;
  }
  log().error("{}", message);
  throw CheckpointRevertError(message, std::move(failures));
}

asio::awaitable<std::vector<std::string>> paths_changed_during_goal(std::vector<std::string> paths) {
  using namespace checkpoint_detail;
  auto guard = co_await checkpoint_lock().lock();
  const fs::path project_root = get_project_state().project_root;
  auto work = [project_root, ids = goal_checkpoints(project_root), paths = std::move(paths)] {
    std::lock_guard disk(disk_mutex());
    std::vector<std::string> changed;
    for (const auto& path : paths)
      if (!unchanged_since_first_record(project_root, ids, path)) changed.push_back(path);
    return changed;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

void close_goal_checkpoints() {
  using namespace checkpoint_detail;
  GoalChains chains;
  std::swap(chains, goal_chains());
  std::lock_guard disk(disk_mutex());
  forget_followed();
  for (const auto& [root, id] : chains.made) {
    // A closed goal's checkpoints are never reverted again.
    try {
      const fs::path resolved = resolve_path(root);
      checkpoint_seal::forget(resolved, id);
      forget_recorded(resolved, id);
    } catch (const std::exception&) {
      // A project that cannot be resolved any more has no seal to forget.
    }
    const auto folder = checkpoint_folder(root, id);
    if (!folder || !is_directory_noexcept(*folder)) continue;
    const fs::path marker = *folder / CHECKPOINT_CLOSED_FILE;
    OwnedFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) log().warn("Cannot mark checkpoint '{}' closed: {}", id, std::strerror(errno));
  }
}

}  // namespace zembra
