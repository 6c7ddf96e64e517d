#include "checkpoints/changed_since_goal.hpp"

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoints_fixture.hpp"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zembra::checkpoint_detail {
namespace {

using checkpoint_seal::LeftAtEnd;

timespec at(long long seconds, long nanoseconds) { return timespec{static_cast<time_t>(seconds), nanoseconds}; }

LeftAtEnd file(std::uint64_t inode, std::uint64_t size, timespec changed, std::uint64_t device = 7) {
  LeftAtEnd left;
  left.kind = 'f';
  left.device = device;
  left.inode = inode;
  left.size = size;
  left.modified = changed;
  left.changed = changed;
  return left;
}

LeftAtEnd nothing() { return LeftAtEnd{}; }

LeftAtEnd folder(std::uint64_t inode, timespec changed) {
  LeftAtEnd left = file(inode, 4096, changed);
  left.kind = 'd';
  return left;
}

// Whose a change made while a killed command was open is, by what the end watch saw at the path
// against what it holds now: only an equal record is the command's, and only where the watch looked
// a step of the path's own stamps after its last change (a file system of whole seconds, or two,
// writes no nanoseconds), as the time it read from the same file system before looking tells. No
// clock is read now: a save made after a clock was set back, stamped before the end, is someone's.
TEST(WhoseByEnd, OnlyWhatTheWatchSawStillThereIsTheCommands) {
  struct Case {
    const char* what;
    std::optional<LeftAtEnd> noted;  // none: the watch did not name the path
    std::optional<LeftAtEnd> now;    // none: it cannot be read
    timespec ended;
    Whose whose;
  };
  const timespec end = at(101, 123456789);
  const LeftAtEnd left = file(5, 10, at(100, 123456789));
  LeftAtEnd other_mtime = left;
  other_mtime.modified = at(99, 1);
  const Case cases[] = {
      {"as the watch saw it, changed well before", left, left, end, Whose::GOALS},
      {"as the watch saw it, changed a tick before", left, left, at(100, 123456789 + kernel_tick_ns()), Whose::GOALS},
      {"as the watch saw it, changed a nanosecond before", left, left, at(100, 123456790), Whose::UNDECIDED},
      {"as the watch saw it, changed in the step it looked", left, left, at(100, 123456789), Whose::UNDECIDED},
      // A clock set back after the end: the save is stamped before the end, and is still someone's.
      {"saved after a clock was set back", left, file(5, 10, at(50, 1)), end, Whose::CHANGED},
      {"saved in place, as long", left, file(5, 10, at(102, 1)), end, Whose::CHANGED},
      {"saved by a rename", left, file(6, 10, at(100, 123456789)), end, Whose::CHANGED},
      {"its time of change set", left, other_mtime, end, Whose::CHANGED},
      {"grown", left, file(5, 11, at(100, 123456789)), end, Whose::CHANGED},
      {"removed since", left, nothing(), end, Whose::CHANGED},
      {"removed by the command and still gone", nothing(), nothing(), end, Whose::GOALS},
      {"removed by the command, made again since", nothing(), left, end, Whose::CHANGED},
      {"a folder with other things in it", folder(9, at(100, 1)), folder(9, at(102, 1)), end, Whose::GOALS},
      {"a folder made again", folder(9, at(100, 1)), folder(10, at(100, 1)), end, Whose::CHANGED},
      {"a file where a folder was", folder(9, at(100, 1)), file(9, 10, at(100, 1)), end, Whose::CHANGED},
      // Whole seconds: a change stamped a second before may have come in the same two.
      {"a whole second before an end of whole seconds", file(5, 10, at(100, 0)), file(5, 10, at(100, 0)), at(101, 0),
       Whose::UNDECIDED},
      {"two whole seconds before", file(5, 10, at(98, 0)), file(5, 10, at(98, 0)), at(100, 0), Whose::GOALS},
      // Stamped in tenths of a second.
      {"a tenth before an end in tenths", file(5, 10, at(100, 800000000)), file(5, 10, at(100, 800000000)),
       at(100, 900000000), Whose::GOALS},
      {"in the end's tenth", file(5, 10, at(100, 900000000)), file(5, 10, at(100, 900000000)), at(100, 900000000),
       Whose::UNDECIDED},
      // The watch's time is of the project's root's file system: another's stamps are not held to it.
      {"as the watch saw it, on another file system", file(5, 10, at(50, 1), 8), file(5, 10, at(50, 1), 8), end,
       Whose::UNDECIDED},
      {"not named by the watch", std::nullopt, left, end, Whose::UNDECIDED},
      {"not to be read now", left, std::nullopt, end, Whose::UNDECIDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkpoint_seal::CommandsEnded ended{c.ended, 7, {}};
    if (c.noted) ended.left["a.txt"] = *c.noted;
    EXPECT_EQ(whose_by_end("a.txt", c.now, ended), c.whose);
  }
}

// The end note the watch writes, read back: what it saw at each path, then the time it read before
// looking. Anything else (an earlier version's "1", a note cut short, numbers out of range, a record
// not as the watch writes it) says nothing of what the commands left.
TEST(EndNote, OnlyWhatTheWatchWritesWholeIsRead) {
  const auto ended = checkpoint_seal::parse_end_note("ended 1700000000 123456789 8 1\n");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->at.tv_sec, 1700000000);
  EXPECT_EQ(ended->at.tv_nsec, 123456789);
  EXPECT_EQ(ended->device, makedev(8, 1));
  EXPECT_TRUE(ended->left.empty());

  using namespace std::string_literals;
  const auto listed = checkpoint_seal::parse_end_note(
      "f 8 1 42 7 -5 6 1700000000 9 a b.txt\0- gone/x\0d 259 3 2 4096 1 2 3 4 sub\0ended 1700000001 5 8 1\n"s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->left.size(), 3u);
  const LeftAtEnd& a = listed->left.at("a b.txt");
  EXPECT_EQ(a.kind, 'f');
  EXPECT_EQ(a.device, makedev(8, 1));
  EXPECT_EQ(a.inode, 42u);
  EXPECT_EQ(a.size, 7u);
  EXPECT_EQ(a.modified.tv_sec, -5);
  EXPECT_EQ(a.modified.tv_nsec, 6);
  EXPECT_EQ(a.changed.tv_sec, 1700000000);
  EXPECT_EQ(a.changed.tv_nsec, 9);
  EXPECT_EQ(listed->left.at("gone/x").kind, '-');
  EXPECT_EQ(listed->left.at("sub").kind, 'd');
  EXPECT_EQ(listed->left.at("sub").device, makedev(259, 3));

  for (const std::string& text :
       {"1"s, ""s, "ended 1700000000 123456789 8 1"s, "ended 1700000000 123456789 8\n"s,
        "ended 1700000000 1000000000 8 1\n"s, "ended -1 0 8 1\n"s, "ended 1 2 3 4 5\n"s,
        "ended 1 2 3 4\nended 5 6 7 8\n"s, "ended 99999999999999999999 0 8 1\n"s,
        // Cut short: records without the time's line after them.
        "f 8 1 42 7 5 6 7 8 a.txt\0"s, "f 8 1 42 7 5 6 7 8 a.txt\0- b\0ended 1 2"s,
        // Records not as the watch writes them.
        "x 8 1 42 7 5 6 7 8 a.txt\0ended 1 2 8 1\n"s, "f 8 1 42 7 5 6 7 a.txt\0ended 1 2 8 1\n"s,
        "f 8 1 42 7 5 6 7 1000000000 a.txt\0ended 1 2 8 1\n"s, "-\0ended 1 2 8 1\n"s, "- \0ended 1 2 8 1\n"s}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(checkpoint_seal::parse_end_note(text).has_value());
  }
}

}  // namespace
}  // namespace zembra::checkpoint_detail

