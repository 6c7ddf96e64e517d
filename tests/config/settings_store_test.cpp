/*
 * Exercises loading and saving of the project configuration (.zembrarc in the project root) and
 * the user settings (.zembra.json in the home folder), plus the reader whose ignore patterns a
 * project load stores in the session. Tests lay files down through root_ or home_, call the
 * functions, then compare the bytes on disk, the lines recorded in ui and the log text. Two rules
 * recur: loading leaves a bad file as it was, and saving refuses to replace a file it cannot read.
 * For damaged user settings the order counts, because the load makes the backup and the later save
 * overwrites the file.
 */
#include "config/settings_store.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings_defaults.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/read_only_view.hpp"

namespace {

using namespace zembra;
using namespace zembra::config;
using ::testing::HasSubstr;
using zembra::testkit::read_file;
using zembra::testkit::RecordingUi;

// The default .zembrarc exactly as Python's json.dumps(indent=2) writes it (303 bytes).
constexpr std::string_view kDefaultRc =
    "{\n  \"linting\": {\n    \"enabled\": false,\n    \"check\": \"\",\n    \"fix\": \"\"\n  },\n"
    "  \"testing\": {\n    \"enabled\": false,\n    \"command\": \"\"\n  },\n"
    "  \"building\": {\n    \"enabled\": false,\n    \"command\": \"\"\n  },\n"
    "  \"auto_commit\": false,\n  \"dev_rate\": null,\n"
    "  \"ignore_files\": [\n    \".zembraignore\",\n    \".gitignore\"\n  ]\n}";

// Compared byte for byte with the saved file, so key order, two-space indent and the lack of a
// final newline are part of the expectation.
constexpr std::string_view kDefaultUserSettings =
    "{\n  \"login\": {\n    \"auto\": true\n  },\n  \"balance\": {\n    \"auto_charge\": true,\n"
    "    \"charge_amount\": 10,\n    \"trigger_balance\": 2,\n    \"charge_cooldown\": 3600\n  }\n}";

class SettingsTest : public zembra::testkit::LoggingSessionFixture {
 protected:
  // The path as text, in the form that the screen messages put between backticks and the log lines
  // carry.
  std::string rc() const { return (root() / ".zembrarc").string(); }
};

// --- project configuration -------------------------------------------------------------------

TEST_F(SettingsTest, MissingOrBlankFileGivesDefaultsSilently) {
  // The null pointer stands for no file and has to come first: later rounds write .zembrarc and
  // nothing removes it again.
  for (const char* content : {static_cast<const char*>(nullptr), "", "  \n\t\n"}) {
    if (content) root_.write(".zembrarc", content);
    Json& config = load_project_config();
    EXPECT_EQ(config, DEFAULT_PROJECT_CONFIG());
    // Comparing addresses shows that the returned reference is the session's own map and not an
    // equal copy.
    EXPECT_EQ(&config, &*session().project.project_config);
    EXPECT_TRUE(ui.printed.empty());
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(SettingsTest, BadFilesGiveDefaultsWithTheirRedMessage) {
  std::filesystem::create_directory(root() / "rcdir");
  struct Case {
    std::string content;
    std::string message;
    std::string log_line;
    bool backed_up;
  };
  // The first two contents are valid JSON of the wrong kind, and the log names the kind in
  // Python's words (list, int). The next two, an unclosed object and a leading byte order mark,
  // fail to parse. The last holds the byte FF, which is not UTF-8, so it counts as a read error
  // and gets no backup.
  const std::vector<Case> cases{
      {"[]", "`" + rc() + "` is malformed, using default settings.",
       "error|Project config file " + rc() + " must contain a JSON object (dictionary), but found list.", true},
      {"42", "`" + rc() + "` is malformed, using default settings.", "but found int.", true},
      {"{\"auto_commit\": true", "Error parsing `" + rc() + "`, using default settings.",
       "error|Error parsing project config file " + rc() + ": ", true},
      {"\xEF\xBB\xBF{}", "Error parsing `" + rc() + "`, using default settings.", "Error parsing project config", true},
      {"{\"a\": \"\xFF\"}", "Error reading `" + rc() + "`, using default settings.",
       "error|Error reading project config file " + rc() + ": ", false},
  };
  for (const auto& c : cases) {
    ui.clear();
    sink->clear();
    // Without this, the next different content would be backed up as .zembrarc.bak.1 and the check
    // on .zembrarc.bak would see the previous case's bytes.
    std::filesystem::remove(root() / ".zembrarc.bak");
    root_.write(".zembrarc", c.content);
    EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG()) << c.content;
    ASSERT_EQ(ui.printed.size(), 1u) << c.content;
    EXPECT_EQ(ui.printed[0].style, "red");
    // Only the start is compared, because for parsed-but-rejected contents the same line goes on
    // to name the backup.
    EXPECT_THAT(ui.printed[0].text, ::testing::StartsWith(c.message));
    EXPECT_THAT(log_text(), HasSubstr(c.log_line));
    EXPECT_EQ(read_file(root() / ".zembrarc"), c.content) << "a bad file is never rewritten by loading";
    if (c.backed_up) {
      EXPECT_EQ(read_file(root() / ".zembrarc.bak"), c.content);
      EXPECT_THAT(ui.printed[0].text, HasSubstr(".zembrarc.bak`."));
    } else {
      EXPECT_FALSE(std::filesystem::exists(root() / ".zembrarc.bak"));
    }
  }
}

TEST_F(SettingsTest, FolderNamedLikeTheFileIsAReadError) {
  std::filesystem::create_directory(root() / ".zembrarc");
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG());
  ASSERT_EQ(ui.printed.size(), 1u);
  // The whole line is compared here, which also shows that no backup is announced for a folder.
  EXPECT_EQ(ui.printed[0], (RecordingUi::Printed{"Error reading `" + rc() + "`, using default settings.", "red"}));
}

TEST_F(SettingsTest, PartialFileIsCompletedWithDefaults) {
  root_.write(".zembrarc", R"({"auto_commit": true, "linting": {"enabled": true}, "custom": [1]})");
  const Json config = load_project_config();
  EXPECT_EQ(config["auto_commit"], true);
  // Defaults are filled in key by key inside nested maps: the file gives only "enabled", which
  // keeps its value, while "check" and "fix" are added beside it.
  EXPECT_EQ(config["linting"], Json::parse(R"({"enabled": true, "check": "", "fix": ""})"));
  EXPECT_EQ(config["ignore_files"], DEFAULT_PROJECT_CONFIG()["ignore_files"]);
  EXPECT_EQ(config["custom"], Json::parse("[1]"));
  EXPECT_TRUE(ui.printed.empty());
}

TEST_F(SettingsTest, LoadReadsTheListedIgnoreFilesIntoTheSession) {
  root_.write(".zembraignore", "build/\n# c\n");
  root_.write(".gitignore", "build/\nnode_modules/\n");
  load_project_config();
  // Files are read in the order of the default list, .zembraignore first. Its comment line is
  // dropped, and "build/" from .gitignore is a duplicate, so only "node_modules/" is added.
  EXPECT_EQ(session().project.ignore, (std::vector<std::string>{"build/", "node_modules/"}));

  // The load above left two patterns in the session, so an empty result proves that each load
  // replaces the list instead of adding to it.
  for (const char* files : {R"(null)", R"([])", R"(["missing.txt"])"}) {
    root_.write(".zembrarc", std::string(R"({"ignore_files": )") + files + "}");
    load_project_config();
    EXPECT_TRUE(session().project.ignore.empty()) << files;
  }

  // A list holding a non-text is named and replaced by the default list.
  ui.clear();
  root_.write(".zembrarc", R"({"ignore_files": [1, ".gitignore"]})");
  const Json& config = load_project_config();
  EXPECT_EQ(config["ignore_files"], DEFAULT_PROJECT_CONFIG()["ignore_files"]);
  // The patterns come from both default files, still on disk, and not from the one valid name in
  // the rejected list.
  EXPECT_EQ(session().project.ignore, (std::vector<std::string>{"build/", "node_modules/"}));
  ASSERT_EQ(ui.printed.size(), 1u);
  EXPECT_EQ(ui.printed[0].style, "yellow");
}

TEST_F(SettingsTest, LoadsAreIndependentCopies) {
  // Taken by value on purpose: the change below is made to a copy and must reach neither the next
  // load nor the shared defaults. The second load is held by reference to show the opposite, that
  // writing to it changes the session.
  Json first = load_project_config();
  first["linting"]["enabled"] = true;
  Json& second = load_project_config();
  EXPECT_EQ(second["linting"]["enabled"], false);
  EXPECT_EQ(DEFAULT_PROJECT_CONFIG()["linting"]["enabled"], false);
  second["auto_commit"] = true;  // the returned map is the session's
  EXPECT_EQ((*session().project.project_config)["auto_commit"], true);
}

TEST_F(SettingsTest, SaveWritesPythonIdenticalBytesAndStoresTheMap) {
  ASSERT_TRUE(save_project_config(DEFAULT_PROJECT_CONFIG()));
  EXPECT_EQ(read_file(root() / ".zembrarc"), kDefaultRc);
  Json config = DEFAULT_PROJECT_CONFIG();
  config["testing"]["command"] = "caf\u00e9 \U0001F600";
  ASSERT_TRUE(save_project_config(config));
  EXPECT_THAT(read_file(root() / ".zembrarc"), HasSubstr(R"("command": "caf\u00e9 \ud83d\ude00")"));
  EXPECT_EQ(*session().project.project_config, config);
  EXPECT_EQ(load_project_config(), config);
}

TEST_F(SettingsTest, SaveReplacesASymlinkInsteadOfWritingThroughIt) {
  root_.write("victim.txt", "keep me");
  // The link points to a readable file inside the project. The save puts a regular file in the
  // link's place, so the target keeps its text; user settings behave differently and are written
  // at the link's target.
  std::filesystem::create_symlink(root() / "victim.txt", root() / ".zembrarc");
  ASSERT_TRUE(save_project_config(DEFAULT_PROJECT_CONFIG()));
  EXPECT_EQ(read_file(root() / "victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(root() / ".zembrarc"));
}

TEST_F(SettingsTest, FailedSaveReportsAndKeepsTheSessionMap) {
  std::filesystem::create_directory(root() / ".zembrarc");  // cannot be replaced by a file
  // A map unlike the defaults, so that a failed save which still stored its argument would be
  // noticed at the end.
  session().project.project_config = Json{{"old", true}};
  EXPECT_FALSE(save_project_config(DEFAULT_PROJECT_CONFIG()));
  EXPECT_EQ(ui.printed,
            (std::vector<RecordingUi::Printed>{{"\nFailed to save project configuration.", "yellow"}}));
  // The log keeps the file and the cause.
  EXPECT_THAT(log_text(), HasSubstr("error|Error saving project config file " + rc() +
                                    ": the existing file cannot be read, so it is left unchanged"));
  EXPECT_EQ(*session().project.project_config, (Json{{"old", true}}));
}

TEST_F(SettingsTest, SaveNeverOverwritesAFileItCannotRead) {
  // The byte FF makes the file undecodable. Loading makes no backup of such content, so
  // overwriting it here would lose the only copy.
  root_.write(".zembrarc", "{\"a\": \"\xFF\"}");
  EXPECT_FALSE(save_project_config(DEFAULT_PROJECT_CONFIG()));
  EXPECT_EQ(read_file(root() / ".zembrarc"), "{\"a\": \"\xFF\"}");
}

// --- user settings ---------------------------------------------------------------------------

// A relative HOME would name a file in the working folder, the user's project, where a planted
// .zembra.json could carry trust answers: the account's home folder is used instead.
TEST_F(SettingsTest, ARelativeOrMissingHomeNeverPutsTheUserSettingsInTheProject) {
  // The expected path comes from the password database entry of the real user, which does not
  // depend on HOME.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::filesystem::path expected = std::filesystem::path(pw->pw_dir) / ".zembra.json";
  for (const std::optional<std::string>& home : {std::optional<std::string>("."), std::optional<std::string>("proj"),
                                                 std::optional<std::string>(""), std::optional<std::string>()}) {
    // Set anew for each round and undone at its end; an empty optional stands for a HOME that is
    // not set.
    zembra::testkit::ScopedEnv scoped("HOME", home);
    EXPECT_EQ(user_settings_path(), expected) << (home ? "'" + *home + "'" : "(unset)");
  }
}

TEST_F(SettingsTest, FirstStartWritesTheDefaultUserSettings) {
  auto loaded = load_user_settings();
  // A missing file yields nullopt without a message. The caller turns that into a null Json, which
  // the next step completes to the full defaults.
  EXPECT_EQ(loaded, std::nullopt);
  const Json settings = ensure_default_user_settings(loaded.value_or(Json()));
  save_user_settings(settings);
  const auto path = home() / ".zembra.json";
  EXPECT_EQ(read_file(path), kDefaultUserSettings);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file can hold a login token, so only its owner may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ui.printed.empty());
}

TEST_F(SettingsTest, UserSettingsAreCompletedAndKeepUnknownKeys) {
  home_.write(".zembra.json", "  {\"logging\": true, \"login\": {\"token\": \"t\\u00e9\"}, \"extra\": []}\n");
  const Json settings = ensure_default_user_settings(*load_user_settings());
  save_user_settings(settings);
  // Existing keys keep their places and missing ones are appended: "auto" follows "token" inside
  // "login", and "balance" comes after the unknown "extra". The accented letter is decoded on load
  // and escaped again on save, while the outer blanks of the input disappear.
  EXPECT_EQ(read_file(home() / ".zembra.json"),
            "{\n  \"logging\": true,\n  \"login\": {\n    \"token\": \"t\\u00e9\",\n    \"auto\": true\n  },\n"
            "  \"extra\": [],\n  \"balance\": {\n    \"auto_charge\": true,\n    \"charge_amount\": 10,\n"
            "    \"trigger_balance\": 2,\n    \"charge_cooldown\": 3600\n  }\n}");
}

TEST_F(SettingsTest, EnsureDefaultsTreatsNonMapsAsEmpty) {
  // Null, a list, a number and a text each count as an empty map. Changing the result afterwards
  // must not alter the shared defaults, so every call has to hand out its own copy.
  for (const Json& value : {Json(), Json::array({1}), Json(3), Json("x")}) {
    Json completed = ensure_default_user_settings(value);
    EXPECT_EQ(completed, DEFAULT_USER_SETTINGS()) << value.dump();
    completed["login"]["auto"] = false;
    EXPECT_EQ(DEFAULT_USER_SETTINGS()["login"]["auto"], true);
  }
}

TEST_F(SettingsTest, InvalidUserSettingsAreBackedUpBeforeDefaultsReplaceThem) {
  // The comma before the closing brace makes this invalid JSON, yet it is readable text, so it can
  // be copied to the backup.
  const std::string bad = "{\"login\": {\"token\": \"abc\"},}";
  home_.write(".zembra.json", bad);
  EXPECT_EQ(load_user_settings(), std::nullopt);
  ASSERT_EQ(ui.printed.size(), 1u);
  EXPECT_EQ(ui.printed[0].style, "red");
  EXPECT_THAT(ui.printed[0].text, ::testing::StartsWith("\nError loading .zembra.json: Invalid JSON format."));
  EXPECT_THAT(ui.printed[0].text, HasSubstr(".zembra.json.bak"));
  EXPECT_EQ(read_file(home() / ".zembra.json.bak"), bad);
  // The save replaces the bad file, which is why the load must have made the backup before this
  // point.
  save_user_settings(ensure_default_user_settings(Json()));
  EXPECT_EQ(read_file(home() / ".zembra.json"), kDefaultUserSettings);
}

TEST_F(SettingsTest, NonObjectUserSettingsAreReturnedAsIsAndBackedUp) {
  home_.write(".zembra.json", "[1, 2]");
  // Valid JSON of the wrong kind is returned, not turned into nullopt;
  // ensure_default_user_settings then treats it as empty.
  EXPECT_EQ(load_user_settings(), Json::parse("[1, 2]"));
  EXPECT_EQ(read_file(home() / ".zembra.json.bak"), "[1, 2]");
  EXPECT_EQ(ui.texts_in("red").size(), 1u);
}

TEST_F(SettingsTest, UnreadableUserSettingsAreNeverOverwritten) {
  // C3 announces a two-byte UTF-8 character, but 28 is no continuation byte. Unlike text with a
  // JSON mistake, which a save may replace after the backup, undecodable content blocks the save.
  const std::string undecodable = "{\"login\": {\"token\": \"\xC3\x28\"}}";
  home_.write(".zembra.json", undecodable);
  EXPECT_EQ(load_user_settings(), std::nullopt);
  EXPECT_EQ(ui.texts_in("red").size(), 1u);
  save_user_settings(ensure_default_user_settings(Json()));
  EXPECT_EQ(read_file(home() / ".zembra.json"), undecodable);
  EXPECT_THAT(log_text(), HasSubstr("error|Unable to save user settings:\n"));
}

TEST_F(SettingsTest, AFailedUserSettingsSaveIsShownInRedAndReported) {
  std::filesystem::create_directory(home() / ".zembra.json");
  EXPECT_FALSE(save_user_settings(DEFAULT_USER_SETTINGS()));
  EXPECT_EQ(ui.printed, (std::vector<RecordingUi::Printed>{
                            {"\nCould not save your settings to " + (home() / ".zembra.json").string() +
                                 ": the file there cannot be read. The file keeps its former content.",
                             "red"}}));
  EXPECT_THAT(log_text(), HasSubstr("error|Unable to save user settings:\n"));
  // Once the folder is gone the same call succeeds, so an earlier failure does not block later
  // saves.
  std::filesystem::remove(home() / ".zembra.json");
  EXPECT_TRUE(save_user_settings(DEFAULT_USER_SETTINGS()));
}

// A home and a project that refuse every write (a read-only mount: permissions alone do not stop
// root): the user settings' save names the file and the system's reason in red; the project
// configuration's says it failed in yellow, the log naming the file and the reason; both tell
// their caller, and the files keep their content.
TEST_F(SettingsTest, SavesOnAReadOnlyHomeOrProjectFailOnScreenAndInTheLog) {
  home_.write(".zembra.json", "{\"logging\": false}");
  root_.write(".zembrarc", "{}");
  // Both flags start as true, so the checks below pass only if the saves really returned false.
  bool user_saved = true;
  bool project_saved = true;
  // Runs the callback while both folders refuse writes. The result is empty on success, or tells
  // why such a view could not be set up, in which case the test is skipped. The files had to be
  // written before this call.
  const std::string problem = zembra::testkit::run_with_read_only({home(), root()}, [&] {
    user_saved = save_user_settings(Json{{"logging", true}});
    project_saved = save_project_config(DEFAULT_PROJECT_CONFIG());
  });
  if (!problem.empty()) GTEST_SKIP() << "no read-only view here: " << problem;
  EXPECT_FALSE(user_saved);
  EXPECT_FALSE(project_saved);
  EXPECT_EQ(ui.printed, (std::vector<RecordingUi::Printed>{
                            {"\nCould not save your settings to " + (home() / ".zembra.json").string() +
                                 ": Read-only file system. The file keeps its former content.",
                             "red"},
                            {"\nFailed to save project configuration.", "yellow"}}));
  EXPECT_THAT(log_text(), HasSubstr("error|Error saving project config file " + rc() + ": "));
  EXPECT_THAT(log_text(), HasSubstr("Read-only file system"));
  EXPECT_EQ(read_file(home() / ".zembra.json"), "{\"logging\": false}");
  EXPECT_EQ(read_file(root() / ".zembrarc"), "{}");
}

// --- ignore-file reader ----------------------------------------------------------------------

TEST_F(SettingsTest, IgnoreReaderLineRules) {
  // A # cuts the line wherever it stands, and blanks before it go too: "logs/   # temp" gives
  // "logs/" and "name#x" gives "name". A backslash does not protect it, so "a\#b" leaves "a\". CR
  // LF and a lone CR both end a line, which splits "cr" from "last". Lines left empty give no
  // pattern.
  root_.write("a", "build/\n# c\n\nlogs/   # temp\n!keep.log # keep\n   # only a comment\nname#x\na\\#b\r\ncr\rlast");
  // "build/" was already listed by the first file, so only "new/" is added, at the end.
  root_.write("b", "build/\nnew/\n");
  EXPECT_EQ(load_ignore_files(Json::array({"a", "b"}), root()),
            (std::vector<std::string>{"build/", "logs/", "!keep.log", "name", "a\\", "cr", "last", "new/"}));
}

TEST_F(SettingsTest, IgnoreReaderKeepsAByteOrderMark) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the "b" of
  // "build/" is one.
  root_.write("bom1", "\xEF\xBB\xBF" "build/\n");
  // The mark stands before the #, so cutting the comment leaves three bytes and not an empty line;
  // they remain as a pattern.
  root_.write("bom2", "\xEF\xBB\xBF# x\n");
  EXPECT_EQ(load_ignore_files(Json::array({"bom1", "bom2"}), root()),
            (std::vector<std::string>{"\xEF\xBB\xBF" "build/", "\xEF\xBB\xBF"}));
}

TEST_F(SettingsTest, IgnoreReaderSkipsWhatItCannotRead) {
  std::filesystem::create_directory(root() / "folder");
  // Reading stops at the undecodable line: "one/" before it is kept, while "two/" after it is
  // lost.
  root_.write("bad", "one/\n\xFF\ntwo/\n");
  const auto absolute = root_.write("abs/list", "abs/\n");
  // With home as the root, "bad" is not found, and only the absolute path still leads to a file.
  EXPECT_EQ(load_ignore_files(Json::array({"folder", "missing", "bad", absolute.string()}), home()),
            (std::vector<std::string>{"abs/"}))
      << "relative names resolve against the given root (home here)";
  EXPECT_EQ(load_ignore_files(Json::array({"folder", "missing", "bad", absolute.string()}), root()),
            (std::vector<std::string>{"one/", "abs/"}));
  EXPECT_TRUE(load_ignore_files(Json(), root()).empty());
  EXPECT_TRUE(load_ignore_files(Json::array(), root()).empty());
}

TEST_F(SettingsTest, IgnoreReaderRejectsNonTextElements) {
  root_.write(".gitignore", "x\n");
  // One element that is not a text spoils the whole list, wherever it stands, and a value that is
  // not a list is refused as well. A project load avoids the exception by putting the default list
  // in place of such a value.
  for (const char* value : {R"([1, ".gitignore"])", R"([".gitignore", null])", R"(".gitignore")", R"({"a": 1})"})
    EXPECT_THROW(load_ignore_files(Json::parse(value), root()), std::invalid_argument) << value;
}

TEST_F(SettingsTest, IgnoreReaderUsesTheWorkingFolderWithoutARoot) {
  root_.write("rel", "r/\n");
  const auto old = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the read for
  // the tests that follow.
  std::filesystem::current_path(root());
  const auto patterns = load_ignore_files(Json::array({"rel"}));
  std::filesystem::current_path(old);
  EXPECT_EQ(patterns, (std::vector<std::string>{"r/"}));
}

// --- hostile files ---------------------------------------------------------------------------

std::string nested(int depth) {
  // nested(2) gives "[[]]": balanced lists, so depth is the only thing that can make the text
  // invalid.
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST_F(SettingsTest, FifosAndDevicesAreUnreadableAndNeverHang) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that simply opened these files would hang the test.
  for (const char* name : {".zembrarc", ".zembraignore", ".gitignore"})
    ASSERT_EQ(::mkfifo((root() / name).c_str(), 0600), 0) << name;
  ASSERT_EQ(::mkfifo((home() / ".zembra.json").c_str(), 0600), 0);
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG());
  EXPECT_TRUE(session().project.ignore.empty());
  EXPECT_EQ(load_user_settings(), std::nullopt);
  // One line for the project configuration and one for the user settings; the two ignore files are
  // skipped without a red line.
  EXPECT_EQ(ui.texts_in("red").size(), 2u);
  save_user_settings(DEFAULT_USER_SETTINGS());
  EXPECT_FALSE(save_project_config(DEFAULT_PROJECT_CONFIG()));
  EXPECT_TRUE(std::filesystem::is_fifo(home() / ".zembra.json"));
  EXPECT_TRUE(std::filesystem::is_fifo(root() / ".zembrarc"));

