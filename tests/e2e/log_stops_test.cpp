// The real zembra binary in a tmux pane whose log stops part way through the run: its file reaches
// the size limit the program was started with (a write fails as it would on a full disk). The
// screen says so, once, instead of the log ending without a word.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSizeLimit = 1 << 20;

TEST(LogStopsInTmux, AFailedLogWriteIsSaidOnTheScreen) {
  TempDir home;
  TempDir project;
  const fs::path logs = home.path() / "logs";
  fs::create_directories(logs);
  // A log a few bytes short of the limit: the first lines of the start go past it.
  {
    std::ofstream log(logs / "zembra.log", std::ios::binary);
    log << std::string(kFileSizeLimit - 16, '.') << '\n';
  }
  ::chmod((logs / "zembra.log").c_str(), 0600);
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                  {"ZEMBRA_LOG_DIR", logs.string()},
                                                  {"ZEMBRA_README_URL", ""},
                                                  {"TERM", "xterm-256color"}};
  // Past the limit a write fails with EFBIG once SIGXFSZ, which would end the program, is ignored.
  const std::string start = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(kFileSizeLimit) + " '" +
                            zembra_binary().string() + "'";
  TmuxSession app({"sh", "-c", start}, project.path(), env, 250, 40);
  ASSERT_TRUE(app.wait_for_text("Enter a command")) << app.last_screen();
  const std::string said = "Zembra writes no more log in this run (writing '" + (logs / "zembra.log").string() +
                           "' failed: File too large).";
  EXPECT_TRUE(app.wait_for_text(said)) << app.last_screen();
  EXPECT_EQ(fs::file_size(logs / "zembra.log"), kFileSizeLimit);
  app.send_keys({"C-q"});
  ASSERT_TRUE(app.wait_for_exit()) << app.last_screen();
  EXPECT_EQ(app.exit_status(), 0);
}

}  // namespace
}  // namespace zembra::test
