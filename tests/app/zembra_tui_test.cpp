/*
 * Drives the whole terminal application on a headless screen: start-up, output log, input box,
 * spinner, prompts, keys and shut-down. The fixture builds the application on a session with
 * stubbed services, mounts it on the screen and runs the event loop until things settle; key
 * presses take the same path. Prompts wait inside spawned coroutines while the test presses the
 * keys that answer or cancel them. Services and settings must be in place before start(), because
 * start-up runs them at once. A few tests of pure functions need no screen.
 */
#include "app/zembra_tui.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/term/headless.hpp"
#include "platform/term/log_view.hpp"
#include "support/core_fixtures.hpp"
#include "support/signin_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Ends on its first step, so a stubbed service is finished as soon as it is awaited.
asio::awaitable<void> idle() { co_return; }

// Start-up services that touch no network: every later subsystem's slot does nothing.
AppServices quiet_services() {
  // Sign-in, start-up tracking and the batch goal keep the defaults of AppServices; tests that
  // care about them replace the slot.
  AppServices s;
  s.load_mcp_configuration = [] { return idle(); };
  s.set_project_files = [] { return idle(); };
  s.release_watch = [] { return idle(); };
  s.check_version_lifecycle = [](SessionStore&) { return idle(); };
  s.cleanup_checkpoints = [] { return idle(); };
  s.readme_reader = [] { return idle(); };
  return s;
}

// Records the timeout the shut-down gives the MCP close and when it came, and can fail it.
class RecordingMcpManager : public McpLinkManager {
 public:
  // Empty until the close is called. A call without a timeout is stored as -1, which the range
  // checks of the shut-down tests reject.
  std::optional<double> closed_with;
  rt::Clock::time_point closed_at;
  bool fail = false;
  asio::awaitable<void> aclose(std::optional<double> timeout) override {
    closed_with = timeout.value_or(-1);
    // Noted before the failure is raised, so the time is known for a failing close too.
    closed_at = rt::now();
    // The co_return makes this a coroutine, so the error surfaces where the close is awaited and
    // not at the call.
    if (fail) throw std::runtime_error("close failed");
    co_return;
  }
};

class App : public testkit::SessionFixture {
 protected:
  // A test that needs its own services, settings file or command-line options must prepare them
  // before this call. The few rows some tests ask for make the log overflow quickly.
  void start(AppServices services = quiet_services(), int rows = 24) {
    app = std::make_unique<ZembraTui>(session(), std::move(services));
    screen = std::make_unique<term::Headless>(*app, 80, rows);
    rt::run_until_complete(screen->start());
    settle();
  }
  void TearDown() override {
    if (app) {
      // The tasks may use the application, so they are cancelled and given a turn of the loop
      // while it still exists.
      for (auto& t : app->background_tasks()) t.cancel();
      rt::run_until_complete(rt::sleep(5ms));
    }
    // The screen was built on a reference to the application, so it has to go first.
    screen.reset();
    app.reset();
    SessionFixture::TearDown();
  }
  // Runs the loop until the screen has caught up; needed after input or output before the state is
  // read.
  void settle() { rt::run_until_complete(screen->settle()); }
  void press(std::string_view key) { rt::run_until_complete(screen->press(key)); }
  std::string log_text() { return app->output_area()->plain_text(); }

  std::unique_ptr<ZembraTui> app;
  std::unique_ptr<term::Headless> screen;
};

// --- construction, widgets, start-up ---------------------------------------------------------------

TEST_F(App, ConstructionPointsTheSessionAtTheApplicationAndComposesTheWidgets) {
  // Does not use start(), because the test looks at the moment between construction and
  // composition, when the input pointer is still null.
  app = std::make_unique<ZembraTui>(session(), quiet_services());
  EXPECT_EQ(session().tui, app.get());
  EXPECT_EQ(app->input, nullptr);
  screen = std::make_unique<term::Headless>(*app, 80, 24);
  rt::run_until_complete(screen->start());
  ASSERT_NE(app->input, nullptr);
  EXPECT_EQ(app->input->id(), "input");
  EXPECT_EQ(app->focused(), app->input);
  EXPECT_EQ(app->input->tab_behavior(), term::TabBehavior::Indent);
  ASSERT_NE(app->query("input-container"), nullptr);
  ASSERT_NE(app->output_area(), nullptr);
  // The log cannot take the focus, so typed keys stay with the input box.
  EXPECT_FALSE(app->output_area()->can_focus());
}

