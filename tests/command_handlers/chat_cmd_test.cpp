// /chat: its one optional word, the project set-up before a first chat, and chat mode reached in
// every case.
#include "command_handlers/chat_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using Printed = testkit::RecordingUi::Printed;
using ::testing::Contains;
using ::testing::Not;

// Runs the chat command to its end with scripted input and checks the lines it prints. Each run is
// given "/end" beforehand, which closes the chat again and lets the command return. A project
// counts as set up once the two files written by initialise() are there; without them the command
// announces and tries the set-up first. Neither a wrong word nor a refused set-up keeps the chat
// from opening.
class ChatCmdTest : public testkit::SessionFixture {
 protected:
  void run(Params params) { rt::run_until_complete(chat_cmd(std::move(params))); }
  void initialise() {
    root_.write(".zembrarc", "{}");
    root_.write(".zembraignore", ".git/\n");
  }
  const std::string started = "\nStarting chat session.";
  const std::string continued = "\nContinuing previous chat conversation.";
};

TEST_F(ChatCmdTest, WordsAfterTheCommand) {
  initialise();
  // Gives the log one system message before the first case, so the runs do not begin with an empty
  // conversation.
  get_chat_state().chat_log = {{{"role", "system"}, {"content", "s"}}};
  struct Case {
    Params params;
    std::optional<Printed> first;
  };
  // No parameters and an empty list both start a new chat, and "continue" is matched in any case.
  // One unknown word and too many words have different errors.
  const std::vector<Case> cases = {
      {std::nullopt, Printed{started, "green"}},
      {std::vector<std::string>{}, Printed{started, "green"}},
      {std::vector<std::string>{"CONTINUE"}, Printed{continued, "green"}},
      {std::vector<std::string>{"Continue"}, Printed{continued, "green"}},
      {std::vector<std::string>{"again"}, Printed{"\nError: Unsupported subcommand. Usage: /chat [continue]", "red"}},
      {std::vector<std::string>{"continue", "now"},
       Printed{"\nError: Invalid command format. Usage: /chat [continue]", "red"}},
  };
  for (const auto& c : cases) {
    ui.clear();
    ui.input_script = {"/end"};
    run(c.params);
    ASSERT_FALSE(ui.printed.empty());
    // Looks at the first line alone, since more lines may follow, also after an error.
    EXPECT_EQ(ui.printed.front(), *c.first);
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  }
}

TEST_F(ChatCmdTest, AProjectNotSetUpIsSetUpFirstAndChatFollowsEvenWhenThatIsRefused) {
  ui.input_script = {"/end"};
  run(std::nullopt);  // not signed in: the set-up refuses and says so
  ASSERT_GE(ui.printed.size(), 3u);
  EXPECT_EQ(ui.printed[0], (Printed{"\nZembra has not been initialised for this codebase.", "default"}));
  EXPECT_EQ(ui.printed[1], (Printed{"Initialisation will now begin which might take some time, please be patient, "
                                    "this only needs to be done once.",
                                    "default"}));
  // Searched for anywhere in the output, because the lines of the refused set-up come between the
  // notices and the chat.
  EXPECT_THAT(ui.printed, Contains(Printed{started, "green"}));
  EXPECT_THAT(ui.printed, Contains(Printed{"\nChat session ended.", "yellow"}));

  // Once set up, neither notice shows.
  initialise();
  ui.clear();
  ui.input_script = {"/end"};
  run(std::nullopt);
  // With the chat's own line first, no set-up notice can have come before it.
  EXPECT_EQ(ui.printed.front(), (Printed{started, "green"}));
}

}  // namespace
}  // namespace zembra::command_handlers
