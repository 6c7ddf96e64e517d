// /help (the whole help and one command's reference), /clear and /quit.
#include "command_handlers/help_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/prompt_editor.hpp"
#include "command_handlers/clear_cmd.hpp"
#include "command_handlers/quit_cmd.hpp"
#include "command_handlers/registry.hpp"
#include "foundation/state.hpp"
#include "support/billing_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using Pieces = std::vector<StyledSegment>;

// Lines are equal when text and style agree piece by piece; the same words split into other pieces
// count as different. The size check comes first because the loop indexes `b` by the length of
// `a`.
bool same(const Pieces& a, const Pieces& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].text != b[i].text || a[i].style != b[i].style) return false;
  return true;
}

// Makes a failed comparison readable: a green "/init" followed by white text prints as
// [/init|green][ to initialize the codebase.|white].
std::string show(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces) out += "[" + p.text + "|" + p.style + "]";
  return out;
}

// A Ui that keeps styled lines piece by piece and counts the clear and exit requests.
class AppUi : public testkit::StyledUi {
 public:
  // Counts what the commands ask of the application. The clear() that the tests call between runs
  // is the recorder's own reset and does not add to this number.
  int clears = 0;
  int exits = 0;
  void clear_output() override { ++clears; }
  void exit() override { ++exits; }
};

// The lines printed as one piece (the styled lines are kept apart in `styled`).
std::vector<testkit::RecordingUi::Printed> plain_lines(const AppUi& ui) {
  // A styled line also leaves an entry in `printed`, marked with the style "styled", so those
  // entries are filtered out to leave the headings, notices and reference texts.
  std::vector<testkit::RecordingUi::Printed> out;
  for (const auto& p : ui.printed)
    if (p.style != "styled") out.push_back(p);
  return out;
}

class HelpCmdTest : public testkit::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // The session keeps a plain pointer to this member, so the recorder has to live as long as
    // commands can run in the test.
    session().tui = &app_ui;
    // Fixes the base of the two documentation addresses, so the last lines of the help can be
    // compared in full whatever the environment holds.
    docs_ = std::make_unique<testkit::ScopedEnv>("ZEMBRA_DOCS_BASE_URL", "https://docs.example.test");
  }
  void TearDown() override {
    docs_.reset();
    // The dispatch test registers handlers in a registry that is not part of this fixture; without
    // the reset they would still be there for the next test.
    reset_handlers();
    SessionFixture::TearDown();
  }

  AppUi app_ui;
  std::unique_ptr<testkit::ScopedEnv> docs_;
};