TEST_F(App, StartUpPrintsTheWelcomeTextAndHandsOverThePrompt) {
  start();
  std::string text = log_text();
  const char* in_order[] = {"Welcome to Zembra! \U0001F918",
                            "(Preview release: v" ZEMBRA_VERSION ")",
                            "Working directory: " ,
                            "\U0001F446 Make sure the working directory above is the project root.",
                            "New Features:",
                            "  \u2022 MCP support for tools and resources.",
                            "Steps to start Zembrin'! \U0001F918",
                            "  1. Log in using /login",
                            "  2. Add funds to your account using /add-funds <amount>",
                            "  3. Initialise Zembra using /init",
                            "Once ready, tell Zembra your goal using /goal",
                            "Chat with Zembra about your codebase using /chat",
                            "Enter /help for instructions.",
                            "Suggested workflows:",
                            "  \u2022 If you know what you want, e.g. a new feature, use /goal.",
                            ("  \u2022 If unsure, e.g. debugging, start in /chat to understand the issue, then ask "
                             "the AI to launch a goal in the chat.")};
  // Each search starts where the last match was found, so a line that appears too early counts as
  // missing. The working directory itself varies and is checked separately below.
  std::size_t at = 0;
  for (const char* line : in_order) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  EXPECT_THAT(text, HasSubstr(session().project.project_root.string()));
  // Settings completed and written back; the prompt is the user's at once.
  EXPECT_TRUE(std::filesystem::exists(home() / ".zembra.json"));
  // The session started without this entry, so finding it shows that start-up filled in the
  // missing settings.
  EXPECT_TRUE(session().user_settings.contains("login"));
  EXPECT_FALSE(app->is_input_disabled());
  EXPECT_EQ(app->input->placeholder(), COMMAND_PLACEHOLDER);
  EXPECT_TRUE(session().tasks.auto_login_task);
  EXPECT_TRUE(session().tasks.current_mcp_settings_task);
}

struct LoginCase {
  const char* name;
  const char* settings;
  bool logging_in;
};

// Joins the application fixture with a table of settings files, so each row starts a fresh
// application.
class StartUpSignIn : public App, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(StartUpSignIn, ShowsLoggingYouInOnlyForASavedAutomaticSignIn) {
  // Start-up reads this file, so it has to be written before start().
  std::ofstream(home() / ".zembra.json") << GetParam().settings;
  bool login_ran = false;
  AppServices services = quiet_services();
  // The long sleep holds the sign-in open; if it ended at once, the busy look would be gone before
  // the checks.
  services.attempt_auto_login = [&login_ran]() -> asio::awaitable<void> {
    login_ran = true;
    co_await rt::sleep(1h);  // still signing in
  };
  start(services);
  EXPECT_TRUE(login_ran);  // the sign-in task runs whatever the settings say
  EXPECT_EQ(app->is_input_disabled(), GetParam().logging_in);
  if (GetParam().logging_in) {
    EXPECT_EQ(app->spinner_message, "Logging you in");
    EXPECT_TRUE(app->spinner_task);
  }
}

