/*
 * Repairs failing test files one at a time with a model. The scan in test_repair yields a list of
 * entries, and each entry goes through fix_test_file, which sends the text from build_prompt to
 * the model and returns its reply. That reply is either the word DELETED or a shell command, which
 * check_test_file puts through approval and runs, taking exit status 0 as success. Cancellation
 * leaves the stage at once, while other exceptions from one file's checkpoint or repair are logged
 * and the loop moves on.
 */
#include "stages/test_repair.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "stages/failing_test_scan.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::test_repair {

namespace {

using stage_commands::value_or_null;

auto log() { return logger::root(); }

// Kept as text because it is spliced into the prompt twice. It limits what the model is asked to
// do; no code here counts the model's rounds.
constexpr std::string_view REPEAT_LIMIT = "3";

// The prompt is cut into pieces at the points where build_prompt inserts a value, so the blank
// lines at both ends of each piece are part of the layout.
constexpr std::string_view TASK_OPENING =
    "\n# Task\nYou are a coding and testing assistant with access to filesystem tools.\nYour task is to ensure the "
    "tests in the following file pass:\n\n";

constexpr std::string_view FOCUS_TEXT =
    "\n\n**Only** focus on the tests in the above stated test file,\n**do not** concern yourself with any other "
    "failing tests.\n\n";

// Holds the same marker text as TEST_REPAIR_MARKER in the header, written out again, so a change
// to one has to be made in both.
constexpr std::string_view MARKER_AND_LOOP =
    "\n\n==ZEM==TEST_REPAIR_INSTRUCTIONS==BRA==\n\nIterate over the following steps strictly a maximum of ";

// Ends in mid-sentence: build_prompt appends REPEAT_LIMIT and then OUTPUT_OPENING, which finishes
// the sentence.
constexpr std::string_view LOOP_STEPS =
    " times:\n\n"
    "  1) Run the tests in the identified test file using the `shell_open` tool.\n\n"
    "  2) Inspect the output and determine what needs to be done to fix the\n     tests using the guidelines "
    "provided above.\n\n"
    "  3) Use the available tools to make precise edits to the test file or\n     underlying source code as required "
    "to ensure the test passes.\n\n"
    "  4) Re-run the tests in the provided test file to verify if all tests pass.\n\n"
    "  5) Repeat steps 1-4 a maximum of ";

constexpr std::string_view OUTPUT_OPENING =
    " times or until all the tests pass.\n\n## Output\n  - If the test file exists, you **must** return the test "
    "command that was\n    used to run the tests in ";

// The rest of the stage depends on this contract: is_deleted_reply looks for the word DELETED, and
// any other reply is handled as a command to run. Change the wording here together with that code.
constexpr std::string_view REPLY_CONTRACT =
    ". **Only** return the command,\n    do not include any prose, explanations, code fences or other decorations.\n"
    "    Assume your response will be passed directly to the shell.\n"
    "  - If the test file was deleted, you **must** respond with the\n    single word DELETED, do not include any "
    "prose, explanations, code fences or\n    other decorations.\n\n# Goal\n";

// Both views point at string literals, which live for the whole program, so entries can be copied
// freely.
struct ToolLine {
  std::string_view name;
  std::string_view purpose;
};

// Describes to the model the same ten tools that TEST_REPAIR_TOOLS in the header offers it, in a
// slightly different order. A tool added to or removed from one list needs the same change in the
// other, or the prompt and the offered tools disagree.
constexpr ToolLine TOOL_GUIDE[] = {
    {"dir_listing", "To list the contents of a directory."},
    {"digest_lookup", "To get summaries of files."},
    {"file_view", "To read the contents of a file."},
    {"file_patch", "To perform a precise find-and-replace on a file's content."},
    {"pattern_replace", "To perform a regex based find-and-replace."},
    {"file_write", "To create a new file or completely overwrite an existing one."},
    {"file_remove", "To delete a file."},
    {"shell_open", "To execute shell commands."},
    {"url_reader", "To retrieve a web page."},
    {"net_search", "To perform web searches."},
};

// Starts with a blank line because the last tool line is written without a newline.
constexpr std::string_view TOOL_GUIDE_CLOSING =
    "\n\nAlways use `digest_lookup` to study a file's summary before attempting\nto read a file's contents using "
    "`file_view` or a shell command.\n\nThe `shell_open` tool might require user permission to run a command "
    "which\ncould be denied. If the user provides instructions/reasons with regards\nto why permission was denied, "
    "you **must** adhere to these instructions.\n**Do not** attempt to repeat a command that has been blocked or "
    "denied.\n\n##MCP Tool Use\nYou may require the use of an MCP tool to perform the task.\nSearch available MCP "
    "capability with `mcp_tool_finder`. Its result is\na JSON array of registry-verified metadata entries, not "
    "schemas. Use each\nentry's exact `server_name` and `tool_name` with `mcp_tool_fetch`\nto inspect its full "
    "schema; search metadata is descriptive, not a\ncallable schema. Loading only makes the tool available; invoke "
    "it\nin a subsequent tool call. Non-read-only tool invocations are subject\nto user approval and may be denied. "
    "Never guess or alter identifiers.\n\n##MCP Resource Lookup\nUse MCP resource lookup when the task depends on "
    "relevant reference material\navailable through MCP that is not already answered by the codebase or "
    "context.\nFirst call `mcp_resource_finder`, select only a relevant result, then call\n`mcp_resource_view` with "
    "that result's exact `server_name` as the reader's\n`server` argument and its exact `uri`. Never guess or alter "
    "identifiers.\nResource searching and reading are read-only operations.\n";

// Goes to both the approval request and the run, so the two calls state the same purpose.
constexpr std::string_view CHECK_PURPOSE =
    "Run the tests of the repaired test file with the command the model returned, to check that they pass.";

// The entry's path; an entry without one is an error of the pass that reads it.
std::string entry_path(const Json& test_file) {
  const Json& p = value_or_null(test_file, "filepath");
  if (p.is_string()) return p.get<std::string>();
  // A value under the key that is not a string ends here too, not only a missing one.
  throw std::out_of_range("The failing-test entry has no 'filepath'");
}

// The path for the listing and log lines of the stage, whatever the entry holds.
std::string shown_path(const Json& test_file) {
  const Json& p = value_or_null(test_file, "filepath");
  // A value that is not a string is shown as its JSON text, for example null or 42, so an entry
  // that entry_path rejects can still have a result line.
  return p.is_string() ? p.get<std::string>() : p.dump();
}

// The whole entry, both fields, as it appears in the stage's log lines.
std::string entry_text(const Json& test_file) { return pyjson::dumps_default(test_file); }

// Uses two segments so that the path stays white and only the outcome word takes the colour.
void print_result(const Json& test_file, std::string_view word, std::string_view colour) {
  std::vector<StyledSegment> segments;
  segments.push_back(StyledSegment{"  " + shown_path(test_file) + ": ", "white"});
  segments.push_back(StyledSegment{std::string(word), std::string(colour)});
  stage_commands::print_segments(segments);
}

// Finds the word anywhere in the reply, in capitals only: "The file was DELETED." matches,
// "deleted" does not.
bool is_deleted_reply(const std::string& reply) { return reply.find("DELETED") != std::string::npos; }

// This helper and the next read the exception being handled, so they have to be called inside a
// catch block; elsewhere std::current_exception() is null.
std::string current_error_text() { return error_message(std::current_exception()); }
std::string current_error_trace() { return describe_error_chain(std::current_exception()); }

}  // namespace