// ---- Cases on a whole project, with the shared checkpoint fixture ----------------------------

namespace zembra::checkpoints_testing {
namespace {

// R puts back only what is still as the goal left it: a path someone changed since (an edit, a file
// the goal removed made again, a file the goal made then changed) is left as it stands and named
// before the key; so is one changed while the question waited, named as R is pressed. A path whose
// change the goal noted but may not have made, or made but not noted as made, is the goal's.
TEST_F(CheckpointsTest, RKeepsWhatWasChangedSinceTheGoalAndNamesIt) {
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "real"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + "0\n");
  const std::string first = create({"a.txt", "b.txt", "c.txt"});
  goal_write("a.txt", "goal a\n");
  goal_write("b.txt", "goal b\n");
  // As an automatic checkpoint: the paths changed so far, as they stand.
  const std::string second = create({"a.txt", "b.txt"});
  goal_write("a.txt", "goal a again\n");
  goal_write("b.txt", "goal b again\n");
  goal_remove("c.txt");
  goal_write("new.txt", "goal new\n");
  goal_write("f.txt", "goal f\n");
  goal_write("g.txt", "goal g\n");
  // Through a link: what changes is the file it leads to.
  fs::create_symlink("real.txt", root_ / "link.txt");
  goal_write("link.txt", "goal real\n");
  // The end came between noting a change and making it, and between making it and noting it made.
  rt::run_until_complete(add_file_to_checkpoint("d.txt")).before_write("goal d\n");
  rt::run_until_complete(add_file_to_checkpoint("e.txt")).before_write("goal e\n");
  write_file(root_ / "e.txt", "goal e\n");
  orphan(folder(first));
  orphan(folder(second));
  // The user's work after the goal ended.
  write_file(root_ / "a.txt", "user a\n");
  write_file(root_ / "c.txt", "user c\n");
  write_file(root_ / "new.txt", "user new\n");
  write_file(root_ / "g.txt", "user g\n");  // as long as the goal's