  std::filesystem::remove(home() / ".zembra.json");
  // This device delivers zero bytes without end, so reading up to the end of the file would not
  // finish.
  std::filesystem::create_symlink("/dev/zero", home() / ".zembra.json");
  EXPECT_EQ(load_user_settings(), std::nullopt);
  std::filesystem::remove(root() / ".gitignore");
  std::filesystem::create_symlink("/dev/zero", root() / ".gitignore");
  EXPECT_TRUE(load_ignore_files(Json::array({".gitignore"}), root()).empty());
}

TEST_F(SettingsTest, DeeplyNestedFilesAreInvalidAndBackedUp) {
  // The brackets match, but 30000 levels are more than the loader accepts. It must reject them as
  // invalid JSON and not run out of stack, and since the text is readable it gets a backup and may
  // then be replaced.
  const std::string deep = "{\"a\": " + nested(30000) + "}";
  home_.write(".zembra.json", deep);
  EXPECT_EQ(load_user_settings(), std::nullopt);
  EXPECT_EQ(read_file(home() / ".zembra.json.bak"), deep);
  save_user_settings(ensure_default_user_settings(Json()));
  EXPECT_EQ(read_file(home() / ".zembra.json"), kDefaultUserSettings);

  root_.write(".zembrarc", deep);
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG());
  EXPECT_EQ(read_file(root() / ".zembrarc.bak"), deep);
  // The deep file is still on disk, so this load gives the defaults again; the changed copy can
  // then be saved over it.
  Json config = load_project_config();
  config["dev_rate"] = 7;
  EXPECT_TRUE(save_project_config(config));
}

