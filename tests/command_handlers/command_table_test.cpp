// The views of the slash-command table agree: every row dispatches to its slot with what it
// declares, the sign-in gate follows the row, and every row is in /help and in Tab completion.
#include "command_handlers/command_table.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/prompt_editor.hpp"
#include "command_handlers/help_cmd.hpp"
#include "command_handlers/registry.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/billing_fixtures.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::Contains;

// Every word of a row: its own and its aliases.
std::vector<std::string> words_of(const SlashCommand& row) {
  std::vector<std::string> words{std::string(row.word)};
  for (std::string_view a : row.aliases) words.emplace_back(a);
  return words;
}

std::string describe(const Params& p) {
  if (!p) return "<none>";
  std::string out;
  for (const auto& s : *p) out += "[" + s + "]";
  return out;
}

class SlashCommandTable : public testkit::SessionFixture {
 protected:
  // The base SetUp comes first because it prepares the session whose tui pointer is then
  // redirected to styled_ui. Handler slots outlive a single test, so they are emptied here before
  // a test fills them.
  void SetUp() override {
    SessionFixture::SetUp();
    session().tui = &styled_ui;
    reset_handlers();
  }
  // Runs in the reverse order of SetUp. The recording handlers capture this fixture, so they must
  // leave the slots before it is destroyed, and the session must stop pointing at styled_ui, which
  // dies with the fixture.
  void TearDown() override {
    reset_handlers();
    session().tui = &ui;
    SessionFixture::TearDown();
  }

  // Puts into every slot a handler of the slot's kind that records "<row word>:<what it got>".
  void record_every_slot() {
    for (const SlashCommand& row : slash_commands()) {
      // An owned copy, captured by value in the handlers below, because they run long after this
      // loop iteration has ended.
      const std::string word(row.word);
      // The visitor receives the slot's current alternative by reference and assigns to it, so the
      // kind of handler a slot holds never changes; only its target does.
      std::visit(
          [&](auto& h) {
            using H = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<H, PlainHandler>) {
              h = [this, word] { calls.push_back(word + ":"); };
            } else if constexpr (std::is_same_v<H, PlainTextHandler>) {
              h = [this, word](OptText t) { calls.push_back(word + ":" + t.value_or("<none>")); };
            } else if constexpr (std::is_same_v<H, PlainParamsHandler>) {
              h = [this, word](Params p) { calls.push_back(word + ":" + describe(p)); };
            } else if constexpr (std::is_same_v<H, AsyncHandler>) {
              h = [this, word] { return record(word + ":"); };
            } else if constexpr (std::is_same_v<H, AsyncTextHandler>) {
              h = [this, word](OptText t) { return record(word + ":" + t.value_or("<none>")); };
            } else {
              // Whatever is left after the five tests above must accept Params and return an
              // awaitable, otherwise this assignment does not compile.
              h = [this, word](Params p) { return record(word + ":" + describe(p)); };
            }
          },
          slot(row));
    }
  }
  // The text is taken by value so that it lives in the coroutine frame. Nothing is pushed until
  // the awaitable is actually run, which is how the dispatch test tells a background task from a
  // direct call.
  asio::awaitable<void> record(std::string call) {
    calls.push_back(std::move(call));
    co_return;
  }

  // Runs the loop until `done` holds or a generous limit passes.
  static void run_until(const std::function<bool()>& done) {
    // The outcome of the wait is dropped here, so a timeout shows up only in the expectation that
    // follows the call.
    rt::run_until_complete(testkit::co_wait_until(done));
  }
  void sign_in() {
    session().auth.firebase_id_token = "token";
    session().auth.user_id = "u";
  }

  testkit::ScopedEnv no_events_{"ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:9"};
  testkit::StyledUi styled_ui;
  // One entry per handler run, in order. Tests clear it before each dispatch so that an entry
  // belongs to the word under test.
  std::vector<std::string> calls;
};

TEST_F(SlashCommandTable, EveryWordDispatchesToItsRowsSlotWithWhatTheRowDeclares) {
  sign_in();
  record_every_slot();
  // Parameters and lines hold different texts, so a row that is passed the wrong one of the two
  // gives a different record.
  const std::vector<std::string> params{"first", "second"};
  const std::vector<std::string> lines{"line one", "line two"};
  for (const SlashCommand& row : slash_commands()) {
    for (const std::string& word : words_of(row)) {
      SCOPED_TRACE(word);
      calls.clear();
      ASSERT_TRUE(dispatch_command(word, lines, params));
      std::string got;
      // Builds the part after the colon. A row with Passes::FirstParam expects "first" without
      // brackets, since a text handler records the bare value, while list handlers record through
      // describe.
      switch (row.passes) {
        case Passes::Nothing: got = ""; break;
        case Passes::FirstParam: got = "first"; break;
        case Passes::Params: got = "[first][second]"; break;
        case Passes::Lines: got = "[line one][line two]"; break;
      }
      // A direct call has run when dispatch returns; a background task only once the loop runs.
      EXPECT_EQ(calls.size(), row.runs_as == RunsAs::DirectCall ? 1u : 0u);
      run_until([&] { return !calls.empty(); });
      // The record carries the row's main word even when an alias was dispatched, which proves
      // that the alias reaches the same slot. ElementsAre also fails if the handler ran twice.
      EXPECT_THAT(calls, ::testing::ElementsAre(std::string(row.word) + ":" + got));
      if (row.kept_as_login_task) EXPECT_TRUE(session().tasks.current_login_task != nullptr);
    }
  }
  // styled_ui is not cleared inside the loop, so this covers the dispatches of every word above.
  EXPECT_TRUE(styled_ui.texts_in("red").empty());
}

