/*
 * Sends keys, typed text and pastes to a prompt editor and checks the box, the cursor, the input
 * mode, the command history and the future of a waiting prompt. What a key does depends on the
 * input mode, so tests set the mode first, then the text, then press. Text placed with put does
 * not count as an editing key, so it leaves a running completion session and the paste map as they
 * are. Clearing the box with set_text("") ends such a session, which is why tests do so between
 * cases. Completion sessions store their candidates, and further Tab presses step through them
 * instead of searching again.
 */
#include "app/prompt_editor.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_handlers/registry.hpp"
#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "support/editor_fixtures.hpp"

namespace zembra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::EditorFixture;
using Loc = term::Location;

std::string numbered_lines(int n, bool final_break = true) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || final_break) out += "\n";
  }
  return out;
}

// --- key routing ------------------------------------------------------------------------------------

class KeyRouting : public EditorFixture {};

TEST_F(KeyRouting, ResetKeysResetInEveryModeWithoutTouchingTheText) {
  for (InputMode m : {InputMode::COMMAND, InputMode::PICKER, InputMode::WAITING_FOR_TEXT,
                      InputMode::WAITING_FOR_GOAL, InputMode::MULTI_LINE, InputMode::CHAT}) {
    for (const char* key : {"ctrl+r", "meta+r"}) {
      set_mode(m);
      put("abc");
      // The counter runs on through all the rounds, so each press is compared with the value just
      // before it.
      int before = resets;
      press(key);
      EXPECT_EQ(resets, before + 1) << key << " in mode " << enum_name(m);
      EXPECT_EQ(text(), "abc") << key << " in mode " << enum_name(m);
    }
  }
}

TEST_F(KeyRouting, F2AppendsTheClipboardAndLeavesTheCursorAtTheEndOfTheWholeText) {
  // The cursor starts at the front to show that the clipboard goes to the end of the text, not to
  // the cursor.
  put("abc", Loc{0, 0});
  clipboard = "xyz";
  press("f2");
  EXPECT_EQ(text(), "abcxyz");
  EXPECT_EQ(cursor(), (Loc{0, 6}));

  // Several lines: the cursor still ends behind the last character.
  clipboard = "\nline two\nend";
  press("f2");
  EXPECT_EQ(text(), "abcxyz\nline two\nend");
  // The last line is "end", so the cursor stands on row 2 behind three characters.
  EXPECT_EQ(cursor(), (Loc{2, 3}));
  EXPECT_THAT(ui.printed, IsEmpty());
}

TEST_F(KeyRouting, F2WithAnEmptyOrMissingClipboard) {
  put("abc", Loc{0, 1});
  // An empty clipboard is a working one with nothing in it: no message, and the cursor stays at
  // column 1 instead of jumping to the end.
  clipboard = "";
  press("f2");
  EXPECT_EQ(text(), "abc");
  EXPECT_EQ(cursor(), (Loc{0, 1}));
  EXPECT_THAT(ui.printed, IsEmpty());

  // No value at all means the clipboard cannot be used, and this is what the user is told.
  clipboard.reset();
  press("f2");
  EXPECT_EQ(text(), "abc");
  EXPECT_THAT(printed("yellow"), ElementsAre("\nClipboard functionality is not available."));
}

TEST_F(KeyRouting, F2InAChoicePromptGoesToThePicker) {
  set_mode(InputMode::PICKER);
  app->picker_keys = std::vector<std::string>{"y", "n"};
  auto future = open_prompt();
  put("abc");
  clipboard = "xyz";
  press("f2");
  // F2 is not among the offered keys, so it is treated like any other wrong key: the box is
  // emptied, the clipboard is not inserted and the prompt goes on waiting.
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(future->done());
  EXPECT_EQ(mode(), InputMode::PICKER);
}

TEST_F(KeyRouting, UpInAnEmptyGoalBoxLoadsTheLastGoal) {
  set_mode(InputMode::WAITING_FOR_GOAL);
  press("up");  // nothing saved: nothing changes, the key is still taken
  EXPECT_EQ(text(), "");

  ASSERT_TRUE(save_last_goal("Fix the parser\nand its tests"));
  press("up");
  EXPECT_EQ(text(), "Fix the parser\nand its tests");
  // The cursor lands behind the last character: "and its tests" has 13 characters.
  EXPECT_EQ(cursor(), (Loc{1, 13}));

  // With text in the box Up moves the cursor as usual.
  press("up");
  EXPECT_EQ(text(), "Fix the parser\nand its tests");
  EXPECT_EQ(cursor().row, 0);
}

TEST_F(KeyRouting, UpAndDownOutsideCommandModeNeverWalkTheHistory) {
  // Gives the history an entry, so that a wrong walk would show as "/help" in the box.
  _append_to_history(editor(), "/help");
  for (InputMode m : {InputMode::WAITING_FOR_TEXT, InputMode::CHAT}) {
    set_mode(m);
    put("one\ntwo", Loc{1, 2});
    press("up");
    EXPECT_EQ(text(), "one\ntwo") << enum_name(m);
    EXPECT_EQ(cursor(), (Loc{0, 2})) << enum_name(m);
  }
}