  testkit::RecordingUi ui;
  ui.choice_responder = [&](const std::vector<std::string>&) -> std::optional<std::string> {
    write_file(root_ / "f.txt", "user f\n");  // while the question waits
    return "r";
  };
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt, d.txt, e.txt, f.txt, "
                                     "g.txt, link.txt, new.txt, real.txt; changed since, so R keeps: a.txt, c.txt, "
                                     "g.txt, new.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui.texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt, d.txt, e.txt, link.txt, real.txt; "
                                     "kept, as changed since the goal last changed them: a.txt, c.txt, f.txt, g.txt, new.txt."});
  const std::map<std::string, std::string> expected{{"a.txt", "user a\n"}, {"b.txt", "b0\n"},   {"c.txt", "user c\n"},
                                                    {"d.txt", "d0\n"},     {"e.txt", "e0\n"},   {"f.txt", "user f\n"},
                                                    {"g.txt", "user g\n"},     {"link.txt", "real0\n"},
                                                    {"new.txt", "user new\n"}, {"real.txt", "real0\n"}};
  for (const auto& [path, text] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(root_ / path));
    EXPECT_EQ(read_file(root_ / path), text);
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_FALSE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
}


long long ctime_ns(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}


long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The end note of a run the end watch outlived, written by the watch's own code: what each path the
// run listed for it holds, then the time the project's file system gave a write made before it
// looked. Returns what the note says.
checkpoint_seal::CommandsEnded write_end_note(const fs::path& note, const fs::path& project) {
  const auto sys = [](long n, long a, long b, long c, long d, long e) -> long {
    const long r = ::syscall(n, a, b, c, d, e);
    return r == -1 ? -errno : r;
  };
  const int probe = ::open(project.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const int list = ::open(fs::path(note).replace_extension(".paths").c_str(), O_RDONLY | O_CLOEXEC);
  const int root = ::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int fd = ::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_GE(probe, 0) << std::strerror(errno);
  EXPECT_GE(list, 0) << "the run listed no paths for its end watch";
  EXPECT_GE(fd, 0) << note;
  end_watch::program::write_end_note(sys, fd, probe, list, root);
  for (const int open : {probe, list, root, fd}) ::close(open);
  std::ifstream in(note, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto ended = checkpoint_seal::parse_end_note(text);
  EXPECT_TRUE(ended.has_value()) << text;
  return ended.value_or(checkpoint_seal::CommandsEnded{});
}


// The note's time put forward by `seconds`, as a clock set back after the end leaves it: every save
// made since is stamped before it.
void set_clock_back_after(const fs::path& note, long long seconds) {
  std::ifstream in(note, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t line = text.rfind('\0') + 1;
  auto ended = checkpoint_seal::parse_end_note(text);
  ASSERT_TRUE(ended.has_value());
  text = text.substr(0, line) + "ended " + std::to_string(ended->at.tv_sec + seconds) + " " +
         std::to_string(ended->at.tv_nsec) + " " + std::to_string(major(ended->device)) + " " +
         std::to_string(minor(ended->device)) + "\n";
  std::ofstream(note, std::ios::binary | std::ios::trunc) << text;
}


// What a command of the goal changed is the goal's, though only the file tools note a change as they
// make it: R puts back what a command that ended left, and what one still running when the program
// was killed left as the end watch saw it once it had ended it (a removal included), whatever
// became of the state folder's times since; a save made since is someone else's and kept, one in
// place as long as what it replaced included; and a change the watch saw within the time granule
// it looked in cannot be told from a save right after its look, so it is kept too, with its
// checkpoint, whose copy from before the goal the screen names. The next start offers that
// checkpoint again, naming only what R did not put back.
TEST_F(CheckpointsTest, WhatTheGoalsCommandsChangedIsTheGoals) {
  const std::vector<std::string> paths = {"a.txt", "b.txt", "c.txt", "e.txt", "f.txt",
                                         "g.txt", "h.txt", "i.txt", "sub/d.txt"};
  for (const auto& path : paths) write_file(root_ / path, path + " before\n");
  const std::string id = create(paths);
  for (const auto& path : paths) goal_write(path, path + " by the goal\n");
  // A command that ended: what it left is noted.
  const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
  write_file(root_ / "a.txt", "a by a command\n");
  fs::remove(root_ / "b.txt");
  ran.closed();
  // One that still ran when the program was killed.
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "c.txt", "c by a command\n");
  fs::remove(root_ / "sub/d.txt");
  fs::remove(root_ / "h.txt");
  write_file(root_ / "e.txt", "e by a command\n");
  write_file(root_ / "i.txt", "i by a command\n");
  orphan(folder(id));
  const fs::path resolved = fs::canonical(root_);
  const std::string note_name = checkpoint_seal::stored(resolved, id).command_end_note;
  ASSERT_FALSE(note_name.empty());
  const fs::path note = checkpoint_seal::folder_for(resolved) / note_name;
  // The command's last change, seen by the watch in the very step of the file system's time it
  // looked in; the others lie further back than any step (two seconds) by then.
  for (timespec now{};
       ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "i.txt") + 2'000'000'000;)
    std::this_thread::sleep_for(50ms);
  for (;;) {
    write_file(root_ / "f.txt", "f by a command at the end\n");
    const auto ended = write_end_note(note, root_);
    ASSERT_EQ(ended.left.size(), paths.size());
    if (ns_of(ended.left.at("f.txt").changed) >= ns_of(ended.at)) break;
  }
  // Then the user saves c.txt in place, as long as the command left it, and e.txt.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "f.txt");)
    std::this_thread::sleep_for(1ms);
  write_file(root_ / "c.txt", "C BY THE USER!\n");
  write_file(root_ / "e.txt", "e by the user later\n");
  // The state folder's files changed since (a chmod -R, a clock of another machine's): only what
  // the note says counts, never its time.
  for (const auto& entry : fs::recursive_directory_iterator(checkpoint_seal::folder_for(resolved)))
    ::chmod(entry.path().c_str(), 0600);

  const std::vector<std::string> offer{
      "\nAn interrupted goal left changes in: a.txt, b.txt, c.txt, e.txt, f.txt, g.txt, h.txt, i.txt, sub/d.txt; "
      "changed "
      "since, so R keeps: c.txt, e.txt; changed as a command of the goal ended, by it or since (which cannot be "
      "told), so R keeps, with its copy from before the goal: f.txt; R to revert them, K to keep"};
  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("yellow"), offer);
  const std::string copy = ".zembra/checkpoints/" + id + "/files/f.txt";
  EXPECT_EQ(ui.texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt, b.txt, g.txt, h.txt, "
                                     "i.txt, sub/d.txt; kept, as changed since the goal last changed them: c.txt, e.txt; kept f.txt, "
                                     "changed as a command of the goal ended (by it or since: that cannot be told): "
                                     "its copy from before the goal is " + copy + "."});
  for (const auto& path : {"a.txt", "b.txt", "g.txt", "h.txt", "i.txt", "sub/d.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(root_ / path));
    EXPECT_EQ(read_file(root_ / path), std::string(path) + " before\n");
  }
  EXPECT_EQ(read_file(root_ / "c.txt"), "C BY THE USER!\n");
  EXPECT_EQ(read_file(root_ / "e.txt"), "e by the user later\n");
  EXPECT_EQ(read_file(root_ / "f.txt"), "f by a command at the end\n");
  EXPECT_EQ(read_file(root_ / copy), "f.txt before\n");

  // The next start asks again, naming only what R did not put back: K lets the checkpoint go.
  testkit::RecordingUi again;
  again.choice_script = {"k"};
  start_up_with(again);
  EXPECT_EQ(again.texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: c.txt, e.txt, f.txt; changed since, so R "
                                     "keeps: c.txt, e.txt; changed as a command of the goal ended, by it or since "
                                     "(which cannot be told), so R keeps, with its copy from before the goal: f.txt; "
                                     "R to revert them, K to keep"});
  EXPECT_FALSE(fs::exists(folder(id)));
}


