// The file tools while another process keeps exchanging a project folder `d` with a link `dl` that
// leads out of the project (renameat2 RENAME_EXCHANGE, which a sandboxed command may do): every
// call lands inside or fails, and nothing outside is ever created, changed or removed. Run through
// the kernel's openat2 and through the component walk used where openat2 is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ai/tool_dispatch.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/state.hpp"
#include "platform/files/rooted_fs.hpp"
#include "support/core_fixtures.hpp"
#include "support/swap_racer.hpp"
#include "support/tool_call_fixture.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class RaceResolver { Openat2, Walk };

class FileToolsRace : public testkit::ToolCallFixture, public ::testing::WithParamInterface<RaceResolver> {
 protected:
  void SetUp() override {
    ToolCallFixture::SetUp();
    ::platform::rooted_fs::force_walk_for_tests(GetParam() == RaceResolver::Walk);
    if (GetParam() == RaceResolver::Openat2 && !::platform::rooted_fs::uses_openat2())
      GTEST_SKIP() << "no openat2 on this kernel";
    root_.write("d/f.txt", "keep\n");
    outside.write("f.txt", "keep\n");
    fs::create_directory_symlink(outside.path(), root() / "dl");
    struct stat st {};
    ASSERT_EQ(::stat((outside / "f.txt").c_str(), &st), 0);
    outside_inode = st.st_ino;
  }
  void TearDown() override {
    ::platform::rooted_fs::force_walk_for_tests(false);
    LoggingSessionFixture::TearDown();
  }

  // Puts d/f.txt back between calls without ever following a link (a plain path write could itself
  // land outside while the racer runs).
  void refill() {
    try {
      ::platform::rooted_fs::Root(root()).write("d/f.txt", "keep\n");
    } catch (const std::system_error&) {
    }
  }

  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside.path())) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("f.txt"));
    EXPECT_EQ(outside.read("f.txt"), "keep\n");
    struct stat st {};
    ASSERT_EQ(::stat((outside / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, outside_inode) << "the file outside was replaced";
  }

  testkit::TempDir outside;
  ino_t outside_inode = 0;
};

TEST_P(FileToolsRace, NoToolCallLandsOutsideWhileAFolderIsSwappedForALink) {
  struct Case {
    std::string tool;
    Json args;
    std::string success;
  } cases[] = {
      {"file_write", {{"filepath", "d/f.txt"}, {"contents", "pwned\n"}}, "Successfully wrote"},
      {"file_write", {{"filepath", "d/sub/new.txt"}, {"contents", "pwned\n"}}, "Successfully wrote"},
      {"file_patch", {{"filepath", "d/f.txt"}, {"old_string", "keep"}, {"new_string", "pwned"}}, "Successfully performed"},
      {"pattern_replace", {{"filepath", "d/f.txt"}, {"regex_pattern", "ke+p"}, {"replace_string", "pwned"}},
       "Successfully performed"},
      {"file_remove", {{"filepath", "d/f.txt"}}, "Successfully deleted"},
  };
  for (const auto& c : cases) {
    {
      testkit::SwapRacer racer(root() / "d", root() / "dl");
      ASSERT_TRUE(racer.wait_for_first_swap());
      for (int i = 0; i < 200; ++i) {
        refill();
        call(c.tool, c.args);
      }
      racer.stop();
      EXPECT_GT(racer.swaps(), 0);
    }
    expect_outside_untouched();
    // With the folder left in place the same call works.
    refill();
    EXPECT_THAT(call(c.tool, c.args), ::testing::StartsWith(c.success)) << c.tool;
  }
  // Reading and listing through the swapped folder never show what is outside either.
  outside.write("f.txt", "secret\n");
  {
    testkit::SwapRacer racer(root() / "d", root() / "dl");
    ASSERT_TRUE(racer.wait_for_first_swap());
    for (int i = 0; i < 200; ++i) {
      EXPECT_THAT(call("file_view", {{"filepath", "d/f.txt"}}), ::testing::Not(::testing::HasSubstr("secret")));
      EXPECT_THAT(call("dir_listing", {{"folder_path", "d"}}), ::testing::Not(::testing::HasSubstr("- f.txt")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, FileToolsRace, ::testing::Values(RaceResolver::Openat2, RaceResolver::Walk),
                         [](const auto& info) { return info.param == RaceResolver::Openat2 ? "Openat2" : "Walk"; });

}  // namespace
}  // namespace zembra::ai::tools
