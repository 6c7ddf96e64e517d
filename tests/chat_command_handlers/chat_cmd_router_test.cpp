// The chat command table and dispatch, and the small commands it runs: leaving chat, /thinking and
// the chat help.
#include "chat_command_handlers/chat_cmd_router.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_command_handlers/chat_end_cmd.hpp"
#include "chat_command_handlers/chat_help_cmd.hpp"
#include "chat_command_handlers/chat_think_cmd.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::chat_command_handlers {
namespace {

using Printed = testkit::RecordingUi::Printed;
using ::testing::ElementsAre;

// Keeps the styles of every piece of a several-style line.
class StyledUi : public testkit::RecordingUi {
 public:
  // Joins the pieces into one record, each with its style in brackets before its text, such as
  // "[green]  /help[white] - to list all chat commands". One comparison then covers the order,
  // texts and styles of the whole line.
  void print_styled(const std::vector<StyledSegment>& segments) override {
    std::string joined;
    for (const auto& s : segments) joined += "[" + s.style + "]" + s.text;
    printed.push_back({joined, "styled"});
  }
};

class ChatRouterTest : public testkit::SessionFixture {
 protected:
  // The base set-up runs first, so that nothing it prepares can replace the recorder or the CHAT
  // mode set here. From then on the tests must read their output from styled.
  void SetUp() override {
    SessionFixture::SetUp();
    session().tui = &styled;
    get_workflow_state().input_mode = InputMode::CHAT;
  }
  StyledUi styled;
};

TEST_F(ChatRouterTest, TableKeysAreTheSevenCommandWords) {
  // ElementsAre also fixes the order, so adding or moving a command in the table means changing
  // this list.
  EXPECT_THAT(chat_command_keys(), ElementsAre("/save", "/load", "/thinking", "/end", "/quit", "/exit", "/help"));
}

TEST_F(ChatRouterTest, DispatchByFirstWord) {
  struct Case {
    std::string line;
    // True means that the first word named a command, even when the command then refused its
    // argument, as "/save ../x" shows.
    bool handled;
    std::vector<Printed> printed;
    InputMode mode_after;
    ThinkingLevel level_after;
  };
  const std::string ended = "\nChat session ended.";
  // The first word picks the command in any letter case, and blanks around or between words do not
  // matter. Commands treat further words differently: /save rejects a second one, /thinking reads
  // only the first, and /quit ignores them. "/thinking\t\tMax  extra" thus sets MAX, while "TURBO"
  // is put in small letters, reported as unknown and leaves the level alone. An unknown word such
  // as "/bogus" prints nothing and returns false.
  const std::vector<Case> cases = {
      {"", false, {}, InputMode::CHAT, ThinkingLevel::MORE},
      {" \t ", false, {}, InputMode::CHAT, ThinkingLevel::MORE},
      {"hello", false, {}, InputMode::CHAT, ThinkingLevel::MORE},
      {"/bogus", false, {}, InputMode::CHAT, ThinkingLevel::MORE},
      // /save with no history says so: the handler ran with no name.
      {"/SAVE", true, {{"\nNo chat history to save.", "yellow"}}, InputMode::CHAT, ThinkingLevel::MORE},
      {"/save my notes", true, {{"\nUsage: /save [filename]", "red"}}, InputMode::CHAT, ThinkingLevel::MORE},
      {"/save ../x", true, {{"\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red"}},
       InputMode::CHAT, ThinkingLevel::MORE},
      {"/thinking", true, {{"\nCurrent thinking level: MORE", "green"}}, InputMode::CHAT, ThinkingLevel::MORE},
      {"/thinking\t\tMax  extra", true, {{"\nThinking level set to: MAX", "green"}}, InputMode::CHAT,
       ThinkingLevel::MAX},
      {"/Thinking TURBO", true,
       {{"\nInvalid thinking level: turbo. Available: ['default', 'more', 'fast', 'max']", "red"}}, InputMode::CHAT,
       ThinkingLevel::MORE},
      {"  /end  ", true, {{ended, "yellow"}}, InputMode::COMMAND, ThinkingLevel::DEFAULT},
      {"/quit please", true, {{ended, "yellow"}}, InputMode::COMMAND, ThinkingLevel::DEFAULT},
      {"/EXIT", true, {{ended, "yellow"}}, InputMode::COMMAND, ThinkingLevel::DEFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    styled.clear();
    // Mode and level are set again for each row because earlier rows change them: the /thinking
    // row leaves MAX, and the ending rows leave COMMAND.
    get_workflow_state().input_mode = InputMode::CHAT;
    // Starting from MORE rather than DEFAULT makes the reset to DEFAULT on leaving the chat
    // visible.
    get_chat_state().thinking_level = ThinkingLevel::MORE;
    EXPECT_EQ(dispatch_chat_command(c.line), c.handled);
    EXPECT_EQ(styled.printed, c.printed);
    EXPECT_EQ(get_workflow_state().input_mode, c.mode_after);
    EXPECT_EQ(get_chat_state().thinking_level, c.level_after);
  }
}

TEST_F(ChatRouterTest, LoadRunsInTheBackgroundWithTheFirstWord) {
  // The dispatch calls are made from inside a coroutine so that the loop is running when /load
  // starts its background task.
  rt::run_until_complete([]() -> asio::awaitable<void> {
    EXPECT_TRUE(dispatch_chat_command("/load"));
    EXPECT_TRUE(dispatch_chat_command("/load chat1 extra"));
    co_return;
  }());
  // Nothing ran before the router returned; the tasks run once the loop turns.
  rt::run_until_complete(rt::sleep(std::chrono::milliseconds(20)));
  // Stops the test here if a task has not reported, since the lines below index both entries.
  ASSERT_EQ(styled.printed.size(), 2u);
  EXPECT_EQ(styled.printed[0], (Printed{"\nUsage: /load <filename>", "yellow"}));
  EXPECT_THAT(styled.printed[1].text, ::testing::StartsWith("\nFile not found: "));
  // The path ends in "chat1": the word "extra" was dropped, and the message gives the name as
  // typed, without the ".md" of the retry.
  EXPECT_THAT(styled.printed[1].text, ::testing::EndsWith(".zembra/chat1"));
}

// Leaving takes effect only in CHAT mode. The level and the log start with values that a reset
// would visibly change, so the first call can be shown to do nothing.
TEST_F(ChatRouterTest, EndOutsideChatChangesNothing) {
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  get_chat_state().thinking_level = ThinkingLevel::MAX;
  get_chat_state().visible_chat_log = {{{"role", "user"}, {"content", "hi"}}};
  chat_end_cmd();
  EXPECT_TRUE(styled.printed.empty());
  EXPECT_TRUE(styled.events.empty());
  EXPECT_EQ(get_chat_state().thinking_level, ThinkingLevel::MAX);
  // Leaving keeps the conversation for /chat continue.
  get_workflow_state().input_mode = InputMode::CHAT;
  chat_end_cmd();
  EXPECT_EQ(get_chat_state().visible_chat_log.size(), 1u);
  // The event list was empty after the first call, so this single entry comes from the second:
  // input is enabled again with the command prompt.
  EXPECT_THAT(styled.events, ElementsAre("enable_input:Enter a command (/help for help)"));
}

TEST_F(ChatRouterTest, HelpPrintsEightOutputsInTheirStyles) {
  // The extra word "me" is ignored and the full list is printed.
  dispatch_chat_command("/help me");
  EXPECT_THAT(
      styled.printed,
      ElementsAre(Printed{"\nAvailable Chat Commands:", "bold"},
                  Printed{"[green]  /thinking [level][white] - to set thinking level (default, fast, more, max)", "styled"},
                  Printed{"[green]  /save [filename][white] - to save the chat transcript", "styled"},
                  Printed{"[green]  /load <filename>[white] - to restore a previously saved chat transcript", "styled"},
                  Printed{"[green]  /end, /quit, /exit[white] - to end the chat session", "styled"},
                  Printed{"[green]  /help[white] - to list all chat commands", "styled"},
                  Printed{"\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.", "white"},
                  Printed{"\nTIP: To make changes discussed in the chat, ask Zembra to launch a goal", "white"}));
  // The help text goes to the screen only and does not become part of the conversation.
  EXPECT_TRUE(get_chat_state().chat_log.empty());
}

}  // namespace
}  // namespace zembra::chat_command_handlers
