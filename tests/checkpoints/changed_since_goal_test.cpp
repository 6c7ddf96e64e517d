#include "checkpoints/changed_since_goal.hpp"

#include "checkpoints/checkpoint_internal.hpp"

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
