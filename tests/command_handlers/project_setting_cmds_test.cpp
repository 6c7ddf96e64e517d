// /building, /testing, /linting and /auto-commit: their texts and styles, and .zembrarc on disk
// after each command.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_handlers/autocommit_cmd.hpp"
#include "command_handlers/build_toggle_cmd.hpp"
#include "command_handlers/lint_toggle_cmd.hpp"
#include "command_handlers/test_toggle_cmd.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;
using Lines = std::vector<Printed>;
using Handler = std::function<void(Params)>;

// Each test compares up to three things: the lines a command printed, the text of .zembrarc on
// disk and the configuration held by the session. They can differ on purpose, since a status print
// completes the configuration in memory and leaves the file as it is.
class ProjectSettingCmdsTest : public testkit::SessionFixture {
 protected:
  fs::path rc() { return root() / ".zembrarc"; }
  void write_rc(std::string_view text) { root_.write(".zembrarc", text); }
  std::string rc_text() { return testkit::read_file(rc()); }
  // Reads and parses the file anew on each call, so a check on it sees what was saved and not what
  // the session holds.
  Json rc_json() { return pyjson::loads(rc_text()); }
  // Runs one command line's handler and returns what it printed.
  Lines run(const Handler& handler, std::vector<std::string> words) {
    // Lines of earlier commands are dropped first, so the result belongs to this command alone. An
    // empty list becomes a default-constructed Params, as for a command typed without words.
    ui.clear();
    handler(words.empty() ? Params() : Params(std::move(words)));
    return ui.printed;
  }
  // Dereferences the session's configuration, so the tests call it after a command has run and
  // loaded one.
  const Json& live_config() { return *session().project.project_config; }
};

// Returns the names in the order of the object. ordered_json keeps insertion order, so comparing
// the result also checks where a new key was placed.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The order matters as much as the names: a first save writes the keys like this, and keys missing
// from an existing file are appended in the same sequence.
const std::vector<std::string> kDefaultKeys = {"linting", "testing", "building", "auto_commit", "dev_rate",
                                               "ignore_files"};

// --- /building and /testing: one design, two sets of words -----------------------------------

struct BlockWords {
  std::string name;
  Handler handler;
  // key names the block in .zembrarc, title starts the printed lines, noun stands inside sentences
  // and argument fills the placeholder of the usage. For /building they are "building",
  // "Building", "building" and "build command".
  std::string key, title, noun, argument;
  // For /building this gives: Usage: /building <on|off|set|clear|status> ["build command"]. It has
  // no leading line break, because the error texts continue with it on the same line and the
  // status print adds its own.
  std::string usage() const {
    return "Usage: /" + name + " <on|off|set|clear|status> [\"" + argument + "\"]";
  }
};

// Runs each TEST_P below once for /building and once for /testing, so a difference in behaviour
// between the two commands fails one of the runs.
class CommandBlockTest : public ProjectSettingCmdsTest, public ::testing::WithParamInterface<BlockWords> {};

