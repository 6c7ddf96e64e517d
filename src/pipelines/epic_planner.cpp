/*
 * Takes an epic from its first model breakdown to a saved goal file. run_goal_breakdown drives the
 * step: the goal set that comes back is displayed, then either passes straight on or goes round
 * the review, where an edit or feedback replaces the set until the user accepts it. The steps
 * share the workflow state: the current issue holds the epic text that the breakdown reads, and
 * the epic record, which must exist beforehand, receives the goals, slug, text and file path.
 * Calls to the planning stages and the file picker go through replaceable slots.
 */
#include "pipelines/epic_planner.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "goal/issue_builder.hpp"
#include "pipelines/goal_breakdown.hpp"
#include "pipelines/goal_planning.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::epic_planner {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return logger::get("goal_pipeline"); }

Ui& tui() {
  Ui* ui = get_state().tui;
  if (ui == nullptr) throw std::runtime_error("The terminal application is not running.");
  return *ui;
}

// Text is returned bare, without JSON quotes; null and booleans take their Python spelling
// ("None", "True"), and integers, arrays and objects their JSON form.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_number_float()) return pytext::py_float_str(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Entries that are not text are passed over, and a "directives" value that is not an array counts
// as no directives.
std::vector<std::string> issue_directives() {
  Json directives = _get_epic_value(get_issue(), "directives", Json::array());
  std::vector<std::string> out;
  if (directives.is_array())
    for (const Json& d : directives)
      if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

// Returns a reference into the workflow state, so what callers assign through it is recorded at
// once. Throws rather than creating a missing record.
Json& epic_record() {
  auto& epic = get_workflow_state().epic;
  if (!epic || !epic->is_object()) throw std::runtime_error("The epic record has not been started.");
  return *epic;
}

// A filled slot takes precedence over the real stage. If it is a capturing lambda coroutine, it
// must stay in place until the call ends, because its captures live in the stored function.
rt::awaitable<Json> call_goal_breakdown(std::optional<Json> previous_goals, std::optional<std::string> feedback) {
  if (auto& slot = epic_planner_services().goal_breakdown)
    co_return co_await slot(std::move(previous_goals), std::move(feedback));
  co_return co_await goal_breakdown::goal_breakdown(std::move(previous_goals), std::move(feedback));
}

// Runs the full user-input parser but keeps only its directives; other text in the answer is
// dropped.
std::vector<std::string> parse_directives(const std::string& text) {
  if (auto& slot = epic_planner_services().parse_directives) return slot(text);
  std::vector<std::string> out;
  Json parsed = issue_builder::parse_user_input(text);
  if (auto it = parsed.find("directives"); it != parsed.end() && it->is_array())
    for (const Json& d : *it)
      if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

rt::awaitable<void> run_file_picker() {
  if (auto& slot = epic_planner_services().run_file_picker)
    co_await slot();
  else
    co_await goal_pipeline::run_file_picker();
}

// "Developer time estimate: " value: a number in its plain decimal form.
std::string dev_time_text(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return text_of(value);
}

}  // namespace

// One instance for the whole process, so a slot that is filled stays in force for later calls
// until it is cleared.
EpicPlannerServices& epic_planner_services() {
  static EpicPlannerServices services;
  return services;
}

// Returns a copy, so changing the result does not touch the item. The default stands in for a
// missing key or a non-object item only: a key that is present with null gives null, which text_of
// then shows as "None".
Json _get_epic_value(const Json& item, std::string_view key, Json default_value) {
  if (!item.is_object()) return default_value;
  auto it = item.find(key);
  if (it == item.end()) return default_value;
  return *it;
}

// --- the epic goal file ---------------------------------------------------------------------------

std::string _safe_epic_slug(const Json& slug) {
  std::string text = (slug.is_null() || (slug.is_string() && slug.get_ref<const std::string&>().empty()))
                         ? std::string("epic-goals")
                         : text_of(slug);
  // The final name of the text read as a "/"-separated path; "." components and trailing
  // separators do not count.
  std::string name;
  // Walks backwards, so the first usable part found is the last one in the path: "plans/login/."
  // skips "." and stops at "login". The check for start == 0 must precede start - 1, which would
  // otherwise wrap round the unsigned value.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      name = part;
      break;
    }
    if (start == 0) break;
    end = start - 1;
  }
  std::string safe;
  bool in_run = false;
  std::size_t i = 0;
  // A run of characters outside the allowed set becomes a single "-": "login flow!" gives
  // "login-flow-", which the trim below turns into "login-flow". next_code_point advances i, so
  // the loop has no step of its own.
  while (i < name.size()) {
    std::size_t start = i;
    char32_t cp = pytext::next_code_point(name, i);
    bool allowed = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' ||
                   cp == '_' || cp == '-';
    if (allowed) {
      safe.append(name, start, i - start);
      in_run = false;
    } else if (!in_run) {
      safe += '-';
      in_run = true;
    }
  }
  // Leading dots would make the file hidden, so dots and dashes go from both ends; underscores
  // stay. A slug with nothing else in it, such as "..", falls back to the default name.
  std::size_t first = safe.find_first_not_of(".-");
  if (first == std::string::npos) return "epic-goals";
  std::size_t last = safe.find_last_not_of(".-");
  return safe.substr(first, last - first + 1);
}

