/*
 * Runs the project's lint commands over a goal's changes and calls a model only when they cannot
 * settle the matter. lint_pass reads the "linting" block of the project config, runs the check,
 * then the fix and a second check if a fix is configured, and returns at the first pass or command
 * error. What still fails goes to the model through build_prompt, and its one-text answer is
 * printed as a pass or as a list of files. The config and the current issue are shared program
 * state that this code reads but does not write.
 */
#include "stages/lint_pass.hpp"

#include <stdexcept>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::lint_pass {

namespace {

using Json = nlohmann::ordered_json;
using stage_commands::value_or_null;

auto log() { return logger::root(); }

constexpr std::string_view TASK_TEXT =
    "\n# Task\nYou are a linting assistant with access to filesystem tools. Your task is to\nrun the project's "
    "linter and fix only the issues that remain after attempting\nthe standard fixer (if available).\n";

constexpr std::string_view TARGETS_TEXT =
    "The list below covers the files that were modified and **only** these files\nare to be linted. Ignore any "
    "file in the list that is not relevant to the\nlint command; for example, if the lint command is meant for "
    "another language\nand the list holds a Markdown `.md` file, do not lint the Markdown file.\nTarget files:\n";

// The limit of three rounds is repeated in OUTPUT_TEXT, and the tools named here have to be among
// LINT_PASS_TOOLS, so change them together.
constexpr std::string_view LOOP_TEXT =
    "\nFollow this loop strictly a maximum of 3 times or until the\nlint check reports no errors (for the target "
    "files if provided):\n  1) Run the lint check command.\n  2) If errors are reported and a fix command is "
    "available, run the fix command.\n  3) Re-run the lint check to verify if issues remain.\n  4) If issues "
    "persist, make precise edits using the available tools:\n     - `file_view` to inspect.\n     - `file_patch` and "
    "`pattern_replace` to apply fixes.\n  5) Repeat steps 1-4 until the lint check succeeds or a maximum of\n     3 "
    "times.\n";

constexpr std::string_view PERMISSION_TEXT =
    "\nThe `shell_open` tool might require user permission to run a command which\ncould be denied. If the user "
    "provides instructions/reasons with regards\nto why permission was denied, you **must** adhere to these "
    "instructions.\n**Do not** attempt to repeat a command that has been blocked or denied.\n";

// This is the contract for the answer that lint_pass parses: it compares with the same "SUCCESS"
// word and splits anything else at commas.
constexpr std::string_view OUTPUT_TEXT =
    "\n# Output\n  - If all linting errors are fixed, respond with the single word \"SUCCESS\".\n  - If after 3 "
    "attempts linting errors still remain, respond\n    with a single string holding a comma separated list of the "
    "relative\n    file paths of the files that failed the linting checks.\n";

// Returns a copy, and an empty object when the config or the block is absent or not an object, so
// callers can look up keys without checking first.
Json config_block(std::string_view name) {
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return Json::object();
  const Json& block = value_or_null(*config, name);
  return block.is_object() ? block : Json::object();
}

// A value that is not a string counts as unset, and one of blanks alone strips down to empty, so
// callers need to test only for an empty string.
std::string stripped_text(const Json& block, std::string_view key) {
  const Json& v = value_or_null(block, key);
  return v.is_string() ? pytext::py_strip(v.get<std::string>()) : std::string();
}

bool has_error(const Json& record) { return pyjson::py_truthy(value_or_null(record, "error")); }

// Only an integer 0 passes. An absent code, a text "0" or a floating 0.0 counts as a failure, so
// an incomplete record is never taken for a pass.
bool passed(const Json& record) {
  const Json& rc = value_or_null(record, "returncode");
  return rc.is_number_integer() && rc.get<long long>() == 0;
}

// Gives one piece more than there are commas and does not trim: "a.py, b.py" becomes "a.py" and "
// b.py". Empty text gives one empty piece, and a trailing comma gives an empty last piece, since
// substr() at the very end of a string is valid.
std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

namespace detail {

std::string build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                         const std::vector<std::string>& modified_files) {
  std::string out(TASK_TEXT);
  out += "\nRun the command(s) below or appropriate variations as required using the\n`shell_open` tool:\n";
  out += "  - Lint check: `" + check_cmd + "`\n";
  // Without a fix command the line is left out, which matches the loop text's condition that a fix
  // command is available.
  if (!fix_cmd.empty()) {
    out += "  - Lint fix: `" + fix_cmd + "`\n\n";
  } else {
    out += "\n";
  }
  out += "\n";
  if (!modified_files.empty()) {
    out += "\n";
    out += TARGETS_TEXT;
    for (const auto& path : modified_files) out += "  - " + path + "\n";
    out += "\n";
  } else {
    out += "\n";
  }
  out += LOOP_TEXT;
  out += PERMISSION_TEXT;
  out += OUTPUT_TEXT;
  return out;
}

}  // namespace detail