// Takes one block through its life: defaults without a file, set, off, on and clear, with the file
// read back after each change.
TEST_P(CommandBlockTest, StatusOnOffSetAndClear) {
  const BlockWords& w = GetParam();
  const Lines status = {{"\n" + w.title + " status:", "bold"},
                        {"  enabled: False", "default"},
                        {"  command: (none)", "default"},
                        {"\n" + w.usage(), "default"}};
  EXPECT_EQ(run(w.handler, {}), status);
  EXPECT_EQ(run(w.handler, {"Status", "ignored"}), status);
  EXPECT_FALSE(fs::exists(rc())) << "a status print writes nothing";

  // set joins the words with one space and keeps their case; the block is switched on.
  EXPECT_EQ(run(w.handler, {"set", "make", " ALL "}), (Lines{{"\nSaved " + w.noun + " command: make ALL", "green"}}));
  Json file = rc_json();
  EXPECT_EQ(keys_of(file), kDefaultKeys) << "the first save writes every default key";
  // dump() without arguments gives compact JSON in the stored order, so this also fixes that
  // "enabled" comes before "command".
  EXPECT_EQ(file[w.key].dump(), R"({"enabled":true,"command":"make ALL"})");
  EXPECT_EQ(live_config()[w.key], file[w.key]);
  EXPECT_EQ(run(w.handler, {"status"}), (Lines{{"\n" + w.title + " status:", "bold"},
                                               {"  enabled: True", "default"},
                                               {"  command: make ALL", "default"},
                                               {"\n" + w.usage(), "default"}}));

  // Switching off keeps the command, so the "on" that follows brings back "make ALL" without
  // another set.
  EXPECT_EQ(run(w.handler, {"OFF"}), (Lines{{"\n" + w.title + " disabled.", "green"}}));
  EXPECT_EQ(rc_json()[w.key].dump(), R"({"enabled":false,"command":"make ALL"})");
  EXPECT_EQ(run(w.handler, {"on", "extra", "words"}), (Lines{{"\n" + w.title + " enabled.", "green"}}));
  EXPECT_EQ(rc_json()[w.key].dump(), R"({"enabled":true,"command":"make ALL"})");

  // Clearing does both: it empties the command and switches the block off, so no enabled block
  // without a command is left by it.
  EXPECT_EQ(run(w.handler, {"clear"}),
            (Lines{{"\nCleared " + w.noun + " command and disabled " + w.noun + ".", "green"}}));
  EXPECT_EQ(rc_json()[w.key].dump(), R"({"enabled":false,"command":""})");
  // The file is JSON with an indent of two.
  EXPECT_THAT(rc_text(), ::testing::HasSubstr("\n  \"" + w.key + "\": {\n    \"enabled\": false,\n    \"command\": \"\"\n  },"));
}

TEST_P(CommandBlockTest, WrongUseChangesNothing) {
  const BlockWords& w = GetParam();
  // The file holds a single key. A save would add the missing defaults, so even a save that
  // altered no setting would show up in the comparison at the end.
  write_rc(R"({"auto_commit": true})");
  const std::string before = rc_text();
  // "set" with nothing after it and "set" with blank words get different messages. A subcommand of
  // blanks is trimmed to '' and refused, whereas no word at all prints the status.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "\nError: /" + w.name + " set requires a command. Usage: /" + w.name + " set [\"" + w.argument + "\"]"},
      {{"set", "   "}, "\nError: The " + w.noun + " command cannot be empty."},
      {{"set", " ", ""}, "\nError: The " + w.noun + " command cannot be empty."},
      {{"Foo"}, "\nError: Unknown subcommand 'foo'. " + w.usage()},
      {{"  "}, "\nError: Unknown subcommand ''. " + w.usage()},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(w.handler, words), (Lines{{message, "red"}}));
  }
  EXPECT_EQ(rc_text(), before);
}

TEST_P(CommandBlockTest, KeepsTheUsersOtherSettingsAndTheirOrder) {
  const BlockWords& w = GetParam();
  // The user's file mixes unknown keys, an unknown entry inside the block, a command with blanks
  // around it and a block without "enabled", all of which must outlive a save.
  write_rc(R"({"zeta": 1.5, ")" + w.key + R"(": {"command": " make ", "extra": [1, "x"]}, "alpha": {"b": null}, "auto_commit": true})");
  // The display trims the command to "make", while the stored " make " keeps its blanks; the
  // missing "enabled" is shown as False.
  EXPECT_EQ(run(w.handler, {}), (Lines{{"\n" + w.title + " status:", "bold"},
                                       {"  enabled: False", "default"},
                                       {"  command: make", "default"},
                                       {"\n" + w.usage(), "default"}}));
  run(w.handler, {"on"});
  const Json file = rc_json();
  // The user's four keys keep their places and the missing defaults follow in default order. For
  // /building the appended block is "testing", for /testing it is "building", hence the
  // conditional.
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"zeta", w.key, "alpha", "auto_commit", "linting",
                                                      w.key == "testing" ? "building" : "testing", "dev_rate",
                                                      "ignore_files"}));
  EXPECT_EQ(file["zeta"].dump(), "1.5");
  // "on" adds just the missing "enabled", at the end of the block. The command's blanks and the
  // unknown "extra" stay as they were.
  EXPECT_EQ(file[w.key].dump(), R"({"command":" make ","extra":[1,"x"],"enabled":true})");
  EXPECT_EQ(file["alpha"].dump(), R"({"b":null})");
  EXPECT_EQ(file["auto_commit"], true);
}

