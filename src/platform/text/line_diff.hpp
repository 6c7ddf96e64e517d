#pragma once

// Line differences by gestalt pattern matching (Ratcliff and Obershelp): the longest common run of
// lines first, then the same on each side of it. Unlike a minimal edit script this is the
// matching that many tools show users, and counts made with it stay stable from run to run.

#include <cstddef>
#include <string_view>
#include <vector>

namespace linediff {

// Splits UTF-8 text into lines at every line boundary, the breaks removed: LF, CR, CR LF, VT, FF,
// the separators 0x1C to 0x1E, NEL (U+0085), U+2028 and U+2029. A final break starts no further
// line, and the empty text has no lines. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// A run of `size` equal lines starting at line `a` of the old and line `b` of the new sequence.
struct Match {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
  bool operator==(const Match&) const = default;
};

// The matching blocks of the two line sequences, ordered by position, without the empty sentinel.
// When `b` has 200 lines or more, a line occurring in it more than size/100 + 1 times is never
// used to seed a match (only to extend one), which keeps the matching fast on repetitive text.
std::vector<Match> matching_blocks(const std::vector<std::string_view>& a,
                                   const std::vector<std::string_view>& b);

// Lines removed from `before` plus lines inserted into `after`; a replaced line counts 2.
std::size_t changed_line_count(std::string_view before, std::string_view after);

}  // namespace linediff
