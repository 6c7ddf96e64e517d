// A project that ships .zembra, .zembrarc or .zembraignore as a link out of it: the real program
// says so in one red line naming the entry and ends, and nothing is written, through the link or
// anywhere else.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;

TEST(LinkedProjectEntries, AreRefusedAtStartUpAndNothingIsWritten) {
  for (const char* entry : {".zembra", ".zembrarc", ".zembraignore"}) {
    SCOPED_TRACE(entry);
    TempDir home;
    TempDir dir;
    const fs::path project = dir.path() / "project";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(project);
    fs::create_directories(elsewhere);
    fs::create_symlink("../elsewhere", project / entry);
    const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                                 {"ZEMBRA_LOG_DIR", (home.path() / "logs").string()},
                                                 {"ZEMBRA_README_URL", ""},
                                                 {"TERM", "xterm-256color"}};
    for (const bool goal_run : {false, true}) {
      std::vector<std::string> argv{zembra_binary().string()};
      if (goal_run) argv.insert(argv.end(), {"--goal", "Add a greet function", "--exit"});
      TmuxSession app(argv, project, env, 250, 30);  // the line whole on one row
      ASSERT_TRUE(app.wait_for_exit()) << app.capture();
      EXPECT_EQ(app.exit_status(), 1);
      const std::string line = "Zembra will not work in this project: '" + (project / entry).string() +
                               "' is a link (to '../elsewhere').";
      const std::string screen = app.capture();
      EXPECT_NE(screen.find(line), std::string::npos) << screen;
      EXPECT_EQ(screen.find("Welcome to Zembra"), std::string::npos) << screen;
      EXPECT_NE(app.capture_styled().find("\x1b[31m"), std::string::npos) << app.capture_styled();
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_FALSE(fs::exists(home.path() / ".zembra.json"));
      EXPECT_FALSE(fs::exists(home.path() / "logs"));
    }
  }
}

}  // namespace
}  // namespace zembra::test