// A clock set back after the end stamps every save made since before it: such a save is still the
// user's, kept and named, and what the command left is still put back.
TEST_F(CheckpointsTest, ASaveAfterAClockWasSetBackIsKept) {
  const std::string id = goal_wrote({"a", "b"});
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "a.txt", "a by a command\n");
  write_file(root_ / "b.txt", "b by a command\n");
  orphan(folder(id));
  const fs::path resolved = fs::canonical(root_);
  const fs::path note = checkpoint_seal::folder_for(resolved) / checkpoint_seal::stored(resolved, id).command_end_note;
  write_end_note(note, root_);
  // An hour ahead as the watch read it, set back since.
  set_clock_back_after(note, 3600);
  if (HasFatalFailure()) return;
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "a.txt");)
    std::this_thread::sleep_for(1ms);
  write_file(root_ / "a.txt", "A BY THE USER!\n");
  ASSERT_LT(ctime_ns(root_ / "a.txt"), checkpoint_seal::commands_ended(resolved, note.filename().string())->at.tv_sec *
                                           1'000'000'000LL);

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt; kept, as "
                                                           "changed since the goal last changed them: a.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "A BY THE USER!\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
}


// At a quick restart the killed run's end watch may still be writing its note (it holds the note
// locked until it is done): the next start reads it only once the watch has let go, waiting a bound
// at most. A note let go of meanwhile decides as ever; one still held past the bound leaves what the
// command changed undecided, kept, and the log says why. (This run's own note stands for the killed
// run's, under another name, half written and held by a descriptor of its own as the watch's copy.)
struct HeldEndNote {
  const char* what;
  bool let_go;  // the watch finishes the note and lets go while the start waits
  std::chrono::milliseconds bound;
  const char* reverted;  // how R's line begins
  const char* b_after;
};

