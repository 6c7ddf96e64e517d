// The MCP action approval prompt of the terminal application: the R answer asks for a reason and
// returns it, and whatever the answer the input box, its mode and the waiting prompt are given
// back as they were. Driven through a headless screen with real key presses.
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/zembra_tui.hpp"
#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "platform/term/headless.hpp"
#include "platform/term/log_view.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Has no await inside, so the services built on it finish as soon as they are run.
asio::awaitable<void> approval_idle() { co_return; }

// Replaces six service hooks with ones that complete at once and do no work of their own; members
// not named here keep their defaults.
AppServices approval_quiet_services() {
  AppServices s;
  s.load_mcp_configuration = [] { return approval_idle(); };
  s.set_project_files = [] { return approval_idle(); };
  s.release_watch = [] { return approval_idle(); };
  s.check_version_lifecycle = [](SessionStore&) { return approval_idle(); };
  s.cleanup_checkpoints = [] { return approval_idle(); };
  s.readme_reader = [] { return approval_idle(); };
  return s;
}

// Runs the whole application on a 100 by 30 headless screen. Each helper runs the event loop until
// its own step is done, so a test reads as a plain sequence of keys and checks.
class McpApprovalPrompt : public testkit::SessionFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the application is built on session().
    SessionFixture::SetUp();
    app = std::make_unique<ZembraTui>(session(), approval_quiet_services());
    screen = std::make_unique<term::Headless>(*app, 100, 30);
    rt::run_until_complete(screen->start());
    settle();
  }
  void TearDown() override {
    // Cancelled tasks need a few turns of the loop to unwind, and they must get them while the
    // application still exists. The screen was built on *app, so it is destroyed before it.
    for (auto& t : app->background_tasks()) t.cancel();
    rt::run_until_complete(rt::sleep(std::chrono::milliseconds(5)));
    screen.reset();
    app.reset();
    SessionFixture::TearDown();
  }
  void settle() { rt::run_until_complete(screen->settle()); }
  void press(std::string_view key) { rt::run_until_complete(screen->press(key)); }

  // Starts the approval of `details`; the answer lands in `answer`.
  void ask(const std::string& details) {
    // `details` is copied because the approval is still waiting for a key when ask returns.
    rt::spawn([this, details]() -> asio::awaitable<void> {
      answer = co_await app->request_mcp_tool_approval(details);
    });
    settle();
  }

  std::unique_ptr<ZembraTui> app;
  std::unique_ptr<term::Headless> screen;
  // Empty until the approval returns; then the key pressed and, for "r", the typed reason.
  std::optional<std::pair<std::string, std::optional<std::string>>> answer;
};

TEST_F(McpApprovalPrompt, RAsksForAReasonAndGivesTheInputBack) {
  // What the user was doing: typing a goal, with its own placeholder.
  session().workflow.input_mode = InputMode::WAITING_FOR_GOAL;
  app->enable_input("Describe your goal");
  rt::run_until_complete(screen->type("half a goal"));
  settle();

  ask("Server: notes\nTool: write\nArguments: {}\n\nReason: keep a note");
  EXPECT_THAT(app->output_area()->plain_text(), HasSubstr("MCP action approval required:"));
  EXPECT_EQ(session().workflow.input_mode, InputMode::PICKER);
  // The first key answers the choice prompt; "r" then opens a second prompt for text in the same
  // input box.
  press("r");
  settle();
  EXPECT_EQ(session().workflow.input_mode, InputMode::WAITING_FOR_TEXT);
  EXPECT_EQ(app->input->placeholder(), "Enter a reason for denying this MCP action");
  // The blanks around the reason are there to be trimmed from the answer.
  rt::run_until_complete(screen->type("  not on my notes  "));
  press("ctrl+s");
  settle();

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "r");
  EXPECT_EQ(answer->second, "not on my notes");
  // Given back: mode, placeholder and the half-typed text.
  EXPECT_EQ(session().workflow.input_mode, InputMode::WAITING_FOR_GOAL);
  EXPECT_EQ(app->input->placeholder(), "Describe your goal");
  EXPECT_EQ(app->input->text(), "half a goal");
  EXPECT_FALSE(app->input->disabled());
  // The choice keys must be withdrawn as well, not just the mode.
  EXPECT_FALSE(app->picker_keys);
}

TEST_F(McpApprovalPrompt, OtherAnswersCarryNoReasonAndRestoreTheSame) {
  for (std::string key : {"y", "g", "d"}) {
    SCOPED_TRACE(key);
    // Without this the check after the key press would pass on the answer left by the previous
    // round.
    answer.reset();
    session().workflow.input_mode = InputMode::COMMAND;
    app->enable_input(COMMAND_PLACEHOLDER);
    ask("Server: s\nTool: t\nArguments: {}\n\nReason: r");
    press(key);
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, key);
    EXPECT_FALSE(answer->second);
    EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
    EXPECT_EQ(app->input->placeholder(), COMMAND_PLACEHOLDER);
  }
}

TEST_F(McpApprovalPrompt, AResetWhileTheReasonIsTypedCancelsTheApproval) {
  bool cancelled = false;
  rt::Task waiting = rt::spawn([&]() -> asio::awaitable<void> {
    try {
      co_await app->request_mcp_tool_approval("Server: s\nTool: t\nArguments: {}\n\nReason: r");
    } catch (const rt::Cancelled&) {
      cancelled = true;
      // Rethrown so that the task itself still ends as cancelled.
      throw;
    }
  });
  // Registered as the current goal task, which is how the reset key finds the waiting approval.
  session().workflow.current_goal_task = waiting;
  settle();
  press("r");
  settle();
  press("ctrl+r");
  settle();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
}

}  // namespace
}  // namespace zembra