// Command mode completes slash commands, chat mode slash commands and paths, the goal and text
// modes directives and paths, and multi-line mode nothing. Input of a kind the mode does not
// complete stays as it was.
TEST_F(KeyRouting, TabTriesOnlyTheCompletionsOfTheMode) {
  get_project_state().project_files = {"src/main.py"};
  struct Case {
    InputMode mode;
    std::string input;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {InputMode::COMMAND, "/he", "/help "},
           {InputMode::COMMAND, "@mai", "@mai"},
           {InputMode::MULTI_LINE, "/he", "/he"},
           {InputMode::MULTI_LINE, "#fo", "#fo"},
           {InputMode::CHAT, "see @mai", "see @src/main.py"},
           {InputMode::CHAT, "#fo", "#fo"},
           {InputMode::CHAT, "/he", "/help "},
           {InputMode::WAITING_FOR_GOAL, "#fo", "#focus("},
           {InputMode::WAITING_FOR_GOAL, "@mai", "@src/main.py"},
           {InputMode::WAITING_FOR_GOAL, "/he", "/he"},
           {InputMode::WAITING_FOR_TEXT, "#fo", "#focus("},
           {InputMode::WAITING_FOR_TEXT, "@mai", "@src/main.py"},
       }) {
    set_mode(c.mode);
    put(c.input);
    press("shift+tab");  // the text area does nothing with shift+tab itself
    EXPECT_EQ(text(), c.expected) << enum_name(c.mode) << " " << c.input;
    // Ends the completion session of this case; put alone would leave it running, and the next
    // case would step through the old candidates.
    editor().set_text("");
  }
}

TEST_F(KeyRouting, AnUntakenTabReachesTheTextArea) {
  put("hello");
  press("tab");
  // The word ends at column 5 and the next stop is column 8, hence three blanks.
  EXPECT_EQ(text(), "hello   ");  // indentation to the next stop of four
}

// --- command history ------------------------------------------------------------------------------

class History : public EditorFixture {};

TEST_F(History, WalksBackClampsAtTheOldestAndEmptiesPastTheNewest) {
  for (const char* entry : {"a", "b", "c"}) _append_to_history(editor(), entry);
  std::vector<std::string> seen;
  // Four Ups over three entries: the fourth stays on "a". Then two Downs lead back to "c", and the
  // third goes past the newest entry, which empties the box and ends the walk.
  for (const char* key : {"up", "up", "up", "up", "down", "down", "down"}) {
    press(key);
    seen.push_back(text());
  }
  EXPECT_THAT(seen, ElementsAre("c", "b", "a", "a", "b", "c", ""));
  EXPECT_FALSE(editor()._history_index);

  // No longer walking: Down is left to the text area.
  put("x\ny", Loc{0, 1});
  press("down");
  EXPECT_EQ(cursor(), (Loc{1, 1}));
}

// With no entry to recall, Up is left to the text area, even in command mode.
TEST_F(History, UpWithAnEmptyHistoryMovesTheCursor) {
  put("x\ny", Loc{1, 1});
  press("up");
  EXPECT_EQ(text(), "x\ny");
  EXPECT_EQ(cursor(), (Loc{0, 1}));
}

// "/Help" repeats the newest entry apart from case and is dropped. The last "/help" is compared
// with "/quit" and kept, although an equal entry stands further back.
TEST_F(History, OnlyTheNewestEntryIsComparedIgnoringCase) {
  for (const char* entry : {"/help", "/Help", "/quit", "/help"}) _append_to_history(editor(), entry);
  EXPECT_THAT(editor()._command_history, ElementsAre("/help", "/quit", "/help"));
}

TEST_F(History, AnAppendEndsTheWalk) {
  for (const char* entry : {"a", "b"}) _append_to_history(editor(), entry);
  press("up");
  // Entries are numbered from the oldest at 0, so the first Up over two entries stands at 1.
  ASSERT_EQ(editor()._history_index, 1);
  // "b" equals the newest entry and adds nothing to the list, yet the walk must end all the same.
  _append_to_history(editor(), "b");
  EXPECT_FALSE(editor()._history_index);
}

TEST_F(History, ARecalledEntryPutsTheCursorAtItsEnd) {
  _append_to_history(editor(), "/login\nsecond line");
  _append_to_history(editor(), "/help goal");
  press("up");
  EXPECT_EQ(cursor(), (Loc{0, 10}));
  // The walk goes on from a recalled entry, so this Up fetches the older one instead of moving the
  // cursor.
  press("up");
  EXPECT_EQ(text(), "/login\nsecond line");
  EXPECT_EQ(cursor(), (Loc{1, 11}));
}

// The draft is not put aside when the walk starts, so coming back past the newest entry gives an
// empty box.
TEST_F(History, TextTypedBeforeTheWalkIsReplaced) {
  _append_to_history(editor(), "/help");
  type("draft");
  press("up");
  EXPECT_EQ(text(), "/help");
  press("down");
  EXPECT_EQ(text(), "");
}

// --- large-paste placeholders -----------------------------------------------------------------------

TEST(PasteLines, CountsLinesLikeSplitlines) {
  struct Case {
    std::string text;
    int lines;
  };
  // A break ends a line and does not open another, so "a\nb\n" has two lines, and "\r\n" is a
  // single break. The control-character literals are split because a hex escape takes in every hex
  // digit after it: "\x1cb" would be read as one escape.
  for (const Case& c : std::vector<Case>{
           {"a", 1},
           {"a\nb\n", 2},
           {"a\nb", 2},
           {"\n", 1},
           {"a\r\nb", 2},
           {"a\rb", 2},
           {"a\vb\fc", 3},
           {"a\x1c" "b\x1d" "c\x1e" "d", 4},
           {"a\u0085b\u2028c\u2029d", 4},
           {numbered_lines(30), 30},
           {numbered_lines(30, false), 30},
       }) {
    EXPECT_EQ(count_paste_lines(c.text), c.lines) << c.text;
  }
}

// A long paste is kept out of the box: a short placeholder stands there, and _pastes_map pairs it
// with the real content until the text is submitted.
class Pastes : public EditorFixture {};

