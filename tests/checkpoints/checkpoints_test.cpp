/*
 * Follows the changed-line count that recorded edits add up, and the checkpoint made automatically
 * once it reaches 100. The count starts only when a checkpoint exists, returns to 0 with each
 * automatic one, and is kept when making one fails, so that the next recorded change tries again.
 */
#include "checkpoints/checkpoints.hpp"

#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra::checkpoints_testing {
namespace {

TEST_F(CheckpointsTest, ChangesWithoutCheckpointAreOnlyListed) {
  record("src/a.py", "", lines(500));
  // Paths are listed as given: the same spelling is entered once, while ./src/a.py counts as
  // another entry.
  record("./src/a.py", "x\n", "y\n");
  record("src/a.py", "", "z\n");
  EXPECT_EQ(issue()["modified_files"], (Json{"src/a.py", "./src/a.py"}));
  EXPECT_FALSE(issue().contains("line_change_count"));
  EXPECT_FALSE(fs::exists(store()));

  issue().erase("modified_files");
  record("b.py", "a", "b");
  EXPECT_EQ(issue()["modified_files"], (Json{"b.py"}));
}


TEST_F(CheckpointsTest, AutomaticCheckpointAtOneHundredChangedLines) {
  write_file(root_ / "a.txt", lines(10));
  const std::string first = create();
  issue()["line_change_count"] = 95;

  record("a.txt", "a\nb\nc\nd\n", "");  // 4 lines
  EXPECT_EQ(issue()["line_change_count"], 99);
  EXPECT_EQ(issue()["checkpoint_id"], first);

  record("a.txt", "same\n", "same\r\n");  // 0 lines: nothing counted
  EXPECT_EQ(issue()["line_change_count"], 99);

  // The checkpoint copies the file as it is on disk, not the texts passed to record(), so the two
  // differ here.
  write_file(root_ / "a.txt", "now\n");
  record("a.txt", "", "x\n");  // 1 line: 100
  const std::string second = issue()["checkpoint_id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(read_file(folder(second) / "files/a.txt"), "now\n");

  // One large change makes exactly one checkpoint.
  const auto before = std::distance(fs::directory_iterator(store()), fs::directory_iterator());
  // 250 lines still give one checkpoint, with no 50 or 150 carried over.
  record("b.txt", "", lines(250));
  EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), before + 1);
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_NE(issue()["checkpoint_id"], second);
}


TEST_F(CheckpointsTest, FailedAutomaticCheckpointIsLoggedAndRetried) {
  const std::string id = create();
  // Replace the store by a link leading out of the project: creations now fail.
  fs::rename(store(), root_ / "moved_store");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", store());

  record("a.txt", "", lines(120));
  EXPECT_EQ(issue()["line_change_count"], 120);
  EXPECT_EQ(issue()["checkpoint_id"], id);
  const auto errors = logged(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Unable to create automatic code checkpoint"));

  fs::remove(store());
  fs::rename(root_ / "moved_store", store());
  // The failed attempt left 120 in the count, so even this one-line change is over 100 and makes
  // the checkpoint.
  record("a.txt", "x\n", "y\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_NE(issue()["checkpoint_id"], id);
}

}  // namespace
}  // namespace zembra::checkpoints_testing
