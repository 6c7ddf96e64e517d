// /upgrade with a stub pipx on the search path.
#include "command_handlers/upgrade_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/state.hpp"
#include "platform/process/program_lookup.hpp"
#include "support/core_fixtures.hpp"
#include "support/signin_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::ElementsAre;
using Printed = testkit::RecordingUi::Printed;

// Runs /upgrade against a shell script named pipx in a temporary folder that is the whole search
// path, so a pipx installed on the machine cannot be picked up. The script answers the package
// listing, then records the arguments of the upgrade call and runs the body chosen by the test.
// Tests compare the printed lines, the disabling and enabling of the input, and the files the
// script leaves behind. Program lookups are remembered, so they must be reset whenever PATH
// changes.
class UpgradeCmdTest : public testkit::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    path_env_ = std::make_unique<testkit::ScopedEnv>("PATH", bin_.path().string());
    program_lookup::reset_for_tests();  // the stub of this case, not what an earlier one found
  }
  void TearDown() override {
    path_env_.reset();
    SessionFixture::TearDown();
  }
  // "pipx list" names the package; "pipx upgrade" ends with `code` after writing to stderr.
  void stub_pipx(const std::string& upgrade_body) {
    // The arguments are written before the body runs, so the upgrade-args file also signals that
    // the upgrade has started.
    const std::string script = "#!/bin/sh\nif [ \"$1\" = list ]; then echo 'package zembra 0.1.0'; exit 0; fi\n"
                               "echo \"$@\" > '" + (bin_.path() / "upgrade-args").string() + "'\n" + upgrade_body + "\n";
    auto path = bin_.write("pipx", script);
    ::chmod(path.c_str(), 0755);
  }
  void upgrade() { rt::run_until_complete(upgrade_cmd()); }

  testkit::TempDir bin_;
  std::unique_ptr<testkit::ScopedEnv> path_env_;
};

TEST_F(UpgradeCmdTest, WithoutPipxOnlyTheNoticeIsShown) {
  upgrade();
  EXPECT_EQ(ui.printed, (std::vector<Printed>{
                            {"\nZembra was not installed via pipx and therefore cannot be upgraded using this command.", "yellow"}}));
  EXPECT_TRUE(ui.events.empty());
}

TEST_F(UpgradeCmdTest, SuccessfulUpgradeAsksForARestart) {
  stub_pipx("exit 0");
  upgrade();
  EXPECT_EQ(ui.printed, (std::vector<Printed>{{"\nUpgrade complete. Please restart Zembra for changes to take effect.", "green"}}));
  EXPECT_THAT(ui.events, ElementsAre("disable_input:Upgrading Zembra", "enable_input:"));
  EXPECT_EQ(testkit::read_file(bin_.path() / "upgrade-args"), "upgrade zembra\n");
}

// pipx is a script whose interpreter may be named through env: it runs with the trusted PATH
// entries only, not an empty or relative one (the folder Zembra works in).
TEST_F(UpgradeCmdTest, PipxRunsWithTheCleanPath) {
  // The leading colon makes an empty entry and .venv/bin is a relative one; both must be gone from
  // the PATH that pipx receives.
  testkit::ScopedEnv path("PATH", ":" + bin_.path().string() + ":.venv/bin");
  program_lookup::reset_for_tests();
  stub_pipx("printf '%s' \"$PATH\" > '" + (bin_.path() / "upgrade-path").string() + "'");
  upgrade();
  // The temporary folder may be reached through a symbolic link, so the expected entry is its
  // resolved path.
  EXPECT_EQ(testkit::read_file(bin_.path() / "upgrade-path"), std::filesystem::canonical(bin_.path()).string());
}

TEST_F(UpgradeCmdTest, FailedInstallerIsLoggedWithItsErrorOutput) {
  stub_pipx("echo 'network unreachable' >&2; exit 1");
  testkit::LogCapture logs;
  upgrade();
  // The user gets a general message; the installer's own error text goes to the log.
  EXPECT_EQ(ui.printed, (std::vector<Printed>{{"\nUpgrade failed. Please upgrade manually.", "red"}}));
  EXPECT_TRUE(logs.contains("error: Upgrade failed: network unreachable"));
  EXPECT_THAT(ui.events, ElementsAre("disable_input:Upgrading Zembra", "enable_input:"));
}

TEST_F(UpgradeCmdTest, CancellationReEnablesTheInput) {
  // exec replaces the shell, so the sleep is the very process the command started. Its path is
  // absolute because PATH holds the stub's folder alone.
  stub_pipx("exec /bin/sleep 600");
  auto body = []() -> rt::awaitable<void> { co_await upgrade_cmd(); };
  rt::Task task = rt::spawn(body(), "upgrade");
  auto started = [this] { return std::filesystem::exists(bin_.path() / "upgrade-args"); };
  // Cancelling earlier could stop the task before pipx runs, and the test would miss the case it
  // is for.
  ASSERT_TRUE(testkit::drive_until(started));
  task.cancel();
  // The lambda is kept in a variable because its coroutine reads the captured task through it
  // while running.
  auto waiter = [task]() -> rt::awaitable<bool> { co_return co_await rt::wait_done(task, testkit::kConditionLimit); };
  EXPECT_TRUE(rt::run_until_complete(waiter()));
  EXPECT_TRUE(task.cancelled());
  EXPECT_TRUE(ui.printed.empty());
  EXPECT_THAT(ui.events, ElementsAre("disable_input:Upgrading Zembra", "enable_input:"));
}

}  // namespace
}  // namespace zembra::command_handlers
