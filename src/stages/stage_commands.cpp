#include "stages/stage_commands.hpp"

#include <cctype>
#include <map>
#include <system_error>

#include "ai/tools/approval_prompt.hpp"
#include "ai/tools/shell_command_policy.hpp"
#include "ai/tools/shell_open.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/confined_run.hpp"

namespace zembra::stage_commands {

namespace {

auto log() { return logger::root(); }

double g_timeout = STAGE_COMMAND_TIMEOUT;
std::map<std::string, double> g_timeout_for;  // set by tests only

double timeout_of(const std::string& command) {
  const auto own = g_timeout_for.find(command);
  return own == g_timeout_for.end() ? g_timeout : own->second;
}

bool issue_flag(const Json& issue, std::string_view key) { return pyjson::py_truthy(value_or_null(issue, key)); }

void say_skipped(const std::string& command, std::string_view why) {
  cout("\nSkipped the shell command `" + ai::tools::visible_text(command, false) + "`: " + std::string(why), "yellow");
}

}  // namespace

bool user_stands_behind(const std::string& command) {
  const std::string trimmed = pytext::py_strip(command);
  if (issue_flag(current_issue(), "yolo")) return true;
  if (get_workflow_state().approved_shell_commands.contains(canonicalize_command(trimmed))) return true;
  // The project's own settings, which only the user writes.
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return false;
  for (const auto& [section, key] : {std::pair{"testing", "command"}, {"building", "command"}, {"linting", "check"},
                                     {"linting", "fix"}}) {
    const Json& value = value_or_null(value_or_null(*config, section), key);
    if (value.is_string() && pytext::py_strip(value.get<std::string>()) == trimmed) return true;
  }
  return false;
}

namespace {

// Asks the user whether the model-written command `trimmed` may run (Y: YOLO for the goal, G: grant
// for the goal, D: deny); `why` says in the log why it needs asking. Where nobody can be asked the
// command is skipped with a yellow message.
rt::awaitable<bool> ask_to_run(const std::string& trimmed, const std::string& purpose, const std::string& why) {
  const Json issue = current_issue();
  log()->info("Model-written command needs permission: {} ({})", trimmed, why);
  // Where what a later start trusts lies in its reach, a command the policy passes needs asking
  // too: a skip says so, or it would read as the policy's.
  const std::string_view reason = sandbox_ask_reason(why);
  const std::string needs = !reason.empty() ? std::string(reason) + ", so it needs your permission"
                                            : std::string("it needs your permission");
  if (issue_flag(issue, "full_auto")) {
    say_skipped(trimmed, needs + ", which a full-auto goal does not ask for.");
    co_return false;
  }
  const Json& cli = get_state().cli_options;
  if (pyjson::py_truthy(value_or_null(cli, "goal"))) {
    say_skipped(trimmed, needs + ", which a goal run from the command line cannot ask for.");
    co_return false;
  }
  Ui* tui = get_state().tui;
  if (tui == nullptr) {
    say_skipped(trimmed, needs + " and there is no screen to ask on.");
    co_return false;
  }

  std::vector<std::string> keys = {"y", "g", "d"};
  for (const auto& line : ai::tools::shell_approval_prompt(trimmed, purpose, keys)) cout(line.text, line.style);
  const std::string answer = co_await tui->get_choice(std::move(keys));
  tui->disable_input("Continuing");
  if (answer == "y" || answer == "g") ai::tools::note_user_approval();
  if (answer == "y") {
    get_workflow_state().issue["yolo"] = true;
    cout("\nYOLO mode enabled for this session. All commands will be allowed.", "yellow");
    co_return true;
  }
  if (answer == "g") {
    get_workflow_state().approved_shell_commands.insert(canonicalize_command(trimmed));
    co_return true;
  }
  cout("\nPermission denied; the command was not run.", "yellow");
  co_return false;
}

}  // namespace

rt::awaitable<Json> run_stage_command(std::string command, std::string purpose) {
  if (!user_stands_behind(command)) {
    // Sandboxed, where the guard can vouch for the project and what a later start trusts lies out
    // of the command's reach (the run looks first, and starts nothing where not). Where not, the
    // command asks first; an approval (YOLO, or the command granted) then makes it the user's, and
    // it runs as theirs.
    Json record = co_await run_goal_command(command, timeout_of(command), /*sandboxed=*/true);
    if (!refused_by_guard(record)) co_return record;
    if (!co_await ask_to_run(pytext::py_strip(command), purpose, std::string(sandbox_refusal(record)))) {
      record["declined"] = true;
      co_return record;
    }
  }
  const double timeout = timeout_of(command);
  co_return co_await run_goal_command(std::move(command), timeout);
}

std::string why_not_run(const Json& record) {
  const Json& error = value_or_null(record, "error");
  if (!error.is_string() || pyjson::py_truthy(value_or_null(record, "timed_out"))) return {};
  std::string why = pytext::visible_text(pytext::py_strip(error.get<std::string>()), false);
  if (!why.empty() && why.back() != '.') why += '.';
  return why;
}

void print_command_failure(std::string_view sentence, const std::string& why) {
  cout(std::string(sentence) + (why.empty() ? "" : " " + why), "red");
}

double set_stage_command_timeout(double seconds) {
  const double previous = g_timeout;
  g_timeout = seconds;
  return previous;
}

void set_stage_command_timeout_for(const std::string& command, double seconds) {
  if (command.empty()) {
    g_timeout_for.clear();
    return;
  }
  g_timeout_for[command] = seconds;
}

rt::awaitable<bool> approve_model_command(std::string command, std::string purpose) {
  const std::string trimmed = pytext::py_strip(command);
  if (trimmed.empty()) co_return false;
  const Json issue = current_issue();
  if (issue_flag(issue, "yolo")) co_return true;
  if (get_workflow_state().approved_shell_commands.contains(canonicalize_command(trimmed))) co_return true;

  auto& project = get_project_state();
  const Json config =
      project.project_config && project.project_config->is_object() ? *project.project_config : Json::object();
  ai::tools::PolicyVerdict verdict;
  try {
    verdict = ai::tools::is_command_blocked(trimmed, config, project.project_root);
  } catch (const std::exception& e) {
    // A configuration the policy cannot read, or a text it cannot search: ask, never pass.
    log()->warn("Command policy could not judge '{}': {}", trimmed, e.what());
    verdict = ai::tools::PolicyVerdict{true, std::string("BLOCKED: ") + e.what()};
  }
  // What the policy passes runs sandboxed, through run_stage_command, whose look decides whether it
  // may run unasked (and asks where the guard cannot vouch).
  if (!verdict.blocked) co_return true;
  co_return co_await ask_to_run(trimmed, purpose, verdict.message.value_or("BLOCKED"));
}

Json current_issue() {
  const Json& issue = get_workflow_state().issue;
  return issue.is_object() ? issue : Json::object();
}

const Json& value_or_null(const Json& map, std::string_view key) {
  static const Json null_value;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

std::optional<std::string> goal_text(const Json& issue) {
  const Json& clarified = value_or_null(issue, "clarified_goal");
  if (clarified.is_string() && !clarified.get_ref<const std::string&>().empty()) return clarified.get<std::string>();
  const Json& goal = value_or_null(issue, "goal");
  if (goal.is_string()) return goal.get<std::string>();
  return std::nullopt;
}

std::optional<LlmFamily> issue_llm_family(const Json& issue) {
  const Json& v = value_or_null(issue, "llm_family");
  if (!v.is_string()) return std::nullopt;
  if (auto f = enum_from_name<LlmFamily>(v.get<std::string>())) return f;
  return enum_from_value<LlmFamily>(v.get<std::string>());
}

ThinkingLevel thinking_from_value(const Json& value) {
  if (value.is_string()) {
    std::string upper = value.get<std::string>();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return enum_from_name<ThinkingLevel>(upper).value_or(ThinkingLevel::DEFAULT);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    for (const auto& m : EnumTraits<ThinkingLevel>::members)
      if (m.number == n) return m.member;
  }
  return ThinkingLevel::DEFAULT;
}

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::string collate_deltas(const Json& deltas) {
  if (!deltas.is_array() || deltas.empty()) return "No files were modified.";
  std::string out;
  for (const auto& delta : deltas) {
    if (!out.empty()) out += "\n";
    const Json& path = value_or_null(delta, "filepath");
    out += "- " + (path.is_string() ? path.get<std::string>() : std::string("(unknown file)"));
    if (value_or_null(delta, "deleted") == true) out += " (deleted)";
    const Json& why = value_or_null(delta, "explanation");
    if (why.is_string() && !why.get_ref<const std::string&>().empty()) {
      std::string indented;
      for (const auto& line : pytext::splitlines(why.get<std::string>())) indented += "\n  " + line;
      out += indented;
    }
  }
  return out;
}

void print_segments(const std::vector<StyledSegment>& segments) {
  SessionStore* s = try_get_state();
  if (s != nullptr && s->tui != nullptr) {
    s->tui->print_styled(segments);
    return;
  }
  std::string all;
  for (const auto& seg : segments) all += seg.text;
  cout(all);
}

}  // namespace zembra::stage_commands