// A saved token is required, and a missing "auto" counts as on: {"token": "t"} alone shows the
// message, while "auto": false with the same token does not.
INSTANTIATE_TEST_SUITE_P(Settings, StartUpSignIn,
                         ::testing::Values(LoginCase{"no_settings_file", "", false},
                                           LoginCase{"auto_and_token", R"({"login": {"auto": true, "token": "t"}})", true},
                                           LoginCase{"token_without_auto", R"({"login": {"token": "t"}})", true},
                                           LoginCase{"auto_off", R"({"login": {"auto": false, "token": "t"}})", false},
                                           LoginCase{"no_token", R"({"login": {"auto": true}})", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(App, AFailingStartUpStepStillGivesTheWelcomeAndThePrompt) {
  AppServices services = quiet_services();
  // Fails as a plain call, before any task exists.
  services.track_startup = [] { throw std::runtime_error("analytics down"); };
  // With no co_await or co_return in it, this lambda is an ordinary function: it throws when it is
  // called and never hands back a coroutine. Start-up has to guard the call as well as the wait.
  services.cleanup_checkpoints = []() -> asio::awaitable<void> { throw std::runtime_error("never started"); };
  start(services);
  EXPECT_THAT(log_text(), HasSubstr("Suggested workflows:"));
  EXPECT_FALSE(app->is_input_disabled());
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
}

// The start-up file list runs as a background task: when it fails (a project that meets the
// listing bound, say), its reason reaches the log as a failed start-up step's does.
TEST_F(App, AFailedStartUpFileListIsLoggedWithItsReason) {
  // Installed before start-up so that an early failure is caught too.
  testkit::LogCapture logs;
  AppServices services = quiet_services();
  services.set_project_files = []() -> asio::awaitable<void> {
    // The pause lets start-up move on, so the error comes out of a background task and not out of
    // the call.
    co_await rt::sleep(1ms);
    throw std::runtime_error("the listing met its bound");
  };
  start(services);
  const std::string expected = "Start-up step 'project file listing' failed: the listing met its bound";
  // The minute is only an upper limit for a slow machine; the loop below leaves as soon as the
  // line appears.
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!logs.contains(expected) && std::chrono::steady_clock::now() < until) rt::run_until_complete(rt::sleep(10ms));
  EXPECT_TRUE(logs.contains(expected)) << logs.all();
  EXPECT_THAT(log_text(), HasSubstr("Suggested workflows:"));
}

class CommandLineGoal : public App, public ::testing::WithParamInterface<const char*> {};

TEST_P(CommandLineGoal, RunnerStartsOnlyWithAGoalFile) {
  std::string goal = GetParam();
  // The key is set only for a real file name, so the other row starts with no goal option at all.
  if (!goal.empty()) session().cli_options["goal"] = goal;
  bool ran = false;
  AppServices services = quiet_services();
  services.batch_goal = [&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  start(services);
  EXPECT_EQ(ran, !goal.empty());
}

INSTANTIATE_TEST_SUITE_P(GoalOption, CommandLineGoal, ::testing::Values("", "goal.md"));

// --- output log -------------------------------------------------------------------------------------

TEST_F(App, PrintRendersMarkdownInAnyCaseAndNeutralisesControls) {
  start();
  // Removes the welcome text, so the count at the end covers only the four prints below.
  app->output_area()->clear();
  app->print("**strong** words", "MarkDown");
  app->print("**kept as typed**", "red");
  // The escape character must not reach the terminal, where this sequence would clear the screen.
  app->print("before\x1b[2Jafter", "default");
  // Two styled parts, but one line and one item.
  app->print_styled({{"plain ", "default"}, {"green", "green"}});
  std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("strong words"));
  EXPECT_THAT(text, Not(HasSubstr("**strong**")));
  EXPECT_THAT(text, HasSubstr("**kept as typed**"));
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, HasSubstr("plain green"));
  EXPECT_EQ(app->output_area()->item_count(), 4u);
}

TEST_F(App, NewOutputFollowsTheEndOnlyWhileTheViewIsThere) {
  // Sixty lines on twelve rows make sure that there is something to scroll.
  start(quiet_services(), 12);
  for (int i = 0; i < 60; ++i) app->print("line " + std::to_string(i));
  settle();
  EXPECT_TRUE(app->output_area()->at_end());
  EXPECT_THAT(screen->text(), HasSubstr("line 59"));

  press("pageup");
  settle();
  ASSERT_FALSE(app->output_area()->at_end());
  app->print("fresh output");
  // A taller input box shrinks the log, a second way in which the view could be pulled to the end.
  app->set_input_text("typing\nchanges the box height");
  settle();
  EXPECT_FALSE(app->output_area()->at_end());  // the reader keeps their place
  EXPECT_THAT(screen->text(), Not(HasSubstr("fresh output")));

  // More pages than the log has; the surplus presses change nothing once the end is reached.
  for (int i = 0; i < 20; ++i) press("pagedown");
  settle();
  EXPECT_TRUE(app->output_area()->at_end());
  app->print("latest output");
  settle();
  EXPECT_THAT(screen->text(), HasSubstr("latest output"));
}

// --- input box sizes --------------------------------------------------------------------------------

TEST(InputMaxHeights, FollowTheTerminalHeight) {
  struct Row {
    int rows, container, text_area;
  };
  // The container gets half the rows, rounded down but never under 12, and the text area two
  // fewer. 25 rows give 12 and 10, 26 give 13 and 11, and a single row still gives 12 and 10.
  for (Row r : {Row{20, 12, 10}, Row{24, 12, 10}, Row{25, 12, 10}, Row{26, 13, 11}, Row{40, 20, 18},
                Row{100, 50, 48}, Row{1, 12, 10}}) {
    EXPECT_EQ(input_max_heights(r.rows), std::make_pair(r.container, r.text_area)) << r.rows << " rows";
  }
}

TEST_F(App, InputMaximaFollowResizesAndFractionalRows) {
  start();
  // Half of 30.9 is 15.45, cut to 15 for the container, which leaves 13 for the text area.
  app->update_input_max_heights(30.9);
  EXPECT_EQ(app->query("input-container")->style().max_height, 15);
  EXPECT_EQ(app->input->style().max_height, 13);
  // The same limits must follow from a resize, with no direct call.
  rt::run_until_complete(screen->resize(80, 40));
  EXPECT_EQ(app->query("input-container")->style().max_height, 20);
  EXPECT_EQ(app->input->style().max_height, 18);
}

// Without a screen nothing is composed, so there are no widgets to set limits on and the call has
// to cope with that.
TEST(InputMaxHeightsBeforeCompose, ChangeNothingAndRaiseNothing) {
  testkit::TempDir root;
  testkit::ScopedEnv home("HOME", root.path().string());  // never the user's own
  SessionStore session;
  ZembraTui app(session, quiet_services());
  EXPECT_NO_THROW(app.update_input_max_heights());
}

// --- busy and ready looks, spinner ------------------------------------------------------------------

TEST(SpinnerText, BuildsTheStatusLineAndTip) {
  // Each frame fills two cells, a narrow one being padded with a space, so the message does not
  // jump sideways.
  EXPECT_EQ(spinner_text(0, "Working", std::nullopt, std::nullopt), "\u288E   Working...");
  EXPECT_EQ(spinner_text(1, "Working", std::string("reading a.py"), std::nullopt),
            "\u280E\u2801  Working (reading a.py)...");
  // The frame number wraps: 9 shows the same frame as 1. An empty action or tip is treated like an
  // absent one, with no empty brackets and no TIP line.
  EXPECT_EQ(spinner_text(9, "Busy", std::string(""), std::string("")), "\u280E\u2801  Busy...");
  EXPECT_EQ(spinner_text(4, "Busy", std::nullopt, std::string("Use /help")), " \u2871  Busy...\n\nTIP: Use /help");
}

TEST_F(App, BusyAndReadyLooks) {
  start();
  app->disable_input("Thinking");
  settle();
  EXPECT_TRUE(app->is_input_disabled());
  EXPECT_EQ(app->input->style().opacity, 0.5);
  EXPECT_EQ(app->input->style().background, term::Color::parse("#404040"));
  // The spinner's first frame, or a later one where the machine let a frame's time pass.
  const std::string busy = app->input_text();
  EXPECT_TRUE(std::any_of(SPINNER_CHARS.begin(), SPINNER_CHARS.end(), [&](std::string_view frame) {
    return busy.starts_with(std::string(frame) + "  Thinking...");
  })) << busy;
  // The next line reads through the optional, so the test stops here if no tip was chosen.
  ASSERT_TRUE(app->current_tip);
  EXPECT_THAT(app->input_text(), HasSubstr("\n\nTIP: " + *app->current_tip));
  // Keeps a handle of its own, because enable_input empties the field and the test still has to
  // see that the task ended.
  rt::Task spinner = app->spinner_task;
  app->disable_input("Again");  // a running spinner is kept and picks up the new message
  EXPECT_EQ(app->spinner_task, spinner);

  app->set_spinner_action("reading a.py");
  // The next frame shows it.
  testkit::drive_until([&] { return app->input_text().find("  Again (reading a.py)...") != std::string::npos; });
  EXPECT_THAT(app->input_text(), HasSubstr("  Again (reading a.py)..."));

  app->enable_input("Type here");
  settle();
  EXPECT_FALSE(app->is_input_disabled());
  EXPECT_EQ(app->input_text(), "");
  EXPECT_EQ(app->input->placeholder(), "Type here");
  EXPECT_EQ(app->input->style().opacity, 1.0);
  EXPECT_EQ(app->input->style().background, term::Color::parse("#2f2f2f"));
  EXPECT_EQ(app->focused(), app->input);
  EXPECT_FALSE(app->spinner_task);
  EXPECT_FALSE(app->spinner_action);
  EXPECT_FALSE(app->current_tip);
  EXPECT_TRUE(spinner.done());
  EXPECT_NO_THROW(app->stop_spinner());  // nothing running: nothing to do
}

// --- prompts ----------------------------------------------------------------------------------------

TEST_F(App, ChoiceAcceptsOnlyItsKeys) {
  start();
  std::optional<std::string> answer;
  // The choice waits for a key, so it runs as a task of its own while the test presses.
  rt::spawn([&]() -> asio::awaitable<void> {
    std::vector<std::string> keys{"Y", "g"};
    answer = co_await app->get_choice(std::move(keys));
  });
  settle();
  // Keys are stored in lower case whatever the caller wrote; a pressed "G" is later matched to "g"
  // and returned in that form.
  EXPECT_EQ(app->picker_keys, (std::vector<std::string>{"y", "g"}));
  EXPECT_EQ(app->input->placeholder(), "Press 'Y' or 'G' to make your choice");
  // The choice switches the mode itself; the caller does not have to.
  EXPECT_EQ(session().workflow.input_mode, InputMode::PICKER);
  // A key outside the list neither answers nor ends up as text in the box.
  press("x");
  settle();
  EXPECT_FALSE(answer);
  EXPECT_EQ(app->input_text(), "");
  press("G");
  settle();
  EXPECT_EQ(answer, "g");
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
  // The box takes commands again and no longer asks for the choice.
  EXPECT_FALSE(app->input->disabled());
  EXPECT_EQ(app->input->placeholder(), COMMAND_PLACEHOLDER);
}

TEST_F(App, DefaultChoiceIsYesOrNo) {
  start();
  std::optional<std::string> answer;
  rt::spawn([&]() -> asio::awaitable<void> {
    // An empty list stands for the usual yes or no.
    std::vector<std::string> keys;
    answer = co_await app->get_choice(std::move(keys));
  });
  settle();
  EXPECT_EQ(app->input->placeholder(), "Press 'Y' or 'N' to make your choice");
  press("n");
  settle();
  EXPECT_EQ(answer, "n");
}

TEST_F(App, TextPromptReturnsWhatWasSubmittedAndAResetCancelsIt) {
  start();
  std::optional<std::string> answer;
  // Unlike a choice, this wait expects the caller to have set the mode and enabled the box
  // beforehand.
  session().workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  app->enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  rt::spawn([&]() -> asio::awaitable<void> { answer = co_await app->wait_for_input(); });
  settle();
  rt::run_until_complete(screen->type("as typed"));
  press("ctrl+s");
  settle();
  EXPECT_EQ(answer, "as typed");

  bool cancelled = false;
  // The mode is already PICKER when the choice begins, so merely putting the earlier mode back
  // would leave PICKER. The reset has to end in COMMAND.
  session().workflow.input_mode = InputMode::PICKER;
  rt::spawn([&]() -> asio::awaitable<void> {
    try {
      std::vector<std::string> keys{"y", "n"};
      co_await app->get_choice(std::move(keys));
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
  });
  settle();
  press("ctrl+r");
  settle();
  EXPECT_TRUE(cancelled);
  EXPECT_THAT(log_text(), HasSubstr("Zembra has been reset, enter a command to continue."));
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
}

// The inner choice replaces the keys and the prompt of the outer one and must put them back when
// it is answered. Otherwise the outer wait could never be met: "b" is not among the inner keys.
TEST_F(App, ANestedChoiceGivesTheOuterChoiceBackItsKeys) {
  start();
  std::optional<std::string> outer, inner;
  rt::spawn([&]() -> asio::awaitable<void> {
    std::vector<std::string> keys{"a", "b"};
    outer = co_await app->get_choice(std::move(keys));
  });
  settle();
  rt::spawn([&]() -> asio::awaitable<void> {
    std::vector<std::string> keys{"y", "n"};
    inner = co_await app->get_choice(std::move(keys));
  });
  settle();
  press("y");
  settle();
  EXPECT_EQ(inner, "y");
  EXPECT_EQ(app->picker_keys, (std::vector<std::string>{"a", "b"}));
  // Still PICKER and not COMMAND, since the outer choice goes on waiting.
  EXPECT_EQ(session().workflow.input_mode, InputMode::PICKER);
  press("b");
  settle();
  EXPECT_EQ(outer, "b");
}

TEST_F(App, AResetDuringANestedChoiceLeavesCommandMode) {
  start();
  rt::Task goal = rt::spawn([&]() -> asio::awaitable<void> {
    std::vector<std::string> keys{"a", "b"};
    co_await app->get_choice(std::move(keys));
  });
  // The outer choice runs in the goal task, which the reset cancels as a task. The inner one is in
  // no session field and is reached only through its prompt.
  session().workflow.current_goal_task = goal;
  settle();
  bool inner_cancelled = false;
  rt::spawn([&]() -> asio::awaitable<void> {
    std::vector<std::string> keys{"y", "n"};
    try {
      co_await app->get_choice(std::move(keys));
    } catch (const rt::Cancelled&) {
      inner_cancelled = true;
    }
  });
  settle();
  press("ctrl+r");
  settle();
  EXPECT_TRUE(inner_cancelled);
  EXPECT_TRUE(goal.done());
  // Both choices unwind during the reset. Neither may put its saved mode or placeholder back over
  // the command prompt.
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
  EXPECT_EQ(app->input->placeholder(), COMMAND_PLACEHOLDER);
}

// --- keys -------------------------------------------------------------------------------------------

TEST_F(App, CtrlQEndsAndCtrlRResetsWhileBusy) {
  start();
  // Stands for work in progress: only the reset can end it within the test.
  rt::Task goal = rt::spawn([]() -> asio::awaitable<void> { co_await rt::sleep(1h); }());
  session().workflow.current_goal_task = goal;
  app->disable_input("Working");
  settle();
  press("ctrl+r");  // the disabled box cannot hold the focus: the application takes the key
  settle();
  EXPECT_TRUE(goal.done());
  EXPECT_FALSE(app->is_input_disabled());
  EXPECT_THAT(log_text(), HasSubstr("Zembra has been reset"));

  EXPECT_FALSE(app->exit_requested());
  press("ctrl+q");
  // Only the request is checked, because the headless screen leaves the application in place.
  EXPECT_TRUE(app->exit_requested());
}

TEST_F(App, CtrlCSaysThatCtrlQQuitsOnceForABurst) {
  start();
  press("ctrl+c");
  press("ctrl+c");
  press("ctrl+c");
  const std::string text = log_text();
  auto first = text.find("Press Ctrl+Q to quit.");
  ASSERT_NE(first, std::string::npos) << text;
  // Searches on from just after the first hit, so a second message anywhere in the log fails the
  // test.
  EXPECT_EQ(text.find("Press Ctrl+Q to quit.", first + 1), std::string::npos) << text;
  EXPECT_FALSE(app->exit_requested());
  EXPECT_EQ(app->input_text(), "");
}

// --- background tasks and shut-down -----------------------------------------------------------------

TEST_F(App, BackgroundTasksLeaveTheSetWhenTheyEndInAnyWay) {
  start();
  // Start-up may have left tasks in the set, so the count is taken relative to this.
  auto before = app->background_tasks().size();
  rt::Task named = app->_start_background_task(rt::sleep(1h), "named");
  rt::Task unnamed = app->_start_background_task(rt::sleep(1h));
  rt::Task failing = app->_start_background_task([]() -> asio::awaitable<void> {
    // The co_return after the throw makes this a coroutine, so it fails when the task runs and not
    // while the argument is built.
    throw std::runtime_error("failed");
    co_return;
  }());
  rt::Task quick = app->_start_background_task(idle());
  EXPECT_EQ(named.name(), "named");
  // The loop has not run since the four were added, so even those that end at once are still in
  // the set.
  EXPECT_EQ(app->background_tasks().size(), before + 4);
  unnamed.cancel();
  // Ended tasks leave the set only when the loop turns. Cancelled, failed and finished ones all
  // go; the sleeping one stays.
  settle();
  EXPECT_TRUE(app->background_tasks().count(named));
  EXPECT_FALSE(app->background_tasks().count(unnamed));
  EXPECT_FALSE(app->background_tasks().count(failing));
  EXPECT_FALSE(app->background_tasks().count(quick));
}

TEST_F(App, OwnedSessionTasksAreTheHeldHandlesOnce) {
  start();
  // Drops the handles that start-up stored, leaving a known empty state.
  session().tasks = {};
  EXPECT_TRUE(app->_owned_session_tasks().empty());
  rt::Task finished = rt::spawn(idle());
  settle();
  session().workflow.current_goal_task = finished;
  // The same task sits in two fields and must be counted once. Together with the sign-in task that
  // makes two, and being finished does not exclude a task.
  session().workflow.current_goals_iteration_task = finished;
  session().tasks.auto_login_task = rt::spawn(rt::sleep(1h));
  auto owned = app->_owned_session_tasks();
  EXPECT_EQ(owned.size(), 2u);
  EXPECT_TRUE(owned.count(finished));
  // This task is not in the background set that TearDown cancels, so it is stopped here.
  session().tasks.auto_login_task.cancel();
}

TEST_F(App, ShutDownStopsWorkWithinOneDeadline) {
  auto manager = std::make_shared<RecordingMcpManager>();
  // The session needs the recording manager before the application starts.
  session().mcp_link_manager = manager;
  start();
  rt::Task stubborn = app->_start_background_task([]() -> asio::awaitable<void> {
    try {
      co_await rt::sleep(1h);
    } catch (const rt::Cancelled&) {
    }
    // Longer than the shut-down is willing to wait, so the task is still running when on_unmount
    // returns.
    co_await rt::sleep(3s);
  }());
  rt::Task goal = rt::spawn(rt::sleep(1h));
  session().workflow.current_goal_task = goal;
  app->disable_input("Working");
  settle();

  // Called directly, so the application can still be inspected afterwards.
  rt::run_until_complete(app->on_unmount());

  EXPECT_TRUE(goal.done());
  EXPECT_FALSE(stubborn.done());  // asked once, then left alone
  EXPECT_FALSE(app->spinner_task);
  EXPECT_EQ(session().workflow.issue["yolo"], false);
  ASSERT_TRUE(manager->closed_with);
  // Also rules out the -1 recorded for a close without a timeout.
  EXPECT_GE(*manager->closed_with, 0.0);
  // Of the five seconds in all, about one goes to waiting for the stubborn task, which leaves the
  // close roughly four.
  EXPECT_LT(*manager->closed_with, 4.5);  // the task wait took its bounded second
  stubborn.cancel();
}

TEST_F(App, ShutDownLogsAFailedMcpCloseAndReturns) {
  auto manager = std::make_shared<RecordingMcpManager>();
  // The error must be logged inside the shut-down and not leave on_unmount.
  manager->fail = true;
  session().mcp_link_manager = manager;
  start();
  // Read from the same clock as closed_at, so the two can be subtracted.
  const auto began = rt::now();
  EXPECT_NO_THROW(rt::run_until_complete(app->on_unmount()));
  ASSERT_TRUE(manager->closed_with);
  // Nothing to wait for: the close gets what is left of the five seconds, less only the time the
  // shut-down took to reach it (however long a loaded machine made that).
  const double reached = std::chrono::duration<double>(manager->closed_at - began).count();
  EXPECT_LE(*manager->closed_with, 5.0);
  // If the close was reached after 0.2 s, it must be given at least 4.8 s. The lower limit stops
  // at zero for a very slow run, and the tiny margin covers rounding.
  EXPECT_GE(*manager->closed_with, std::max(0.0, 5.0 - reached) - 1e-6) << "reached after " << reached << " s";
}

}  // namespace
}  // namespace zembra
