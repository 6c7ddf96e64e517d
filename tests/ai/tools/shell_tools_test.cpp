// The allow-listed and the permission-checked shell tools, driven through the headless Ui.
#include <gtest/gtest.h>

#include "ai/tools/shell_command_policy.hpp"
#include "ai/tools/shell_guarded.hpp"
#include "ai/tools/shell_open.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "ai/tools/tool_support.hpp"
#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace {

using namespace zembra;
using namespace zembra::ai::tools;
namespace fs = std::filesystem;
using Printed = zembra::testkit::RecordingUi::Printed;

// Scratch project, recording Ui and log sink for both tools. The data folder is the witness:
// commands that try to remove it are refused, and its file has to survive.
class ShellTools : public zembra::testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    root_.write("notes.txt", "alpha\nbeta\n");
    root_.write("data/keep.txt", "precious");
  }

  // Runs the coroutine to its end and parses the reply, so tests compare JSON values and are not
  // tied to key spacing in the text.
  Json guarded(std::string command) {
    return Json::parse(rt::run_until_complete(shell_guarded(std::move(command))));
  }
  Json open(std::string command, std::string reason = "clean") {
    return Json::parse(rt::run_until_complete(shell_open(std::move(command), std::move(reason))));
  }
  // Builds the expected record with the tools' own shell_error, so a comparison covers the
  // complete record and not just its message.
  static Json failure(const std::string& command, const std::string& err) {
    return Json::parse(shell_error(command, err));
  }
  std::vector<std::string> info_lines() { return sink->lines(spdlog::level::info); }
  std::vector<std::string> error_lines() { return sink->lines(spdlog::level::err); }
  bool data_kept() { return fs::exists(root() / "data" / "keep.txt"); }
};

// ---------------------------------------------------------------------------------------------
// shell_guarded

TEST_F(ShellTools, GuardedRefusesABlankCommandAndLogsItAsReceived) {
  // The record carries the trimmed command, here an empty string, while the log line keeps the
  // three blanks. Logging therefore has to use the command as it came in.
  EXPECT_EQ(guarded("   "), failure("", "Empty command received."));
  EXPECT_EQ(info_lines(), std::vector<std::string>{"[TOOL] shell_guarded('   ')"});
}

TEST_F(ShellTools, GuardedRunsTheTrimmedCommandInTheProject) {
  Json r = guarded("  cat notes.txt  ");
  EXPECT_EQ(r["command"], "cat notes.txt");
  EXPECT_EQ(r["stdout"], "alpha\nbeta\n");
  EXPECT_EQ(r["returncode"], 0);
  // The first sandboxed command of the process also logs which confinement applies.
  ASSERT_FALSE(info_lines().empty());
  EXPECT_EQ(info_lines().front(), "[TOOL] shell_guarded('  cat notes.txt  ')");
  // A non-zero exit is a run record, not a failure record.
  Json miss = guarded("grep gamma notes.txt");
  // grep exits with 1 when no line matches. The caller has to see that as an ordinary result, with
  // its return code, and not as a tool error.
  EXPECT_EQ(miss["returncode"], 1);
  EXPECT_EQ(miss["timed_out"], false);
}

// Compares complete failure records for redirection, glued operators, a line break and a
// substitution, then checks the disk, because a refusal text alone would not prove that nothing
// ran.
TEST_F(ShellTools, GuardedGivesThePolicyRefusalAndRunsNothing) {
  EXPECT_EQ(guarded("cat notes.txt > copy.txt"), failure("cat notes.txt > copy.txt", std::string(REDIRECTION_BLOCKED)));
  EXPECT_FALSE(fs::exists(root() / "copy.txt"));
  EXPECT_EQ(guarded("ls;rm -rf data"), failure("ls;rm -rf data", "BLOCKED: Command `ls;rm` is not authorised."));
  EXPECT_EQ(guarded("ls -la;rm -rf data"), failure("ls -la;rm -rf data", "BLOCKED: Command `rm` is not authorised."));
  EXPECT_EQ(guarded("ls\nrm -rf data"), failure("ls\nrm -rf data", "BLOCKED: Command `rm` is not authorised."));
  EXPECT_EQ(guarded("ls $(rm -rf data)"), failure("ls $(rm -rf data)", std::string(SHELL_SYNTAX_BLOCKED)));
  EXPECT_TRUE(data_kept());
  // This tool refuses outright: no prompt is printed and no choice is requested, which is what
  // sets it apart from shell_open.
  EXPECT_TRUE(ui.printed.empty());
  EXPECT_TRUE(ui.choice_requests.empty());
}

