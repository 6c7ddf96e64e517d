// /logging: the user setting in ~/.zembra.json and the tool-call log it starts and stops.
#include "command_handlers/logging_cmd.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;
using Lines = std::vector<Printed>;

// The status print ends with this line. A successful on or off does not show it, and the error for
// an unknown word carries the same usage inside its own line, without the line break.
const std::string kUsage = "\nUsage: /logging [on|off|status]";

class LoggingCmdTest : public testkit::LoggingSessionFixture {
 protected:
  // The map holds no "logging" key on purpose: the tests can then see that a missing key reads as
  // off, and that the first save appends it after the user's keys.
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    // As start-up leaves it: the file's content completed with the defaults.
    session().user_settings = Json::parse(R"({"zeta": 1, "login": {"auto": false}, "balance": {}})");
  }
  // The log is reached through free functions in logger, not through the session, and several
  // tests end with it running. It is stopped here, before the base fixture is torn down, so that
  // it does not stay on for the next test.
  void TearDown() override {
    logger::stop_tool_call_logging();
    LoggingSessionFixture::TearDown();
  }
  // Clearing the Ui first makes the result hold the lines of this one command. An empty list is
  // passed as a default-constructed Params, which stands for the command typed without words.
  Lines run(std::vector<std::string> words) {
    ui.clear();
    logging_cmd(words.empty() ? Params() : Params(std::move(words)));
    return ui.printed;
  }
  fs::path settings_file() { return home() / ".zembra.json"; }
  fs::path tool_log() { return logger::log_dir() / "tool_call.log"; }
  static Lines status(bool enabled) {
    return {{std::string("\nTool call logging is currently ") + (enabled ? "enabled." : "disabled."), "bold"},
            {kUsage, "default"}};
  }
};

TEST_F(LoggingCmdTest, OnAndOffAreSavedAndStartAndStopTheLog) {
  EXPECT_EQ(run({}), status(false));
  EXPECT_EQ(run({"STATUS"}), status(false));
  EXPECT_FALSE(fs::exists(settings_file())) << "the status print writes nothing";

  // The word is trimmed and lower-cased before it is matched, so " On " counts as "on", and the
  // words after it are ignored.
  EXPECT_EQ(run({" On ", "extra"}), (Lines{{"\nTool call logging enabled.", "green"}}));
  // The whole map is written, the user's keys in their order, the new key last.
  EXPECT_EQ(testkit::read_file(settings_file()),
            "{\n  \"zeta\": 1,\n  \"login\": {\n    \"auto\": false\n  },\n  \"balance\": {},\n  \"logging\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  // The mask 0777 drops the file-type bits from st_mode; 0600 is read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logger::tool_call_logging_enabled());
  logger::tool_calls()->info("first call");
  ASSERT_EQ(::stat(tool_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "tool calls may carry file contents: the user's eyes only";
  EXPECT_EQ(run({"status"}), status(true));

  EXPECT_EQ(run({"off"}), (Lines{{"\nTool call logging disabled.", "green"}}));
  EXPECT_EQ(pyjson::load_file(settings_file())["logging"], false);
  EXPECT_FALSE(logger::tool_call_logging_enabled());
  // The logger can still be called after "off"; the entry must just not reach the file, which the
  // read below checks.
  logger::tool_calls()->info("second call");
  const std::string written = testkit::read_file(tool_log());
  EXPECT_THAT(written, ::testing::HasSubstr("first call"));
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr("second call")));
  EXPECT_EQ(run({}), status(false));

  // Again on, twice: each saves and starts the log again; the log keeps what it had.
  run({"on"});
  EXPECT_EQ(run({"on"}), (Lines{{"\nTool call logging enabled.", "green"}}));
  logger::tool_calls()->info("third call");
  EXPECT_THAT(testkit::read_file(tool_log()), ::testing::AllOf(::testing::HasSubstr("first call"),
                                                                ::testing::HasSubstr("third call")));
}

// Each word is shown as it was matched, trimmed and lower-cased: "  FOO  " appears as 'foo'. A
// word of blanks becomes '' and is an error, unlike a command without words, which prints the
// status.
TEST_F(LoggingCmdTest, UnknownWordsChangeNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Foo"}, "foo"}, {{"  FOO  "}, "foo"}, {{"   "}, ""}, {{"enable"}, "enable"}};
  for (const auto& [words, shown] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(words),
              (Lines{{"\nError: Unknown subcommand '" + shown + "'. Usage: /logging [on|off|status]", "red"}}));
  }
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(session().user_settings.contains("logging"));
  EXPECT_FALSE(logger::tool_call_logging_enabled());
}

TEST_F(LoggingCmdTest, HandEditedValuesReadAsTheirTruthValue) {
  // The value goes straight into the session's map and no log is started, yet the status says
  // enabled: it reports the setting held in memory, not the file or the state of the log.
  session().user_settings["logging"] = "yes";
  EXPECT_EQ(run({}), status(true));
  session().user_settings["logging"] = 0;
  EXPECT_EQ(run({}), status(false));
}

TEST_F(LoggingCmdTest, ASettingsFileThatCannotBeParsedIsNotOverwritten) {
  // The three contents fail in different ways: JSON that breaks off, valid JSON that is no object,
  // and a string with the byte 0xff, which UTF-8 never contains.
  for (const std::string content : {"{\"login\": ", "[1, 2]", "{\"a\": \"\xff\"}"}) {
    SCOPED_TRACE(content);
    home_.write(".zembra.json", content);
    // Without this, the message logged in an earlier round would satisfy the check on log_text()
    // below.
    sink->clear();
    // The session goes on with the new value and the log starts; only the file is left alone,
    // and the user is told so instead of hearing of a success.
    const Lines printed = run({"on"});
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].style, "red");
    // Only the start is compared, since the reason after the colon differs with the content.
    EXPECT_THAT(printed[0].text, ::testing::StartsWith("\nCould not save your settings to " + settings_file().string() + ": "));
    EXPECT_EQ(testkit::read_file(settings_file()), content);
    EXPECT_TRUE(logger::tool_call_logging_enabled());
    EXPECT_THAT(log_text(), ::testing::HasSubstr("Unable to save user settings:"));
    EXPECT_EQ(run({"status"}), status(true));
  }
}

}  // namespace
}  // namespace zembra::command_handlers