TEST_F(Pastes, OnlyPastesOfMoreThanTwentyLinesBecomePlaceholders) {
  // Twenty lines are the most that still go into the box as they are.
  paste(numbered_lines(20));
  EXPECT_EQ(text(), numbered_lines(20));
  editor().set_text("");
  paste(numbered_lines(21));
  EXPECT_EQ(text(), "[paste #1, 21 lines]");
  // The cursor stands behind the placeholder, which is 20 characters long.
  EXPECT_EQ(cursor(), (Loc{0, 20}));
}

TEST_F(Pastes, PlaceholdersAreExpandedOnSubmitAndNumberingRestartsAfterIt) {
  set_mode(InputMode::WAITING_FOR_TEXT);
  auto future = open_prompt();
  type("A ");
  paste(numbered_lines(21));
  type(" B ");
  // No final break here, so the expected result shows that each paste comes back exactly, with or
  // without one.
  paste(numbered_lines(25, false));
  EXPECT_EQ(text(), "A [paste #1, 21 lines] B [paste #2, 25 lines]");
  press("ctrl+s");
  ASSERT_TRUE(future->done());
  EXPECT_EQ(*future->result(), "A " + numbered_lines(21) + " B " + numbered_lines(25, false));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(mode(), InputMode::COMMAND);

  // Submitting emptied the map, so the count begins at 1 again.
  paste(numbered_lines(22));
  EXPECT_EQ(text(), "[paste #1, 22 lines]");
}

TEST_F(Pastes, NumbersAreNotReusedAndStalePlaceholdersAreDroppedOnEditingKeys) {
  paste(numbered_lines(21));
  paste(numbered_lines(22));
  // The map still holds both pastes at this point, because put is not an editing key; the next key
  // press is what drops the entry whose placeholder is gone.
  put("[paste #2, 22 lines]");  // the first placeholder was deleted
  press("end");
  ASSERT_EQ(editor()._pastes_map.size(), 1u);
  EXPECT_EQ(editor()._pastes_map[0].first, "[paste #2, 22 lines]");
  // One entry is left, yet the new number is 3. A number taken from the size of the map would be 2
  // and clash with the placeholder still in the box.
  paste(numbered_lines(23));
  EXPECT_EQ(text(), "[paste #2, 22 lines][paste #3, 23 lines]");
}

TEST_F(Pastes, RestoreReplacesEveryOccurrenceInOrderOfCreation) {
  auto& e = editor();
  // The first content itself contains the second placeholder. Entries are replaced one after the
  // other in the growing text, so "[paste #1, 21 lines]" becomes "one [paste #2, 22 lines]" and
  // then "one two".
  e._pastes_map = {{"[paste #1, 21 lines]", "one [paste #2, 22 lines]"}, {"[paste #2, 22 lines]", "two"}};
  EXPECT_EQ(e._maybe_restore_pasted_content("[paste #1, 21 lines] and [paste #1, 21 lines]"), "one two and one two");
  EXPECT_EQ(e._maybe_restore_pasted_content("plain text"), "plain text");
}

// An empty paste must leave no map entry either, since that would use up a number.
TEST_F(Pastes, AnEmptyPasteDoesNothing) {
  put("abc");
  paste("");
  EXPECT_EQ(text(), "abc");
  EXPECT_THAT(editor()._pastes_map, IsEmpty());
}

TEST_F(Pastes, CommandsAndHistoryReceiveThePastedContent) {
  std::vector<std::optional<std::string>> help_calls;
  // Swaps the real /help handler for one that records its parameter.
  command_handlers::handler<command_handlers::PlainTextHandler>("/help") = [&](std::optional<std::string> target) {
    help_calls.push_back(target);
  };
  type("/help ");
  paste(numbered_lines(21, false));
  // The box shows one line, the command and a placeholder, so Enter submits it although the
  // content has 21 lines.
  press("enter");
  EXPECT_THAT(help_calls, ElementsAre("line"));
  // The history keeps the expanded text, so a recalled command does not depend on a placeholder
  // that is no longer in the map.
  EXPECT_THAT(editor()._command_history, ElementsAre("/help " + numbered_lines(21, false)));
}

// --- submission and choice keys ----------------------------------------------------------------------

class Submission : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    using namespace command_handlers;
    // The handlers replaced here write to `calls`, so tests can check which command ran and with
    // what parameters.
    handler<AsyncHandler>("/usage") = [this]() -> asio::awaitable<void> {
      calls.push_back("usage");
      co_return;
    };
    handler<PlainTextHandler>("/help") = [this](std::optional<std::string> t) {
      calls.push_back("help:" + t.value_or("<none>"));
    };
    handler<AsyncParamsHandler>("/login") = [this](command_handlers::Params lines) {
      // Handing the lines to a member coroutine moves them into its own frame, where they live as
      // long as the coroutine runs.
      return record_lines(std::move(lines));
    };
  }
  asio::awaitable<void> record_lines(command_handlers::Params lines) {
    std::string joined = "login:";
    if (!lines) joined += "<none>";
    else for (const auto& l : *lines) joined += "[" + l + "]";
    calls.push_back(joined);
    co_return;
  }
  void sign_in() {
    session().auth.firebase_id_token = "token";
    session().auth.user_id = "user";
  }
  std::vector<std::string> calls;
};

TEST_F(Submission, EnterRunsAOneLineCommandAndKeepsItInTheHistory) {
  sign_in();
  type("/USAGE");
  press("enter");
  EXPECT_THAT(calls, ElementsAre("usage"));
  EXPECT_EQ(text(), "");
  // Commands are matched without regard to case, but the history keeps the spelling the user
  // typed.
  EXPECT_THAT(editor()._command_history, ElementsAre("/USAGE"));

  type("  /help goal continue ");
  press("enter");
  // The blanks around the command are trimmed, and of "goal continue" the handler receives "goal"
  // alone, while the history keeps both words.
  EXPECT_THAT(calls, ElementsAre("usage", "help:goal"));
  EXPECT_THAT(editor()._command_history, ElementsAre("/USAGE", "/help goal continue"));
}

