// The update check and the version life cycle against the loopback stand-in's package index and
// life-cycle documents, with a stub pipx on the search path.
#include "app/release_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/prompt_editor.hpp"
#include "command_handlers/registry.hpp"
#include "command_handlers/usage_cmd.hpp"
#include "foundation/state.hpp"
#include "platform/process/program_lookup.hpp"
#include "support/billing_fixtures.hpp"
#include "support/signin_fixtures.hpp"

namespace zembra {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// Each case picks the installed version, the published releases and the pipx it can find, then
// runs the real check against the loopback server. The version override and the program lookup
// outlive a fixture object, so SetUp and TearDown must put both back; a leftover would steer the
// next case.
class ReleaseWatchTest : public testkit::BillingFixture {
 protected:
  void SetUp() override {
    BillingFixture::SetUp();
    // PATH holds only the temporary directory, so a pipx installed on the machine can never
    // answer. The stub still runs because it names /bin/sh by its full path.
    path_env_ = std::make_unique<testkit::ScopedEnv>("PATH", bin_.path().string());
    program_lookup::reset_for_tests();  // the stub of this case, not what an earlier one found
  }
  // The empty outer optional is not the same as installed(std::nullopt), which sets a version that
  // cannot be determined. PATH goes back before the base fixture is taken down.
  void TearDown() override {
    set_installed_version_for_tests(std::nullopt);
    path_env_.reset();
    BillingFixture::TearDown();
  }
  // The outer optional is filled on purpose: an empty inner value then reaches the check as
  // "version unknown".
  void installed(std::optional<std::string> v) { set_installed_version_for_tests(std::optional<std::optional<std::string>>(v)); }
  void publish(const Json& releases) { server().control("POST", "/_standin/releases", releases); }
  // A pipx on PATH that prints `output` for "pipx list" and exits with `code`; it leaves a mark.
  void stub_pipx(const std::string& output, int code) {
    // The mark is written before the exit, so even a failing pipx leaves it. The output sits
    // inside single quotes in the script, so it must not contain one itself.
    const std::string script = "#!/bin/sh\necho run >> '" + (bin_.path() / "pipx-ran").string() + "'\nprintf '%s\\n' '" + output +
                               "'\nexit " + std::to_string(code) + "\n";
    // Without the execute bits the file could not be run as a program.
    auto path = bin_.write("pipx", script);
    ::chmod(path.c_str(), 0755);
  }
  bool pipx_ran() { return std::filesystem::exists(bin_.path() / "pipx-ran"); }
  // Sends a raw reply in place of the document built from publish(), which is how malformed data
  // gets in. Bodies here use the document's own shape, end-of-life with a nested version, not the
  // flat end_of_life that publish() takes.
  void script_lifecycle(int status, const Json& body) {
    server().script_reply("GET", "/version_lifecycle.json", status, body);
  }

