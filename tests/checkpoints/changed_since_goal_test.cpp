#include "checkpoints/changed_since_goal.hpp"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <string>

namespace zembra::checkpoint_detail {
namespace {

timespec at(long long seconds, long nanoseconds) { return timespec{static_cast<time_t>(seconds), nanoseconds}; }

// Whose a change made while a killed command was open is, by its change time against the end the
// project's file system stamped: each stamp counted with the step its file system keeps (a file
// system of whole seconds, or two, writes no nanoseconds), and only against a stamp of the same
// file system.
TEST(WhoseByEnd, JudgesEachStampWithinItsOwnStepAndOnlyOnItsFileSystem) {
  struct Case {
    const char* what;
    timespec changed;
    bool there;
    timespec ended;
    std::uint64_t changed_device;
    Whose whose;
  };
  const Case cases[] = {
      {"well before the end", at(100, 123456789), true, at(101, 123456789), 7, Whose::GOALS},
      {"a nanosecond before the end", at(100, 123456788), true, at(100, 123456789), 7, Whose::GOALS},
      {"at the end", at(100, 123456789), true, at(100, 123456789), 7, Whose::UNDECIDED},
      {"just after the end", at(100, 523456789), true, at(100, 123456789), 7, Whose::UNDECIDED},
      {"well after the end", at(102, 123456789), true, at(100, 123456789), 7, Whose::CHANGED},
      {"well after the end, but gone", at(102, 123456789), false, at(100, 123456789), 7, Whose::UNDECIDED},
      // Whole seconds: a change stamped a second before the end may have come after it.
      {"a whole second before an end of whole seconds", at(100, 0), true, at(101, 0), 7, Whose::UNDECIDED},
      {"two whole seconds before", at(98, 0), true, at(100, 0), 7, Whose::GOALS},
      {"in the end's own second", at(100, 0), true, at(100, 0), 7, Whose::UNDECIDED},
      {"just past the end's step and a second", at(103, 0), true, at(100, 0), 7, Whose::CHANGED},
      {"within the end's step and a second", at(102, 500000000), true, at(100, 0), 7, Whose::UNDECIDED},
      // Stamped in tenths of a second.
      {"a tenth before an end in tenths", at(100, 800000000), true, at(100, 900000000), 7, Whose::GOALS},
      {"in the end's tenth", at(100, 900000000), true, at(100, 900000000), 7, Whose::UNDECIDED},
      // Another file system's clock is never held against the stamp.
      {"well before, on another file system", at(50, 1), true, at(100, 123456789), 8, Whose::UNDECIDED},
      {"well after, on another file system", at(500, 1), true, at(100, 123456789), 8, Whose::UNDECIDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(whose_by_end(ChangedAt{c.changed, c.changed_device}, c.there,
                           checkpoint_seal::CommandsEnded{c.ended, 7}),
              c.whose);
  }
}

// The end note the watch writes, read back; anything else (an earlier version's "1", a note cut
// short, numbers out of range) says nothing of when the commands ended.
TEST(EndNote, OnlyTheWatchesStampIsReadAsTheEnd) {
  const auto ended = checkpoint_seal::parse_end_note("ended 1700000000 123456789 8 1\n");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->at.tv_sec, 1700000000);
  EXPECT_EQ(ended->at.tv_nsec, 123456789);
  EXPECT_EQ(ended->device, makedev(8, 1));
  for (const char* text : {"1", "", "ended 1700000000 123456789 8 1", "ended 1700000000 123456789 8\n",
                           "ended 1700000000 1000000000 8 1\n", "ended -1 0 8 1\n", "ended 1 2 3 4 5\n",
                           "ended 1 2 3 4\nended 5 6 7 8\n", "ended 99999999999999999999 0 8 1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(checkpoint_seal::parse_end_note(text).has_value());
  }
}

}  // namespace
}  // namespace zembra::checkpoint_detail
