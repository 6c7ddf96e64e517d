/*
 * Pins down how typed input is recognised as a command and split into parameters. The table tests
 * put single words to three lookups, while the parser test feeds whole lines to parse_command.
 * They are plain calls without a fixture, so the cases share no state and can run in any order.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/prompt_editor.hpp"
#include "common/utils.hpp"

namespace zembra {
namespace {

using ::testing::ElementsAre;

// The word is neither trimmed nor case-folded, and a prefix such as /go does not count.
TEST(CommandTables, ValidCommandIsAnExactCaseSensitiveMatch) {
  struct Case {
    std::string word;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"/goal", true},
           {"/Goal", false},
           {"/goal ", false},
           {"goal", false},
           {"", false},
           {"/go", false},
           {"/thinking", false},  // chat-mode words are not commands
           {"/end", false},
           {"/quit", true},
           {"/exit", true},
       }) {
    EXPECT_EQ(is_valid_command(c.word), c.valid) << c.word;
  }
}

TEST(CommandTables, SignInIsRequiredExactlyForTheElevenAccountCommands) {
  std::vector<std::string> required;
  for (std::string_view word : VALID_COMMANDS) {
    if (is_login_required(word)) required.emplace_back(word);
  }
  // ElementsAre fixes the order too, which is that of VALID_COMMANDS, so moving an entry there can
  // fail this test.
  EXPECT_THAT(required, ElementsAre("/init", "/reindex", "/usage", "/feedback", "/payment-details",
                                    "/add-funds", "/goal", "/epic", "/load-goals", "/auto-charge", "/chat"));
  EXPECT_FALSE(is_login_required("/thinking"));
}

TEST(CommandTables, EveryValidCommandRunsOnPlainEnterAndNothingElseDoes) {
  for (std::string_view word : VALID_COMMANDS) EXPECT_TRUE(is_single_line_command(word)) << word;
  for (std::string_view word : {"/GOAL", "/end", "/save", "hello", "", "/"}) {
    EXPECT_FALSE(is_single_line_command(word)) << word;
  }
}

// Runs of spaces count as one break, a missing closing quote lets the parameter run to the end of
// the line, and "" yields one empty parameter, not none.
TEST(ParseCommand, SplitsWordsAndKeepsQuotedParametersTogether) {
  struct Case {
    std::string line;
    std::optional<std::string> command;
    std::vector<std::string> params;
  };
  for (const Case& c : std::vector<Case>{
           {"/help", "/help", {}},
           {"/Help goal  continue", "/Help", {"goal", "continue"}},
           {"/load-goals \"my goals.md\" x", "/load-goals", {"my goals.md", "x"}},
           {"/load-goals \"unterminated name", "/load-goals", {"unterminated name"}},
           {"/x \"\"", "/x", {""}},
           {"hello world", std::nullopt, {}},
           {"", std::nullopt, {}},
           {"   ", std::nullopt, {}},
       }) {
    auto parsed = parse_command(c.line);
    // Stops the test on a mismatch, because *c.command below must not be read when it is empty.
    ASSERT_EQ(parsed.has_value(), c.command.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->command, *c.command) << c.line;
    EXPECT_EQ(parsed->params, c.params) << c.line;
  }
}

}  // namespace
}  // namespace zembra