void PrintTo(const HeldEndNote& c, std::ostream* out) { *out << c.what; }

class EndNoteHeld : public CheckpointsTest, public ::testing::WithParamInterface<HeldEndNote> {
 protected:
  void TearDown() override {
    checkpoint_seal::end_note_wait_for_tests(checkpoint_seal::kEndNoteWait);
    CheckpointsTest::TearDown();
  }
};


TEST_P(EndNoteHeld, TheNoteIsReadOnlyOnceItsWatchHasLetGo) {
  const HeldEndNote& c = GetParam();
  checkpoint_seal::end_note_wait_for_tests(c.bound);
  const std::string id = goal_wrote({"a", "b"});
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "b.txt", "b by a command\n");
  orphan(folder(id));
  // The watch looks a step of time after the command's last change: what it saw decides.
  struct stat changed {};
  ASSERT_EQ(::stat((root_ / "b.txt").c_str(), &changed), 0);
  const long long settled = ns_of(changed.st_ctim) + checkpoint_detail::granularity_ns(changed.st_ctim);
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= settled;)
    std::this_thread::sleep_for(1ms);
  const fs::path resolved = fs::canonical(root_);
  const fs::path seals = checkpoint_seal::folder_for(resolved);
  const std::string own = checkpoint_seal::stored(resolved, id).command_end_note;
  write_end_note(seals / own, root_);
  const std::string whole = read_file(seals / own);
  const std::size_t cut = whole.rfind("ended ");
  ASSERT_NE(cut, std::string::npos);
  const std::string killed = "commands-1-2.end";
  write_file(seals / killed, whole.substr(0, cut));
  const int watch = ::open((seals / killed).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_EQ(::flock(watch, LOCK_EX | LOCK_NB), 0);
  std::string seal = read_file(seals / (id + ".jsonl"));
  for (std::size_t at; (at = seal.find(own)) != std::string::npos;) seal.replace(at, own.size(), killed);
  write_file(seals / (id + ".jsonl"), seal);

  std::thread finishing([&] {
    if (c.let_go) {
      std::this_thread::sleep_for(50ms);
      const std::string rest = whole.substr(cut);
      EXPECT_EQ(::write(watch, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      ::close(watch);
    }
  });
  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  finishing.join();
  if (!c.let_go) ::close(watch);
  EXPECT_THAT(ui.texts_in("green"), ::testing::ElementsAre(::testing::StartsWith(c.reverted)));
  EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), c.b_after);
  EXPECT_EQ(sink_->text().find("is still held by the end watch") != std::string::npos, !c.let_go) << sink_->text();
}


