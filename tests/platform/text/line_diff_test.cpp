/*
 * Checks how text is split into lines and how many lines count as changed between two texts. The
 * count is the lines of both texts less twice the matched ones, so a replaced line counts 2, one
 * removed and one added. A hand-made table pins the matching rules, and a random test then writes
 * text pairs to a file, has Python's difflib count them in a child process and compares the two
 * lists of numbers.
 */
#include "platform/text/line_diff.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"

namespace {

using linediff::changed_line_count;
using linediff::split_lines;

TEST(SplitLines, BreaksAtEveryLineBoundary) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A carriage return with a line feed is one boundary, not two. A boundary at the end closes the
  // last line without opening an empty one, so "a\n" is one line, while "a\n\nb" keeps the empty
  // line between.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      // Unit separator, tab and a lone continuation byte are no boundaries.
      {"a\x1f"
       "b\tc\x85"
       "d",
       {"a\x1f"
        "b\tc\x85"
        "d"}},
  };
  for (const auto& c : cases) {
    const auto got = split_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines)
        << testing::PrintToString(c.text);
  }
}

std::string numbered_lines(int count, int replaced = -1, const char* replacement = "") {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += (i == replaced ? std::string(replacement) : "line " + std::to_string(i)) + "\n";
  return out;
}

TEST(ChangedLineCount, FollowsTheExamples) {
  const std::string ten = numbered_lines(10);
  std::string popular_b;  // 200 lines, "}" on every fourth: popular once b reaches 200 lines
  for (int i = 0; i < 200; ++i)
    popular_b += (i % 4 == 0 ? std::string("}") : "l" + std::to_string(i)) + "\n";
  // 200 lines with "}" on `times` of them: more than 200/100 + 1 = 3 times makes it popular.
  auto with_braces = [](int times) {
    std::string out;
    for (int i = 0; i < 200; ++i)
      out += (i >= 10 && (i - 10) % 40 == 0 && (i - 10) / 40 < times ? std::string("}")
                                                                     : "l" + std::to_string(i)) +
             "\n";
    return out;
  };
  // The search starts before the final line break, finds the one ahead of it and cuts behind that,
  // which drops the last line and leaves 199.
  const std::string popular_b_199 =
      popular_b.substr(0, popular_b.rfind('\n', popular_b.size() - 2) + 1);

  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::size_t count;
  };
  // In the brace cases the old text has 3 lines and the new one 200, 203 together. 199 means both
  // braces matched, 203 that none did, and 201 that one did: popular_b opens with a brace, and
  // difflib extends a match from the start of the range even where nothing seeds it. With 199
  // lines the sum is 202 - 4 = 198. In the earliest match case, one match out of 4 + 2 lines
  // leaves 4, where matching both c and b would leave 2.
  const std::vector<Case> cases = {
      {"equal", ten, ten, 0},
      {"empty_to_three", "", "x\ny\nz\n", 3},
      {"three_to_empty", "x\ny\nz\n", "", 3},
      {"one_line_replaced", ten, numbered_lines(10, 4, "changed"), 2},
      {"two_lines_inserted", ten, "new\n" + ten + "another\n", 2},
      {"block_of_five_deleted", ten, "line 0\nline 1\nline 7\nline 8\nline 9\n", 5},
      {"final_break_added", "a\nb", "a\nb\n", 0},
      {"lf_against_crlf", "a\nb", "a\r\nb\r\n", 0},
      {"swapped", "A\nB", "B\nA", 2},
      {"form_feed_splits_a_line",
       "a\x0c"
       "b",
       "ab", 3},
      // Ties go to the earliest run in the old text: "b" matches, and "c" cannot match after it.
      {"earliest_longest_match_wins", "b\nc\na\nb", "c\nb", 4},
      // "}" cannot seed a match in 200 lines: only "x" is unmatched in a minimal diff, here both
      // "}" are too.
      {"popular_lines_do_not_seed", "}\nx\n}", popular_b, 201},
      {"three_occurrences_are_not_popular", "}\nx\n}", with_braces(3), 199},
      {"four_occurrences_are_popular", "}\nx\n}", with_braces(4), 203},
      {"below_200_lines_nothing_is_popular", "}\nx\n}", popular_b_199, 198},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_line_count(c.before, c.after), c.count) << c.name;
}