// The policy passes a command with an open quote, so the refusal comes from the tool's own
// splitting. The caller gets a fixed text and the cause goes to the error log.
TEST_F(ShellTools, GuardedAnswersAnUnsplittableCommandWithTheFixedError) {
  EXPECT_EQ(guarded("echo 'unclosed"), failure("echo 'unclosed", "Error running the command"));
  EXPECT_EQ(error_lines(), std::vector<std::string>{"Error executing shell command 'echo 'unclosed': No closing quotation"});
}

// touch is not free by itself, as the second command shows; the first passes because it equals the
// configured build command.
TEST_F(ShellTools, GuardedRunsTheConfiguredBuildCommand) {
  session().project.project_config = Json::parse(R"({"building": {"command": "touch built.txt"}})");
  EXPECT_EQ(guarded("touch built.txt")["returncode"], 0);
  EXPECT_TRUE(fs::exists(root() / "built.txt"));
  EXPECT_TRUE(guarded("touch other.txt")["error"] == true);
}

TEST_F(ShellTools, GuardedWithoutASessionFailsBeforeLogging) {
  // Drops the session the fixture made. The tool has to throw before its log line, so the sink
  // stays empty.
  reset_state_for_tests();
  EXPECT_THROW(rt::run_until_complete(shell_guarded("ls")), std::runtime_error);
  EXPECT_TRUE(info_lines().empty());
}

// ---------------------------------------------------------------------------------------------
// shell_open

TEST_F(ShellTools, OpenRunsWhatThePolicyPassesWithoutAsking) {
  Json r = open("cat notes.txt");
  EXPECT_EQ(r["stdout"], "alpha\nbeta\n");
  EXPECT_TRUE(ui.choice_requests.empty());
  // The first sandboxed command of the process also logs which confinement applies.
  ASSERT_FALSE(info_lines().empty());
  EXPECT_EQ(info_lines().front(), "[TOOL] shell_open(cat notes.txt)");
}

TEST_F(ShellTools, OpenRefusesBlankAndUnsplittableCommands) {
  EXPECT_EQ(open("   "), failure("", "Empty command received."));
  EXPECT_EQ(info_lines(), std::vector<std::string>{"[TOOL] shell_open(   )"});
  // Yolo mode skips the permission question but not the splitting, so a command with an open quote
  // still fails and is logged.
  session().workflow.issue["yolo"] = true;
  EXPECT_EQ(open("echo 'abc"), failure("echo 'abc", "Error running the command"));
  EXPECT_EQ(error_lines(), std::vector<std::string>{"Error executing shell command 'echo 'abc': No closing quotation"});
}

// With both flags set yolo wins: full_auto alone would refuse the command, as the next test shows,
// while here it runs without a prompt.
TEST_F(ShellTools, OpenInYoloModeRunsBlockedCommandsSilently) {
  session().workflow.issue["yolo"] = true;
  session().workflow.issue["full_auto"] = true;
  EXPECT_EQ(open("touch made.txt")["returncode"], 0);
  EXPECT_TRUE(fs::exists(root() / "made.txt"));
  EXPECT_TRUE(ui.printed.empty());
  EXPECT_TRUE(ui.choice_requests.empty());
}

TEST_F(ShellTools, OpenRefusesUnattendedRunsWithTheRightText) {
  // A goal given on the command line means nobody is there to answer, so a blocked command is
  // refused with a text of its own instead of a question.
  session().cli_options["goal"] = "goal.txt";
  EXPECT_EQ(open("rm -rf data"), failure("rm -rf data", std::string(UNATTENDED_CLI_REFUSAL)));
  session().workflow.issue["full_auto"] = true;  // the full-auto check comes first
  EXPECT_EQ(open("rm -rf data"), failure("rm -rf data", "BLOCKED: Command `rm` is not authorised."));
  EXPECT_TRUE(ui.printed.empty());
  EXPECT_TRUE(data_kept());
  // A granted command runs even when nobody is there to ask.
  session().workflow.approved_shell_commands.insert(canonicalize_command("touch  granted.txt"));
  EXPECT_EQ(open("touch granted.txt")["returncode"], 0);
  EXPECT_TRUE(fs::exists(root() / "granted.txt"));
}