TEST_F(SettingsTest, SymlinkedUserSettingsAreUpdatedAtTheTarget) {
  const auto target = root_.write("dotfiles/zembra.json", "{\"logging\": true}");
  // The user settings live behind a link here, as with a dotfiles folder. A save must rewrite the
  // target and leave the link in place.
  std::filesystem::create_symlink(target, home() / ".zembra.json");
  const Json settings = ensure_default_user_settings(*load_user_settings());
  save_user_settings(settings);
  EXPECT_TRUE(std::filesystem::is_symlink(home() / ".zembra.json"));
  EXPECT_EQ(std::filesystem::read_symlink(home() / ".zembra.json"), target);
  EXPECT_EQ(Json::parse(read_file(target)), settings);
  // The temporary file of the atomic write sits beside the target and is gone afterwards.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, ProjectFilesLinkingOutOfTheProjectAreUnreadableAndNeverCopied) {
  // The text is readable but not JSON, so a loader that followed the link would treat it as a
  // damaged configuration and copy it into the project as a backup.
  const auto secret = home_.write("secret.txt", "root:x:0:0:not json");
  std::filesystem::create_symlink(secret, root() / ".zembrarc");
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG());
  EXPECT_EQ(ui.texts_in("red"), std::vector<std::string>{"Error reading `" + rc() + "`, using default settings."});
  EXPECT_FALSE(std::filesystem::exists(root() / ".zembrarc.bak"));
  // A link whose target lies inside the project is replaced by a save, but this one leads outside,
  // counts as unreadable, and so is left in place.
  EXPECT_FALSE(save_project_config(DEFAULT_PROJECT_CONFIG()));
  EXPECT_EQ(read_file(secret), "root:x:0:0:not json");
  EXPECT_TRUE(std::filesystem::is_symlink(root() / ".zembrarc"));

  // Ignore files that lead out of the project are skipped too; links inside it are read.
  const auto outside = home_.write("patterns", "secret/\n");
  std::filesystem::create_symlink(outside, root() / ".gitignore");
  root_.write("real-ignore", "inside/\n");
  std::filesystem::create_symlink(root() / "real-ignore", root() / ".zembraignore");
  EXPECT_EQ(load_ignore_files(Json::array({".zembraignore", ".gitignore"}), root()),
            std::vector<std::string>{"inside/"});
}