// Random line pairs compared with Python's difflib, the reference for this matching, when present.
TEST(ChangedLineCount, AgreesWithDifflibOnRandomText) {
  if (zembra::testkit::system_null_stdin("python3 -c 'import difflib' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 not available";
  // The seed is fixed, so each run compares the same pairs and a reported pair number can be
  // reproduced.
  std::mt19937 rng(20261213);
  // Few distinct lines make repeats frequent, which brings out ties between matches and popular
  // lines.
  const std::vector<std::string> vocabulary = {"}",       "{",         "",   "return x;",
                                               "x += 1;", "  // note", "end"};
  auto random_text = [&](int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) {
      const auto pick = rng() % 10;
      out += (pick < 6 ? vocabulary[rng() % vocabulary.size()]
                       : "line " + std::to_string(rng() % 300));
      out += (rng() % 7 == 0) ? "\r\n" : "\n";
    }
    return out;
  };
  auto mutate = [&](std::string text) {
    auto lines = split_lines(text);
    std::vector<std::string> out(lines.begin(), lines.end());
    const int edits = static_cast<int>(rng() % 12);
    // An edit may erase the last remaining line; without the check for empty, the next rng() %
    // out.size() would divide by zero.
    for (int e = 0; e < edits && !out.empty(); ++e) {
      const auto at = rng() % out.size();
      switch (rng() % 3) {
        case 0:
          out.erase(out.begin() + static_cast<long>(at));
          break;
        case 1:
          out.insert(out.begin() + static_cast<long>(at), vocabulary[rng() % vocabulary.size()]);
          break;
        default:
          out[at] = "changed " + std::to_string(rng() % 50);
      }
    }
    std::string joined;
    for (const auto& line : out) joined += line + "\n";
    return joined;
  };

  nlohmann::json pairs = nlohmann::json::array();
  std::vector<std::size_t> ours;
  for (int i = 0; i < 120; ++i) {
    // Every third text has 200 to 399 lines, long enough for the popularity rule; the others have
    // 0 to 59. Most pairs are an edited copy of the first text, but every fifth is unrelated to
    // it.
    const int size =
        i % 3 == 0 ? 200 + static_cast<int>(rng() % 200) : static_cast<int>(rng() % 60);
    const std::string before = random_text(size);
    const std::string after =
        i % 5 == 0 ? random_text(static_cast<int>(rng() % 250)) : mutate(before);
    pairs.push_back({before, after});
    ours.push_back(changed_line_count(before, after));
  }
  const zembra::testkit::TempDir tmp;
  const auto& dir = tmp.path();
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before Python opens it. The same holds for the script below.
  std::ofstream(dir / "pairs.json") << pairs.dump();
  std::ofstream(dir / "oracle.py")
      << "import difflib, json, sys\n"
         "for a, b in json.load(open(sys.argv[1])):\n"
         "    a, b = a.splitlines(), b.splitlines()\n"
         "    m = difflib.SequenceMatcher(None, a, b).get_matching_blocks()\n"
         "    print(len(a) + len(b) - 2 * sum(x.size for x in m))\n";
  const std::string command =
      "python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "pairs.json").string() + "'";
  FILE* pipe = zembra::testkit::popen_null_stdin(command);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // Output is used only if the script ended with status 0, so a Python error fails here and not as
  // a wrong count.
  ASSERT_EQ(::pclose(pipe), 0);

  std::istringstream lines(output);
  std::vector<std::size_t> reference;
  for (std::size_t value; lines >> value;) reference.push_back(value);
  // Has to stop the test on a mismatch, because the loop below indexes both lists up to
  // ours.size().
  ASSERT_EQ(reference.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], reference[i]) << "pair " << i;
}

}  // namespace