namespace detail {

// Reads the current issue afresh on each call, so a second pass gets the goal and deltas the issue
// holds at that time. The test file's path goes in twice, once in the task and once in the output
// rules.
std::string build_prompt(std::string_view failing_test_file, std::string_view testing_cmd) {
  std::string command_section =
      "\nExecute the test command below or a modified version of it using the\n`shell_open` tool to run the tests in "
      "the provided file and receive its\noutput.\n\nTest command: `";
  command_section += testing_cmd;
  command_section += "`\n";

  const Json issue = stage_commands::current_issue();
  // The result may refer into `issue`, which is why the issue is held in a local that outlives it.
  const Json& deltas_value = value_or_null(issue, "deltas");
  // A null value is replaced by an empty array, so collate_deltas is not handed a null.
  const Json deltas = deltas_value.is_null() ? Json::array() : deltas_value;
  const std::string goal = stage_commands::goal_text(issue).value_or("No goal");
  const std::string modified = "\n# Modified Files\n" + stage_commands::collate_deltas(deltas) + "\n";

  std::string out(TASK_OPENING);
  out += failing_test_file;
  out += FOCUS_TEXT;
  out += command_section;
  out += MARKER_AND_LOOP;
  // With the limit at 3 the text reads "strictly a maximum of 3 times:", and the second insertion
  // gives "Repeat steps 1-4 a maximum of 3 times or until all the tests pass."
  out += REPEAT_LIMIT;
  out += LOOP_STEPS;
  out += REPEAT_LIMIT;
  out += OUTPUT_OPENING;
  out += failing_test_file;
  out += REPLY_CONTRACT;
  out += goal;
  out += "\n\n";
  out += modified;
  out += "\n\n# Available Tools\n";
  for (std::size_t i = 0; i < std::size(TOOL_GUIDE); ++i) {
    // The newline goes before every line but the first, which leaves the list without a trailing
    // one.
    if (i > 0) out += "\n";
    out += "  - `";
    out += TOOL_GUIDE[i].name;
    out += "`: ";
    out += TOOL_GUIDE[i].purpose;
  }
  out += TOOL_GUIDE_CLOSING;
  return out;
}

}  // namespace detail

