#include "checkpoints/goal_command_note.hpp"

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoints_fixture.hpp"

#include <gtest/gtest.h>

namespace zembra::checkpoint_detail {
namespace {

timespec at(long long seconds, long nanoseconds) { return timespec{static_cast<time_t>(seconds), nanoseconds}; }

// A file's content is known later by its metadata alone only where its last change lies a step of
// its own stamps before the read began: a save in the same step may leave size and every stamp as
// they were.
TEST(ReadSettles, OnlyAReadAStepAfterTheLastChange) {
  struct Case {
    const char* what;
    timespec changed;
    timespec read_began;
    bool settles;
  };
  const Case cases[] = {
      {"changed long before", at(100, 123456789), at(200, 0), true},
      // Whatever digits a stamp shows, the kernel's coarse clock moves only once a tick.
      {"changed a nanosecond before", at(100, 123456789), at(100, 123456790), false},
      {"changed a tick before", at(100, 123456789), at(100, 123456789 + kernel_tick_ns()), true},
      {"changed as the read began", at(100, 123456789), at(100, 123456789), false},
      {"changed after the read began (a clock ahead)", at(100, 123456789), at(99, 0), false},
      // Whole seconds (or two): the change may be up to two seconds later than its stamp says.
      {"whole seconds, a second and a half before", at(100, 0), at(101, 500000000), false},
      {"whole seconds, in the same second", at(100, 0), at(100, 900000000), false},
      {"whole seconds, two seconds before", at(100, 0), at(102, 0), true},
      // Tenths of a second.
      {"tenths, in the same tenth", at(100, 300000000), at(100, 350000000), false},
      {"tenths, the next tenth", at(100, 300000000), at(100, 400000000), true},
      // Stamps too far out to count in nanoseconds (a modification time set past the year 2262)
      // settle nothing, rather than wrap around.
      {"changed too far out", at(9'300'000'000LL, 0), at(200, 0), false},
      {"read too far out", at(100, 123456789), at(9'300'000'000LL, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_settles(c.changed, c.read_began), c.settles);
  }
}

}  // namespace
}  // namespace zembra::checkpoint_detail

// ---- Cases on a whole project, with the shared checkpoint fixture ----------------------------

namespace zembra::checkpoints_testing {
namespace {

// Whether the change watch of a goal's commands is used where the tests' project lies: the file
// systems whose every change passes through this kernel.
bool change_watch_trusts(const fs::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: case 0x58465342: case 0x9123683E: case 0x01021994: case 0xF2F52010:
      return true;
    default:
      return false;
  }
}


// As a command of the goal starts, a path is looked at only where the change watch told of a
// change since its last look, or cannot tell: a save the user makes between two commands is still
// seen and noted as not the goal's (so R keeps it as changed since, even with the next command
// running when the program is killed), while the paths no one touched are not looked at. Where the
// watch's queue overflowed, what it would have told is lost: every path is looked at, and a save
// whose news was lost is seen all the same.
TEST_F(CheckpointsTest, ACommandsStartLooksAtWhatChangedSinceTheLastLook) {
  if (!change_watch_trusts(root_)) GTEST_SKIP() << "the change watch is not used on this file system";
  struct Case {
    const char* what;
    bool overflow;
    std::vector<std::string> looked;
  };
  const Case cases[] = {
      {"a save the watch told of", false, {"b.txt"}},
      {"a save whose news an overflow lost", true, {"a.txt", "b.txt", "c.txt"}},
  };
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long queue_limit = 0;
  limit_file >> queue_limit;
  ASSERT_GT(queue_limit, 0);
  if (queue_limit > 200000) GTEST_SKIP() << "the kernel queues " << queue_limit << " reports: too many to overflow here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
    const std::string id = create({"a.txt", "b.txt", "c.txt"});
    for (const char* name : {"a", "b", "c"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
    quiet_commands();
    if (c.overflow) {
      // Entries made and removed in a watched folder till the queue holds no more: what follows is lost.
      for (long i = 0; i <= queue_limit / 2; ++i) {
        write_file(root_ / "flood", "");
        fs::remove(root_ / "flood");
      }
    }
    write_file(root_ / "b.txt", "b by the user\n");
    // Running, changing nothing, when the program is killed.
    const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
    (void)running;
    EXPECT_EQ(checkpoint_detail::looked_at_start(), c.looked);
    orphan(folder(id));

    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("yellow"),
              std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt; changed since, so "
                                       "R keeps: b.txt; R to revert them, K to keep"});
    EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "b by the user\n");
    EXPECT_EQ(read_file(root_ / "c.txt"), "c before\n");
  }
}


// A write through a shared mapping made before makes no event: a path the start did not look at
// may hold such a write unseen. A command that only opens it (reads it) then takes nothing of it
// for its own: the user's bytes written so between two commands stay the user's, and R keeps them.
TEST_F(CheckpointsTest, AWriteThroughAnEarlierMappingIsNeverTakenForACommandThatOnlyReads) {
  if (!change_watch_trusts(root_)) GTEST_SKIP() << "the change watch is not used on this file system";
  write_file(root_ / "a.txt", "a before\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const int fd = ::open((root_ / "a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  quiet_commands();
  // The user's, between two commands. The mapping is kept: letting go of it tells the watch that a
  // file open to write was closed.
  static_cast<char*>(mapped)[0] = 'A';
  goal_command("cat a.txt > /dev/null");
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            (std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt; changed since, so R keeps: a.txt; "
                                      "R to revert them, K to keep",
                                      "Reverted nothing of the interrupted goal's changes; kept, as changed since the "
                                      "goal last changed them: a.txt."}));
  EXPECT_EQ(read_file(root_ / "a.txt"), "A by the goal\n");
  ::munmap(mapped, 1);
}


// A command of the goal whose note that it runs cannot be kept (the seal is at the file-size limit)
// does not run, as a file tool's change does not: the answer says why, and nothing of the note is
// left in the seal. A note that cannot be kept once a command has ended is only logged, never raised
// over the command's result: the command stays open in the seal, so the next start judges what it
// changed by when that changed.
TEST_F(CheckpointsTest, ACommandWhoseNoteCannotBeKeptDoesNotRun) {
  write_file(root_ / "a.txt", "a before\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const fs::path resolved = fs::canonical(root_);
  const fs::path seal = checkpoint_seal::folder_for(resolved) / (id + ".jsonl");
  const std::string noted = read_file(seal);
  {
    const testkit::FileSizeLimit limit(noted.size() + 10);
    const Json record = rt::run_until_complete(run_goal_command("echo by a command > a.txt", 60.0));
    ASSERT_TRUE(record["error"].is_string()) << record.dump();
    const std::string error = record["error"].get<std::string>();
    EXPECT_THAT(error, ::testing::StartsWith("Error: Cannot note in the goal's checkpoints that a command runs"));
    EXPECT_THAT(error, HasSubstr("File too large"));
    EXPECT_THAT(error, ::testing::EndsWith("the command was not run."));
    EXPECT_TRUE(record["returncode"].is_null());
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by the goal\n");
  EXPECT_EQ(read_file(seal), noted);
  EXPECT_FALSE(checkpoint_seal::held(resolved, id).command_open);

  const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
  write_file(root_ / "a.txt", "a by a command\n");
  const std::string opened = read_file(seal);
  {
    const testkit::FileSizeLimit limit(opened.size() + 10);
    EXPECT_NO_THROW(ran.closed());
  }
  EXPECT_EQ(read_file(seal), opened);
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Cannot note in checkpoint " + id + " what the goal's command left"));
  EXPECT_TRUE(checkpoint_seal::stored(resolved, id).command_open);
}

}  // namespace
}  // namespace zembra::checkpoints_testing
