// What a command says when it cannot do its work, through the real zembra binary in tmux against
// the stand-in: the fixed line of a goal file that cannot be loaded, the sign-in of a deployment
// that still holds the placeholder key, an /init whose every model call fails, a sign-in stopped
// by the reset key; and the log file, which holds each line soon after it was written.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/fernet.hpp"
#include "support/app_tmux.hpp"
#include "support/standin_server.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A signed-in user of a stand-in started with `standin_args`, and a project of five files.
class CommandOutcomesInTmux : public ::testing::Test {
 protected:
  void start_standin(std::vector<std::string> standin_args = {}) {
    standin_ = std::make_unique<testkit::StandinServer>(nullptr, std::move(standin_args));
    const Json user = standin_->mint_tokens({{"uid", "e2e-outcomes"}, {"email", "outcomes@example.com"}});
    standin_->seed(Json{{"documents", {{"billing/e2e-outcomes", {{"balance_musd", {{"integerValue", "5000000"}}}}}}}});
    key_ = crypto::fernet::generate_key();
    const Json settings = {
        {"login",
         {{"token", crypto::fernet::Fernet(key_).encrypt(user["refresh_token"].get<std::string>())}, {"auto", true}}}};
    std::ofstream(home_.path() / ".zembra.json") << settings.dump(2);
    for (const char* name : {"a.py", "b.py", "c.py", "d.py", "e.py"})
      std::ofstream(project_.path() / name) << "value = '" << name << "'\n";
    // The browser the sign-in opens: one that launches nothing.
    std::ofstream(bin_.path() / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
  }
  std::unique_ptr<TmuxSession> start() {
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"ZEMBRA_LOG_DIR", (home_.path() / "logs").string()},
                                              {"ZEMBRA_README_URL", ""},
                                              {"TERM", "xterm-256color"},
                                              {"PATH", bin_.path().string() + ":/usr/local/bin:/usr/bin:/bin"},
                                              {"ZEMBRA_FERNET_KEY", key_}};
    for (const auto& [name, value] : standin_->environment()) env[name] = value;
    auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string()}, project_.path(), env,
                                             120, 40);
    EXPECT_TRUE(app->wait_for_text("successfully logged in as outcomes@example.com")) << app->last_screen();
    EXPECT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
    return app;
  }
  static void command(TmuxSession& app, const std::string& line) {
    app.type(line);
    app.send_keys({"Enter"});
  }
  std::string log_text() { return read_text(home_.path() / "logs" / "zembra.log"); }
  std::vector<std::string> event_names() { return testkit::analytics_event_names(*standin_); }

  // The parameters of each analytics event named `name` the stand-in received.
  std::vector<Json> event_params(const std::string& name) {
    std::vector<Json> params;
    for (const auto& e : testkit::analytics_events(*standin_))
      if (e.value("name", "") == name) params.push_back(e.value("params", Json::object()));
    return params;
  }
  std::unique_ptr<testkit::StandinServer> standin_;
  std::string key_;
  TempDir home_;
  TempDir project_;
  TempDir bin_;
};

TEST_F(CommandOutcomesInTmux, AGoalFileThatCannotBeLoadedAndAPlaceholderKeyShowTheirFixedLines) {
  start_standin({"--api-key", "YOUR_API_KEY"});
  auto app = start();

  command(*app, "/load-goals missing");
  ASSERT_TRUE(app->wait_for_text("Unable to load goals")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  // The line holds the fixed text alone: not where it looked, not why.
  const std::string screen = app->last_screen();
  const auto at = screen.find("Unable to load goals");
  EXPECT_EQ(screen.substr(at, screen.find('\n', at) - at), "Unable to load goals") << screen;
  EXPECT_FALSE(contains(log_text(), ".zembra/missing")) << log_text();

  command(*app, "/login");
  ASSERT_TRUE(app->wait_for_text("Unable to login: failed to start local authentication server. Please try again later."))
      << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_FALSE(contains(app->last_screen(), "If the login page did not automatically open")) << app->last_screen();
  const std::string log = log_text();
  std::size_t from = 0;
  for (const char* entry : {"--- Firebase Configuration Error ---", "ERROR: Firebase configuration is not set correctly.",
                            "Ensure cloud_settings exists and has valid values, or that CLOUD_SETTINGS is properly loaded.",
                            "------------------------------------"}) {
    from = log.find(entry, from);
    ASSERT_NE(from, std::string::npos) << entry << "\n" << log;
  }
}

TEST_F(CommandOutcomesInTmux, InitWhoseEveryModelCallFailsEndsAsAFailure) {
  start_standin();
  standin_->control("POST", "/_standin/model-script",
                    Json::parse(R"([{"relay": "openai_relay", "fault": {"status": 500}, "times": -1}])"));
  auto app = start();
  command(*app, "/init");
  ASSERT_TRUE(app->wait_for_text("Do you want to proceed?")) << app->last_screen();
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("No file summaries could be made (5 files): ", 60s)) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_FALSE(contains(app->last_screen(), "Codebase initialised successfully!")) << app->last_screen();
  std::vector<std::string> names;
  ASSERT_TRUE(app->wait_for([&](const std::string&) {
    names = event_names();
    return std::find(names.begin(), names.end(), "zc_init_fail") != names.end();
  })) << ::testing::PrintToString(names);
  EXPECT_EQ(std::find(names.begin(), names.end(), "zc_init_success"), names.end());
}

// An info line (the analytics event of a command, sent without fault to the stand-in) is in the
// log file soon after it was written, while the program still runs: a crash or kill -9 would not
// lose it. Nothing else flushes the file here: no warning follows the line.
TEST_F(CommandOutcomesInTmux, InfoLinesReachTheLogWhileTheProgramRuns) {
  start_standin();
  auto app = start();
  command(*app, "/auto-commit status");
  ASSERT_TRUE(app->wait_for_text("Auto-commit is currently")) << app->last_screen();
  const std::string line = " - analytics - info - Sending analytics event 'zc_cmd_auto_commit'";
  ASSERT_TRUE(app->wait_for([&](const std::string&) { return contains(log_text(), line); })) << log_text();
  EXPECT_TRUE(app->program_running());
}

// The sign-in ends the reset that reaches it while it waits for the browser and returns without
// credentials: the command fails as after a time-out, and the earlier sign-in is gone.
TEST_F(CommandOutcomesInTmux, AResetWhileLoggingInEndsTheSignInWithoutCredentials) {
  start_standin();
  auto app = start();
  command(*app, "/login");
  ASSERT_TRUE(app->wait_for_text("If the login page did not automatically open, visit: ")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Logging you in")) << app->last_screen();
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Unable to login, please try again later.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_TRUE(sgr_sets(sgr_before(app->capture_styled(), "Unable to login, please try again later."), 31));
  EXPECT_TRUE(contains(log_text(), "Authentication task was cancelled.")) << log_text();
  std::vector<Json> reasons;
  ASSERT_TRUE(app->wait_for([&](const std::string&) {
    reasons = event_params("zc_login_fail");
    return !reasons.empty();
  }));
  EXPECT_EQ(reasons, std::vector<Json>{Json({{"reason", "Unable to login"}})});
  // Signed out: a command that needs a sign-in is refused.
  command(*app, "/usage");
  ASSERT_TRUE(app->wait_for_text("You must be logged in before you can run the /usage command.")) << app->last_screen();
}

}  // namespace
}  // namespace zembra::test
