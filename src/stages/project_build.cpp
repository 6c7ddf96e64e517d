/*
 * Runs the configured build once and hands a failing build to a model that edits files and reruns
 * the command itself. project_build separates three outcomes of the run: a command error ends the
 * stage with a message, return code 0 ends it with success, and anything else leads to the repair.
 * The run record then goes into the prompt beside the folder tree, so the model starts from the
 * actual build output. The model's answer is either the agreed success word or a short reason,
 * which is printed for the user.
 */
#include "stages/project_build.hpp"

#include <stdexcept>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "index/codebase.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::project_build {

namespace {

using Json = nlohmann::ordered_json;
using stage_commands::value_or_null;

auto log() { return logger::root(); }

constexpr std::string_view TOOLS_TEXT =
    "\nAvailable tools:\n"
    "    - `dir_listing`: To list the contents of a directory.\n"
    "    - `file_view`: To read the contents of files.\n"
    "    - `file_patch`: To edit a file.\n"
    "    - `pattern_replace`: To make regex based replacements in a file.\n"
    "    - `shell_open`: To execute shell commands.\n"
    "    - `url_reader`: To retrieve a web page.\n"
    "    - `net_search`: To perform web searches.\n";

// lint_pass holds its own copy of this wording, so a change here does not reach the lint prompt.
constexpr std::string_view PERMISSION_TEXT =
    "\nThe `shell_open` tool might require user permission to run a command which\ncould be denied. If the user "
    "provides instructions/reasons with regards\nto why permission was denied, you **must** adhere to these "
    "instructions.\n**Do not** attempt to repeat a command that has been blocked or denied.\n";

// Gives the command without surrounding blanks, or an empty string when the config is absent or
// not an object, or when "command" is not a string.
std::string build_command() {
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return {};
  const Json& block = value_or_null(*config, "building");
  const Json& command = value_or_null(block, "command");
  return command.is_string() ? pytext::py_strip(command.get<std::string>()) : std::string();
}

}  // namespace

namespace detail {

// Both arguments are taken by value because the coroutine suspends while the tree is built and
// must own what it uses afterwards.
rt::awaitable<std::string> build_prompt(std::string build_cmd, Json result) {
  // The limit is written into the prompt in three places, all from MAX_ATTEMPTS, so changing the
  // constant keeps them in step. With 5, the model reads "a maximum of 5 times" and "after 5
  // attempts". Nothing here counts the rounds; the limit is an instruction to the model.
  const std::string limit = std::to_string(MAX_ATTEMPTS);
  // Copies the project's file list, so moving it into build_tree leaves the shared state intact.
  std::vector<std::string> files = get_project_state().project_files;
  const std::vector<std::string> lines = co_await codebase::build_tree(std::move(files), true, true);
  std::string tree;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes before every line but the first, so three lines get two newlines and the
    // tree has no trailing one.
    if (i > 0) tree += "\n";
    tree += lines[i];
  }
  // The whole record is embedded as indented JSON, which is why the prompt puts it in a json
  // fence.
  const std::string record = pyjson::dumps_indent2(result);

  std::string out = "\n# Task\n";
  out += "You are a build assistant with access to filesystem tools. Your task is to\n";
  out += "get the project to build successfully.\n";
  out += "\nIterate over the following steps strictly a maximum of " + limit + " times:\n";
  out += "    1) If the build failed, inspect relevant files using `file_view`.\n";
  out += "    2) Apply precise edits using `file_patch` or `pattern_replace` where necessary\n";
  out += "       to fix the build issue. *Do not* modify files using shell\n";
  out += "       commands.\n";
  out += "    3) Other operations may be needed, such as installing libraries or packages;\n";
  out += "       use `shell_open` for these.\n";
  out += "    4) Re-run the build command using `shell_open` to verify if\n";
  out += "       issues remain.\n";
  out += "    5) Repeat steps 1-4 until the build succeeds or a maximum of\n";
  out += "       " + limit + " times.\n";
  out += "\nBuild command: `" + build_cmd + "`\n";
  out += "\nImportant restrictions:\n    - Only modify files necessary to get the build to succeed.\n";
  out += TOOLS_TEXT;
  out += PERMISSION_TEXT;
  out += "\n# Context\nThe previous build run produced the following output:\n```json\n" + record + "\n```\n";
  out += "\n# Codebase Folder Structure\n" + tree + "\n";
  out += "\n# Output\n";
  // project_build compares the answer with this exact word, so the two must change together.
  out += "    - If the build succeeds, respond with the single word \"SUCCESS\".\n";
  out += "    - If after " + limit + " attempts, the build still fails, respond\n";
  out += "      with a short description (<150 chars) of why the build failed.\n";
  co_return out;
}

}  // namespace detail

rt::awaitable<void> project_build() {
  log()->info("==PROJECT_BUILD==");
  const std::string command = build_command();
  const Json record = co_await stage_commands::run_stage_command(command);
  // Checked ahead of the return code: a command that did not run or timed out gives the model no
  // build result to repair, so the stage only reports it.
  if (pyjson::py_truthy(value_or_null(record, "error"))) {
    stage_commands::print_command_failure("\nProject build failed or timed out.", stage_commands::why_not_run(record));
    co_return;
  }
  const Json& rc = value_or_null(record, "returncode");
  // A return code that is absent or not an integer is no success and falls through to the repair.
  if (rc.is_number_integer() && rc.get<long long>() == 0) {
    cout("\nProject build succeeded!", "green");
    co_return;
  }

  ai::ModelParams params;
  params.tools = std::vector<std::string>(std::begin(PROJECT_BUILD_TOOLS), std::end(PROJECT_BUILD_TOOLS));
  const Json issue = stage_commands::current_issue();
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::PROJECT_BUILD, std::nullopt, stage_commands::issue_llm_family(issue));
  // The record is passed as a copy, and the prompt gets the same stripped command that was just
  // run, so the model repeats exactly that build.
  std::string prompt = co_await detail::build_prompt(command, record);
  ai::ModelCallOptions options;
  options.owns_checkpoint = true;
  const Json result = co_await ai::model_call(std::move(models), std::move(prompt), std::move(params), std::nullopt,
                                              false, false, MCPAccessPolicy::READ_ONLY, std::move(options));
  if (!result.is_array() || result.empty())
    throw std::out_of_range("The build model gave no answer (it used up its tool calls).");
  const Json& first = result.at(0);
  // A structured value here would make the text conversion below fail with a less telling JSON
  // type error.
  if (!first.is_string()) throw std::invalid_argument("The build model's answer is not a text.");
  const std::string answer = first.get<std::string>();
  if (answer == "SUCCESS") {
    cout("\nBuild succeeded!", "green");
    co_return;
  }
  cout("\nBuild failed.", "red");
  // Any answer other than the success word is shown as it came, as the reason for the failure; the
  // 150 character limit is only asked for in the prompt.
  cout(answer, "white");
}

}  // namespace zembra::project_build