TEST_F(HelpCmdTest, WholeHelpIsTheFortySevenLinesInOrder) {
  // The newlines inside the pieces make the blank lines between groups, so they are part of what
  // is compared. The lookup of a single command shows the same lines without them: "\n/chat
  // [continue]" here is "/chat [continue]" there.
  const std::vector<Pieces> two_piece_lines = {
      {{"/goal [continue]", "green"}, {" to set a goal for Zembra; use these directives in the goal to control behaviour:\n", "white"}},
      {{"  #full-auto", "green"}, {" Execute goal fully automatically without prompts.", "white"}},
      {{"  #clarify", "green"}, {" Force goal clarification even in full-auto mode.", "white"}},
      {{"  #no-clarify", "green"}, {" Skip goal clarification.\n", "white"}},
      {{"  #yolo", "green"}, {" Allow any shell command to be run without asking for permission.", "white"}},
      {{"  #thinking(<fast|more|max>)", "green"}, {" Adjust the AI's computational effort for the task.", "white"}},
      {{"  #llm-family(<openai|gemini|anthropic|xai>)", "green"}, {" Specify preferred LLM family.\n", "white"}},
      {{"  #commit", "green"}, {" Automatically commit changes after applying the goal.", "white"}},
      {{"  #no-commit", "green"}, {" Disable automatic commits for the goal.\n", "white"}},
      {{"  #test", "green"}, {" Run tests for the goal.", "white"}},
      {{"  #no-test", "green"}, {" Disable automatic tests for the goal.\n", "white"}},
      {{"  #build", "green"}, {" Build the project after achieving the goal.", "white"}},
      {{"  #no-build", "green"}, {" Skip building for this goal run.\n", "white"}},
      {{"  #focus(<pattern>)", "green"}, {" Files/patterns to focus model attention.", "white"}},
      {{"  #ignore(<pattern>)", "green"}, {" Exclude files/patterns from consideration.\n", "white"}},
      {{"/epic", "green"}, {" to break an epic into smaller goals.", "white"}},
      {{"/load-goals <file>", "green"}, {" to work on goals from a file.", "white"}},
      {{"\n/chat [continue]", "green"}, {" to start or continue a conversation with Zembra.", "white"}},
      {{"/init", "green"}, {" to initialize the codebase.", "white"}},
      {{"/reindex", "green"}, {" to update the codebase index.", "white"}},
      {{"/mcp <list|reload>", "green"}, {" to inspect MCP servers or reload <project-root>/.zembra/mcp.json.", "white"}},
      {{"\n/help [command]", "green"}, {" to display help (optionally for a specific command).", "white"}},
      {{"/clear", "green"}, {" to clear the output area.", "white"}},
      {{"/quit", "green"}, {" or Ctrl+Q to quit the app.", "white"}},
      {{"\n/login", "green"}, {" to login.", "white"}},
      {{"/logout", "green"}, {" to logout.", "white"}},
      {{"\n/add-funds <amount>", "green"}, {" to add funds to your account.", "white"}},
      {{"/payment-details", "green"}, {" to add or update your payment details.", "white"}},
      {{"/auto-charge <status|on|off> [charge_amount trigger_balance]", "green"}, {" to configure auto-charge settings.", "white"}},
      {{"\n/usage", "green"}, {" to display usage stats for the session.", "white"}},
      {{"/upgrade", "green"}, {" to upgrade Zembra to the latest version.", "white"}},
      {{"/logging <on|off|status>", "green"}, {" to enable/disable tool call logging.", "white"}},
      {{"/dev-rate [rate]", "green"}, {" to set or view the developer hourly rate.", "white"}},
      {{"/feedback", "green"}, {" to send us feedback.", "white"}},
      {{"\n/auto-commit <on|off|status>", "green"}, {" to enable/disable automatic commits.", "white"}},
      {{"/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]", "green"}, {" to manage linting status and commands for the project.", "white"}},
      {{"/testing <on|off|set|clear|status> [\"test command\"]", "green"}, {" to manage testing for the project.", "white"}},
      {{"/building <on|off|set|clear|status> [\"build command\"]", "green"}, {" to manage building configuration for the project.", "white"}},
  };
  // The 38 lines above and the seven added below make 45 styled lines; with the two headings that
  // gives the 47 checked further down. A new help line changes these numbers together.
  std::vector<Pieces> expected(two_piece_lines);
  expected.push_back(
      {{"\nCtrl+S", "green"}, {" or ", "white"}, {"Ctrl+Enter", "green"}, {" to submit multi-line inputs.", "white"}});
  expected.push_back({{"\nCtrl+R", "green"}, {" to reset Zembra.", "white"}});
  // The key names are pieces of their own, so this sentence has five pieces and does not fit the
  // two-piece table.
  expected.push_back({{"\nmacOS users may use the ", "white"},
                      {"Cmd", "green"},
                      {" key instead of ", "white"},
                      {"Ctrl", "green"},
                      {".", "white"}});
  expected.push_back(
      {{"\nF2", "green"}, {" to paste large amounts of text if Ctrl-V is blocked by the terminal.", "white"}});
  expected.push_back({{"\nTIP: You can use ", "white"}, {"/chat", "green"}, {" to ask Zembra for help.", "white"}});
  // Each address is shown in blue and links to exactly what it shows.
  expected.push_back({{"\nDetailed instructions are available at ", "white"},
                      {"https://docs.example.test/README.html", "blue link https://docs.example.test/README.html"}});
  expected.push_back({{"\nT&Cs are available at ", "white"},
                      {"https://docs.example.test/TandCs.html", "blue link https://docs.example.test/TandCs.html"}});

  // A missing argument and an empty one both mean the whole help. An argument of blanks does not:
  // the next test shows it refused as the command '/'.
  for (OptText argument : {OptText(), OptText("")}) {
    app_ui.clear();
    help_cmd(argument);
    // Two plain headings first, then one styled line per call and nothing else.
    ASSERT_EQ(app_ui.printed.size(), 47u);
    EXPECT_EQ(app_ui.printed[0], (testkit::RecordingUi::Printed{"\n\nHELP\n", "bold underline"}));
    EXPECT_EQ(app_ui.printed[1], (testkit::RecordingUi::Printed{"Commands:\n", "bold"}));
    // Checks the order as well as the number: from the third entry on, a plain line between the
    // styled ones would fail.
    for (std::size_t i = 2; i < 47; ++i) EXPECT_EQ(app_ui.printed[i].style, "styled") << "line " << i + 1;
    ASSERT_EQ(app_ui.styled.size(), expected.size());
    // `styled` leaves out the two headings, so its index 0 is the third line on screen; hence the
    // i + 3 in the message.
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(same(app_ui.styled[i], expected[i])) << "line " << i + 3 << ": " << show(app_ui.styled[i]);
  }
}