// A note let go of is waited for as long as its watch takes (the suite's limit stands for the
// bound); one held for good, a short bound.
INSTANTIATE_TEST_SUITE_P(
    Ways, EndNoteHeld,
    ::testing::Values(HeldEndNote{"let_go_while_the_start_waits", true,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(testkit::kConditionLimit),
                                  "Reverted the interrupted goal's changes.", "b before\n"},
                      HeldEndNote{"held_past_the_bound", false, 200ms,
                                  "Reverted the interrupted goal's changes to a.txt; kept b.txt, changed as a command "
                                  "of the goal ended (by it or since: that cannot be told)",
                                  "b by a command\n"}),
    [](const ::testing::TestParamInfo<HeldEndNote>& info) { return std::string(info.param.what); });

// A command whose end could not be noted (the seal at the file-size limit) leaves its seal open: a
// save made after it, while no command runs, is never taken for that command's at the next start,
// however the run then ends.
TEST_F(CheckpointsTest, ASaveAfterACommandWhoseEndCouldNotBeNotedIsNeverTheGoals) {
  const std::string id = goal_wrote({"a", "b"});
  const fs::path resolved = fs::canonical(root_);
  const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
  write_file(root_ / "b.txt", "b by a command\n");
  {
    const testkit::FileSizeLimit limit(fs::file_size(checkpoint_seal::folder_for(resolved) / (id + ".jsonl")) + 10);
    ran.closed();
  }
  ASSERT_TRUE(checkpoint_seal::stored(resolved, id).command_open);
  write_file(root_ / "a.txt", "A BY THE USER!\n");
  orphan(folder(id));
  // The save lies further back than any step of the file system's time once the watch looks.
  for (timespec now{};
       ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "a.txt") + 2'000'000'000;)
    std::this_thread::sleep_for(50ms);
  write_end_note(checkpoint_seal::folder_for(resolved) / checkpoint_seal::stored(resolved, id).command_end_note, root_);
  if (HasFatalFailure()) return;

  const auto ui = start_up_answering("r");
  EXPECT_EQ(read_file(root_ / "a.txt"), "A BY THE USER!\n");
}


// Where the end of the commands is not known (the end watch never wrote its note), nothing a
// command may have changed is written over: the path is kept with its copy, and named so. One that
// changes while the question waits is judged so too as R comes to it, and its checkpoint stays.
TEST_F(CheckpointsTest, WithoutTheEndOfTheCommandsRKeepsWhatOneMayHaveChanged) {
  const std::string id = goal_wrote({"a", "b", "c"});
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "a.txt", "a by a command\n");
  orphan(folder(id));

  testkit::RecordingUi ui;
  ui.choice_responder = [&](const std::vector<std::string>&) -> std::optional<std::string> {
    write_file(root_ / "c.txt", "c while the question waits\n");
    return "r";
  };
  start_up_with(ui);
  const std::string copies = ".zembra/checkpoints/" + id + "/files/";
  EXPECT_EQ(ui.texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt; kept a.txt, changed as a "
                                     "command of the goal ended (by it or since: that cannot be told): its copy from "
                                     "before the goal is " + copies + "a.txt; kept c.txt, changed as a command of the "
                                     "goal ended (by it or since: that cannot be told): its copy from before the goal "
                                     "is " + copies + "c.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by a command\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "c while the question waits\n");
  ASSERT_TRUE(fs::exists(folder(id)));
  EXPECT_EQ(read_file(root_ / (copies + "c.txt")), "c before\n");
}


