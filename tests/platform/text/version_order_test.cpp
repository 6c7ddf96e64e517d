/*
 * Checks how version texts are read, ordered and printed back. An ascending list is compared
 * neighbour by neighbour, a table of spellings must compare equal in pairs, and unreadable texts
 * must raise InvalidVersion from the constructor and yield nothing from try_parse. The tests share
 * no state, so they can run in any order.
 */
#include "platform/text/version_order.hpp"

#include <gtest/gtest.h>

namespace version_order {
namespace {

// Each row is strictly smaller than the next.
TEST(VersionOrder, AscendingSequence) {
  // In the part after the plus sign a number ranks above a word, so 1.0+local.a comes before
  // 1.0+local.1. The 2! prefix outranks everything else, even with the small 0.1 behind it.
  const std::vector<const char*> ascending = {
      "0.9",         "1.0.dev0",   "1.0.dev1",     "1.0a1.dev1", "1.0a1",       "1.0a1.post1", "1.0a2",
      "1.0b1",       "1.0rc1",     "1.0rc2.dev3",  "1.0rc2",     "1.0",         "1.0+local",   "1.0+local.a",
      "1.0+local.1", "1.0.post1.dev1", "1.0.post1", "1.0.post2", "1.0.1",       "1.1.0",       "1.10",
      "2!0.1",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(Version(ascending[i]), Version(ascending[i + 1]));
    // The swapped <= must be false as well, which catches an operator that disagrees with <.
    EXPECT_FALSE(Version(ascending[i + 1]) <= Version(ascending[i]));
  }
}

TEST(VersionOrder, EquivalentSpellings) {
  const std::vector<std::pair<const char*, const char*>> same = {
      {"1.0", "1.0.0"},        {"1.0", "1"},          {"v1.2", "1.2"},         {"1.0alpha1", "1.0a1"},
      {"1.0-beta.2", "1.0b2"}, {"1.0c1", "1.0rc1"},   {"1.0pre1", "1.0rc1"},   {"1.0preview1", "1.0rc1"},
      {"1.0rc", "1.0rc0"},     {"1.0-1", "1.0.post1"}, {"1.0rev1", "1.0.post1"}, {"1.0r", "1.0.post0"},
      {"1.0.DEV", "1.0.dev0"}, {" 1.0 ", "1.0"},      {"0!1.0", "1.0"},        {"1.0+ABC", "1.0+abc"},
      {"1.0+1-2_3", "1.0+1.2.3"}, {"01.002", "1.2"},     {"1.0a.", "1.0a0"},     {"1.0.post.dev", "1.0.post0.dev0"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(std::string(a) + " == " + b);
    EXPECT_EQ(Version(a), Version(b));
    EXPECT_TRUE(Version(a) <= Version(b));
  }
  EXPECT_EQ(Version("1.0-beta.2").str(), "1.0b2");
  EXPECT_EQ(Version("2!1.0.post2.dev3+Ub.5").str(), "2!1.0.post2.dev3+ub.5");
}

TEST(VersionOrder, UnreadableTextsAreInvalid) {
  // The long run of nines fits no 64-bit integer, so it has to be refused rather than wrapped to
  // some smaller number.
  for (const char* text : {"", "abc", "1.0.", "1..0", "1.0+", "1.0+a..b", "1.0 beta", "1.0-", "v", "1.0foo", "1.0+a+b",
                           "99999999999999999999999.0"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Version{text}, InvalidVersion);
    EXPECT_FALSE(try_parse(text));
  }
  try {
    Version v("soon");
  } catch (const InvalidVersion& e) {
    EXPECT_STREQ(e.what(), "Invalid version: 'soon'");
  }
}

}  // namespace
}  // namespace version_order