  testkit::TempDir bin_;
  std::unique_ptr<testkit::ScopedEnv> path_env_;
};

TEST_F(ReleaseWatchTest, NewerReleaseIsAnnouncedWithTheRightHint) {
  struct Case {
    const char* name;
    // No value means no pipx file is written, which is a different case from a pipx that exits
    // with an error.
    std::optional<std::pair<std::string, int>> pipx;  // output, exit code
    std::string ending;
  };
  // Only an exit code of 0 together with a listing of zembra, in any letter case, earns the
  // /upgrade hint. "package zembra 1.1.0" with exit code 1 still ends in " Please upgrade."
  const std::vector<Case> cases = {
      {"pipx manages it", std::pair<std::string, int>{"package zembra 1.1.0, installed using Python 3.11", 0}, " To upgrade, run /upgrade."},
      {"pipx lists it in capitals", std::pair<std::string, int>{"package ZEMBRA 1.1.0", 0}, " To upgrade, run /upgrade."},
      {"no pipx on the search path", std::nullopt, " Please upgrade."},
      {"pipx fails", std::pair<std::string, int>{"package zembra 1.1.0", 1}, " Please upgrade."},
      {"pipx does not list it", std::pair<std::string, int>{"package black 24.1.0", 0}, " Please upgrade."},
  };
  installed("1.1.0");
  publish(Json{{"latest", "1.2.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub of the previous case has to go, or the case without pipx would find it.
    std::filesystem::remove(bin_.path() / "pipx");
    if (c.pipx) stub_pipx(c.pipx->first, c.pipx->second);
    // The lookup remembers what it found, so it is reset after the file has changed and before the
    // check runs.
    program_lookup::reset_for_tests();
    styled_ui.clear();
    run(release_watch());
    // The whole list is compared, so the announcement and its hint must come as one yellow print
    // with nothing beside it.
    EXPECT_EQ(styled_ui.printed, (std::vector<testkit::RecordingUi::Printed>{
                                     {"\nA new version of Zembra is available: 1.2.0." + c.ending, "yellow"}}));
  }
}

TEST_F(ReleaseWatchTest, CurrentOrNewerInstallShowsNothingAndSkipsThePipxProbe) {
  // This stub would answer well if asked, so a missing mark can only mean that the probe did not
  // start.
  stub_pipx("package zembra", 0);
  publish(Json{{"latest", "1.2.0"}});
  // Equal, newer and post-release: 1.2.0.post1 sorts after 1.2.0 and so counts as up to date.
  for (const char* v : {"1.2.0", "1.3.0", "1.2.0.post1"}) {
    SCOPED_TRACE(v);
    installed(v);
    testkit::LogCapture logs;
    run(release_watch());
    EXPECT_TRUE(styled_ui.printed.empty());
    EXPECT_TRUE(logs.contains("debug: zembra is up to date."));
  }
  EXPECT_FALSE(pipx_ran());
}

TEST_F(ReleaseWatchTest, FailuresAreOnlyLogged) {
  installed("1.1.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string log_line;
  };
  // Builds the step that scripts a reply but does not run it. Status and body are captured by
  // value because the returned closure outlives this call's parameters.
  auto index_reply = [](int status, Json body) {
    return [status, body] {
      Json s{{"method", "GET"}, {"path", "/pypi/zembra/json"}, {"status", status}};
      // A JSON string travels as the raw body, so "<html>" arrives as text that does not parse;
      // other values are sent as a JSON document.
      if (body.is_string()) {
        s["body"] = body;
      } else {
        s["json"] = body;
      }
      server().script(s);
    };
  };
  // Missing data and HTTP statuses are warnings, while a body or version that cannot be read is an
  // error. "not published" arranges nothing and expects the server's own 404, so it relies on the
  // replies scripted before it being used up. The 302 is reported, not followed.
  const std::vector<Case> cases = {
      {"no info", index_reply(200, Json{{"releases", Json::object()}}), "warning: Could not find version info in PyPI response."},
      {"info without version", index_reply(200, Json{{"info", Json::object()}}), "warning: Could not find version info in PyPI response."},
      {"empty version", index_reply(200, Json{{"info", {{"version", ""}}}}), "warning: Could not find version info in PyPI response."},
      {"not published", [] {}, "warning: HTTP error checking for updates: 404"},
      {"a redirect", index_reply(302, Json::object()), "warning: HTTP error checking for updates: 302"},
      {"not JSON", index_reply(200, Json("<html>")), "error: An unexpected error occurred while checking for updates: "},
      {"unreadable version", index_reply(200, Json{{"info", {{"version", "not-a-version"}}}}),
       "error: An unexpected error occurred while checking for updates: Invalid version: 'not-a-version'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    testkit::LogCapture logs;
    run(release_watch());
    EXPECT_TRUE(logs.contains(c.log_line)) << logs.all();
    EXPECT_TRUE(styled_ui.printed.empty());
  }
  {
    // Nothing is expected to listen on port 1, so the connection itself fails. The expected line
    // stops at the colon because the rest depends on the system.
    testkit::ScopedEnv down("ZEMBRA_PACKAGE_INDEX_URL", "http://127.0.0.1:1");
    testkit::LogCapture logs;
    run(release_watch());
    EXPECT_TRUE(logs.contains("warning: Network error checking for updates: "));
  }
  {
    installed(std::nullopt);
    // The cases above have left requests behind; without clearing them the check that none was
    // sent would fail.
    server().clear_requests();
    testkit::LogCapture logs;
    run(release_watch());
    EXPECT_TRUE(logs.contains("debug: Could not determine current Zembra version. Skipping upgrade check."));
    EXPECT_TRUE(server().requests().empty());
  }
  EXPECT_TRUE(styled_ui.printed.empty());
}

TEST_F(ReleaseWatchTest, LifecycleThresholdsSetTheFlagAndChooseTheNotice) {
  struct Case {
    const char* installed;
    bool eol;
    std::optional<std::string> style;
  };
  // Both thresholds include their own version. Against 1.0.0 and 1.2.0, 1.0.0 is red and 1.2.0 is
  // yellow; 1.0.0rc1 sorts before 1.0.0 and is red too, and 1.2.1 is past both.
  const std::vector<Case> cases = {
      {"0.9.0", true, "red"}, {"1.0.0", true, "red"}, {"1.0.0rc1", true, "red"}, {"1.1.0", false, "yellow"},
      {"1.2.0", false, "yellow"}, {"1.2.1", false, std::nullopt},
  };
  publish(Json{{"end_of_life", "1.0.0"}, {"deprecated", "1.2.0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    installed(c.installed);
    session().is_eol = !c.eol;  // the check writes the flag either way
    styled_ui.clear();
    run(check_version_lifecycle(&session()));
    EXPECT_EQ(session().is_eol, c.eol);
    if (!c.style) {
      EXPECT_TRUE(styled_ui.printed.empty());
    } else if (*c.style == "red") {
      EXPECT_EQ(styled_ui.printed, (std::vector<testkit::RecordingUi::Printed>{
                                       {"\nThis version of Zembra has reached end-of-life and has been deactivated. Please upgrade using /upgrade to continue to use Zembra.",
                                        "red"}}));
    } else {
      EXPECT_EQ(styled_ui.printed, (std::vector<testkit::RecordingUi::Printed>{
                                       {"\nThis version of Zembra has been deprecated. Please upgrade using /upgrade.", "yellow"}}));
    }
  }
}

TEST_F(ReleaseWatchTest, DeprecationBelowEndOfLifeNeverShowsAndNoSessionSetsNoFlag) {
  // The thresholds are the wrong way round on purpose. 1.5 is past the deprecated 1.0 but below
  // the end of life at 2.0, so the red notice wins; 2.1 is past both and shows nothing.
  publish(Json{{"end_of_life", "2.0"}, {"deprecated", "1.0"}});
  installed("1.5");
  // A null session is allowed: the notice is still printed and only the flag has nowhere to go.
  run(check_version_lifecycle(nullptr));
  EXPECT_EQ(styled_ui.texts_in("red").size(), 1u);
  EXPECT_FALSE(session().is_eol);
  styled_ui.clear();
  installed("2.1");
  run(check_version_lifecycle(&session()));
  EXPECT_TRUE(styled_ui.printed.empty());
}

TEST_F(ReleaseWatchTest, LifecycleFailuresLeaveTheSessionUnrestricted) {
  // 0.1.0 lies below the readable thresholds in the table, so a check that acted on half-valid
  // data would show up as a set flag or a notice.
  installed("0.1.0");
  struct Case {
    const char* name;
    int status;
    Json body;
    std::string log_line;
  };
  const std::string invalid = "warning: Invalid Zembra version lifecycle data: ";
  // The rows follow the shape from the outside in: the document, the two thresholds, their
  // versions, then the version text. The quoted "x" is valid JSON of the wrong type, while <html>
  // is not JSON at all. Rows that expect only the prefix leave the parser's wording open.
  const std::vector<Case> cases = {
      {"an array", 200, Json::array({1}), invalid + "Lifecycle response must be a JSON object."},
      {"a string", 200, Json("\"x\""), invalid + "Lifecycle response must be a JSON object."},
      {"no deprecated", 200, Json{{"end-of-life", {{"version", "1.0"}}}}, invalid + "Lifecycle thresholds must both be JSON objects."},
      {"deprecated as text", 200, Json{{"end-of-life", {{"version", "1.0"}}}, {"deprecated", "1.2"}},
       invalid + "Lifecycle thresholds must both be JSON objects."},
      {"version as a number", 200, Json{{"end-of-life", {{"version", 1}}}, {"deprecated", {{"version", "1.2"}}}},
       invalid + "Lifecycle threshold versions must both be strings."},
      {"version absent", 200, Json{{"end-of-life", Json::object()}, {"deprecated", {{"version", "1.2"}}}},
       invalid + "Lifecycle threshold versions must both be strings."},
      {"unreadable threshold", 200, Json{{"end-of-life", {{"version", "soon"}}}, {"deprecated", {{"version", "1.2"}}}}, invalid},
      {"not JSON", 200, Json("<html>"), invalid},
      {"not found", 404, Json::object(), "warning: Unable to check Zembra version lifecycle: "},
      {"server error", 500, Json::object(), "warning: Unable to check Zembra version lifecycle: "},
      {"a redirect", 301, Json::object(), "warning: Unable to check Zembra version lifecycle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_lifecycle(c.status, c.body);
    testkit::LogCapture logs;
    run(check_version_lifecycle(&session()));
    EXPECT_TRUE(logs.contains(c.log_line)) << logs.all();
    EXPECT_FALSE(session().is_eol);
    EXPECT_TRUE(styled_ui.printed.empty());
  }
  // With no known version there is nothing to compare, so the check must return before it sends a
  // request.
  installed(std::nullopt);
  server().clear_requests();
  testkit::LogCapture logs;
  run(check_version_lifecycle(&session()));
  EXPECT_TRUE(logs.contains("debug: Could not determine current Zembra version for lifecycle check."));
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ReleaseWatchTest, EndOfLifeBlocksOnlyTheCommandsThatNeedSignIn) {
  sign_in();
  // The handlers live in a registry shared by the whole process, hence the reset here and again at
  // the end.
  command_handlers::reset_handlers();
  command_handlers::register_billing_commands();
  publish(Json{{"end_of_life", "1.0.0"}, {"deprecated", "1.2.0"}});
  installed("1.0.0");
  run(check_version_lifecycle(&session()));
  // Stops here on failure, since the loop below would otherwise run the real handlers.
  ASSERT_TRUE(session().is_eol);
  for (const char* command : {"/usage", "/auto-charge", "/payment-details", "/add-funds"}) {
    SCOPED_TRACE(command);
    styled_ui.clear();
    // A blocked command still counts as handled: dispatch returns true and the notice is the only
    // output.
    EXPECT_TRUE(dispatch_command(command));
    EXPECT_EQ(styled_ui.printed, (std::vector<testkit::RecordingUi::Printed>{{eol_notice().text, "red"}}));
    EXPECT_TRUE(styled_ui.events.empty()) << "the handler did not run";
  }
  styled_ui.clear();
  // Called without a rate, this command answers with its usage line, which proves that its handler
  // ran in spite of the flag.
  EXPECT_TRUE(dispatch_command("/dev-rate"));
  EXPECT_EQ(styled_ui.texts_in("white"), std::vector<std::string>{"Usage: /dev-rate [rate]"});
  command_handlers::reset_handlers();
}

}  // namespace
}  // namespace zembra