TEST_P(CommandBlockTest, BlockOfAnotherTypeIsShownAsDefaultsAndReplacedBySaving) {
  const BlockWords& w = GetParam();
  // A string, a number, null and an array: four JSON values that are not the object a block has to
  // be.
  for (const std::string value : {"\"text\"", "7", "null", "[1]"}) {
    SCOPED_TRACE(value);
    write_rc("{\"" + w.key + "\": " + value + "}");
    const std::string before = rc_text();
    Lines shown = run(w.handler, {});
    // The loader names the block of the wrong type first.
    ASSERT_EQ(shown.at(0).style, "yellow");
    // With the loader's yellow lines removed, the status starts at index 0, so the enabled line is
    // at 1 and the command at 2.
    std::erase_if(shown, [](const Printed& p) { return p.style == "yellow"; });
    EXPECT_EQ(shown.at(1).text, "  enabled: False");
    EXPECT_EQ(shown.at(2).text, "  command: (none)");
    EXPECT_EQ(rc_text(), before);
    EXPECT_EQ(live_config()[w.key].dump(), R"({"enabled":false,"command":""})") << "completed in memory";
    // A save writes the completed block from memory, so the value of the wrong type is replaced by
    // a whole default block.
    run(w.handler, {"off"});
    EXPECT_EQ(rc_json()[w.key].dump(), R"({"enabled":false,"command":""})");
  }
  // Hand-edited values of other types are named, and their defaults shown and used.
  for (const std::string block : {R"({"enabled": "no", "command": 5})", R"({"enabled": 0, "command": false})"}) {
    SCOPED_TRACE(block);
    write_rc("{\"" + w.key + "\": " + block + "}");
    const Lines shown = run(w.handler, {});
    // Two warnings, one for each bad value, stand before the four status lines, which makes 6. The
    // enabled line thus moves from index 1 to 3 and the command from 2 to 4. A number such as 0 is
    // not taken for false: it is named like any other wrong type.
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown.at(0).style, "yellow");
    EXPECT_EQ(shown.at(1).style, "yellow");
    EXPECT_EQ(shown.at(3).text, "  enabled: False");
    EXPECT_EQ(shown.at(4).text, "  command: (none)");
  }
}

// The noun equals the key for both commands, and the last entry differs from it in wording. The
// lambda names each run after its command.
INSTANTIATE_TEST_SUITE_P(Words, CommandBlockTest,
                         ::testing::Values(BlockWords{"building", &build_toggle_cmd, "building", "Building", "building",
                                                      "build command"},
                                           BlockWords{"testing", &test_toggle_cmd, "testing", "Testing", "testing",
                                                      "test command"}),
                         [](const auto& info) { return info.param.name; });

// --- /linting ------------------------------------------------------------------------------------

const std::string kLintUsage = "/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]";
// Errors about the arguments of "set" end with this shorter usage, while an unknown subcommand is
// answered with the full kLintUsage. This one already includes the word "Usage:", which kLintUsage
// leaves to its callers.
const std::string kLintSetUsage = "Usage: /linting set [\"check command\"] [\"fix command\"]";