TEST_F(SlashCommandTable, SignedOutOnlyTheRowsThatNeedSignInAreRefused) {
  record_every_slot();
  for (const SlashCommand& row : slash_commands()) {
    for (const std::string& word : words_of(row)) {
      SCOPED_TRACE(word);
      calls.clear();
      styled_ui.clear();
      // A refused command still returns true: the word was recognised, and the refusal is reported
      // on the screen instead.
      ASSERT_TRUE(dispatch_command(word));
      if (row.needs_sign_in) {
        EXPECT_TRUE(calls.empty());
        // The message names the word that was typed, so an alias appears as the alias and not as
        // the row's main word.
        EXPECT_THAT(styled_ui.texts_in("red"),
                    ::testing::ElementsAre("\nYou must be logged in before you can run the " + word +
                                           " command. Log in using /login"));
      } else {
        // Waiting is harmless for a direct call, whose record is already there, and necessary for
        // a background task.
        run_until([&] { return !calls.empty(); });
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_TRUE(styled_ui.texts_in("red").empty());
      }
      EXPECT_EQ(is_login_required(word), row.needs_sign_in);
      EXPECT_EQ(is_single_line_command(word), row.single_line);
    }
  }
}

TEST_F(SlashCommandTable, EveryRowIsInTheWholeHelpAndHasItsOwnShortHelp) {
  help_cmd();
  std::vector<std::string> green;
  for (const auto& line : styled_ui.styled)
    for (const auto& piece : line)
      if (piece.style == "green") green.push_back(piece.text);
  for (const SlashCommand& row : slash_commands()) {
    SCOPED_TRACE(row.word);
    const std::string usage(row.help.usage);
    // A usage may be printed with a leading newline or without one, so both spellings are counted
    // and the sum must be one. That catches a row missing from the list as well as one listed
    // twice.
    EXPECT_EQ(std::count(green.begin(), green.end(), usage) + std::count(green.begin(), green.end(), "\n" + usage), 1);
    // Without a reference text, /help <word> (or an alias) falls back to the row's own lines.
    for (const std::string& word : words_of(row)) {
      styled_ui.clear();
      // Help takes the word without its slash, so substr(1) removes the first character.
      help_cmd(word.substr(1));
      // One line for the usage plus one per detail line. The assertion stops the test before
      // front() could be called on an empty list.
      ASSERT_EQ(styled_ui.styled.size(), 1 + row.help_details.size()) << word;
      EXPECT_EQ(styled_ui.styled.front().at(0).text, usage) << word;
    }
  }
}

TEST_F(SlashCommandTable, CompletionOffersEveryWordAndItsSubcommands) {
  // The state is set to command mode before the editor computes its candidates for the slash
  // prefix.
  get_workflow_state().input_mode = InputMode::COMMAND;
  PromptEditor editor;
  const std::vector<std::string> offered = editor._compute_candidates_for_prefix("/");
  for (const SlashCommand& row : slash_commands()) {
    for (const std::string& word : words_of(row)) {
      EXPECT_THAT(offered, Contains(word));
      EXPECT_TRUE(is_valid_command(word)) << word;
      // Subcommands are offered as whole phrases, the word, a space and the subcommand, and under
      // aliases too.
      for (std::string_view sub : row.subcommands) EXPECT_THAT(offered, Contains(word + " " + std::string(sub)));
    }
  }
}

TEST_F(SlashCommandTable, StartUpRegistrationFillsEverySlotWithItsKind) {
  // The reset in SetUp makes this hold whatever earlier tests registered, so the check after
  // registration really shows what register_slash_commands filled.
  for (const SlashCommand& row : slash_commands()) EXPECT_FALSE(has_handler(row.word)) << row.word;
  register_slash_commands();
  for (const SlashCommand& row : slash_commands()) {
    for (const std::string& word : words_of(row)) EXPECT_TRUE(has_handler(word)) << word;
  }
  // Registering a handler of another kind than the row declares, or for no command, is refused.
  EXPECT_THROW(handler<AsyncHandler>("/clear"), std::logic_error);
  EXPECT_THROW(handler<PlainHandler>("/usage"), std::logic_error);
  EXPECT_THROW(handler<PlainHandler>("/thinking"), std::logic_error);
  reset_handlers();
  EXPECT_FALSE(has_handler("/clear"));
}

}  // namespace
}  // namespace zembra::command_handlers