// Takes its arguments by value because a coroutine can outlive the caller's temporaries; the
// copies stay in its frame across each suspension.
rt::awaitable<std::string> fix_test_file(Json test_file, std::string testing_cmd,
                                         std::optional<ThinkingLevel> thinking) {
  const Json issue = stage_commands::current_issue();
  // A level given by the caller wins; the issue's "thinking" value is read only when there is
  // none.
  const ThinkingLevel level = thinking ? *thinking : stage_commands::thinking_from_value(value_or_null(issue, "thinking"));
  ai::ModelParams params;
  params.tools = std::vector<std::string>(std::begin(TEST_REPAIR_TOOLS), std::end(TEST_REPAIR_TOOLS));
  // An entry without a usable path throws here, before a model is chosen or called.
  std::string prompt = detail::build_prompt(entry_path(test_file), testing_cmd);
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::TEST_REPAIR, level, stage_commands::issue_llm_family(issue));
  ai::ModelCallOptions options;
  options.owns_checkpoint = true;
  const Json result = co_await ai::model_call(std::move(models), std::move(prompt), std::move(params), std::nullopt,
                                              false, true, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION,
                                              std::move(options));
  // Only the first element of the result is used. A throw here or below reaches the handlers in
  // test_repair: in the first pass it leads to the second, and in the second it gives a FAILED
  // line.
  if (!result.is_array() || result.empty())
    throw std::out_of_range("The test repair model gave no reply (it used up its tool calls).");
  const Json& reply = result.at(0);
  if (!reply.is_string()) throw std::invalid_argument("The test repair model's reply is not a text.");
  co_return reply.get<std::string>();
}

rt::awaitable<bool> check_test_file(std::string test_file_cmd) {
  // Approval comes first and nothing is run without it. The caller sees a refusal as false, the
  // same value as a failing run, so a refusal in the first pass leads to a second repair pass.
  const bool allowed = co_await stage_commands::approve_model_command(test_file_cmd, std::string(CHECK_PURPOSE));
  if (!allowed) {
    log()->info("Check command not run: {}", test_file_cmd);
    co_return false;
  }
  // Whitespace around the model's reply, such as a trailing newline, is removed before the run.
  const Json record = co_await stage_commands::run_stage_command(pytext::py_strip(test_file_cmd), std::string(CHECK_PURPOSE));
  const Json& rc = value_or_null(record, "returncode");
  // The type test guards the conversion: a record whose return code is missing, null or not an
  // integer counts as not passing instead of throwing.
  co_return rc.is_number_integer() && rc.get<long long>() == 0;
}