TEST_F(ShellTools, OpenShowsTheNineLinePromptAndADenialLeavesDataInPlace) {
  ui.choice_script = {"d"};
  // The refusal names `ls;` because the semicolon is glued to the first word. The reason is passed
  // with blanks at both ends, and the prompt below shows them untouched, hence the two blanks
  // after "Reason:".
  EXPECT_EQ(open("ls; rm -rf data", " tidy up "), failure("ls; rm -rf data", "BLOCKED: Command `ls;` is not authorised."));
  EXPECT_TRUE(data_kept());
  const std::vector<Printed> expected = {
      {"\nZembra needs your permission to run the following shell command:", "white"},
      {"\nls; rm -rf data", "blue"},
      {"\nReason:  tidy up ", "white"},
      {"\nGrant permission?", "default"},
      {"  (Y) Yolo, allow all commands for this goal.", "green"},
      {"  (G) Grant, just for this goal.", "yellow"},
      {"  (D) Deny, do not run the command.", "red"},
      {"  (R) Deny, and provide a reason.", "red"},
      {"\nCtrl+R to reset.", "white"},
  };
  EXPECT_EQ(ui.printed, expected);
  // The keys are offered in the order of the printed lines; the Ctrl+R line is a hint and adds no
  // key.
  EXPECT_EQ(ui.choice_requests, (std::vector<std::vector<std::string>>{{"y", "g", "d", "r"}}));
  EXPECT_EQ(ui.events.back(), "disable_input:Continuing");
}

TEST_F(ShellTools, OpenShowsControlCharactersVisibly) {
  ui.choice_script = {"d"};
  // The three bytes e2 80 ae are UTF-8 for U+202E, which reverses the direction of text. Shown
  // raw, it or the carriage return and escape sequence could make the user approve something other
  // than what is on the screen.
  open("rm x\r\x1b[2Kls\xe2\x80\xae", "why\x1b[31m\nnext");
  // Guards the indexed reads below, which would run past the end if the prompt were cut short.
  ASSERT_GE(ui.printed.size(), 3u);
  EXPECT_EQ(ui.printed[1].text, "\nrm x\\r\\x1b[2Kls\\u202e");
  // The reason stays on its own line: line breaks cannot draw a prompt above the real one.
  EXPECT_EQ(ui.printed[2].text, "\nReason: why\\x1b[31m\\nnext");
}

TEST_F(ShellTools, OpenGrantCoversTheSameCanonicalCommandForTheGoal) {
  ui.choice_script = {"g"};
  EXPECT_EQ(open("touch  a.txt")["returncode"], 0);
  EXPECT_EQ(ui.choice_requests.size(), 1u);
  // The set holds the form with one blank although the command came with two, and that is why the
  // next call finds its grant.
  EXPECT_TRUE(session().workflow.approved_shell_commands.contains("touch a.txt"));
  EXPECT_EQ(open("touch a.txt")["returncode"], 0);  // no second question
  EXPECT_EQ(ui.choice_requests.size(), 1u);
  ui.choice_script = {"d"};
  EXPECT_EQ(open("touch b.txt")["error"], true);  // another command asks again
  EXPECT_EQ(ui.choice_requests.size(), 2u);
  EXPECT_FALSE(fs::exists(root() / "b.txt"));
}

TEST_F(ShellTools, OpenYoloAnswerAllowsTheRestOfTheGoal) {
  // Just one answer is scripted; the second command has to run on the flag stored in the session's
  // issue, without asking again.
  ui.choice_script = {"y"};
  EXPECT_EQ(open("touch y1.txt")["returncode"], 0);
  EXPECT_EQ(ui.texts_in("yellow").back(), "\nYOLO mode enabled for this session. All commands will be allowed.");
  EXPECT_EQ(session().workflow.issue["yolo"], true);
  ui.clear();
  EXPECT_EQ(open("touch y2.txt")["returncode"], 0);
  EXPECT_TRUE(ui.printed.empty());
  // Still the one question from the first command, since clearing the Ui leaves the recorded
  // requests in place.
  EXPECT_EQ(ui.choice_requests.size(), 1u);
}

