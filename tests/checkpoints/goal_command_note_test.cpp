#include "checkpoints/goal_command_note.hpp"

#include "checkpoints/checkpoint_internal.hpp"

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