// A value of the wrong type is named in one yellow line and its default used, so every reader
// (the commands' status, the pipeline, the model calls) sees the same valid setting.
TEST_F(SettingsTest, WrongValueTypesAreNamedAndReplacedByTheirDefaults) {
  struct Case {
    std::string rc;
    std::string named;  // in the warning
    std::string key;    // a path into the configuration
    Json expected;
  };
  // One value is wrong in each case, and only that value falls back: a bad "testing.command"
  // becomes "" while "enabled" stays accepted. When a whole section has the wrong type, as with
  // "building", the full default section takes its place. For "dev_rate", both a text and a
  // negative number fall back to null.
  const std::vector<Case> cases{
      {R"({"testing": {"enabled": true, "command": 42}})", R"("testing.command" should be a text, not 42)",
       "/testing/command", ""},
      {R"({"testing": {"enabled": "yes", "command": "make"}})", R"("testing.enabled" should be true or false)",
       "/testing/enabled", false},
      {R"({"building": "make"})", R"("building" should be a map, not "make")", "/building",
       DEFAULT_PROJECT_CONFIG()["building"]},
      {R"({"linting": {"fix": ["ruff"]}})", R"("linting.fix" should be a text)", "/linting/fix", ""},
      {R"({"auto_commit": "true"})", R"("auto_commit" should be true or false)", "/auto_commit", false},
      {R"({"dev_rate": "90"})", R"("dev_rate" should be a number of 0 or more)", "/dev_rate", nullptr},
      {R"({"dev_rate": -5})", R"("dev_rate" should be a number of 0 or more)", "/dev_rate", nullptr},
      {R"({"ignore_files": ".gitignore"})", R"("ignore_files" should be a list of file names, not ".gitignore")",
       "/ignore_files", DEFAULT_PROJECT_CONFIG()["ignore_files"]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    ui.clear();
    root_.write(".zembrarc", c.rc);
    const Json config = load_project_config();
    // The key is a JSON pointer: "/testing/command" selects "command" inside "testing", and at()
    // throws if that path is absent.
    EXPECT_EQ(config.at(Json::json_pointer(c.key)), c.expected);
    ASSERT_EQ(ui.printed.size(), 1u);
    EXPECT_EQ(ui.printed[0].style, "yellow");
    EXPECT_THAT(ui.printed[0].text, HasSubstr(c.named));
    EXPECT_THAT(ui.printed[0].text, HasSubstr("the default is used"));
    EXPECT_EQ(read_file(root() / ".zembrarc"), c.rc) << "loading never rewrites the file";
  }
  // Right types pass without a word.
  ui.clear();
  // 80.5 shows that "dev_rate" accepts fractions and not just whole numbers.
  root_.write(".zembrarc", R"({"testing": {"enabled": true, "command": "make"}, "dev_rate": 80.5, "auto_commit": true})");
  load_project_config();
  EXPECT_TRUE(ui.printed.empty());
}

TEST_F(SettingsTest, TheSameBadContentIsBackedUpOnce) {
  // The first "{bad" creates .bak, the second finds the same content there and adds nothing, and
  // "{other" goes to .bak.1. The last "{bad" differs from the newest backup but equals the first,
  // so no .bak.2 appears and the message names .bak again.
  for (const char* bad : {"{bad", "{bad", "{other", "{bad"}) {
    root_.write(".zembrarc", bad);
    load_project_config();
  }
  EXPECT_EQ(read_file(root() / ".zembrarc.bak"), "{bad");
  EXPECT_EQ(read_file(root() / ".zembrarc.bak.1"), "{other");
  EXPECT_FALSE(std::filesystem::exists(root() / ".zembrarc.bak.2"));
  EXPECT_THAT(ui.printed.back().text, HasSubstr(".zembrarc.bak`."));
}

TEST_F(SettingsTest, EarlierBackupsAreKeptUnderNumberedNames) {
  // A backup with other content is already there, so new ones must take the next free number:
  // "{bad one" goes to .bak.1 and "{bad two" to .bak.2.
  home_.write(".zembra.json.bak", "oldest");
  for (const char* bad : {"{bad one", "{bad two"}) {
    home_.write(".zembra.json", bad);
    EXPECT_EQ(load_user_settings(), std::nullopt);
  }
  EXPECT_EQ(read_file(home() / ".zembra.json.bak"), "oldest");
  EXPECT_EQ(read_file(home() / ".zembra.json.bak.1"), "{bad one");
  EXPECT_EQ(read_file(home() / ".zembra.json.bak.2"), "{bad two");
  EXPECT_THAT(ui.printed.back().text, HasSubstr(".zembra.json.bak.2"));
}

}  // namespace