// Unlike /building, the words after "set" are not joined: the first is the whole check command and
// the second the whole fix command. Each is trimmed, so " ruff check --fix . " is both shown and
// stored without its outer blanks.
TEST_F(ProjectSettingCmdsTest, LintingSetShowsAndStoresBothCommands) {
  EXPECT_EQ(run(&lint_toggle_cmd, {"set", "ruff check .", " ruff check --fix . "}),
            (Lines{{"\nSaved linting commands and enabled linting.", "green"},
                   {"\n  Check: `ruff check .`", "default"},
                   {"  Fix  : `ruff check --fix .`", "default"}}));
  EXPECT_EQ(rc_json()["linting"].dump(), R"({"enabled":true,"check":"ruff check .","fix":"ruff check --fix ."})");
  const Lines status = {{"\nLinting status:", "bold"},
                        {"  enabled: True", "default"},
                        {"  check  : ruff check .", "default"},
                        {"  fix    : ruff check --fix .", "default"},
                        {"\nUsage: " + kLintUsage, "default"}};
  EXPECT_EQ(run(&lint_toggle_cmd, {}), status);
  EXPECT_EQ(run(&lint_toggle_cmd, {"STATUS", "x"}), status);

  // One command clears an earlier fix command; no fix line is shown.
  EXPECT_EQ(run(&lint_toggle_cmd, {"Set", "eslint ."}),
            (Lines{{"\nSaved linting commands and enabled linting.", "green"}, {"\n  Check: `eslint .`", "default"}}));
  // The earlier fix command is emptied and not kept, since it belonged to another check command.
  EXPECT_EQ(rc_json()["linting"].dump(), R"({"enabled":true,"check":"eslint .","fix":""})");

  EXPECT_EQ(run(&lint_toggle_cmd, {"off"}), (Lines{{"\nLinting disabled.", "green"}}));
  EXPECT_EQ(run(&lint_toggle_cmd, {"ON", "ignored"}), (Lines{{"\nLinting enabled.", "green"}}));
  // off and on change "enabled" alone. The commands go only with the "clear" that follows, which
  // also switches linting off.
  EXPECT_EQ(rc_json()["linting"]["enabled"], true);
  EXPECT_EQ(run(&lint_toggle_cmd, {"clear"}), (Lines{{"\nCleared linting commands and disabled linting.", "green"}}));
  EXPECT_EQ(rc_json()["linting"].dump(), R"({"enabled":false,"check":"","fix":""})");
  EXPECT_EQ(run(&lint_toggle_cmd, {}), (Lines{{"\nLinting status:", "bold"},
                                               {"  enabled: False", "default"},
                                               {"  check  : (none)", "default"},
                                               {"  fix    : (none)", "default"},
                                               {"\nUsage: " + kLintUsage, "default"}}));
}

// The file starts with linting on and both commands filled in, so a refused call that still
// cleared, disabled or saved something would change its text.
TEST_F(ProjectSettingCmdsTest, LintingWrongUseChangesNothing) {
  write_rc(R"({"linting": {"enabled": true, "check": "make lint", "fix": "make fix"}})");
  const std::string before = rc_text();
  // A blank check command is refused even when a fix command follows it, so a fix cannot be set
  // alone. More than two arguments are refused instead of being joined or dropped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "\nError: /linting set requires a check command. " + kLintSetUsage},
      {{"set", "a", "b", "c"}, "\nError: Too many parameters. " + kLintSetUsage},
      {{"set", "   "}, "\nError: The check command cannot be empty."},
      {{"set", "", "make fix"}, "\nError: The check command cannot be empty."},
      {{"Bogus"}, "\nError: Unknown subcommand 'bogus'. Usage: " + kLintUsage},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(&lint_toggle_cmd, words), (Lines{{message, "red"}}));
  }
  EXPECT_EQ(rc_text(), before);
}