void print_deleted(const Json& test_file) {
  print_result(test_file, "DELETED", "yellow");
  log()->info("Deleted test: {}", shown_path(test_file));
}

void print_passed(const Json& test_file) {
  print_result(test_file, "PASSED", "green");
  log()->info("Fixed test: {}", shown_path(test_file));
}

void print_failed(const Json& test_file) {
  // Within test_repair this outcome comes only from the second pass, as a failed first pass prints
  // no result line.
  print_result(test_file, "FAILED (unable to fix)", "red");
  log()->info("Unable to fix test: {}", shown_path(test_file));
}

// Files are handled strictly one after another, so the edits made for one file are already on disk
// when the next repair starts. The same base command serves the scan and each repair prompt; the
// check runs the model's own command instead.
rt::awaitable<void> test_repair(std::string base_testing_cmd) {
  log()->info("==TEST_REPAIR==");
  std::string why_not_run;
  // Two outcomes must be kept apart: no value means the tests could not be run, with the reason in
  // why_not_run, while an empty list means the scan found no failing file.
  const std::optional<Json> scanned = co_await failing_test_scan::failing_test_scan(base_testing_cmd, true, &why_not_run);
  if (!scanned) {
    stage_commands::print_command_failure("\nFailed to run tests.", why_not_run);
    co_return;
  }
  const Json& entries = *scanned;
  if (entries.empty()) {
    cout("\nRelated tests have passed!", "green");
    co_return;
  }

  cout("\nThe following files have failing tests:", "yellow");
  for (const auto& entry : entries) {
    cout("  " + shown_path(entry), "white");
    log()->info("Failing test file: {}", shown_path(entry));
  }
  cout("\nFixing tests:", "bold");

  for (const auto& entry : entries) {
    log()->info("Fixing test: {}", shown_path(entry));

    try {
      co_await create_new_checkpoint();
    } catch (const rt::Cancelled&) {
      // Cancellation has its own handler ahead of the general one, so it ends the stage and is not
      // logged as a failed checkpoint.
      throw;
    } catch (const std::exception&) {
      // A failed checkpoint does not stop the repair; the file is still worked on without a new
      // one.
      log()->error("Error creating a checkpoint before running tests in {}: {}\n{}", entry_text(entry),
                   current_error_text(), current_error_trace());
    }

    // First pass at the goal's own level; a deletion or a passing check ends this file.
    bool settled = false;
    try {
      const std::string reply = co_await fix_test_file(entry, base_testing_cmd);
      if (is_deleted_reply(reply)) {
        print_deleted(entry);
        log()->info("{}: DELETED", entry_text(entry));
        settled = true;
      } else if (co_await check_test_file(reply)) {
        print_passed(entry);
        log()->info("{}: PASSED", entry_text(entry));
        settled = true;
      }
    } catch (const rt::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // Only logs, since C++ forbids co_await inside a handler. `settled` stays false and control
      // falls through to the second pass below.
      log()->error("First pass at fixing test file {} failed.\n{}", entry_text(entry), current_error_trace());
    }
    // Three things lead past this line: a check that failed, a command that was not approved, and
    // an exception in the first pass.
    if (settled) continue;

    // Second pass, always at MORE.
    try {
      // The loop makes no new checkpoint between the passes, and the first pass's reply is not
      // handed on to this one.
      const std::string reply = co_await fix_test_file(entry, base_testing_cmd, ThinkingLevel::MORE);
      if (is_deleted_reply(reply)) {
        print_deleted(entry);
        log()->info("{}: DELETED", entry_text(entry));
      } else if (co_await check_test_file(reply)) {
        print_passed(entry);
        log()->info("{}: PASSED", entry_text(entry));
      } else {
        print_failed(entry);
        log()->info("{}: FAILED", entry_text(entry));
      }
    } catch (const rt::Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // An exception in the last pass gets the same FAILED line as a failing check, and the loop
      // then goes on to the next file.
      log()->error("{}: FAILED\n{}\n{}", entry_text(entry), current_error_text(), current_error_trace());
      print_failed(entry);
    }
  }
}

}  // namespace zembra::test_repair
