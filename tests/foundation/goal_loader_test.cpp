/*
 * Checks the path from a goal file to a validated set of goals. Text is split at marker lines into
 * goal and epic sections, a completion line may open a goal section, and the result is JSON
 * holding the goals, their place in the source and an optional epic. Validation is tested apart
 * from parsing, on JSON written by hand, because it also has to reject shapes the parser would not
 * produce. The last test goes through real files, where the kind of error depends on what went
 * wrong.
 */
#include "foundation/goal_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/pytext.hpp"
#include "support/core_fixtures.hpp"

namespace {

using zembra::goal_loader::GoalValidationError;
using zembra::goal_loader::Json;
namespace gl = zembra::goal_loader;
using zembra::testkit::TempDir;

// The worked example of the goal file format.
constexpr std::string_view kSample =
    "Notes for the reviewer\n"
    "# ===EPIC===\n"
    "\n"
    "Build the export feature.\n"
    "# ===GOAL===\n"
    "- [x] **Complete**\n"
    "Add the CSV writer.\n"
    "== goal ==\n"
    "   \n"
    "# ===GOAL===\n"
    "- [ ] **COMPLETE**\n"
    "Wire the menu entry.\n"
    "\n"
    "Keep the old shortcut.\n";

TEST(GoalLoaderRead, WorkedExample) {
  // The sample has three goal markers, numbered from 0. The middle one has only a blank line under
  // it, so it yields no goal but still uses up ordinal 1, which leaves 0 and 2. The notes above
  // the first marker belong to no section and are dropped.
  Json set = gl::parse_goal_text(kSample);
  Json expected = Json::parse(R"({
    "goals": [
      {"text": "Add the CSV writer.", "complete": true, "_source_ordinal": 0},
      {"text": "Wire the menu entry.\n\nKeep the old shortcut.", "complete": false, "_source_ordinal": 2}
    ],
    "epic": "Build the export feature."})");
  EXPECT_EQ(set, expected);
  EXPECT_EQ(set.dump(), expected.dump());  // key order too
}

