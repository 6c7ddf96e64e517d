/*
 * Checks how checkpoints left by ended or damaged runs are cleared, reported and reverted. The
 * sweep goes by ownership: a checkpoint's owner file, or a .tmp folder's name, carries an instance
 * token, and a held lock on that token's .lock file marks the instance as alive. The revert cases
 * damage a goal's own checkpoints, then compare the error with the files on disk. Last, the
 * start-up cleanup runs without a project root and without session state.
 */
#include "checkpoints/checkpoint_sweep.hpp"

#include "checkpoints/checkpoints_fixture.hpp"

namespace zembra::checkpoints_testing {
namespace {

TEST_F(CheckpointsTest, StartupSweepClearsOnlyWhatNoLiveInstanceOwns) {
  write_file(root_ / "a.txt", "a\n");
  // Another running instance: its lock is held (here by this process, through its own file).
  const std::string live = "2-a11e";
  write_file(store() / (live + ".lock"), "");
  // flock belongs to the open file description, so this lock conflicts with any other open of the
  // file, even one made by this same process.
  const int live_lock = ::open((store() / (live + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live_lock, 0);
  ASSERT_EQ(::flock(live_lock, LOCK_EX | LOCK_NB), 0);

  // orphan() writes the owner file, so this checkpoint passes to the live token and the next ones
  // to the default 1-dead, whose lock nobody holds.
  const std::string live_id = create({"a.txt"});
  orphan(folder(live_id), live);
  const std::string unfinished = create({"a.txt"});
  orphan(folder(unfinished));
  const std::string closed = create({"a.txt"});
  orphan(folder(closed));
  // Only this marker sets it apart from `unfinished`: same dead owner, same file, yet this one is
  // removed and the other is reported.
  write_file(folder(closed) / CHECKPOINT_CLOSED_FILE, "");
  const std::string empty = create();
  orphan(folder(empty));
  const std::string ownerless = "2025-01-01_00.00.00.00";
  write_file(folder(ownerless) / CHECKPOINT_MANIFEST_FILE, "");
  // A folder under construction is named id.token.tmp, so its owner can be read from the name:
  // 1-dead here, the live token on the next line.
  write_file(store() / ("2025-01-01_00.00.00.01.1-dead.tmp/files/x"), "stale");
  write_file(store() / ("2025-01-01_00.00.00.02." + live + ".tmp/files/x"), "being built");
  write_file(store() / "1-dead.lock", "");
  const std::string mine = create({"a.txt"});  // this process is alive too
  // The live instance's checkpoint under construction already has its seal; the dead one's too.
  const fs::path resolved = fs::canonical(root_);
  checkpoint_seal::note_line(resolved, "2025-01-01_00.00.00.02", "{}", "x");
  checkpoint_seal::note_line(resolved, "2025-01-01_00.00.00.01", "{}", "x");

  const LeftoverCheckpoints leftover = sweep_checkpoint_store(root_);
  EXPECT_FALSE(checkpoint_seal::stored(resolved, "2025-01-01_00.00.00.02").lines.empty());
  EXPECT_TRUE(checkpoint_seal::stored(resolved, "2025-01-01_00.00.00.01").lines.empty());
  // Leftovers are reported, not deleted: `unfinished` is still in the store below, and the second
  // sweep returns it again.
  EXPECT_EQ(leftover.ids, std::vector<std::string>{unfinished});
  EXPECT_EQ(leftover.paths, std::vector<std::string>{"a.txt"});
  for (const auto& kept : {live_id, unfinished, mine, "2025-01-01_00.00.00.02." + live + ".tmp",
                           live + ".lock", checkpoint_owner_token() + ".lock"})
    EXPECT_TRUE(fs::exists(store() / kept)) << kept;
  for (const auto& gone : {closed, empty, ownerless, std::string("2025-01-01_00.00.00.01.1-dead.tmp"),
                           std::string("1-dead.lock")})
    EXPECT_FALSE(fs::exists(store() / gone)) << gone;
  ::close(live_lock);
  // Once that instance has ended, its checkpoint is a leftover too.
  EXPECT_EQ(sweep_checkpoint_store(root_).ids, (std::vector<std::string>{live_id, unfinished}));

  // A store that is a link is never followed.
  fs::remove_all(store());
  // This folder has no owner file, just like `ownerless`, which the sweep removed; were the link
  // followed, it would vanish too.
  write_file(base_ / "elsewhere/2025-01-01_00.00.00.00/checkpoint_manifest.jsonl", "");
  fs::create_directory_symlink(base_ / "elsewhere", store());
  EXPECT_TRUE(sweep_checkpoint_store(root_).ids.empty());
  EXPECT_TRUE(fs::exists(base_ / "elsewhere/2025-01-01_00.00.00.00"));
}


// The newest checkpoint of a chain lost its folder: what an older checkpoint of the chain puts back
// is restored all the same, and only what no checkpoint restores is reported, each path under the
// checkpoint that could not put it back.
TEST_F(CheckpointsTest, AChainWhoseNewestFolderIsGoneReportsOnlyThePathsLeftChanged) {
  enum class Older { Usable, ManifestGone, ManifestTooLarge };
  struct Case {
    const char* name;
    Older older;
    std::vector<std::string> kept;  // the paths still holding the attempt's change
  };
  const std::vector<Case> cases{
      {"older_checkpoint_restores", Older::Usable, {"c.txt"}},
      {"older_checkpoint_lost_its_records", Older::ManifestGone, {"a.txt", "big.txt", "c.txt"}},
      {"older_checkpoint_unusable", Older::ManifestTooLarge, {"a.txt", "big.txt", "c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = base_ / c.name;
    fs::create_directories(project);
    // goal_write() follows the session's project root, so each case works in a project of its own;
    // the fixture's store() and folder() stay with root_, hence the separate `checkpoints` path.
    get_project_state().project_root = project;
    issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    const fs::path checkpoints = project / ".zembra" / "checkpoints";

    write_file(project / "a.txt", "a\n");
    const std::string base = create({"a.txt"});
    // The order matters: big.txt is noted in `base` before the write, then recording its 150 lines
    // passes the 100-line threshold and makes `automatic`. c.txt is first written after that, so
    // `base` knows nothing of it.
    goal_write("big.txt", lines(150));
    record("big.txt", "", lines(150));
    const std::string automatic = issue()[CHECKPOINT_ID_KEY];
    ASSERT_NE(automatic, base) << "the write crossed the threshold";
    // Both checkpoints record a.txt and big.txt; only the newest records c.txt.
    goal_write("a.txt", "changed\n");
    record("a.txt", "a\n", "changed\n");
    goal_write("c.txt", "c\n");
    record("c.txt", "", "c\n");
    fs::remove_all(checkpoints / automatic);
    const fs::path older_manifest = checkpoints / base / "checkpoint_manifest.jsonl";
    if (c.older == Older::ManifestGone) fs::remove(older_manifest);
    // Extends the manifest to 1 TiB (2^40 bytes) without writing data, so it is far too large to
    // read yet takes next to no disk space.
    if (c.older == Older::ManifestTooLarge) ASSERT_EQ(::truncate(older_manifest.c_str(), off_t{1} << 40), 0);

    std::vector<std::string> named;
    try {
      revert();
      ADD_FAILURE() << "the revert reported success";
    } catch (const CheckpointRevertError& e) {
      for (const auto& failure : e.failures()) named.push_back(failure.path);
      const std::string newest_part =
          "Could not restore 1 path from checkpoint " + automatic + ": c.txt (the checkpoint's folder is missing)";
      switch (c.older) {
        case Older::Usable:
          EXPECT_EQ(std::string(e.what()), newest_part);
          break;
        case Older::ManifestGone:
          EXPECT_THAT(e.what(), ::testing::StartsWith(newest_part + ". Could not restore 2 paths from checkpoint " +
                                                      base + ": "));
          for (const char* path : {"a.txt", "big.txt"})
            EXPECT_THAT(e.what(), HasSubstr(std::string(path) + " (the checkpoint's record of it is missing)"));
          break;
        case Older::ManifestTooLarge:
          EXPECT_THAT(e.what(), HasSubstr("Could not revert to checkpoint " + base + ": its manifest cannot be read"));
          EXPECT_THAT(e.what(), HasSubstr("These keep their changes: a.txt, big.txt, c.txt."));
          break;
      }
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, c.kept);
    const bool older_restored = c.older == Older::Usable;
    EXPECT_EQ(read_file(project / "a.txt"), older_restored ? "a\n" : "changed\n");
    // big.txt did not exist before the goal, so restoring it means removing it.
    EXPECT_EQ(fs::exists(project / "big.txt"), !older_restored);
    EXPECT_EQ(read_file(project / "c.txt"), "c\n");
    close_goal_checkpoints();
  }
}


TEST_F(CheckpointsTest, StartupCleanupFallsBackToTheWorkingFolderAndNeverRaises) {
  const fs::path previous = fs::current_path();
  write_file(base_ / "cwd/.zembra/checkpoints/x/y", "old");
  fs::current_path(base_ / "cwd");
  // With the root empty, the cleanup has only the current folder to go by; x has no owner file, so
  // it is cleared.
  get_project_state().project_root.clear();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(base_ / "cwd/.zembra/checkpoints/x"));

  // Taking the session away makes the cleanup fail inside; it must log that and return, as an
  // exception would fail the test. The session is put back at the end so that TearDown finds one.
  auto session = reset_state_for_tests();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_TRUE(any_logged(
      spdlog::level::err,
      "Unexpected error during checkpoint cleanup: Session state has not been initialized."));
  init_state(std::move(session));
}

}  // namespace
}  // namespace zembra::checkpoints_testing
