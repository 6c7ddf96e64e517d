// The project's .zembra folder and settings files as links: refused at start-up by name, and every
// writer under .zembra/ (last goal and proposal, goal context, chat transcript, the summary
// database's folder) writes nothing through a link, also one made while Zembra runs.
#include "foundation/zembra_folder.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/state.hpp"
#include "pipelines/chat_archive.hpp"
#include "pipelines/goal_context_file.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ZembraFolderRefusal, NamesTheFirstLinkedEntry) {
  testkit::TempDir dir;
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "elsewhere");
  const fs::path project = dir / "project";
  EXPECT_EQ(zembra_folder::linked_entry_refusal(project), std::nullopt);
  fs::create_directories(project / ".zembra");
  dir.write("project/.zembrarc", "{}");
  EXPECT_EQ(zembra_folder::linked_entry_refusal(project), std::nullopt);
  struct Case {
    const char* entry;
    const char* kind;
  };
  for (const Case& c : {Case{".zembra", "folder"}, Case{".zembrarc", "file"}, Case{".zembraignore", "file"}}) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(project / c.entry);
    fs::create_symlink("../elsewhere", project / c.entry);
    EXPECT_EQ(zembra_folder::linked_entry_refusal(project),
              "Zembra will not work in this project: '" + (project / c.entry).string() +
                  "' is a link (to '../elsewhere'). Replace it with a real " + c.kind + ", then start Zembra again.");
    fs::remove(project / c.entry);
  }
}

// Each writer, once with .zembra a link out of the project (shipped, or made by a command run in
// the project after start-up), in both ways the rooted layer resolves paths.
class LinkedZembraFolderTest : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    fs::create_directories(outside_.path());
    fs::create_symlink(outside_.path(), root() / ".zembra");
  }
  void TearDown() override {
    ::platform::rooted_fs::force_walk_for_tests(false);
    LoggingSessionFixture::TearDown();
  }
  std::vector<fs::path> outside_entries() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(outside_.path())) found.push_back(e.path());
    return found;
  }
  testkit::TempDir outside_;
};

TEST_F(LinkedZembraFolderTest, NoWriterWritesThroughIt) {
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* written;  // what the writer makes in a real .zembra folder
  };
  const std::vector<Case> cases{
      {"last goal", [] { save_last_goal("goal text"); }, ".zembra/last_goal.md"},
      {"last proposal", [] { save_last_proposal("proposal text"); }, ".zembra/last_proposal.md"},
      {"goal context", [] { goal_pipeline::save_context(Json{{"goal", "g"}, {"deltas", Json::array()}}); },
       ".zembra/prev_goal_context.md"},
      {"chat transcript",
       [] {
         rt::run_until_complete(chat_archive::chat_archive({Json{{"role", "user"}, {"content", "hi"}}}, "talk"));
       },
       ".zembra/talk.md"},
      {"the summary database's folder", [this] { zembra_folder::ensure_folder(root()); }, ".zembra"},
      {"any file under it", [this] { zembra_folder::write_file(root(), ".zembra/sub/x.md", "x"); }, ".zembra/sub/x.md"},
  };
  for (const bool walk : {false, true}) {
    ::platform::rooted_fs::force_walk_for_tests(walk);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? " (component walk)" : ""));
      try {
        c.write();
      } catch (const std::system_error&) {
        // Refused: what the callers of the rooted writers see.
      }
      EXPECT_THAT(outside_entries(), ::testing::IsEmpty());
    }
  }
  EXPECT_THAT(ui.all_text(), HasSubstr("Failed to save chat transcript"));
  EXPECT_THAT(ui.all_text(), ::testing::Not(HasSubstr("Saved goal context")));
  // The same writers with a real folder do write: the cases above are live.
  fs::remove(root() / ".zembra");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_TRUE(fs::exists(root() / c.written));
  }
}

// With a real folder, the same writers work as before.
TEST(ZembraFolderWrite, CreatesTheFolderAndReplacesFiles) {
  testkit::TempDir project;
  zembra_folder::write_file(project.path(), env::LAST_GOAL_FILE, "one");
  zembra_folder::write_file(project.path(), env::LAST_GOAL_FILE, "two");
  zembra_folder::write_file(project.path(), ".zembra/a/b.md", "deep");
  EXPECT_EQ(project.read(".zembra/last_goal.md"), "two");
  EXPECT_EQ(project.read(".zembra/a/b.md"), "deep");
  // A link at the file's own place is replaced, not followed.
  testkit::TempDir outside;
  fs::remove(project / ".zembra/last_goal.md");
  fs::create_symlink(outside / "target", project / ".zembra/last_goal.md");
  zembra_folder::write_file(project.path(), env::LAST_GOAL_FILE, "three");
  EXPECT_FALSE(fs::exists(outside / "target"));
  EXPECT_FALSE(fs::is_symlink(project / ".zembra/last_goal.md"));
  EXPECT_EQ(project.read(".zembra/last_goal.md"), "three");
}

}  // namespace
}  // namespace zembra