// Enter has to stay usable for writing several lines, so an unknown word brings no message here;
// complaining is left to the submit keys.
TEST_F(Submission, EnterOnAnythingElseInCommandModeOnlyBreaksTheLine) {
  for (const char* typed : {"/usag", "hello"}) {
    editor().set_text("");
    type(typed);
    press("enter");
    EXPECT_EQ(text(), std::string(typed) + "\n");
  }
  EXPECT_THAT(ui.printed, IsEmpty());
  EXPECT_THAT(editor()._command_history, IsEmpty());
}

TEST_F(Submission, SubmitKeyOnAnUnknownWordComplainsAndKeepsTheText) {
  type("/usag");
  press("ctrl+s");
  EXPECT_THAT(printed("red"), ElementsAre(std::string(COMMAND_NOT_RECOGNISED)));
  // The text stays in the box so that the user can correct it.
  EXPECT_EQ(text(), "/usag");
  EXPECT_THAT(editor()._command_history, IsEmpty());
}

// Blanks alone count as empty: there is no message, and the blanks are not cleared away.
TEST_F(Submission, SubmitKeyOnAnEmptyBoxDoesNothing) {
  for (const char* key : {"ctrl+s", "meta+enter"}) {
    put("   ");
    press(key);
    EXPECT_EQ(text(), "   ");
  }
  EXPECT_THAT(ui.printed, IsEmpty());
}

TEST_F(Submission, EverySubmitKeyPassesAllLinesAndFirstLineParameters) {
  for (const char* key : {"ctrl+j", "ctrl+s", "ctrl+enter", "ctrl+return", "meta+s", "meta+enter"}) {
    calls.clear();
    // Trimming applies to the text as a whole: the blanks before "/LOGIN" and the last break go,
    // while the indentation of the second line stays.
    put("  /LOGIN now\n  second line\n");
    press(key);
    EXPECT_THAT(calls, ElementsAre("login:[/LOGIN now][  second line]")) << key;
    EXPECT_EQ(text(), "") << key;
  }
  // Six submissions leave one entry, because each repeats the newest.
  EXPECT_THAT(editor()._command_history, ElementsAre("/LOGIN now\n  second line"));

  calls.clear();
  type("/login");
  press("enter");
  // A bare command passes no value instead of a list holding the command line.
  EXPECT_THAT(calls, ElementsAre("login:<none>"));
}

TEST_F(Submission, WaitingModesBreakLinesOnEnterAndSendOnASubmitKey) {
  for (InputMode m : {InputMode::WAITING_FOR_TEXT, InputMode::WAITING_FOR_GOAL}) {
    // Set again in every round, because sending an answer puts the editor back into command mode.
    set_mode(m);
    auto future = open_prompt();
    type("first");
    press("enter");
    type("second  ");
    EXPECT_EQ(text(), "first\nsecond  ");
    EXPECT_FALSE(future->done());
    press("ctrl+s");
    ASSERT_TRUE(future->done()) << enum_name(m);
    // The trailing blanks are trimmed and the break inside the answer is kept.
    EXPECT_EQ(*future->result(), "first\nsecond");
    EXPECT_EQ(text(), "");
    EXPECT_EQ(mode(), InputMode::COMMAND);
  }
  // Answers to prompts are not commands and stay out of the history.
  EXPECT_THAT(editor()._command_history, IsEmpty());
}

TEST_F(Submission, WithoutAPendingPromptNothingIsSent) {
  set_mode(InputMode::WAITING_FOR_TEXT);
  auto future = open_prompt();
  // A cancelled prompt can no longer take an answer, so the submit key must keep the text and the
  // mode instead of losing what was typed.
  future->cancel();
  put("answer");
  press("ctrl+s");
  EXPECT_EQ(text(), "answer");
  EXPECT_EQ(mode(), InputMode::WAITING_FOR_TEXT);

  set_mode(InputMode::CHAT);
  put("/save");
  // "/save" would be sent from chat mode at once, but nobody is waiting, so Enter falls back to
  // breaking the line.
  press("enter");
  EXPECT_EQ(text(), "/save\n");
}

TEST_F(Submission, ChatSendsChatCommandsOnEnterAndMessagesOnASubmitKey) {
  set_mode(InputMode::CHAT);
  auto future = open_prompt();
  type("/SAVE notes.md ");
  press("enter");
  ASSERT_TRUE(future->done());
  // Trimmed, but passed on in the typed spelling; the command is recognised without regard to
  // case.
  EXPECT_EQ(*future->result(), "/SAVE notes.md");
  EXPECT_EQ(text(), "");
  EXPECT_EQ(mode(), InputMode::CHAT);

  // A future is fulfilled once, so the next message needs a new prompt. The mode needs no renewal,
  // because chat mode outlasts each message.
  future = open_prompt();
  type("hello");
  press("enter");
  EXPECT_EQ(text(), "hello\n");
  EXPECT_FALSE(future->done());
  type("there");
  press("meta+s");
  ASSERT_TRUE(future->done());
  EXPECT_EQ(*future->result(), "hello\nthere");
  EXPECT_EQ(mode(), InputMode::CHAT);
  EXPECT_THAT(editor()._command_history, IsEmpty());
}

TEST_F(Submission, PickerAnswersOfferedKeysAndSwallowsTheRest) {
  set_mode(InputMode::PICKER);
  app->picker_keys = std::vector<std::string>{"y", "n"};
  auto future = open_prompt();

  // Enter and Tab are no exceptions: a key that is not offered clears the box and leaves the
  // prompt waiting.
  for (const char* key : {"x", "enter", "tab"}) {
    put("abc");
    press(key);
    EXPECT_EQ(text(), "") << key;
    EXPECT_FALSE(future->done()) << key;
    EXPECT_EQ(mode(), InputMode::PICKER) << key;
  }

  press("Y");
  ASSERT_TRUE(future->done());
  // The upper-case key matches the offered "y", and the caller gets the lower-case form.
  EXPECT_EQ(*future->result(), "y");
  EXPECT_EQ(mode(), InputMode::COMMAND);
}