// A path R keeps because a command of the goal may have changed it is named with what its
// checkpoint keeps of what stood there before the goal: a link (a command wrote a file in its place,
// as `sed -i` does), a folder (a command made a file of it), a file whose copy the seal does not
// vouch for. None of them is said to have held no file. The offer says the same of them.
TEST_F(CheckpointsTest, RNamesWhatStoodWhereItKeepsWhatACommandMayHaveChanged) {
  write_file(root_ / "real.txt", "real before\n");
  fs::create_symlink("real.txt", root_ / "link.txt");
  fs::create_directories(root_ / "d");
  write_file(root_ / "f.txt", "f before\n");
  const std::string id = create({"d", "f.txt", "link.txt"});
  goal_write("f.txt", "f by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  for (const char* path : {"d", "link.txt"}) {
    fs::remove(root_ / path);
    write_file(root_ / path, "by a command\n");
  }
  write_file(root_ / "f.txt", "f by a command\n");
  orphan(folder(id));
  // The seal no longer vouches for the copy of f.txt.
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (id + ".jsonl");
  std::string kept;
  {
    std::ifstream in(seal);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"copy\"") == std::string::npos || line.find("f.txt") == std::string::npos) kept += line + "\n";
  }
  ASSERT_NE(kept, read_file(seal));
  write_file(seal, kept);

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  const std::string checkpoint = ".zembra/checkpoints/" + id;
  const std::string undecided = "changed as a command of the goal ended (by it or since: that cannot be told): ";
  EXPECT_EQ(ui.texts_in("yellow"),
            std::vector<std::string>{
                "\nAn interrupted goal left changes in: d, f.txt, link.txt, real.txt; changed as a command of the goal "
                "ended, by it or since (which cannot be told), so R keeps, with the checkpoint's record of what stood "
                "there before the goal: d, f.txt, link.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui.texts_in("green"),
            (std::vector<std::string>{
                "Reverted the interrupted goal's changes to real.txt; kept d, " + undecided +
                    "a folder stood there before the goal, as the checkpoint " + checkpoint + " records; kept f.txt, " +
                    undecided + "a file stood there before the goal, but the checkpoint " + checkpoint +
                    " holds no copy of it that Zembra can vouch for; kept link.txt, " + undecided +
                    "a link to 'real.txt' stood there before the goal, as the checkpoint " + checkpoint + " records."}));
  for (const char* path : {"d", "link.txt"}) EXPECT_EQ(read_file(root_ / path), "by a command\n") << path;
  EXPECT_EQ(read_file(root_ / "f.txt"), "f by a command\n");
  EXPECT_TRUE(fs::exists(folder(id)));
}


// A command that leaves a link whose target is no text (bytes a note cannot hold as they stand)
// closes its seals all the same: the next command runs, a save made between the two stays the
// user's, and R puts the link back as the goal found it.
TEST_F(CheckpointsTest, ALinkToATargetThatIsNoTextClosesTheCommandAllTheSame) {
  const std::string id = goal_wrote({"a", "b"});
  goal_command("rm b.txt; ln -s \"$(printf 'caf\\351')\" b.txt");
  ASSERT_TRUE(fs::is_symlink(root_ / "b.txt"));
  EXPECT_FALSE(checkpoint_seal::held(fs::canonical(root_), id).command_open);
  write_file(root_ / "a.txt", "a by the user\n");
  goal_command("true");
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
  EXPECT_FALSE(fs::is_symlink(root_ / "b.txt"));
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
}


// A path several of the goal's checkpoints follow is the goal's or the user's as with one: what the
// goal's commands changed is put back, whichever checkpoint followed the path first (b.txt: the
// oldest only at the first command, the newest too at the second), and a save made between two
// commands is the user's, made through another name of the file included.
TEST_F(CheckpointsTest, APathSeveralCheckpointsFollowIsTheGoalsOrTheUsersAsWithOne) {
  for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  fs::create_directories(root_ / "elsewhere");
  fs::create_hard_link(root_ / "c.txt", root_ / "elsewhere/c-alias");
  const std::string first = create({"a.txt", "b.txt", "c.txt"});
  goal_write("a.txt", "a by the goal\n");
  const std::string second = create({"a.txt", "c.txt"});
  const std::string third = create({"a.txt", "c.txt"});
  goal_command("printf 'a by a command\\n' > a.txt; printf 'b by a command\\n' > b.txt");
  goal_write("b.txt", "b by the goal\n");
  goal_command("printf 'b by a command again\\n' > b.txt");
  write_file(root_ / "elsewhere/c-alias", "c by the user\n");
  goal_command("true");
  // Running, changing nothing, when the program is killed.
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  for (const auto& id : {first, second, third}) orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt; changed since, so R "
                                     "keeps: c.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt, b.txt; kept, as changed since "
                                     "the goal last changed them: c.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "c by the user\n");
}


