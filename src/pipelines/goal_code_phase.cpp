#include "pipelines/goal_code_phase.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "goal/goal_record.hpp"
#include "pipelines/goal_stages.hpp"
#include "pipelines/goal_step_support.hpp"

namespace zembra::goal_pipeline {

namespace fs = std::filesystem;

std::string posix_normpath(const std::string& path) {
  if (path.empty()) return ".";
  int initial_slashes = path[0] == '/' ? 1 : 0;
  // POSIX allows one implementation-defined meaning for exactly two leading slashes.
  if (initial_slashes && path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0) initial_slashes = 2;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (!initial_slashes && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(static_cast<std::size_t>(initial_slashes), '/');
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

int list_tasks(const Json& task_sequence) {
  cout("\nZembra will now work through the following subtasks:", "green");
  int count = 0;
  if (!task_sequence.is_array()) return 0;
  for (const auto& task : task_sequence) {
    if (!task.is_object() || !task.contains("short_desc") || !truthy(task["short_desc"])) continue;
    cout("  \u2500 " + record_text(task["short_desc"]));
    ++count;
  }
  return count;
}

std::vector<std::string> get_goal_checkpoint_files(const Json& issue) {
  const Json proposal = issue.is_object() && issue.contains("proposal") ? issue["proposal"] : Json(nullptr);
  std::vector<std::string> paths;
  if (!proposal.is_object()) return paths;
  for (const auto& f : record_strings(proposal.value("modify_files", Json::array()))) paths.push_back(f);
  for (const auto& f : record_strings(proposal.value("file_removes", Json::array()))) paths.push_back(f);
  return paths;
}

Json collate_deltas(const Json& accumulated_deltas) {
  Json merged = Json::object();
  if (!accumulated_deltas.is_array()) return Json::array();
  for (const auto& delta : accumulated_deltas) {
    try {
      if (!delta.is_object() || !delta.contains("filepath") || !delta["filepath"].is_string())
        throw std::invalid_argument("A delta has no text 'filepath'.");
      const std::string key = posix_normpath(delta["filepath"].get<std::string>());
      auto it = merged.find(key);
      if (it != merged.end()) {
        if (!delta.contains("explanation") || !delta["explanation"].is_string())
          throw std::invalid_argument("A delta has no text 'explanation'.");
        Json& stored = *it;
        stored["explanation"] = record_text(stored.value("explanation", Json(""))) + "\n\n" +
                                delta["explanation"].get<std::string>();
        if (!truthy(stored.value("deleted", Json(false)))) stored["deleted"] = delta.value("deleted", Json(false));
      } else {
        merged[key] = delta;
      }
    } catch (const std::exception&) {
      log()->error("Error accumulating deltas: {}", describe_error_chain(std::current_exception()));
    }
  }
  Json out = Json::array();
  for (auto& [key, value] : merged.items()) out.push_back(value);
  return out;
}

namespace {

// A subtask may delete only what the accepted proposal planned to delete.
Json confine_subtask_removals(Json subtask) {
  if (!subtask.is_object()) return subtask;
  const Json proposal = goal_record_value("proposal");
  std::set<std::string> allowed;
  if (proposal.is_object())
    for (const auto& f : record_strings(proposal.value("file_removes", Json::array())))
      allowed.insert(posix_normpath(f));
  Json kept = Json::array();
  for (const auto& f : record_strings(subtask.value("file_removes", Json::array()))) {
    if (allowed.count(posix_normpath(f)))
      kept.push_back(f);
    else
      log()->warn("Subtask may not delete '{}': the accepted proposal does not plan its deletion.", f);
  }
  if (subtask.contains("file_removes")) subtask["file_removes"] = kept;
  return subtask;
}

// The change records of the subtasks that completed are kept in `collected`, also when a later
// one fails: the retry adds to them instead of replacing them.
rt::awaitable<void> execute_subtasks(Json task_sequence, Json& collected) {
  cout("\n");
  for (const auto& raw : task_sequence) {
    Json record = confine_subtask_removals(raw);
    std::vector<std::string> paths;
    if (record.is_object()) {
      for (const auto& f : record_strings(record.value("modify_files", Json::array()))) paths.push_back(f);
      for (const auto& f : record_strings(record.value("file_removes", Json::array()))) paths.push_back(f);
    }
    co_await create_new_checkpoint(paths);
    Json deltas = co_await stages().code_writer(record, std::nullopt);
    if (deltas.is_array())
      for (auto& d : deltas) collected.push_back(d);
    const std::string desc = record.is_object() ? record_text(record.value("short_desc", Json(""))) : "";
    print_styled({{desc + ": ", "white"}, {"COMPLETED", "green"}});
  }
}

// A reset in the middle of coding puts back what the interrupted run had changed, so the user is
// not left with half of a change. The revert runs as a task of its own, waited for to its end: the
// reset's cancellation of this task may still be on its way (a prompt the reset cancelled first has
// ended the wait before it, and the request is delivered by the next await), and a second reset
// may come while the files are put back; neither may stop the revert, or end it half-way.
rt::awaitable<void> revert_after_cancel() {
  rt::Task revert = rt::spawn(
      []() -> rt::awaitable<void> {
        try {
          co_await revert_to_checkpoint();
        } catch (...) {
          if (rt::is_cancellation(std::current_exception())) throw;
          log()->error("Could not revert the interrupted code changes: {}",
                       describe_error_chain(std::current_exception()));
          cout("\n" + error_message(std::current_exception()), "red");
        }
      },
      "revert after reset");
  for (bool done = false; !done;) {
    try {
      done = co_await rt::wait_done(revert, std::chrono::hours(1));
    } catch (const rt::Cancelled&) {
      // Cancelled again: this task ends cancelled all the same once the revert has.
    }
  }
}

rt::awaitable<void> whole_goal_run() {
  co_await create_new_checkpoint(get_goal_checkpoint_files(get_issue()));
  Json deltas = co_await stages().code_writer(std::nullopt, std::nullopt);
  get_issue()["deltas"] = deltas.is_array() ? deltas : Json::array();
}

rt::awaitable<void> subtask_run(Json task_sequence) {
  bool failed = false;
  Json collected = Json::array();
  try {
    co_await execute_subtasks(std::move(task_sequence), collected);
    get_issue()["deltas"] = collate_deltas(collected);
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Error running subtasks: {}", describe_error_chain(std::current_exception()));
    failed = true;
  }
  if (!failed) co_return;
  co_await revert_to_checkpoint();
  // The completed subtasks' changes stay in the project, so their records stay with the retry's.
  Json deltas = co_await stages().code_writer(std::nullopt, ThinkingLevel::MORE);
  if (deltas.is_array())
    for (auto& d : deltas) collected.push_back(d);
  get_issue()["deltas"] = collate_deltas(collected);
}

// A file a tool changed that the model's reply does not explain is still listed, so the user sees
// every change and the commit holds it.
rt::awaitable<void> explain_undeclared_changes() {
  Json& issue = get_issue();
  if (!issue["deltas"].is_array()) issue["deltas"] = Json::array();
  std::set<std::string> declared;
  for (const auto& d : issue["deltas"])
    if (d.is_object() && d.contains("filepath") && d["filepath"].is_string())
      declared.insert(posix_normpath(d["filepath"].get<std::string>()));
  std::vector<std::string> candidates;
  for (const auto& p : record_strings(goal_record_value(std::string(MODIFIED_FILES_KEY)))) {
    const std::string normal = posix_normpath(p);
    if (declared.insert(normal).second) candidates.push_back(normal);
  }
  if (candidates.empty()) co_return;
  const std::vector<std::string> changed = co_await paths_changed_during_goal(candidates);
  const fs::path root = get_project_state().project_root;
  Json& deltas = get_issue()["deltas"];
  for (const auto& path : changed) {
    std::error_code ec;
    const bool gone = !fs::exists(fs::symlink_status(root / path, ec));
    deltas.push_back({{"filepath", path},
                      {"deleted", gone},
                      {"explanation", "Changed by a tool during the goal; the model gave no explanation."}});
  }
}

}  // namespace

rt::awaitable<void> run_code_writer() {
  tui().disable_input("Writing code");
  const Json task_sequence = goal_record_value("task_sequence");
  bool cancelled = false;
  try {
    if (!task_sequence.is_array() || task_sequence.empty() || list_tasks(task_sequence) < 2)
      co_await whole_goal_run();
    else
      co_await subtask_run(task_sequence);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    if (!rt::is_cancellation(std::current_exception())) throw;
    cancelled = true;
  }
  if (cancelled) {
    co_await revert_after_cancel();
    throw rt::Cancelled{};
  }
  try {
    co_await explain_undeclared_changes();
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Could not list the undeclared changes: {}", describe_error_chain(std::current_exception()));
  }
}

void print_explanations() {
  cout("\nExplanation of code changes:", "underline");
  const Json deltas = goal_record_value("deltas");
  if (!truthy(deltas)) {
    cout("No code changes were generated.", "yellow");
    return;
  }
  for (const auto& d : deltas) {
    if (!d.is_object() || !d.contains("deleted") || !d.contains("filepath") || !d.contains("explanation"))
      throw std::invalid_argument("A code change lacks 'filepath', 'explanation' or 'deleted'.");
    if (truthy(d["deleted"]))
      cout("\n" + record_text(d["filepath"]) + " (DELETED)", "red");
    else
      cout("\n" + record_text(d["filepath"]), "blue");
    cout(record_text(d["explanation"]), "markdown");
  }
}

}  // namespace zembra::goal_pipeline