TEST_F(ShellTools, OpenDenialWithAReason) {
  ui.choice_script = {"r"};
  ui.input_script = {"  too risky  "};
  // The typed reason is trimmed before it goes into the record and onto the screen.
  EXPECT_EQ(open("rm -rf data"),
            failure("rm -rf data",
                    "PERMISSION DENIED - The user provided the following reason for denying permission:\n\ntoo risky"));
  EXPECT_TRUE(data_kept());
  EXPECT_EQ(session().workflow.input_mode, InputMode::WAITING_FOR_TEXT);
  EXPECT_EQ(ui.printed[ui.printed.size() - 2], (Printed{"\nPlease provide a reason for the denial:", "default"}));
  EXPECT_EQ(ui.printed.back(), (Printed{"\nDenial reason: too risky", "blue"}));
  // Takes the last five events to fix the order: input is disabled after the choice, enabled for
  // the text, waited for, then disabled again.
  const std::vector<std::string> tail(ui.events.end() - 5, ui.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"get_choice", "disable_input:Continuing",
                                            "enable_input:Enter your reason here (Ctrl+S/Ctrl+Enter to submit)",
                                            "wait_for_input", "disable_input:Continuing"}));
}

TEST_F(ShellTools, OpenBlankDenialReasonGivesThePolicyMessage) {
  ui.choice_script = {"r"};
  ui.input_script = {"   "};
  EXPECT_EQ(open("rm -rf data"), failure("rm -rf data", "BLOCKED: Command `rm` is not authorised."));
  // The last printed line is still the question, so no "Denial reason" line follows a blank
  // answer.
  EXPECT_EQ(ui.printed.back(), (Printed{"\nPlease provide a reason for the denial:", "default"}));
}

// A Ui whose question stays open until the test cancels the tool.
class OpenQuestionUi : public zembra::testkit::RecordingUi {
 public:
  asio::awaitable<std::string> get_choice(std::vector<std::string> keys) override {
    // Recorded before the wait, so the test can tell that the tool has reached its question.
    choice_requests.push_back(keys);
    co_return co_await pending->wait();
  }
  rt::InputFuturePtr pending = rt::make_input_future();
};

TEST_F(ShellTools, OpenLetsCancellationThroughWhileAsking) {
  OpenQuestionUi waiting;
  session().tui = &waiting;
  std::optional<std::string> reply;
  // The reply is assigned only if the tool returns, so a value left unset proves that the
  // cancellation passed through it and was not turned into a failure record.
  rt::Task task = rt::spawn([&]() -> asio::awaitable<void> { reply = co_await shell_open("rm -rf data", "x"); }, "tool");
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    // Cancelling earlier could stop the task before it asks, and the test would then show nothing
    // about the open question.
    EXPECT_TRUE(co_await testkit::co_wait_until([&] { return !waiting.choice_requests.empty(); }));
    task.cancel();
    // Waits within a limit for the task to finish, because it still refers to the local Ui and
    // reply.
    co_await rt::wait_done(task, testkit::kConditionLimit);
  }());
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(reply.has_value());
  EXPECT_TRUE(error_lines().empty());
  EXPECT_TRUE(data_kept());
}

// Looks the tools up by name and calls them with JSON arguments, as opposed to the direct calls
// above. A missing command argument throws instead of running an empty command.
TEST_F(ShellTools, BothToolsAreRegisteredAsAsyncTools) {
  for (const char* name : {"shell_guarded", "shell_open"}) {
    const ToolFunction* tool = find_tool(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_TRUE(static_cast<bool>(tool->async)) << name;
  }
  zembra::ai::ToolCallContext ctx;
  const Json args = {{"command", "cat notes.txt"}, {"reason", "read"}};
  EXPECT_EQ(Json::parse(rt::run_until_complete(find_tool("shell_open")->async(ctx, args)))["stdout"], "alpha\nbeta\n");
  EXPECT_THROW(rt::run_until_complete(find_tool("shell_guarded")->async(ctx, Json::object())), std::invalid_argument);
}

}  // namespace