std::string _format_epic_goals(const Json& goal_set, const std::string& epic_text,
                               const std::vector<std::string>& epic_directives,
                               const std::vector<std::string>& goal_directives, bool include_completion_marker) {
  const std::string epic_block = join_lines(epic_directives);
  const std::string goal_block = join_lines(goal_directives);
  // The "#yolo" filter covers the epic text only. The directives are appended afterwards and
  // unfiltered, since they come from the user's own input.
  std::string epic_body = pytext::py_strip(issue_builder::drop_model_yolo(epic_text));
  if (!epic_block.empty()) epic_body += "\n\n" + epic_block;
  std::vector<std::string> sections{"# ===EPIC===\n\n" + epic_body};
  Json goals = _get_epic_value(goal_set, "goals", Json::array());
  if (goals.is_array()) {
    for (const Json& goal : goals) {
      // With the marker on, the text "Add login" and the directive "#commit" give "# ===GOAL===",
      // the checkbox line, a blank line, "Add login", a blank line and "#commit". A goal without
      // text still gets its section, so the number of sections follows the number of goals.
      std::string body = pytext::py_strip(issue_builder::drop_model_yolo(text_of(_get_epic_value(goal, "text", ""))));
      if (!goal_block.empty()) body += "\n\n" + goal_block;
      std::string marker = "# ===GOAL===";
      if (include_completion_marker) marker += "\n- [ ] **Complete**";
      sections.push_back(marker + "\n\n" + body);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += sections[i];
  }
  return text + "\n";
}

fs::path _write_epic_goals(const Json& goal_set, const std::string& epic_text,
                           const std::vector<std::string>& epic_directives,
                           const std::vector<std::string>& goal_directives) {
  const fs::path root = get_project_state().project_root;
  const fs::path folder = root / env::ZEMBRA_DIR;
  fs::create_directories(folder);
  // The hidden folder must be ours: never write through a link that leads out of the project.
  const fs::path real_root = fs::weakly_canonical(fs::absolute(root));
  // Both paths are resolved before they are compared, so a project root that is itself reached
  // through a link still matches.
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder));
  if (real_folder.parent_path() != real_root)
    throw std::runtime_error("The folder " + folder.string() + " leads out of the project.");

  const std::string base = _safe_epic_slug(_get_epic_value(goal_set, "slug", nullptr));
  const std::string text = _format_epic_goals(goal_set, epic_text, epic_directives, goal_directives, true);
  // Tries login.md, then login_1.md, login_2.md and so on. The loop ends only when a file has been
  // created or an exception leaves it.
  for (std::size_t counter = 0;; ++counter) {
    fs::path candidate = folder / (counter == 0 ? base + ".md" : base + "_" + std::to_string(counter) + ".md");
    // Created exclusively: an existing entry (file, folder or link) is never written over, also
    // when it appears between two tries.
    if (pytext::create_seed_file(candidate, text)) {
      cout("\nSaved epic goals to " + candidate.string(), "blue");
      return candidate;
    }
  }
}

