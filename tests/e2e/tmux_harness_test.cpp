// The tmux driver itself: a program that crashes fails the running test with its signal and exit
// status, even when the test waits for nothing more.
#include <chrono>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

TEST(TmuxDriver, ACrashedProgramFailsTheTestWithItsSignal) {
  EXPECT_NONFATAL_FAILURE(
      {
        TempDir dir;
        TmuxSession session({"sh", "-c", "kill -SEGV $$"}, dir.path(), {}, 80, 24);
        // The wait stops at the crash instead of running out its time, and says why.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.wait_for_text("never shown", std::chrono::seconds(60)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_NE(session.last_screen().find("ended by signal 11 (SIGSEGV"), std::string::npos)
            << session.last_screen();
      },
      "exit status 139");
}

}  // namespace
}  // namespace zembra::test