TEST_F(ProjectSettingCmdsTest, LintingBlockIsCompletedInMemoryOnly) {
  // One hand-written block, the compact form it has in the session after loading, and the check
  // line the status prints for it.
  struct Case {
    std::string block;
    std::string completed;
    std::string check_line;
  };
  // A block that is no object becomes the full default block. In an object the missing keys are
  // appended behind the user's own, so {"check": ...} gains "enabled" and then "fix". A check of
  // three blanks keeps its value but is displayed as (none).
  const std::vector<Case> cases = {
      {"null", R"({"enabled":false,"check":"","fix":""})", "  check  : (none)"},
      {"[1, 2]", R"({"enabled":false,"check":"","fix":""})", "  check  : (none)"},
      {"\"make lint\"", R"({"enabled":false,"check":"","fix":""})", "  check  : (none)"},
      {R"({"check": "  make lint  "})", R"({"check":"  make lint  ","enabled":false,"fix":""})", "  check  : make lint"},
      {R"({"fix": "x", "mode": "strict", "check": "   "})", R"({"fix":"x","mode":"strict","check":"   ","enabled":false})",
       "  check  : (none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    write_rc(R"({"linting": )" + c.block + "}");
    const std::string before = rc_text();
    Lines shown = run(&lint_toggle_cmd, {});
    // A block of the wrong type is named by the loader first.
    std::erase_if(shown, [](const Printed& p) { return p.style == "yellow"; });
    // Index 0 is the heading and 1 the enabled line, so the check line is at 2 once the yellow
    // lines are gone.
    EXPECT_EQ(shown.at(2).text, c.check_line);
    EXPECT_EQ(live_config()["linting"].dump(), c.completed);
    EXPECT_EQ(rc_text(), before) << "the status never writes";
  }
  // An "enabled" that is no boolean is named, and the default shown and used.
  write_rc(R"({"linting": {"enabled": "yes"}})");
  // Here the warning is left in the list, so the enabled line is one place further down, at index
  // 2.
  const Lines shown = run(&lint_toggle_cmd, {});
  EXPECT_EQ(shown.at(0).style, "yellow");
  EXPECT_EQ(shown.at(2).text, "  enabled: False");
  EXPECT_EQ(live_config()["linting"]["enabled"], false);
}

// --- /auto-commit --------------------------------------------------------------------------------

TEST_F(ProjectSettingCmdsTest, AutoCommitShowsAndSwitchesTheSetting) {
  const std::string usage = "Usage: /auto-commit <on|off|status>";
  // Without a word the usage follows the current state; with the word "status", as in the next
  // check, the state is printed alone.
  EXPECT_EQ(run(&autocommit_cmd, {}), (Lines{{"\nAuto-commit is currently OFF", "default"}, {usage, "default"}}));
  EXPECT_EQ(run(&autocommit_cmd, {"Status"}), (Lines{{"\nAuto-commit is currently OFF", "default"}}));
  EXPECT_FALSE(fs::exists(rc()));

  EXPECT_EQ(run(&autocommit_cmd, {"ON", "later"}), (Lines{{"\nAuto-commit setting updated to ON", "green"}}));
  // No file existed until now, so this save writes all the defaults along with the one changed
  // setting.
  EXPECT_EQ(keys_of(rc_json()), kDefaultKeys);
  EXPECT_EQ(rc_json()["auto_commit"], true);
  EXPECT_EQ(run(&autocommit_cmd, {"status"}), (Lines{{"\nAuto-commit is currently ON", "default"}}));
  // Switching on again writes and confirms again.
  fs::remove(rc());
  EXPECT_EQ(run(&autocommit_cmd, {"on"}), (Lines{{"\nAuto-commit setting updated to ON", "green"}}));
  EXPECT_TRUE(fs::exists(rc()));
  EXPECT_EQ(run(&autocommit_cmd, {"Off"}), (Lines{{"\nAuto-commit setting updated to OFF", "green"}}));
  EXPECT_EQ(rc_json()["auto_commit"], false);

  const std::string before = rc_text();
  // The word is lower-cased but not trimmed.
  EXPECT_EQ(run(&autocommit_cmd, {"Maybe"}), (Lines{{"\nError: Invalid subcommand 'maybe'. " + usage, "red"}}));
  // The message repeats the blanks. The /building and /testing commands trim a subcommand before
  // matching it, so the same word would be accepted there.
  EXPECT_EQ(run(&autocommit_cmd, {" on "}), (Lines{{"\nError: Invalid subcommand ' on '. " + usage, "red"}}));
  EXPECT_EQ(rc_text(), before);

  // A value that is no boolean is named and read as the default, by this command and the pipeline alike.
  write_rc(R"({"auto_commit": "yes", "mine": 1})");
  const Lines shown = run(&autocommit_cmd, {"status"});
  EXPECT_EQ(shown.at(0).style, "yellow");
  EXPECT_EQ(shown.at(1).text, "\nAuto-commit is currently OFF");
  run(&autocommit_cmd, {"off"});
  // Switching off replaces "yes" where it stood, so "auto_commit" stays in front of "mine". The
  // remaining defaults are appended in default order, with "dev_rate" written as null instead of
  // being left out.
  EXPECT_EQ(rc_json().dump(), R"({"auto_commit":false,"mine":1,"linting":{"enabled":false,"check":"","fix":""},)"
                              R"("testing":{"enabled":false,"command":""},"building":{"enabled":false,"command":""},)"
                              R"("dev_rate":null,"ignore_files":[".zembraignore",".gitignore"]})");
}

// --- files that must not be written over -----------------------------------------------------------

TEST_F(ProjectSettingCmdsTest, AFileThatCannotBeParsedIsNeverOverwritten) {
  // The handlers carry their own words and ignore what they are given, so the loop can call them
  // all alike and each name can serve as the trace text. One command of each kind is enough, as a
  // refusal must come from whichever one tries to save.
  const std::vector<std::pair<std::string, Handler>> commands = {
      {"/building on", [](Params) { build_toggle_cmd(std::vector<std::string>{"on"}); }},
      {"/testing set make test", [](Params) { test_toggle_cmd(std::vector<std::string>{"set", "make test"}); }},
      {"/linting clear", [](Params) { lint_toggle_cmd(std::vector<std::string>{"clear"}); }},
      {"/auto-commit on", [](Params) { autocommit_cmd(std::vector<std::string>{"on"}); }},
  };
  // Each refusal says why and how to mend it; the same bad content is backed up once however
  // often it is read.
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"{\"building\": {\"enabled\": tru", "the file could not be parsed"},
      {"[1, 2]", "the file does not hold a JSON object"},
      {"\"text\"", "the file does not hold a JSON object"},
      {"\xEF\xBB\xBF{}", "the file could not be parsed"},
      {"{\"a\": \"\xff\"}", "the file is not UTF-8 text"}};
  // Five contents times four commands make 20 refusals, and each must leave the bytes of the file
  // as they were.
  for (const auto& [content, reason] : contents) {
    for (const auto& [name, handler] : commands) {
      SCOPED_TRACE(name + " over " + ::testing::PrintToString(content));
      // Written anew for each command, so that a command which damaged the file could not
      // influence the check on the next one.
      write_rc(content);
      const Lines printed = run(handler, {});
      EXPECT_EQ(rc_text(), content);
      ASSERT_FALSE(printed.empty());
      EXPECT_EQ(printed.front().style, "red") << "the loader's own message";
      // Two lines in all: the red one from loading the file, then the yellow one from the refused
      // save with its reason and the path. A green line would claim a success that did not happen,
      // and the size check below rules it out.
      EXPECT_EQ(printed.back(),
                (Printed{"\nFailed to save project configuration: " + reason + " (" + (root() / ".zembrarc").string() +
                             "), so it is left unchanged. Correct or remove the file, then try again.",
                         "yellow"}));
      EXPECT_EQ(printed.size(), 2u);
    }
  }
  std::vector<std::string> backups;
  // Matches names that begin with ".zembrarc.bak", whatever comes after, which leaves .zembrarc
  // itself out of the count.
  for (const auto& entry : fs::directory_iterator(root()))
    if (entry.path().filename().string().rfind(".zembrarc.bak", 0) == 0) backups.push_back(entry.path().filename());
  // One per distinct content that parsed badly or held no object (the unreadable one is never copied).
  EXPECT_EQ(backups.size(), 4u) << ::testing::PrintToString(backups);
}