TEST_F(Submission, PickerReturnsToCommandModeEvenWithoutAPendingPrompt) {
  set_mode(InputMode::PICKER);
  // Enter can itself be an offered key. No prompt is opened here, so the answer has no receiver,
  // yet the mode must not stay stuck in the picker.
  app->picker_keys = std::vector<std::string>{"enter"};
  press("enter");
  EXPECT_EQ(mode(), InputMode::COMMAND);
  EXPECT_EQ(text(), "");
}

// --- cursor positions and text ranges ---------------------------------------------------------------

class Positions : public EditorFixture {};

TEST_F(Positions, LocationsAndIndexesConvertBothWays) {
  put("");
  EXPECT_EQ(editor()._cursor_absolute_index(), 0);
  // In an empty box every index leads to the start.
  EXPECT_EQ(editor()._cursor_location_from_index(5), (Loc{0, 0}));

  put("ab\ncd");
  struct Case {
    int index;
    Loc location;
  };
  // A line break takes one index: 2 stands before the break in "ab\ncd" and 3 at the start of the
  // second row. Indexes below zero or past the end are clamped to the nearest end of the text.
  for (const Case& c : std::vector<Case>{{0, {0, 0}}, {2, {0, 2}}, {3, {1, 0}}, {4, {1, 1}}, {5, {1, 2}},
                                         {-3, {0, 0}}, {99, {1, 2}}}) {
    EXPECT_EQ(editor()._cursor_location_from_index(c.index), c.location) << c.index;
  }
  editor().set_cursor_location({1, 1});
  // Two characters, one break and one more character make 4.
  EXPECT_EQ(editor()._cursor_absolute_index(), 4);
}

TEST_F(Positions, MultiByteCharactersCountAsOne) {
  put("é✓\nß", Loc{1, 1});
  // Two characters, the break and "ß" make 4; counted in UTF-8 bytes it would be 8.
  EXPECT_EQ(editor()._cursor_absolute_index(), 4);
  EXPECT_EQ(editor()._cursor_location_from_index(2), (Loc{0, 2}));
}

// The search goes back from the cursor to the nearest hash and gives up if that one does not start
// a word. The result is an index into the whole text, not a column: "x\n#fo" gives 2.
TEST(HashCandidate, FindsOnlyAHashThatStartsAWordOnTheCursorsLine) {
  struct Case {
    std::u32string text;
    int cursor;
    std::optional<int> expected;
  };
  for (const Case& c : std::vector<Case>{
           {U"#fo", 3, 0},
           {U"#fo", 1, 0},
           {U"#fo", 0, std::nullopt},  // the hash at the cursor itself is not seen
           {U"a #fo", 5, 2},
           {U"x\n#fo", 5, 2},
           {U"a\t#fo", 5, 2},
           {U"issue#fo", 8, std::nullopt},
           {U"#a b#c", 6, std::nullopt},  // only the last hash counts
           {U"#fo\nbar", 7, std::nullopt},  // a hash on an earlier line
           {U"#fo bar", 7, 0},  // whitespace before the cursor is not examined here
       }) {
    EXPECT_EQ(PromptEditor::_hash_candidate_position(c.text, c.cursor), c.expected)
        << c.cursor;
  }
}

// Without whitespace ahead, or with a start past the end, the result is the length of the text. A
// start on whitespace gives that same index, and a no-break space counts as whitespace too.
TEST(NextWhitespace, FindsTheEndOfTheTokenAt) {
  EXPECT_EQ(PromptEditor::_next_whitespace_index(U"abcdef", 2), 6);
  EXPECT_EQ(PromptEditor::_next_whitespace_index(U"ab cd", 2), 2);
  EXPECT_EQ(PromptEditor::_next_whitespace_index(U"ab\u00a0cd", 0), 2);
  EXPECT_EQ(PromptEditor::_next_whitespace_index(U"ab\ncd", 1), 2);
  EXPECT_EQ(PromptEditor::_next_whitespace_index(U"ab", 9), 2);
}

TEST_F(Positions, ReplacingARangeLeavesTheCursorBehindTheReplacement) {
  put("hello world");
  // An empty range replaces nothing and so inserts at index 5.
  editor()._replace_text_range(5, 5, ",");
  EXPECT_EQ(text(), "hello, world");
  EXPECT_EQ(cursor(), (Loc{0, 6}));

  editor()._replace_text_range(0, 5, "one\ntwo\nthr");
  EXPECT_EQ(text(), "one\ntwo\nthr, world");
  // The replacement ends in its third line behind "thr", and the cursor follows it there.
  EXPECT_EQ(cursor(), (Loc{2, 3}));

  // Index 15 is the "r" of "world"; the end 99 is clamped to the length, so "rld" is replaced.
  editor()._replace_text_range(15, 99, "!");
  EXPECT_EQ(text(), "one\ntwo\nthr, wo!");
}

// --- slash-command completion -----------------------------------------------------------------------

class SlashCompletion : public EditorFixture {};