// --- the review -----------------------------------------------------------------------------------

void _display_epic_goals(const Json& goal_set) {
  cout("\nGenerated epic goals (" + text_of(_get_epic_value(goal_set, "slug", "epic-goals")) + "):", "bold");
  Json goals = _get_epic_value(goal_set, "goals", Json::array());
  if (!goals.is_array()) return;
  std::size_t number = 1;
  for (const Json& goal : goals) {
    cout("\n" + std::to_string(number++) + ". " + text_of(_get_epic_value(goal, "short_desc", "")), "green");
    cout(pytext::py_strip(text_of(_get_epic_value(goal, "text", ""))), "markdown");
    cout("Developer time estimate: " + dev_time_text(_get_epic_value(goal, "dev_time", "unknown")) + " hours", "blue");
  }
}

rt::awaitable<std::string> _get_epic_choice() {
  cout("\nDo you accept the generated goals?", "default");
  cout("  (Y) Save these goals", "green");
  cout("  (E) Edit the epic and regenerate", "yellow");
  cout("  (F) Give feedback and regenerate", "yellow");
  cout("\nCtrl+R to reset.", "white");
  std::vector<std::string> keys{"y", "e", "f"};
  co_return co_await tui().get_choice(std::move(keys));
}

// Only "y" ends the loop. After an edit or feedback the new set, already displayed by the helper,
// is put to the user again, so what is returned is the last set shown.
rt::awaitable<Json> _review_epic_goals(Json goal_set) {
  for (;;) {
    std::string choice = co_await _get_epic_choice();
    if (choice == "y") co_return goal_set;
    if (choice == "e") {
      goal_set = co_await _regenerate_after_epic_edit();
    } else if (choice == "f") {
      goal_set = co_await _regenerate_after_epic_feedback(goal_set);
    } else {
      cout("\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red");
    }
  }
}

// Passes neither the old goals nor feedback: the edited epic reaches the model through the issue,
// where _edit_epic has stored it, and the breakdown starts afresh.
rt::awaitable<Json> _regenerate_after_epic_edit() {
  co_await _edit_epic();
  tui().disable_input("Updating the goals");
  Json goal_set = co_await call_goal_breakdown(std::nullopt, std::nullopt);
  _display_epic_goals(goal_set);
  co_return goal_set;
}

// The reference stays valid across the waits because the review loop, which owns the set, is
// suspended until this returns.
rt::awaitable<Json> _regenerate_after_epic_feedback(const Json& goal_set) {
  std::string feedback = co_await _get_epic_feedback();
  cout("\nFeedback:", "bold");
  cout(feedback, "blue");
  tui().disable_input("Updating the goals");
  // Only the goals go back to the model, not the slug, so the revised set brings its own slug.
  Json previous = _get_epic_value(goal_set, "goals", Json::array());
  Json revised = co_await call_goal_breakdown(std::move(previous), feedback);
  _display_epic_goals(revised);
  co_return revised;
}

