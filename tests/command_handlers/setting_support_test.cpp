// Every command that saves a setting, on a home and a project that refuse writes (a read-only
// mount, which stops root too): a user-settings save says in red which file it could not write and
// why, a project-configuration save says in yellow that it failed; none follows with its success
// line, and the files keep their content.
#include "command_handlers/setting_support.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/login.hpp"
#include "command_handlers/autocommit_cmd.hpp"
#include "command_handlers/autotopup_cmd.hpp"
#include "command_handlers/build_toggle_cmd.hpp"
#include "command_handlers/lint_toggle_cmd.hpp"
#include "command_handlers/logging_cmd.hpp"
#include "command_handlers/logout_cmd.hpp"
#include "command_handlers/rate_cmd.hpp"
#include "command_handlers/test_toggle_cmd.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/read_only_view.hpp"

namespace zembra::command_handlers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;
using Lines = std::vector<Printed>;

struct ReadOnlySave {
  std::string name;
  std::function<void()> command;
  bool user_file;                // ~/.zembra.json, else .zembrarc
  Lines after;                   // what the command says after the saver's line
};

class SettingSavesOnReadOnlyFolders : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    session().user_settings = Json::parse(
        R"({"login": {"token": "saved-sign-in", "auto": true}, "balance": {"auto_charge": false, "charge_amount": 10,
            "trigger_balance": 2, "charge_cooldown": 3600}, "logging": false})");
    session().auth.firebase_id_token = "id";
    session().auth.user_id = "uid";
    home_.write(".zembra.json", session().user_settings.dump(2));
    root_.write(".zembrarc", "{}");
  }
  void TearDown() override {
    logger::stop_tool_call_logging();
    LoggingSessionFixture::TearDown();
  }
};

TEST_F(SettingSavesOnReadOnlyFolders, EachCommandSaysTheSaveFailedAndNoSuccess) {
  const std::vector<ReadOnlySave> cases{
      {"/logout", [] { logout_cmd(); }, true, {}},
      {"/logging on", [] { logging_cmd(std::vector<std::string>{"on"}); }, true, {}},
      {"/logging off", [] { logging_cmd(std::vector<std::string>{"off"}); }, true, {}},
      {"/auto-charge on 20 5", [] { autotopup_cmd(std::vector<std::string>{"on", "20", "5"}); }, true, {}},
      {"/testing on", [] { test_toggle_cmd(std::vector<std::string>{"on"}); }, false, {}},
      {"/building set make", [] { build_toggle_cmd(std::vector<std::string>{"set", "make"}); }, false, {}},
      {"/linting clear", [] { lint_toggle_cmd(std::vector<std::string>{"clear"}); }, false, {}},
      {"/auto-commit on", [] { autocommit_cmd(std::vector<std::string>{"on"}); }, false, {}},
      {"/dev-rate 70", [] { rate_cmd(std::vector<std::string>{"70"}); }, false,
       {{"\nError: Failed to save developer rate.", "red"}}},
  };
  const std::string user_before = testkit::read_file(home() / ".zembra.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.clear();
    const std::string problem = testkit::run_with_read_only({home(), root()}, c.command);
    if (!problem.empty()) GTEST_SKIP() << "no read-only view here: " << problem;
    const std::string file = c.user_file ? (home() / ".zembra.json").string() : (root() / ".zembrarc").string();
    const Printed failure =
        c.user_file ? Printed{"\nCould not save your settings to " + file +
                                  ": Read-only file system. The file keeps its former content.",
                              "red"}
                    : Printed{"\nFailed to save project configuration.", "yellow"};
    Lines expected{failure};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(ui.printed, expected);
    EXPECT_TRUE(ui.texts_in("green").empty());
    EXPECT_EQ(testkit::read_file(home() / ".zembra.json"), user_before);
    EXPECT_EQ(testkit::read_file(root() / ".zembrarc"), "{}");
  }
  // Signed out of the running session all the same.
  EXPECT_FALSE(is_logged_in());
}

// Where the folders can be written again, the same commands report success as before.
TEST_F(SettingSavesOnReadOnlyFolders, AWritableHomeAndProjectGetTheSuccessLines) {
  logout_cmd();
  EXPECT_EQ(ui.printed, (Lines{{"\nLogout successful!", "green"}}));
  EXPECT_EQ(Json::parse(testkit::read_file(home() / ".zembra.json"))["login"], (Json{{"auto", true}}));
  ui.clear();
  test_toggle_cmd(std::vector<std::string>{"on"});
  EXPECT_EQ(ui.printed, (Lines{{"\nTesting enabled.", "green"}}));
}

}  // namespace
}  // namespace zembra::command_handlers