// The project root points at a folder that does not exist, so there is no file to load and no
// place to write one. The loader has nothing to report and the saver's yellow line stands alone.
TEST_F(ProjectSettingCmdsTest, AFailedSaveShowsOnlyTheSaversMessage) {
  session().project.project_root = root() / "no-such-folder";
  const std::string file = (root() / "no-such-folder" / ".zembrarc").string();
  for (const auto& handler : std::vector<Handler>{&build_toggle_cmd, &test_toggle_cmd, &lint_toggle_cmd, &autocommit_cmd}) {
    // An exact comparison: a green confirmation after the failed save would make the list longer
    // and fail here.
    EXPECT_EQ(run(handler, {"on"}), (Lines{{"\nFailed to save project configuration.", "yellow"}}));
  }
  // A save must not create the missing project folder in order to succeed.
  EXPECT_FALSE(fs::exists(root() / "no-such-folder"));
}

// A .zembrarc that links out of the project is unreadable: never followed, written through or replaced.
TEST_F(ProjectSettingCmdsTest, ALinkOutOfTheProjectIsNeitherFollowedNorReplaced) {
  // A second temporary folder, so that the link's target lies outside the project root.
  testkit::TempDir elsewhere;
  const fs::path target = elsewhere.write("shared.json", R"({"auto_commit": false})");
  fs::create_symlink(target, rc());
  // The printed lines are not compared here. What matters is that the link is still a link and
  // that its target still reads false after a command that would have saved true.
  run(&autocommit_cmd, {"on"});
  EXPECT_TRUE(fs::is_symlink(rc()));
  EXPECT_EQ(testkit::read_file(target), R"({"auto_commit": false})");
}

}  // namespace
}  // namespace zembra::command_handlers