rt::awaitable<void> lint_pass() {
  log()->info("==LINT_PASS==");
  const Json linting = config_block("linting");
  // Compares with a JSON boolean, so a missing key, the text "true" or the number 1 leaves linting
  // off.
  if (value_or_null(linting, "enabled") != true) {
    cout("\nLinting not enabled (enable with /linting).", "yellow");
    co_return;
  }
  const std::string check_cmd = stripped_text(linting, "check");
  const std::string fix_cmd = stripped_text(linting, "fix");
  if (check_cmd.empty()) {
    cout("\nLinting command not specified.", "yellow");
    co_return;
  }
  const Json issue = stage_commands::current_issue();
  // Taken before any command runs, and the same list later goes into the prompt; files that the
  // fix command touches are not added to it.
  const std::vector<std::string> modified_files = stage_commands::text_list(value_or_null(issue, "modified_files"));
  if (modified_files.empty()) co_return;

  Json record = co_await stage_commands::run_stage_command(check_cmd);
  // Tested before the return code: a command that failed to run or timed out says nothing about
  // lint errors, so neither the fix nor the model is started.
  if (has_error(record)) {
    stage_commands::print_command_failure("\nLinting command failed or timed out.", stage_commands::why_not_run(record));
    co_return;
  }
  if (passed(record)) {
    cout(LINTING_PASS_MSG, "green");
    co_return;
  }

  // The fix command's return code is not consulted, only whether it ran. The second check decides,
  // and it replaces the record of the first.
  if (!fix_cmd.empty()) {
    const Json fixed = co_await stage_commands::run_stage_command(fix_cmd);
    if (has_error(fixed)) {
      stage_commands::print_command_failure("\nLinting fix command failed or timed out.", stage_commands::why_not_run(fixed));
      co_return;
    }
    record = co_await stage_commands::run_stage_command(check_cmd);
    if (has_error(record)) {
      stage_commands::print_command_failure("\nLinting command failed or timed out.", stage_commands::why_not_run(record));
      co_return;
    }
    if (passed(record)) {
      cout(LINTING_PASS_MSG, "green");
      co_return;
    }
  }

  ai::ModelParams params;
  params.tools = std::vector<std::string>(std::begin(LINT_PASS_TOOLS), std::end(LINT_PASS_TOOLS));
  // Read again because the commands above suspended this coroutine, and the issue may have changed
  // since the first read.
  const Json current = stage_commands::current_issue();
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::LINT_PASS, std::nullopt, stage_commands::issue_llm_family(current));
  std::string prompt = detail::build_prompt(check_cmd, fix_cmd, modified_files);
  ai::ModelCallOptions options;
  options.owns_checkpoint = true;
  const Json result = co_await ai::model_call(std::move(models), std::move(prompt), std::move(params), std::nullopt,
                                              false, false, MCPAccessPolicy::READ_ONLY, std::move(options));
  // The array test comes first so that at(0) below is reached only with an element to return.
  if (!result.is_array() || result.empty())
    throw std::out_of_range("The lint model gave no answer (it used up its tool calls).");
  const Json& first = result.at(0);
  if (!first.is_string()) throw std::invalid_argument("The lint model's answer is not a text.");
  const std::string answer = first.get<std::string>();
  // The match is exact; any other text is taken as the comma separated list of failing files.
  if (answer == "SUCCESS") {
    cout(LINTING_PASS_MSG, "green");
    co_return;
  }
  cout("\nThe following files still have linting errors:", "red");
  std::string listing;
  const std::vector<std::string> pieces = split_at_commas(answer);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) listing += "\n";
    listing += "  " + pieces[i];
  }
  cout(listing);
}

}  // namespace zembra::lint_pass