TEST_F(SlashCompletion, TabCyclesThroughCommandsAndSubcommandsAndWraps) {
  type("/l");
  press("tab");
  // The blank behind the command is part of the completion, which makes nine characters.
  EXPECT_EQ(text(), "/linting ");
  EXPECT_EQ(cursor(), (Loc{0, 9}));
  ASSERT_TRUE(editor()._tab_candidates);
  // The list is in alphabetical order, each command followed by its subcommands. The trailing
  // blank is added on insertion and is not stored.
  EXPECT_THAT(*editor()._tab_candidates,
              ElementsAre("/linting", "/linting clear", "/linting off", "/linting on", "/linting set",
                          "/linting status", "/load-goals", "/logging", "/logging off", "/logging on",
                          "/logging status", "/login", "/logout"));
  // The Tab above used candidate 0, so seen[i] shows candidate i + 1; the thirteenth step wraps
  // round to the first.
  auto seen = walk(std::vector<std::string>(13, "tab"));
  EXPECT_EQ(seen[0], "/linting clear ");
  EXPECT_EQ(seen[11], "/logout ");
  EXPECT_EQ(seen[12], "/linting ");
}

// The first Shift+Tab enters the list from its far end, and the next one steps backwards.
TEST_F(SlashCompletion, ShiftTabStartsAtTheLastCandidate) {
  type("/l");
  EXPECT_THAT(walk({"shift+tab", "shift+tab"}), ElementsAre("/logout ", "/login "));
}

TEST_F(SlashCompletion, ASlashAloneOffersEveryCommandOfTheMode) {
  type("/");
  press("tab");
  ASSERT_TRUE(editor()._tab_candidates);
  // Pins the size and both ends of the list, so a command added to this mode means a new number
  // here.
  EXPECT_EQ(editor()._tab_candidates->size(), 53u);
  EXPECT_EQ(editor()._tab_candidates->front(), "/add-funds");
  EXPECT_EQ(editor()._tab_candidates->back(), "/usage");

  editor().set_text("");
  set_mode(InputMode::CHAT);
  type("/");
  press("tab");
  ASSERT_TRUE(editor()._tab_candidates);
  EXPECT_THAT(*editor()._tab_candidates,
              ElementsAre("/end", "/exit", "/help", "/load", "/quit", "/save", "/thinking", "/thinking default",
                          "/thinking fast", "/thinking max", "/thinking more"));
}

TEST_F(SlashCompletion, CaseAndSurroundingBlanksAreNormalised) {
  type("/LI");
  EXPECT_THAT(walk({"tab"}), ElementsAre("/linting "));
  editor().set_text("");
  // The blanks take no part in the match and are gone after it, since the completion replaces the
  // whole text.
  put("  /go  ");
  EXPECT_THAT(walk({"tab", "tab"}), ElementsAre("/goal ", "/goal continue "));
}

TEST_F(SlashCompletion, SubcommandPrefixes) {
  put("/linting o");
  // Two candidates match, so the third Tab is back at the first.
  EXPECT_THAT(walk({"tab", "tab", "tab"}), ElementsAre("/linting off ", "/linting on ", "/linting off "));
  editor().set_text("");
  put("/goal continue");
  // A finished command is its own single candidate, and further Tabs insert it again without
  // piling up blanks.
  EXPECT_THAT(walk({"tab", "tab"}), ElementsAre("/goal continue ", "/goal continue "));
}

TEST_F(SlashCompletion, TypingEndsTheSessionAndTheNextTabStartsAnew) {
  type("/l");
  press("tab");
  // The letter lands behind the blank left by the completion, so the new search has "/linting o"
  // as its prefix and finds two subcommands.
  type("o");
  EXPECT_EQ(text(), "/linting o");
  EXPECT_FALSE(editor()._tab_candidates);
  EXPECT_THAT(walk({"tab", "tab"}), ElementsAre("/linting off ", "/linting on "));
}

TEST_F(SlashCompletion, NothingHappensWithoutACompletableInput) {
  struct Case {
    std::string input;
    std::optional<Loc> cursor;
  };
  // A second line, even an empty one, rules out completion, and so does a cursor that is not at
  // the end of the input.
  for (const Case& c : std::vector<Case>{{"/x", {}}, {"hello", {}}, {"", {}}, {"/li\n", {}},
                                         {"/li", Loc{0, 1}}}) {
    put(c.input, c.cursor);
    press("shift+tab");
    EXPECT_EQ(text(), c.input);
    EXPECT_FALSE(editor()._tab_candidates) << c.input;
  }
}

TEST_F(SlashCompletion, ALiveSessionStepsWhateverSlashInputTheBoxHolds) {
  type("/l");
  press("tab");
  put("/x");  // the text changed without an editing key
  // A new search for "/x" would find nothing. The stored list is stepped instead, from "/linting"
  // to its second candidate.
  EXPECT_THAT(walk({"tab"}), ElementsAre("/linting clear "));
}

TEST_F(SlashCompletion, ChatModeUsesTheChatCommands) {
  set_mode(InputMode::CHAT);
  // "/goal" belongs to command mode, so chat mode has no match for this prefix.
  put("/go");
  press("shift+tab");
  EXPECT_EQ(text(), "/go");
  put("/th");
  EXPECT_THAT(walk({"tab", "tab", "tab", "tab", "tab"}),
              ElementsAre("/thinking ", "/thinking default ", "/thinking fast ", "/thinking max ",
                          "/thinking more "));
}

TEST_F(SlashCompletion, NeverInGoalTextPickerOrMultiLineModes) {
  for (InputMode m : {InputMode::WAITING_FOR_GOAL, InputMode::WAITING_FOR_TEXT, InputMode::MULTI_LINE}) {
    set_mode(m);
    put("/he");
    press("shift+tab");
    EXPECT_EQ(text(), "/he") << enum_name(m);
  }
}

TEST_F(SlashCompletion, ReplacingTheWholeTextEndsTheSession) {
  _append_to_history(editor(), "/help");
  type("/l");
  press("tab");
  press("up");  // recalls "/help" over the completed text
  EXPECT_EQ(text(), "/help");
  // The candidate comes from a new search for "/help"; the old list would have given "/linting
  // clear ".
  EXPECT_THAT(walk({"tab"}), ElementsAre("/help "));

  editor().set_text("");
  type("/l");
  press("tab");
  press("enter");  // "/linting " is submitted and the box emptied
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(editor()._tab_candidates);
}

