/*
 * Checks the shared helpers for completing settings, printing, handing the prompt back, storing
 * the last goal, running background work and fetching the readme. The fixture tests act on a
 * session with a recording UI and a temporary project root, then look at what the helper left in
 * them. Coroutines are driven to their end with run_until_complete, so their results can be
 * checked in plain test code.
 */
#include "common/utils.hpp"

#include <gtest/gtest.h>

#include "foundation/env.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/readme_server.hpp"

namespace {

using namespace zembra;
using zembra::testkit::RecordingUi;
using zembra::testkit::ScopedEnv;
using Json = nlohmann::ordered_json;

class UtilsTest : public zembra::testkit::SessionFixture {};

TEST(ApplyDefaults, KeepsValuesAndAddsMissingKeysRecursively) {
  const Json defaults = Json::parse(R"({"login": {"auto": true}, "balance": {"a": 1, "b": 2}, "x": null})");
  struct Case {
    const char* values;
    const char* expected;
  };
  for (const Case& c : {
           Case{R"({})", R"({"login": {"auto": true}, "balance": {"a": 1, "b": 2}, "x": null})"},
           Case{R"({"logging": true})", R"({"logging": true, "login": {"auto": true}, "balance": {"a": 1, "b": 2}, "x": null})"},
           // The user's own keys come first; a nested map is completed, values kept.
           Case{R"({"login": {"token": "t"}, "balance": {"b": 5}})",
                R"({"login": {"token": "t", "auto": true}, "balance": {"b": 5, "a": 1}, "x": null})"},
           // A value of another type is kept, never replaced by the default.
           Case{R"({"login": "odd", "x": 3})", R"({"login": "odd", "x": 3, "balance": {"a": 1, "b": 2}})"},
       }) {
    // The dumped texts are compared so that key order counts: the given keys keep their places and
    // the missing defaults follow in the order of the defaults.
    EXPECT_EQ(apply_defaults(Json::parse(c.values), defaults).dump(), Json::parse(c.expected).dump()) << c.values;
  }
}

TEST(Cout, WritesToStandardOutputWithoutAUi) {
  // Clears a UI that an earlier test may have installed, so that cout() falls back to standard
  // output.
  reset_state_for_tests();
  ::testing::internal::CaptureStdout();
  cout("\nhello", "green");
  // The fallback adds the closing line feed and leaves the style out of the text.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nhello\n");
}

TEST_F(UtilsTest, CoutGoesThroughTheUi) {
  cout("\nCreated x", "green");
  cout("plain");
  ASSERT_EQ(ui.printed.size(), 2u);
  EXPECT_EQ(ui.printed[0], (RecordingUi::Printed{"\nCreated x", "green"}));
  EXPECT_EQ(ui.printed[1], (RecordingUi::Printed{"plain", "default"}));
}

TEST_F(UtilsTest, ReceiveCommandHandsThePromptBack) {
  // The mode and the prompt are first put into another state, so the checks below cannot pass
  // unless receive_command() changes both.
  session().workflow.input_mode = InputMode::PICKER;
  ui.disable_input("Logging you in");
  receive_command();
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
  EXPECT_FALSE(ui.input_disabled);
  EXPECT_EQ(ui.placeholder, COMMAND_PLACEHOLDER);
}

TEST_F(UtilsTest, LastGoalAndInitialisedFollowTheProjectFiles) {
  EXPECT_EQ(load_last_goal(), std::nullopt);
  EXPECT_FALSE(is_initialised());
  ASSERT_TRUE(save_last_goal("Add a parser\n"));
  // The goal comes back exactly as saved, with its final line feed.
  EXPECT_EQ(load_last_goal(), "Add a parser\n");
  ASSERT_TRUE(save_last_proposal("plan"));
  EXPECT_EQ(root_.read(env::LAST_PROPOSAL_FILE), "plan");
  root_.write(env::PROJECT_RC_FILE, "{}");
  // The settings file alone is not enough. Once the ignore file exists too the project counts as
  // initialised, even though that file is empty.
  EXPECT_FALSE(is_initialised());
  root_.write(env::PROJECT_IGNORE_FILE, "");
  EXPECT_TRUE(is_initialised());
}

TEST_F(UtilsTest, BackgroundTaskDoesNotRunBeforeTheCallerYields) {
  bool ran = false;
  // The coroutine reaches ran through the captures of this lambda, so the lambda has a name and
  // outlives the join below.
  auto body = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  rt::run_until_complete([&]() -> asio::awaitable<void> {
    rt::Task t = background_task(body(), "work");
    EXPECT_EQ(t.name(), "work");
    // Creating the task only schedules it. The body gets its first chance to run when the caller
    // suspends in the join.
    EXPECT_FALSE(ran);
    co_await rt::join(t);
    EXPECT_TRUE(ran);
  }());
}

TEST_F(UtilsTest, DownloadReadmeReturnsTheTextOrEmpty) {
  zembra::testkit::ReadmeServer server;
  ScopedEnv url("ZEMBRA_README_URL", server.url());
  server.serve("# Zembra\n## Command Reference\n");
  EXPECT_EQ(rt::run_until_complete(download_readme()), "# Zembra\n## Command Reference\n");
  // An error status gives an empty text and no exception, so a caller has just the one failure
  // value to test for.
  server.serve("", 404);
  EXPECT_EQ(rt::run_until_complete(download_readme()), "");
  {
    ScopedEnv url("ZEMBRA_README_URL", "");
    EXPECT_EQ(rt::run_until_complete(download_readme()), "");
  }
}

}  // namespace