TEST(GoalLoaderRead, LineEndingsAndByteOrderMarkGiveTheSameGoals) {
  std::string lf(kSample);
  std::string crlf, cr;
  for (char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  Json expected = gl::parse_goal_text(lf);
  EXPECT_EQ(gl::parse_goal_text(crlf), expected);
  EXPECT_EQ(gl::parse_goal_text(cr), expected);
  // A file that starts with a marker line keeps it even behind a byte-order mark.
  std::string marked = "# ===GOAL===\nFirst goal\n# ===GOAL===\nSecond goal\n";
  Json plain = gl::parse_goal_text(marked);
  // Checked first so that the comparison below means something. With the mark left in place the
  // first marker would not match, "First goal" would count as text before any section, and only
  // one goal would remain.
  ASSERT_EQ(plain["goals"].size(), 2u);
  EXPECT_EQ(gl::parse_goal_text(std::string(gl::kByteOrderMark) + marked), plain);
}

TEST(GoalLoaderRead, MarkerLineShapes) {
  struct Case {
    const char* line;
    const char* word;  // nullptr: not a marker line
  };
  // Spaces around the marker are allowed, as is one leading '#', and the runs of '=' may differ in
  // length, as in "# ==== Epic =". Both runs are required, and nothing but spaces may follow. The
  // last case shows that the matcher does not skip a byte-order mark itself, so that has to happen
  // before lines reach it.
  const std::vector<Case> cases{
      {"=== GOAL ===", "goal"},    {"#==goal==", "goal"},        {"  # ==== Epic =", "epic"},
      {"=GOAL=", "goal"},          {"=== GOAL ===   ", "goal"},    {"# ===EPIC===", "epic"},
      {"## === GOAL ===", nullptr}, {"=== GOAL", nullptr},          {"GOAL ===", nullptr},
      {"=== GOAL === done", nullptr}, {"=== GOALS ===", nullptr},   {"\xEF\xBB\xBF# ===GOAL===", nullptr},
  };
  for (const auto& c : cases) {
    auto word = gl::match_goal_marker(c.line);
    if (c.word) {
      // Has to be fatal, since the next line dereferences the optional.
      ASSERT_TRUE(word) << c.line;
      EXPECT_EQ(*word, c.word) << c.line;
    } else {
      EXPECT_FALSE(word) << c.line;
    }
  }
}

TEST(GoalLoaderRead, CompletionLineShapes) {
  struct Case {
    const char* first_line;
    bool complete;
    bool stays_in_text;
  };
  // Three outcomes are told apart. A box with x in either case marks the goal complete and the
  // line is removed; an empty or blank box also removes the line but leaves the goal open. A line
  // that misses the shape, by lacking the space after the box or by starting with '*', is ordinary
  // text and stays in the goal.
  const std::vector<Case> cases{
      {"-[X] **complete**", true, false},
      {"  - [ x ]   **COMPLETE**  ", true, false},
      {"- [ ] **Complete**", false, false},
      {"- [] **Complete**", false, false},
      {"- [x]**Complete**", false, true},
      {"* [x] **Complete**", false, true},
  };
  for (const auto& c : cases) {
    Json set = gl::parse_goal_text(std::string("# ===GOAL===\n") + c.first_line + "\nDo it\n");
    ASSERT_EQ(set["goals"].size(), 1u) << c.first_line;
    const Json& goal = set["goals"][0];
    EXPECT_EQ(goal["complete"], c.complete) << c.first_line;
    EXPECT_EQ(goal["text"], c.stays_in_text ? std::string(c.first_line) + "\nDo it" : "Do it") << c.first_line;
  }
  // Only the first non-blank line counts.
  Json later = gl::parse_goal_text("# ===GOAL===\nDo it\n- [x] **Complete**\n");
  EXPECT_EQ(later["goals"][0]["complete"], false);
  EXPECT_EQ(later["goals"][0]["text"], "Do it\n- [x] **Complete**");
}

TEST(GoalLoaderRead, SectionsEpicsAndOrdinals) {
  // An empty middle section and a completion-only section use up their ordinals.
  Json set = gl::parse_goal_text(
      "# ===GOAL===\nA\n# ===GOAL===\n\n  \n# ===GOAL===\n- [x] **Complete**\n# ===GOAL===\n  indented  \n\n\tB\n");
  ASSERT_EQ(set["goals"].size(), 2u);
  EXPECT_EQ(set["goals"][0]["_source_ordinal"], 0);
  EXPECT_EQ(set["goals"][1]["_source_ordinal"], 3);
  // Only blank lines at the ends of a section are trimmed. Indentation, trailing spaces and inner
  // blank lines survive, so the text must not be stripped as a whole.
  EXPECT_EQ(set["goals"][1]["text"], "  indented  \n\n\tB");
  EXPECT_FALSE(set.contains("epic"));

  // Only the last epic marker's section is the epic; one below the goals ends the last goal.
  Json epics = gl::parse_goal_text("# ===EPIC===\nold\n# ===GOAL===\nG\n# ===EPIC===\nnew\n\nmore\n");
  EXPECT_EQ(epics["epic"], "new\n\nmore");
  EXPECT_EQ(epics["goals"][0]["text"], "G");
  // An epic with only blank lines gives no key; no markers at all gives no goals.
  EXPECT_FALSE(gl::parse_goal_text("# ===EPIC===\n\n \n# ===GOAL===\nG\n").contains("epic"));
  EXPECT_EQ(gl::parse_goal_text(""), Json::parse(R"({"goals": []})"));
  EXPECT_EQ(gl::parse_goal_text("just notes\n"), Json::parse(R"({"goals": []})"));
}

TEST(GoalLoaderRead, InvalidCompletionBoxMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The value is quoted as Python's repr would do it, switching to double quotes when it contains
  // an apostrophe. Spaces before the value are dropped but those after it are kept, so "[ done ]"
  // is reported as 'done '.
  const std::vector<Case> cases{
      {"# ===GOAL===\nA\n# ===GOAL===\n- [done] **Complete**\nB\n",
       "goal 2 has invalid completion value 'done'; expected blank or 'x'"},
      // The number counts the records collected so far: an empty first section does not count.
      {"# ===GOAL===\n\n# ===GOAL===\n- [ done ] **Complete**\n",
       "goal 1 has invalid completion value 'done '; expected blank or 'x'"},
      {"# ===GOAL===\n- [it's] **Complete**\nA\n",
       "goal 1 has invalid completion value \"it's\"; expected blank or 'x'"},
  };
  for (const auto& c : cases) {
    try {
      gl::parse_goal_text(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const GoalValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Without a goal number the prefix is left out.
  try {
    gl::_parse_goal_section({"- [?] **complete**"}, std::nullopt);
    ADD_FAILURE();
  } catch (const GoalValidationError& e) {
    EXPECT_STREQ(e.what(), "has invalid completion value '?'; expected blank or 'x'");
  }
  // A kind of value error.
  EXPECT_THROW(gl::parse_goal_text("# ===GOAL===\n- [y] **Complete**\n"), std::invalid_argument);
}

TEST(GoalLoaderValidate, MessagesAndNormalisation) {
  struct Case {
    const char* goal_set;
    const char* message;  // nullptr: valid
  };
  // Checks run from the outside in, and the first failure decides the message. Offending values
  // are printed in Python form: null becomes None and 2.0 keeps its fraction. The number 1 is not
  // accepted as a boolean, an ideographic space counts as blank, and unknown keys are let through.
  const std::vector<Case> cases{
      {R"([])", "the loaded result must be a dictionary"},
      {R"({})", "the loaded result is missing a 'goals' collection"},
      {R"({"goals": {}})", "the 'goals' value must be a list"},
      {R"({"goals": "x"})", "the 'goals' value must be a list"},
      {R"({"goals": [[]]})", "goal 1 must be a dictionary"},
      {R"({"goals": [{"complete": true}]})", "goal 1 is missing a 'text' field"},
      {R"({"goals": [{"text": 3}]})", "goal 1 'text' must be a string"},
      {R"({"goals": [{"text": " \n\u3000"}]})", "goal 1 'text' must not be blank"},
      {R"({"goals": [{"text": "a", "complete": null}]})", "goal 1 has invalid 'complete' value None; expected a boolean"},
      {R"({"goals": [{"text": "a"}, {"text": "b", "complete": 1}]})",
       "goal 2 has invalid 'complete' value 1; expected a boolean"},
      {R"({"goals": [{"text": "a", "complete": "yes"}]})",
       "goal 1 has invalid 'complete' value 'yes'; expected a boolean"},
      {R"({"goals": [{"text": "a", "complete": [1, "b", {"k": 2.0}]}]})",
       "goal 1 has invalid 'complete' value [1, 'b', {'k': 2.0}]; expected a boolean"},
      {R"({"goals": []})", nullptr},
      {R"({"goals": [{"text": "a", "_source_ordinal": 4, "extra": 1}], "epic": "e"})", nullptr},
  };
  for (const auto& c : cases) {
    Json set = Json::parse(c.goal_set);
    try {
      Json& out = gl::validate_goal_set(set);
      // Validation works in place and returns its argument, not a copy.
      EXPECT_EQ(&out, &set);
      EXPECT_EQ(c.message, nullptr) << c.goal_set;
    } catch (const GoalValidationError& e) {
      ASSERT_NE(c.message, nullptr) << c.goal_set << ": " << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // "complete" is added last where missing, also to the goals before a failing one.
  Json set = Json::parse(R"({"goals": [{"text": "a", "x": 1}, {"text": ""}]})");
  EXPECT_THROW(gl::validate_goal_set(set), GoalValidationError);
  // Goals are handled in order, so the first already has its default when the second throws. A
  // caller that catches the error holds a partly changed set.
  EXPECT_EQ(set["goals"][0].dump(), R"({"text":"a","x":1,"complete":false})");
}

TEST(GoalLoaderFile, ReadsRegularFilesOnly) {
  TempDir dir;
  auto file = dir.write("plan.md", std::string(kSample));
  EXPECT_EQ(gl::goal_loader(file)["goals"].size(), 2u);

  try {
    gl::goal_loader(dir / "missing.md");
    ADD_FAILURE();
  } catch (const pytext::FileError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(gl::goal_loader(dir.path()), pytext::FileError);  // a folder
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
  EXPECT_THROW(gl::goal_loader(dir / "fifo.md"), pytext::FileError);  // never waits for a writer
  // The byte 0xff can occur nowhere in valid UTF-8, so decoding fails before any goal is parsed.
  // The validation error derives from std::invalid_argument, a logic error, so the
  // std::runtime_error handler below cannot catch it by accident.
  auto bad = dir.write("bad.md", "# ===GOAL===\nA \xff\n");
  try {
    gl::goal_loader(bad);
    ADD_FAILURE();
  } catch (const GoalValidationError&) {
    ADD_FAILURE() << "a decoding error is not a validation error";
  } catch (const std::runtime_error&) {
  }
  // One byte over the limit. The content is plain valid text, which leaves size as the only ground
  // for refusal.
  auto huge = dir.write("huge.md", std::string(gl::kGoalFileLimit + 1, 'a'));
  EXPECT_THROW(gl::goal_loader(huge), pytext::FileError);
}

}  // namespace
