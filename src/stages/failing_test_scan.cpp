/*
 * Runs the test command and lets its run record decide what follows: a declined run raises, a run
 * with an error gives no list, return code zero gives an empty list, and the rest goes to a model.
 * The order of these checks matters, because each later one relies on the earlier cases being
 * gone. The prompt holds the whole run record and, when filtering, the goal and changed files of
 * the current record.
 */
#include "stages/failing_test_scan.hpp"

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "platform/text/pyjson.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::failing_test_scan {

namespace {

using stage_commands::value_or_null;

auto log() { return logger::root(); }

// Ends with an open backtick, which build_prompt closes right after the command.
constexpr std::string_view TASK_TEXT =
    "\n# Task\nExtract the list of failing test files from the provided test output below; a\nfailing test file is "
    "any file that contains a test that fails. This list\nshould be filtered as per the filtering instructions "
    "provided below.\n\nFor each filtered failing test file, construct a bulleted list in markdown\nof which tests in "
    "the file failed together with a short explanation of\nwhy it failed.\n\nExecuted Test Command: `";

constexpr std::string_view COMPLETION_TEXT =
    "\n\n# Task Completion\nTo complete your task, you *must* call the `final_reply` tool and return\nits output as "
    "your final response.\n\nIf there are no failing tests or you are unable to identify any that meet the\n"
    "conditions that may have been mentioned above, set `test_files` to an empty array.\n";

constexpr std::string_view NO_FILTER_TEXT =
    "No filtering required, return the complete list of all test files with failing tests. Do not include test "
    "files where all the tests in the file pass.";

constexpr std::string_view FILTER_RULES =
    "\nFilter the list of test files based on the following logic:\n\n"
    "  - If the stated goal below doesn't mention anything about which tests\n    should be run or fixed, then only "
    "include test files with tests that\n    cover the modified files listed below.\n\n"
    "  - If the stated goal mentions which tests or test files should be\n    considered, then use the instructions in "
    "the goal to filter the list\n    accordingly.\n\n"
    "  - If test files are in the modified files list, then always include\n    these test files in the list.\n\n"
    "  - Never include test files if all the tests in the file pass.\n\n";

// Only an integer zero counts as a pass. A missing, null or text return code, or 0.0, is treated
// as a failed run and sent to the model.
bool returncode_is_zero(const Json& record) {
  const Json& rc = value_or_null(record, "returncode");
  return rc.is_number_integer() && rc.get<long long>() == 0;
}

}  // namespace

namespace detail {

std::string build_filter_section(bool filter) {
  // Without filtering the goal record is not read at all.
  if (!filter) return std::string(NO_FILTER_TEXT);
  const Json issue = stage_commands::current_issue();
  const Json& deltas = value_or_null(issue, "deltas");
  // Missing, non-list and empty deltas all give the fixed sentence, so the rules always have a
  // modified-files entry to refer to.
  const std::string modified =
      deltas.is_array() && !deltas.empty() ? stage_commands::collate_deltas(deltas) : "No files were modified.";
  std::string out(FILTER_RULES);
  out += "## Modified Files\n";
  out += modified;
  out += "\n\n## Goal\n";
  // A record without a goal text leaves the heading with an empty body instead of failing.
  out += stage_commands::goal_text(issue).value_or("");
  out += "\n";
  return out;
}

std::string build_prompt(const std::string& testing_cmd, const Json& result, bool filter) {
  std::string out(TASK_TEXT);
  out += testing_cmd;
  out += "`\n\n# Test Output\n```json\n";
  out += pyjson::dumps_indent2(result);
  out += "\n```\n\n# Filtering Instructions\n";
  out += build_filter_section(filter);
  out += COMPLETION_TEXT;
  return out;
}

}  // namespace detail

rt::awaitable<std::optional<Json>> failing_test_scan(std::string testing_cmd, bool filter, std::string* why_not_run) {
  if (testing_cmd.empty()) co_return std::nullopt;
  log()->info("Running test command for failing-test extraction: {}", testing_cmd);
  const Json record = co_await stage_commands::run_stage_command(testing_cmd);
  // Tested before "error", so a declined run raises even if its record also carries an error.
  // `why_not_run` is left untouched in this case.
  if (value_or_null(record, "declined") == true) {
    log()->info("Test command not run: the user declined it");
    throw TestCommandDeclined("The test command was declined.");
  }
  if (pyjson::py_truthy(value_or_null(record, "error"))) {
    log()->warn("Failed to run tests");
    if (why_not_run) *why_not_run = stage_commands::why_not_run(record);
    co_return std::nullopt;
  }
  // Returning here means a passing run costs no model call.
  if (returncode_is_zero(record)) {
    log()->info("No failing tests");
    co_return Json::array();
  }

  // Filled by the second handler and turned into a ZembraError after the try block, so prompt,
  // model and reply errors share one message and keep their cause.
  std::exception_ptr failure;
  try {
    const Json issue = stage_commands::current_issue();
    std::vector<LlmModel> models =
        ai::get_model_catalog(LlmPurpose::FAILING_TESTS, std::nullopt, stage_commands::issue_llm_family(issue));
    std::string prompt = detail::build_prompt(testing_cmd, record, filter);
    ai::ModelParams params;
    params.response_format = &FailedTestFilesList;
    const Json result = co_await ai::model_call(std::move(models), std::move(prompt), std::move(params));
    // An empty list of replies throws here and is reported as a failed LLM call.
    const Json& reply = result.at(0);
    // A reply without "test_files" counts as no failing files, but one where it is present and not
    // a list, null included, is an error.
    Json files = reply.is_object() && reply.contains("test_files") ? reply.at("test_files") : Json::array();
    if (!files.is_array()) throw std::invalid_argument("the reply's 'test_files' is not a list");
    log()->info("Found {} relevant failing tests.", files.size());
    co_return files;
  } catch (const rt::Cancelled&) {
    // Cancellation passes on unchanged, so it is not logged or wrapped as a failed LLM call.
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  const std::string message = "LLM call failed while extracting failing tests: " + error_message(failure);
  log()->error("{}\n{}", message, describe_error_chain(failure));
  throw ZembraError(message, failure);
}

}  // namespace zembra::failing_test_scan
