// Names a case-insensitive file system takes for one file fold alike: ASCII case, Unicode case
// (the Kelvin sign, the long s, the dotless i as upper-case tables take it), compatibility forms,
// composed and decomposed accents. Names no such file system confuses stay apart.
#include "platform/text/name_fold.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NameFold, NamesOneCaseInsensitiveFileSystemTakesForOneFile) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {".zembra.key", ".zembra.key", true},
      {".zembra.key", ".ZEMBRA.KEY", true},
      {".zembra.key", ".zembra.\xE2\x84\xAA" "ey", true},          // KELVIN SIGN, which folds to k
      {"state", "\xC5\xBFtate", true},                               // LATIN SMALL LETTER LONG S
      {"zembra", "\xEF\xBD\x9A" "embra", true},                      // FULLWIDTH z
      {"logs-in", "logs-\xC4\xB1n", true},                           // dotless i: I in upper-case tables
      {"logs-in", "LOGS-\xC4\xB0N", true},                           // capital I with dot
      {"caf\xC3\xA9", "CAFE\xCC\x81", true},                         // composed and decomposed accents
      {"stra\xC3\x9F" "e", "STRASSE", true},                         // sharp s
      {".zembra.json", ".zembra.jso", false},
      {".zembra.json", ".zembra-json", false},
      {"zembra", "zembr\xC3\xA6", false},
      {"a\xFF", "A\xFF", true},                                      // not UTF-8: ASCII case alone
      {"a\xFF", "a\xFE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(name_fold::same(c.a, c.b), c.same);
    EXPECT_EQ(name_fold::same(c.b, c.a), c.same);
  }
}

}  // namespace