// However a command of the goal changes a followed path, the change is the command's and R puts it
// back: once a command has ended, only what the kernel told may have changed is looked at again, so
// each way must be told. Each path is changed by a command of its own, after one that changed
// nothing; then, once it may lead to another file, written again by one more.
TEST_F(CheckpointsTest, EveryWayACommandChangesAFollowedPathIsTheCommands) {
  struct Case {
    const char* what;
    const char* command;  // "@" stands for the path's folder
  };
  const Case cases[] = {
      {"written", "printf 'by a command\\n' > @/a.txt"},
      {"appended to", "printf 'more\\n' >> @/a.txt"},
      {"truncated", "truncate -s 0 @/a.txt"},
      {"written through a hard link in another folder", "printf 'by a command\\n' > @-elsewhere/alias"},
      {"replaced by a rename", "printf 'by a command\\n' > @/new && mv @/new @/a.txt"},
      {"removed", "rm @/a.txt"},
      {"replaced by a link", "rm @/a.txt && ln -s other @/a.txt"},
      {"its folder replaced", "mv @ @.old && mkdir @ && printf 'by a command\\n' > @/a.txt"},
      {"its folder's folder replaced", "mv @ @.old && mkdir -p @/deeper && printf 'by a command\\n' > @/deeper/a.txt"},
      {"written through a shared mapping",
       "python3 -c \"import mmap; f = open('@/a.txt', 'r+b'); m = mmap.mmap(f.fileno(), 0); m[0:1] = b'X'; "
       "m.flush()\""},
      {"its mode changed and written back as it was", "chmod 600 @/a.txt && printf 'a by the goal\\n' > @/a.txt"},
  };
  auto at = [](const std::string& text, const std::string& folder) {
    return std::regex_replace(text, std::regex("@"), folder);
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = "s" + std::to_string(i);
    const std::string path = std::string(cases[i].command).find("@/deeper") != std::string::npos
                                 ? folder + "/deeper/a.txt"
                                 : folder + "/a.txt";
    fs::create_directories((root_ / path).parent_path());
    write_file(root_ / path, "a before\n");
    write_file(root_ / folder / "other", "other\n");
    fs::create_directories(root_ / (folder + "-elsewhere"));
    fs::create_hard_link(root_ / path, root_ / (folder + "-elsewhere/alias"));
    paths.push_back(path);
  }
  const std::string id = create(paths);
  for (const auto& path : paths) goal_write(path, "a by the goal\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string folder = "s" + std::to_string(i);
    goal_command("true");
    goal_command(at(cases[i].command, folder));
    goal_command("printf 'again\\n' >> " + paths[i]);
  }
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_FALSE(fs::is_symlink(root_ / paths[i]));
    EXPECT_EQ(read_file(root_ / paths[i]), "a before\n");
  }
}


// A path one R kept (a command may have changed it) stays kept through later goals, restarts and
// R's: a second goal that changes it and is interrupted too is put back to what that goal found
// (the user's bytes), and never further, to what the first goal's checkpoint holds.
TEST_F(CheckpointsTest, APathAnRKeptStaysKeptThroughLaterGoals) {
  write_file(root_ / "a.txt", "a before\n");
  const std::string first = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "a.txt", "a by the test command\n");
  orphan(folder(first));
  write_file(root_ / "a.txt", "a by the user\n");  // at once: whose it is cannot be told
  {
    const auto ui = start_up_answering("r");
    EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
    ASSERT_TRUE(fs::exists(folder(first)));
  }
  // A second goal writes the same file, and is interrupted too.
  const std::string second = create({"a.txt"});
  goal_write("a.txt", "a by the second goal\n");
  orphan(folder(second));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    start_up_answering("r");
    EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
  }
  EXPECT_TRUE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
}

}  // namespace
}  // namespace zembra::checkpoints_testing
