/*
 * Checks the creation of the default settings and ignore files in a project root. The tests call
 * settings_seed() and then ignore_seed() and compare the files on disk, the lines sent to the
 * recording UI and the captured log. A path that is already taken stays untouched, and a failed
 * create is reported in both the UI and the log. One test counts the lines of the built-in ignore
 * text itself.
 */
#include <sys/stat.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ignore_defaults.hpp"
#include "config/ignore_seed.hpp"
#include "config/settings_defaults.hpp"
#include "config/settings_seed.hpp"
#include "config/settings_store.hpp"
#include "foundation/logger.hpp"
#include "support/core_fixtures.hpp"

namespace {

using namespace zembra;
using namespace zembra::config;
using ::testing::HasSubstr;
using zembra::testkit::read_file;
using zembra::testkit::RecordingUi;

class SeedTest : public zembra::testkit::LoggingSessionFixture {};

TEST_F(SeedTest, FreshRootGetsBothFilesAndOneGreenLineEach) {
  settings_seed();
  ignore_seed();
  const auto rc = root() / ".zembrarc";
  const auto ig = root() / ".zembraignore";
  EXPECT_EQ(ui.printed, (std::vector<RecordingUi::Printed>{{"\nCreated " + rc.string(), "green"},
                                                           {"\nCreated " + ig.string(), "green"}}));
  // The exact size catches even a change in white space, which the comparison of the loaded
  // settings below would miss.
  EXPECT_EQ(read_file(rc).size(), 303u);
  EXPECT_EQ(load_project_config(), DEFAULT_PROJECT_CONFIG());

  const std::string ignore = read_file(ig);
  // One byte more than IGNORE_DEFAULTS, whose 3715 bytes are checked in IgnoreDefaultsLayout.
  EXPECT_EQ(ignore.size(), 3716u);
  EXPECT_THAT(ignore, ::testing::StartsWith("\n# Zembra\n.zembra/\n.zembrarc\n.zembraignore\n\n# Version Control System\n"));
  EXPECT_THAT(ignore, ::testing::EndsWith("*.key\n\n"));
  const auto patterns = load_ignore_files(Json::array({".zembraignore"}), root());
  // Fewer than the 340 pattern lines counted in IgnoreDefaultsLayout, so the loader does not
  // return one entry per line. The order of the file is kept, as the first three show.
  ASSERT_EQ(patterns.size(), 317u);
  EXPECT_EQ(std::vector<std::string>(patterns.begin(), patterns.begin() + 3),
            (std::vector<std::string>{".zembra/", ".zembrarc", ".zembraignore"}));

  ui.clear();
  settings_seed();
  ignore_seed();
  EXPECT_TRUE(ui.printed.empty()) << "a second run writes and prints nothing";
}

TEST_F(SeedTest, IgnoreDefaultsLayout) {
  EXPECT_EQ(IGNORE_DEFAULTS.size(), 3715u);
  int comments = 0, empty = 0, patterns = 0;
  std::size_t start = 0;
  // Sorts each line into one of three counts. Emptiness is tested first, because line[0] may be
  // read only when there is a character. The expected counts add up to 40 + 38 + 340 = 418 lines.
  while (start < IGNORE_DEFAULTS.size()) {
    const auto end = IGNORE_DEFAULTS.find('\n', start);
    ASSERT_NE(end, std::string_view::npos) << "every line ends with a line feed";
    const auto line = IGNORE_DEFAULTS.substr(start, end - start);
    (line.empty() ? empty : line[0] == '#' ? comments : patterns)++;
    start = end + 1;
  }
  EXPECT_EQ(comments, 40);
  EXPECT_EQ(empty, 38);
  EXPECT_EQ(patterns, 340);
  EXPECT_THAT(std::string(IGNORE_DEFAULTS),
              HasSubstr("\n\n# -------------------------------\n# BINARY FILES\n# -------------------------------\n\n"));
}

TEST_F(SeedTest, AnythingAtThePathIsLeftAlone) {
  // Neither content nor kind matters: an empty file and a folder both count as taken.
  root_.write(".zembrarc", "");  // empty
  std::filesystem::create_directory(root() / ".zembraignore");
  settings_seed();
  ignore_seed();
  EXPECT_EQ(read_file(root() / ".zembrarc"), "");
  EXPECT_TRUE(std::filesystem::is_directory(root() / ".zembraignore"));
  EXPECT_TRUE(ui.printed.empty());
  // An existing path is no failure, so it leaves nothing in the log either.
  EXPECT_EQ(log_text(), "");
}

TEST_F(SeedTest, DanglingSymlinkIsNeverFollowed) {
  // The target does not exist, so a create that followed either link would bring it into being.
  // Both links share it, and the one check at the end covers the two seeds.
  const auto target = home() / "created-through-link";
  std::filesystem::create_symlink(target, root() / ".zembrarc");
  std::filesystem::create_symlink(target, root() / ".zembraignore");
  settings_seed();
  ignore_seed();
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SeedTest, FailedCreateIsLoggedAndShownInYellow) {
  // A project root that is a file: the create fails for every user, root included.
  const auto file_root = root_.write("not-a-folder", "x");
  // The seeds take their folder from the session, so changing it here redirects both of them.
  session().project.project_root = file_root;
  settings_seed();
  ignore_seed();
  const auto rc = (file_root / ".zembrarc").string();
  const auto ig = (file_root / ".zembraignore").string();
  EXPECT_EQ(ui.printed, (std::vector<RecordingUi::Printed>{{"\nFailed to create " + rc + ".", "yellow"},
                                                           {"\nFailed to create " + ig + ".", "yellow"}}));
  // The log line goes on after the path with a reason, which the line in the UI omits. Its wording
  // is left open here.
  EXPECT_THAT(log_text(), HasSubstr("warning|Failed to create " + rc + ": "));
  EXPECT_THAT(log_text(), HasSubstr("warning|Failed to create " + ig + ": "));
}

}  // namespace