// --- directive completion ---------------------------------------------------------------------------

class DirectiveCompletion : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    // Directives are completed in the goal and text modes, not in the command mode a session
    // starts from.
    set_mode(InputMode::WAITING_FOR_GOAL);
  }
};

TEST_F(DirectiveCompletion, CompletesAndCyclesTheWordAtTheCursor) {
  put("#fo");
  press("tab");
  // A directive that takes an argument is completed with an opening parenthesis and the others
  // with a blank, as "#full-auto " below shows.
  EXPECT_EQ(text(), "#focus(");
  EXPECT_EQ(cursor(), (Loc{0, 7}));
  EXPECT_THAT(walk({"tab"}), ElementsAre("#focus("));

  editor().set_text("");
  put("#f");
  EXPECT_THAT(walk({"tab", "tab", "tab"}), ElementsAre("#focus(", "#full-auto ", "#focus("));
}

TEST_F(DirectiveCompletion, AHashAloneOffersEveryDirective) {
  put("#");
  EXPECT_THAT(walk({"tab"}), ElementsAre("#build "));
  ASSERT_TRUE(editor()._dir_tab_candidates);
  // The stored names carry no hash; it is added on insertion.
  EXPECT_THAT(*editor()._dir_tab_candidates,
              ElementsAre("build", "clarify", "commit", "focus", "full-auto", "ignore", "llm-family", "no-build",
                          "no-clarify", "no-commit", "no-test", "test", "thinking", "yolo"));
  editor().set_text("");
  put("#");
  EXPECT_THAT(walk({"shift+tab"}), ElementsAre("#yolo "));
}

TEST_F(DirectiveCompletion, MatchesIgnoreCaseAndInsertTheTablesSpelling) {
  put("#no");
  press("tab");
  EXPECT_THAT(*editor()._dir_tab_candidates, ElementsAre("no-build", "no-clarify", "no-commit", "no-test"));
  editor().set_text("");
  put("#T");
  // The capital T is replaced together with the rest of the word.
  EXPECT_THAT(walk({"tab", "tab"}), ElementsAre("#test ", "#thinking("));
}

TEST_F(DirectiveCompletion, OnlyTheWordAtTheCursorIsReplaced) {
  put("Fix the parser #no");
  EXPECT_THAT(walk({"tab"}), ElementsAre("Fix the parser #no-build "));

  editor().set_text("");
  put("#fo bar", Loc{0, 3});
  press("tab");
  // The cursor stands right behind "#fo", so the range ends there and " bar" keeps its own blank.
  EXPECT_EQ(text(), "#focus( bar");
  EXPECT_EQ(cursor(), (Loc{0, 7}));

  editor().set_text("");
  put("Goal line\n#fo");
  // The hash is looked for on the line of the cursor, and the line above stays untouched.
  EXPECT_THAT(walk({"tab"}), ElementsAre("Goal line\n#focus("));
}

TEST_F(DirectiveCompletion, NoCompletionWithoutAMatchingWordAtTheCursor) {
  struct Case {
    std::string input;
    std::optional<Loc> cursor;
  };
  // Each input fails for its own reason: the hash follows a letter, the last hash follows another
  // hash, the cursor is inside the word, no directive starts that way, or the parenthesis is
  // already part of the word.
  for (const Case& c : std::vector<Case>{{"issue#fo", {}}, {"##fo", {}}, {"#focus", Loc{0, 3}}, {"#xyz", {}},
                                         {"#focus(", {}}}) {
    put(c.input, c.cursor);
    press("shift+tab");
    EXPECT_EQ(text(), c.input);
    EXPECT_FALSE(editor()._dir_tab_candidates) << c.input;
  }
}

TEST_F(DirectiveCompletion, TypingAfterACompletionEndsTheSession) {
  put("#fo");
  press("tab");
  type("s");
  EXPECT_EQ(text(), "#focus(s");
  EXPECT_FALSE(editor()._dir_tab_candidates);
  press("shift+tab");
  // "#focus(s" matches no directive, so no new session starts and the typed argument survives.
  EXPECT_EQ(text(), "#focus(s");
}

TEST_F(DirectiveCompletion, AnEditingKeyKeepsTheSessionWhileTheWordAtTheCursorStillHasItsPrefix) {
  // Two equal words let the cursor move to a word with the same prefix while the session belongs
  // to the other one.
  put("#fo\n#fo");
  press("tab");
  EXPECT_EQ(text(), "#fo\n#focus(");
  press("up");     // not an editing key: the cursor moves to the end of the first "#fo"
  press("right");  // judged before it moves: the word at the cursor still reads "#fo"
  ASSERT_TRUE(editor()._dir_tab_candidates);
  // The next Tab steps the stored session over the range it filled last, wherever the cursor is.
  press("shift+tab");
  EXPECT_EQ(text(), "#fo\n#focus(");
  // "#focus(" is the sole candidate, so the text looks the same; the cursor jumping back to the
  // second row shows which range was filled.
  EXPECT_EQ(cursor(), (Loc{1, 7}));
}

TEST_F(DirectiveCompletion, NeverInCommandOrChatMode) {
  for (InputMode m : {InputMode::COMMAND, InputMode::CHAT}) {
    set_mode(m);
    put("#fo");
    press("shift+tab");
    EXPECT_EQ(text(), "#fo") << enum_name(m);
  }
}