rt::awaitable<void> _edit_epic() {
  cout("\nPlease edit the epic (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  tui().enable_input("");
  // This reference is used only before the wait for input; afterwards the issue is fetched anew.
  const Json& issue = get_issue();
  Json current = issue.contains("clarified_goal") ? issue["clarified_goal"] : _get_epic_value(issue, "goal", "");
  // Prefilling is a convenience: if it fails, the user can still type the epic, so the error is
  // only logged.
  try {
    tui().set_input_text(current.is_string() ? current.get<std::string>() : std::string());
  } catch (const std::exception& e) {
    log()->error("Could not prefill input field: {}", e.what());
  }
  std::string edited = co_await tui().wait_for_input();
  Json& fresh_issue = get_issue();
  // The breakdown prompt prefers "clarified_goal" to "goal", so storing the edit here is enough
  // for the next call to use it, while "goal" keeps the first wording. The epic record must change
  // too, because run_goal_breakdown takes the text for the file from there first.
  fresh_issue["clarified_goal"] = edited;
  epic_record()["text"] = edited;
  fresh_issue["clarification"] = Json::array();
  get_workflow_state().last_goal = edited;
  save_last_goal(edited);
  cout("\nUpdated epic:\n", "green");
  cout("---\n\n" + pytext::py_strip(edited) + "\n\n---", "markdown");
  // The file selection is repeated for the edited epic before the caller asks for new goals.
  co_await run_file_picker();
}

rt::awaitable<std::string> _get_epic_feedback() {
  cout("\nPlease provide feedback on the generated goals (Ctrl+S/Ctrl+Enter to submit):", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui().enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  co_return co_await tui().wait_for_input();
}

rt::awaitable<std::vector<std::string>> _get_goal_directives() {
  cout("\nEnter directives to apply to every goal (e.g. #commit):", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  tui().enable_input("Enter goal directives (Ctrl+S/Ctrl+Enter to submit)");
  std::string answer = co_await tui().wait_for_input();
  co_return parse_directives(answer);
}

rt::awaitable<Json> run_goal_breakdown(bool auto_accept) {
  // Checked up front so that a missing record stops the step before a model call and a review are
  // spent on it.
  epic_record();  // the driver has started the record
  tui().disable_input("Working on the epic");
  Json goal_set = co_await call_goal_breakdown(std::nullopt, std::nullopt);
  _display_epic_goals(goal_set);
  std::vector<std::string> goal_directives;
  // Without a review nobody is asked for goal directives, so the issue's own are used. They then
  // appear both in the epic section and under each goal.
  if (auto_accept) {
    cout("\nEpic goals auto-accepted in #full-auto mode.", "yellow");
    goal_directives = issue_directives();
  } else {
    goal_set = co_await _review_epic_goals(std::move(goal_set));
    goal_directives = co_await _get_goal_directives();
  }

  Json& epic = epic_record();
  epic["goals"] = _get_epic_value(goal_set, "goals", Json::array());
  epic["slug"] = _get_epic_value(goal_set, "slug", "epic-goals");
  std::string epic_text;
  const Json& issue = get_issue();
  // The record's text wins, then the clarified goal, then the original goal. An empty string
  // counts as absent, so with "" in the record and "" as the clarified goal, the original goal is
  // written.
  if (non_empty_text(_get_epic_value(epic, "text", ""))) {
    epic_text = epic["text"].get<std::string>();
  } else if (non_empty_text(_get_epic_value(issue, "clarified_goal", ""))) {
    epic_text = issue["clarified_goal"].get<std::string>();
  } else {
    epic_text = text_of(_get_epic_value(issue, "goal", ""));
  }
  epic["text"] = epic_text;
  std::vector<std::string> epic_directives = issue_directives();
  // Goals, slug and text are recorded before the write, so if it throws, the record keeps them but
  // gains no new "file" value.
  fs::path file = _write_epic_goals(goal_set, epic_text, epic_directives, goal_directives);
  epic_record()["file"] = file.string();
  get_workflow_state().input_mode = InputMode::COMMAND;
  co_return goal_set;
}

void _attach_epic_context(const Json& epic_text) {
  if (!epic_text.is_string()) return;
  const std::string& text = epic_text.get_ref<const std::string&>();
  if (pytext::py_strip(text).empty()) return;
  // White space was stripped only for the blank test; the text is stored with its own spacing.
  get_issue()["epic_text"] = text;
}

// No value means no change: an "epic_text" set earlier stays on the issue.
void _attach_epic_context(const std::optional<std::string>& epic_text) {
  if (epic_text) _attach_epic_context(Json(*epic_text));
}

}  // namespace zembra::epic_planner