TEST_F(HelpCmdTest, OneCommandsReferenceByItsNormalisedKey) {
  // Three kinds of entry: one with text, one that is empty, and one whose key is not in lower
  // case.
  session().command_ref = {{"/goal", "Sets a **goal**."}, {"/empty", ""}, {"/Chat", "Written with a capital."}};
  struct Case {
    std::string argument;
    std::vector<testkit::RecordingUi::Printed> printed;
  };
  // The key is the argument without outer blanks and leading slashes, in lower case, with one
  // slash put in front. So "//Goal" and "  GOAL \t" both become "/goal", while "///" has nothing
  // left after the slashes and becomes "/".
  const std::vector<Case> cases = {
      {"goal", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      {"/goal", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      {"//Goal", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      {"  GOAL \t", {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}}},
      // The message names the key, not the typed word.
      {"FOO", {{"\nCommand '/foo' not recognized.", "red"}}},
      {"   ", {{"\nCommand '/' not recognized.", "red"}}},
      {"///", {{"\nCommand '/' not recognized.", "red"}}},
      // An empty reference text counts as missing; a key written with a capital is never found.
      {"empty", {{"\nCommand '/empty' not recognized.", "red"}}},
      {"Chat", {{"\nThe command reference has no entry for /chat; in short:", "yellow"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    app_ui.clear();
    help_cmd(c.argument);
    // Only the plain lines are compared, because the Chat case goes on to print its short line
    // from the help table as a styled one.
    EXPECT_EQ(plain_lines(app_ui), c.printed);
  }
}

// The notice differs from the one in the test before: there the reference had entries but none for
// the key, here there is no reference at all. An unknown word gets the same red refusal either
// way.
TEST_F(HelpCmdTest, WithoutTheReferenceAKnownCommandGetsItsLineFromTheTable) {
  // The reference was never downloaded (offline, or a backend without the README).
  struct Case {
    std::string argument;
    std::vector<Pieces> lines;  // the table's lines shown after the notice; none: unknown
  };
  // The lookup goes by the command word alone, without the parameters shown after it, and knows
  // "exit" as another name for /quit. The newlines that separate groups in the whole help are gone
  // from both ends of a line.
  const std::vector<Case> cases = {
      {"load-goals", {{{"/load-goals <file>", "green"}, {" to work on goals from a file.", "white"}}}},
      {"Chat", {{{"/chat [continue]", "green"}, {" to start or continue a conversation with Zembra.", "white"}}}},
      {"exit", {{{"/quit", "green"}, {" or Ctrl+Q to quit the app.", "white"}}}},
      {"add-funds", {{{"/add-funds <amount>", "green"}, {" to add funds to your account.", "white"}}}},
      {"login", {{{"/login", "green"}, {" to login.", "white"}}}},
      // /goal brings the directives listed under it.
      {"goal", {{{"/goal [continue]", "green"},
                 {" to set a goal for Zembra; use these directives in the goal to control behaviour:", "white"}},
                {{"  #full-auto", "green"}, {" Execute goal fully automatically without prompts.", "white"}}}},
      // A word that only begins like a command is no command.
      {"log", {}},
      {"foo", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    app_ui.clear();
    help_cmd(c.argument);
    // An empty list marks a word that is no command. "log" is the telling case: /login, /logout
    // and /logging all begin with it, so matching by prefix would wrongly find one.
    if (c.lines.empty()) {
      EXPECT_EQ(app_ui.printed.size(), 1u);
      EXPECT_EQ(app_ui.printed.at(0).style, "red");
      EXPECT_THAT(app_ui.printed.at(0).text, ::testing::HasSubstr("not recognized."));
      EXPECT_TRUE(app_ui.styled.empty());
      continue;
    }
    EXPECT_EQ(plain_lines(app_ui),
              (std::vector<testkit::RecordingUi::Printed>{
                  {"\nThe command reference is unavailable (it could not be downloaded); in short:", "yellow"}}));
    // At least, not exactly: the goal case lists only the first two of its lines. The assertion
    // also keeps the loop below from reading past the end of `styled`.
    ASSERT_GE(app_ui.styled.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(same(app_ui.styled[i], c.lines[i])) << show(app_ui.styled[i]);
    // The other commands must bring their own line and nothing from their neighbours in the table.
    if (c.argument != "goal") EXPECT_EQ(app_ui.styled.size(), c.lines.size());
  }
  // Every directive of /goal, and nothing after them.
  app_ui.clear();
  help_cmd("goal");
  // The /goal line and its 14 directives, from #full-auto to #ignore. The next line of the table,
  // /epic, belongs to another command and must not follow.
  ASSERT_EQ(app_ui.styled.size(), 15u);
  EXPECT_EQ(app_ui.styled.back().at(0).text, "  #ignore(<pattern>)");
}

TEST_F(HelpCmdTest, DispatchReachesTheRegisteredHandlers) {
  // Sends the function calls that dispatching may make to a port on this machine, so the test does
  // not depend on a real backend.
  testkit::ScopedEnv no_events("ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:9");
  register_session_commands();
  // Only /clear has an entry, so the heading checked below shows which word reached the help
  // command.
  session().command_ref = {{"/clear", "Empties the log."}};

  // Only the first word after /help is passed on.
  ASSERT_TRUE(dispatch_command("/help", std::nullopt, std::vector<std::string>{"clear", "goal"}));
  // Had the two words been joined, the key would have been "/clear goal", which the reference does
  // not hold.
  EXPECT_EQ(app_ui.printed.at(0).text, "\n/clear");

  // Words after /clear and /quit are ignored; /exit is /quit.
  app_ui.clear();
  dispatch_command("/clear", std::nullopt, std::vector<std::string>{"everything"});
  EXPECT_EQ(app_ui.clears, 1);
  // /clear works by one request to the application and prints nothing itself; a confirmation line
  // would land in the output just emptied.
  EXPECT_TRUE(app_ui.printed.empty());
  dispatch_command("/quit", std::nullopt, std::vector<std::string>{"now"});
  dispatch_command("/exit");
  // One exit from /quit and one from /exit, which shows that the second name reaches the same
  // handler.
  EXPECT_EQ(app_ui.exits, 2);
  EXPECT_TRUE(app_ui.printed.empty());
  // After these dispatches the session is back in command mode, ready for the next command.
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
}

TEST_F(HelpCmdTest, ClearAndQuitWithoutAnApplicationDoNothing) {
  // The recorder still exists but the session no longer points to it. The commands have to check
  // the pointer before using it, and the zero counts show that they did not reach the recorder
  // some other way.
  session().tui = nullptr;
  clear_cmd();
  quit_cmd();
  EXPECT_EQ(app_ui.clears, 0);
  EXPECT_EQ(app_ui.exits, 0);
}

}  // namespace
}  // namespace zembra::command_handlers