TEST_F(DirectiveCompletion, ALoadedGoalIsNotOverwrittenByAnEarlierSession) {
  auto future = open_prompt();
  put("Refactor #f");
  press("tab");
  press("ctrl+s");
  ASSERT_TRUE(future->done());
  EXPECT_EQ(*future->result(), "Refactor #focus(");

  // The next goal prompt: Up loads the saved goal, then Tab.
  ASSERT_TRUE(save_last_goal("Write the docs"));
  // Sending the first goal switched to command mode, where Up would walk the history instead of
  // loading the goal.
  set_mode(InputMode::WAITING_FOR_GOAL);
  press("up");
  press("shift+tab");
  // The loaded text has no hash to complete. A surviving session would have written "#full-auto "
  // over its old range.
  EXPECT_EQ(text(), "Write the docs");
}

// --- path completion --------------------------------------------------------------------------------

class PathCompletion : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    set_mode(InputMode::WAITING_FOR_GOAL);
    // "src/main.py" also offers its directory "src/" as a candidate, which gives the tests a list
    // of two to cycle through.
    get_project_state().project_files = {"src/main.py", "README.md"};
  }
};

TEST_F(PathCompletion, CompletesTheAtWordAndCycles) {
  put("see @mai");
  // "mai" is found at the start of the file name, not of the path, and the whole path is inserted.
  // It is the one match, so the second Tab repeats it.
  EXPECT_THAT(walk({"tab", "tab"}), ElementsAre("see @src/main.py", "see @src/main.py"));
  EXPECT_EQ(cursor(), (Loc{0, 16}));

  editor().set_text("");
  put("@src");
  // The file comes before its directory, and the third Tab wraps round.
  EXPECT_THAT(walk({"tab", "tab", "tab"}), ElementsAre("@src/main.py", "@src/", "@src/main.py"));
  editor().set_text("");
  put("@SRC");
  EXPECT_THAT(walk({"shift+tab", "shift+tab"}), ElementsAre("@src/", "@src/main.py"));
}

TEST_F(PathCompletion, OnlyAnAtThatStartsAWordWithTextAfterItCompletes) {
  struct Case {
    std::string input;
    std::optional<Loc> cursor;
    std::string expected;
  };
  // An opening parenthesis may stand before the at sign, a letter may not. At least one character
  // must follow it, and the cursor must be at the end of the word.
  for (const Case& c : std::vector<Case>{
           {"@", {}, "@"},
           {"see @", {}, "see @"},
           {"name@src", {}, "name@src"},
           {"(@src", {}, "(@src/main.py"},
           {"a @src", {}, "a @src/main.py"},
           {"@src", Loc{0, 2}, "@src"},
           {"@nothing", {}, "@nothing"},
       }) {
    put(c.input, c.cursor);
    press("shift+tab");
    if (c.expected != c.input) press("shift+tab");  // back to the first candidate
    EXPECT_EQ(text(), c.expected) << c.input;
    editor().set_text("");
  }
}

TEST_F(PathCompletion, PathsWithBlanksAreWrappedAndReplacedWhole) {
  get_project_state().project_files = {"my docs/read me.md"};
  put("@my");
  press("tab");
  // Backquotes keep a path with blanks together as one word; with them and the at sign it is 21
  // characters long.
  EXPECT_EQ(text(), "@`my docs/read me.md`");
  EXPECT_EQ(cursor(), (Loc{0, 21}));
  // The second Tab must replace everything up to the closing backquote; stopping at the first
  // blank would leave the rest of the old path behind.
  EXPECT_THAT(walk({"tab"}), ElementsAre("@`my docs/`"));
}

TEST_F(PathCompletion, EditingKeysEndTheSessionButABlankDoesNot) {
  put("@src");
  press("tab");
  type("x");
  EXPECT_EQ(text(), "@src/main.pyx");
  // Path sessions are stored by mode, and ending one removes its entry from the map.
  EXPECT_THAT(editor()._at_tab_candidates_by_mode, IsEmpty());

  editor().set_text("");
  put("@src");
  press("tab");
  press("space");
  EXPECT_EQ(text(), "@src/main.py ");
  // The session still knows the range it filled, so the blank typed behind that range stays where
  // it is.
  EXPECT_THAT(walk({"tab"}), ElementsAre("@src/ "));
}

TEST_F(PathCompletion, EachModeHasItsOwnSession) {
  set_mode(InputMode::CHAT);
  put("@src");
  press("tab");
  EXPECT_EQ(text(), "@src/main.py");

  set_mode(InputMode::WAITING_FOR_GOAL);
  put("@read");
  // Goal mode starts a search of its own and does not step the list left in chat mode.
  EXPECT_THAT(walk({"tab"}), ElementsAre("@README.md"));

  set_mode(InputMode::CHAT);
  put("@src/main.py");
  // The chat session still stands at its first candidate, so Tab moves on to the directory.
  EXPECT_THAT(walk({"tab"}), ElementsAre("@src/"));
}

TEST_F(PathCompletion, NoFilesNoCompletion) {
  get_project_state().project_files.clear();
  put("@src");
  press("shift+tab");
  EXPECT_EQ(text(), "@src");
}

TEST_F(PathCompletion, AppendedClipboardTextIsNotOverwrittenByAnEarlierSession) {
  put("@src");
  press("tab");
  clipboard = " and more";
  press("f2");
  press("shift+tab");
  // F2 has to end the session, or this key would have put "@src/" in place of the completed path.
  EXPECT_EQ(text(), "@src/main.py and more");
  EXPECT_EQ(cursor(), (Loc{0, 21}));
}

TEST_F(PathCompletion, APasteEndsTheSession) {
  put("@src");
  press("tab");
  paste("text ");
  press("shift+tab");
  // Pasted text counts as an edit just like typed text: the old list is dropped, and the path is
  // not exchanged for "@src/".
  EXPECT_EQ(text(), "@src/main.pytext ");
}

}  // namespace
}  // namespace zembra
