/*
 * Drives a goal set to completion and records progress in the file it came from. goal_cycle
 * validates the set and finds its epic text, then _goal_cycle lists the unfinished goals, shortens
 * the epic text if needed and awaits _execute_goal for one goal at a time. Success is read from
 * the shared workflow state, not from a return value. After each success the completion functions
 * reread the goal file, edit its lines and replace it. Two numberings are in play: the index in
 * the "goals" array, and the source ordinal, which counts goal markers in the file from zero.
 */
#include "pipelines/goal_cycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <stdexcept>

#include "foundation/env.hpp"
#include "foundation/goal_loader.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "pipelines/epic_digest.hpp"
#include "pipelines/goal_pipeline.hpp"
#include "platform/term/terminal.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::goal_cycle {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger::get("goal_cycle"); }

bool is_blank(std::string_view text) { return pytext::py_strip(text).empty(); }

// The loop has no step of its own for i: next_code_point moves it past one character. A two-byte
// character such as "é" therefore counts once.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) pytext::next_code_point(text, i);
  return count;
}

// The line the cycle writes for a goal that did not succeed. Standard output is the screen while
// the full-screen application runs, so the line is then held with the standard-error text and
// shown once the terminal is restored; redirected, it goes straight to standard output.
void report_failed_goal(const std::string& goal_text) {
  std::string line = "Failed to complete goal: " + goal_text + "\n";
  if (::isatty(STDOUT_FILENO)) {
    term::write_stderr(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// The text used to find marker and completion lines: the content, and on the file's first line
// without a byte-order mark (the reader skips it too).
std::string_view match_text(const std::vector<std::string>& lines, std::size_t index) {
  std::string_view content = goal_loader::line_content(lines[index]);
  return index == 0 ? goal_loader::strip_byte_order_mark(content) : content;
}

// The write-back, run off the loop; the mark is written even if the run is reset meanwhile.
std::function<void()> completion_update(std::filesystem::path path, std::vector<std::size_t> ordinals) {
  // The closure owns the path and the ordinals, so the job never reads the goal set or the
  // coroutine's frame while it runs elsewhere.
  return [path = std::move(path), ordinals = std::move(ordinals)] { _update_completion_file(path, ordinals); };
}

}  // namespace

CycleServices& cycle_services() {
  static CycleServices services;
  return services;
}

rt::awaitable<void> run_goal_pipeline(std::string goal, std::optional<std::string> epic_text) {
  if (auto& slot = cycle_services().goal_pipeline) {
    co_await slot(std::move(goal), std::move(epic_text));
    co_return;
  }
  if (epic_text)
    co_await goal_pipeline::goal_pipeline(std::move(goal), false, false, std::move(epic_text));
  else
    co_await goal_pipeline::goal_pipeline(std::move(goal));
}

// --- the cycle ------------------------------------------------------------------------------------

rt::awaitable<EpicIterationStatus> goal_cycle(std::shared_ptr<Json> goals, std::optional<std::filesystem::path> filename) {
  // The null check has to come before the dereference below. Validation precedes the first goal,
  // so a malformed set throws before any work is done.
  if (!goals) throw goal_loader::GoalValidationError("the loaded result must be a dictionary");
  goal_loader::validate_goal_set(*goals);
  std::optional<std::string> epic_text = _get_epic_text(*goals);
  co_return co_await _goal_cycle(std::move(goals), std::move(filename), std::move(epic_text));
}

rt::awaitable<EpicIterationStatus> _goal_cycle(std::shared_ptr<Json> goals, std::optional<std::filesystem::path> filename,
                                               std::optional<std::string> epic_text) {
  auto pending = _get_incomplete_goals_with_ordinals(*goals);
  // A set with nothing left to do succeeds here, before a long epic text would be summarised.
  if (pending.empty()) co_return EpicIterationStatus::SUCCESS;
  std::optional<std::string> picked = co_await _select_epic_text(std::move(epic_text));
  // Plain index loop and no block-scoped locals across the awaits: GCC 12 mishandles structured
  // bindings and loop-scoped objects in coroutine frames.
  std::function<void()> work;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    // The goal is passed by reference into the array and used again after the pipeline returns, so
    // nothing may add or remove goals during a run. A failure ends the cycle and leaves the later
    // goals incomplete.
    if (!co_await _execute_goal((*goals)["goals"][pending[k].second], picked)) co_return EpicIterationStatus::FAILED;
    if (!filename) continue;
    // The list holds every completed goal, not just the latest, so a mark lost to a failed write
    // is tried again after the next success.
    work = completion_update(*filename, _get_completed_goal_ordinals(*goals));
    co_await rt::run_blocking(std::move(work));
  }
  co_return EpicIterationStatus::SUCCESS;
}

rt::awaitable<bool> _execute_goal(Json& goal, std::optional<std::string> epic_text) {
  std::string text = goal.value("text", std::string());
  co_await run_goal_pipeline(text, std::move(epic_text));
  // The pipeline reports ordinary errors through this status instead of throwing. An unset status,
  // as after a refused sign-in, counts as failure. Cancellation does throw, so the goal is then
  // not marked complete.
  const auto& status = get_workflow_state().goal_status;
  if (!status || *status != "success") {
    report_failed_goal(text);
    co_return false;
  }
  goal["complete"] = true;
  co_return true;
}

rt::awaitable<std::optional<std::string>> _select_epic_text(std::optional<std::string> epic_text) {
  if (!epic_text) co_return std::nullopt;
  // The limit is inclusive and counted in characters, not bytes, so text outside ASCII is not
  // summarised early.
  if (code_points(*epic_text) <= static_cast<std::size_t>(env::MAX_EPIC_LENGTH)) co_return epic_text;
  if (auto& slot = cycle_services().epic_digest) co_return co_await slot(std::move(*epic_text));
  co_return co_await epic_digest::epic_digest(std::move(*epic_text));
}

std::optional<std::string> _get_epic_text(const Json& goal_set) {
  if (!goal_set.is_object()) return std::nullopt;
  for (const char* key : {"text", "epic"}) {
    auto it = goal_set.find(key);
    if (it != goal_set.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  return std::nullopt;
}

std::vector<std::pair<std::size_t, std::size_t>> _get_incomplete_goals_with_ordinals(const Json& goal_set) {
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  auto goals = goal_set.find("goals");
  if (goals == goal_set.end() || !goals->is_array()) return pending;
  for (std::size_t i = 0; i < goals->size(); ++i) {
    const Json& goal = (*goals)[i];
    auto complete = goal.find("complete");
    // Just a JSON true counts as done; the string "true" or the number 1 leaves the goal pending.
    bool done = complete != goal.end() && complete->is_boolean() && complete->get<bool>();
    // A goal at index 1 whose source ordinal is 3 is stored as (3, 1).
    if (!done) pending.emplace_back(_get_goal_source_ordinal(goal, i), i);
  }
  return pending;
}

std::size_t _get_goal_source_ordinal(const Json& goal, std::size_t fallback_ordinal) {
  if (!goal.is_object()) return fallback_ordinal;
  auto it = goal.find(_SOURCE_ORDINAL_KEY);
  if (it == goal.end()) return fallback_ordinal;
  // The JSON library stores parsed non-negative integers as unsigned but values built from a C++
  // int as signed, so both kinds are accepted. Negative numbers, fractions and other types use the
  // fallback.
  if (it->is_number_unsigned()) return it->get<std::size_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::size_t>(it->get<std::int64_t>());
  return fallback_ordinal;
}

// --- completion write-back ----------------------------------------------------------------------

std::vector<std::size_t> _get_completed_goal_ordinals(const Json& goal_set) {
  std::vector<std::size_t> ordinals;
  auto goals = goal_set.find("goals");
  if (goals == goal_set.end() || !goals->is_array()) return ordinals;
  for (std::size_t i = 0; i < goals->size(); ++i) {
    const Json& goal = (*goals)[i];
    if (!goal.is_object()) continue;
    auto complete = goal.find("complete");
    if (complete != goal.end() && complete->is_boolean() && complete->get<bool>())
      ordinals.push_back(_get_goal_source_ordinal(goal, i));
  }
  return ordinals;
}

void _update_completion_file(const std::filesystem::path& filename, const std::vector<std::size_t>& ordinals) {
  if (ordinals.empty()) return;
  std::vector<std::string> lines;
  try {
    std::string bytes = pytext::read_file(filename, goal_loader::kGoalFileLimit);
    // Text that is not valid UTF-8 is left alone: the function logs a warning and returns before
    // anything is rewritten.
    if (auto offset = pytext::utf8_error_offset(bytes))
      throw std::runtime_error("'utf-8' codec can't decode byte at position " + std::to_string(*offset));
    lines = goal_loader::split_goal_file_lines(bytes);
  } catch (const std::exception& e) {
    log()->warn("Unable to read completion file {}: {}", filename.string(), e.what());
    return;
  }
  std::vector<std::string> updated = lines;
  // The set drops duplicates and goes from the highest ordinal down, so a line inserted for one
  // goal does not shift the markers of the goals still to be handled.
  std::set<std::size_t, std::greater<>> distinct(ordinals.begin(), ordinals.end());
  for (std::size_t ordinal : distinct) _update_goal_status(updated, ordinal);
  // Without a change there is no write, so a file that already carries the marks keeps its
  // modification time.
  if (updated == lines) return;
  _write_completion_file(filename, updated);
}

void _update_goal_status(std::vector<std::string>& lines, std::size_t source_goal_ordinal) {
  auto marker = _find_goal_marker(lines, source_goal_ordinal);
  if (!marker) return;
  auto status = _find_status_line(lines, *marker);
  if (!status) {
    _insert_status_line(lines, *marker);
    return;
  }
  auto box = goal_loader::match_completion_marker(match_text(lines, *status));
  // A box already ticked, in either case, keeps the line exactly as written.
  if (box && (*box == 'x' || *box == 'X')) return;
  std::string ending(goal_loader::line_ending(lines[*status]));
  // The whole line is replaced but its own ending is put back, so a file with CRLF endings keeps
  // them.
  lines[*status] = std::string(_CANONICAL_COMPLETION_LINE) + ending;
}

std::optional<std::size_t> _find_goal_marker(const std::vector<std::string>& lines, std::size_t source_goal_ordinal) {
  std::size_t counter = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto word = goal_loader::match_goal_marker(match_text(lines, i));
    if (!word || *word != "goal") continue;
    if (counter == source_goal_ordinal) return i;
    ++counter;
  }
  return std::nullopt;
}

std::optional<std::size_t> _find_status_line(const std::vector<std::string>& lines, std::size_t marker_index) {
  for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
    std::string_view content = match_text(lines, i);
    if (is_blank(content)) continue;
    if (goal_loader::match_completion_marker(content)) return i;
    // The first non-blank line after the marker decides. If it is ordinary text, a completion line
    // further down is not taken for this goal's status, and the caller inserts a new one.
    return std::nullopt;
  }
  return std::nullopt;
}

// Tries the marker's own ending, then the first ending found in the file, then a plain line feed.
std::string _preferred_line_ending(const std::vector<std::string>& lines, std::size_t marker_index) {
  std::string_view own = goal_loader::line_ending(lines[marker_index]);
  if (!own.empty()) return std::string(own);
  for (const auto& line : lines) {
    std::string_view ending = goal_loader::line_ending(line);
    if (!ending.empty()) return std::string(ending);
  }
  return "\n";
}

void _insert_status_line(std::vector<std::string>& lines, std::size_t marker_index) {
  // Copied to a string because the append and the insert below change the storage it is read from.
  // If the marker is an unterminated last line, it gains an ending and the new status line gets
  // none, so the file still ends without a line break.
  std::string ending(goal_loader::line_ending(lines[marker_index]));
  if (ending.empty()) lines[marker_index] += _preferred_line_ending(lines, marker_index);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(marker_index + 1),
               std::string(_CANONICAL_COMPLETION_LINE) + ending);
}

void _write_completion_file(const std::filesystem::path& file_path, const std::vector<std::string>& lines) {
  std::string text;
  // Each line still carries its own ending, so plain joining restores the file's layout.
  for (const auto& line : lines) text += line;
  try {
    // Temp file and rename: a failed write never leaves a half-written goal file.
    pytext::atomic_write_file(file_path, text);
  } catch (const std::exception& e) {
    log()->warn("Unable to write completion file {}: {}", file_path.string(), e.what());
  }
}

}  // namespace zembra::goal_cycle
