/*
 * Checks how a list of repository files and a typed fragment become completion candidates, and how
 * a chosen path is written into the prompt. Candidates come as matching files followed by matching
 * directories, which are derived from the file paths themselves. The functions work on the strings
 * they are given, so no files need to exist.
 */
#include "app/completions.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zembra::completions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Files = std::vector<std::string>;

// The fragment matches anywhere in the path, ignoring case: "ain" finds src/main.py but not src/,
// which lacks it.
TEST(RepoPathCandidates, FilesFirstThenImpliedDirectoriesEachSorted) {
  Files files{"src/main.py", "README.md"};
  EXPECT_THAT(get_repo_path_candidates(files, ""), ElementsAre("README.md", "src/main.py", "src/"));
  EXPECT_THAT(get_repo_path_candidates(files, "src"), ElementsAre("src/main.py", "src/"));
  EXPECT_THAT(get_repo_path_candidates(files, "ain"), ElementsAre("src/main.py"));
  EXPECT_THAT(get_repo_path_candidates(files, "MAIN"), ElementsAre("src/main.py"));
  EXPECT_THAT(get_repo_path_candidates(files, "readme"), ElementsAre("README.md"));
  EXPECT_THAT(get_repo_path_candidates(files, "nothing"), IsEmpty());
}

// lib/ is implied by lib/src/x.py but not offered, since "src/" does not occur in it.
TEST(RepoPathCandidates, DeepPathsGiveOneDirectoryPerLevelAndPrefixMatchesAnywhere) {
  Files files{"src/app/main.py", "lib/src/x.py", "mysrc/y.py", "other.txt"};
  EXPECT_THAT(get_repo_path_candidates(files, "src/"),
              ElementsAre("lib/src/x.py", "mysrc/y.py", "src/app/main.py", "lib/src/", "mysrc/", "src/",
                          "src/app/"));
}

TEST(RepoPathCandidates, NormalisesSeparatorsAndLeadingDotSlashes) {
  EXPECT_THAT(get_repo_path_candidates({"./src/main.py", "src\\main.py", "src/main.py"}, "main"),
              ElementsAre("src/main.py"));
  // Leading "./" is dropped before leading slashes, with no second pass: "/./a" loses only its
  // slash, while ".//a" loses both.
  EXPECT_THAT(get_repo_path_candidates({"/./a"}, ""), ElementsAre("./a", "./"));
  EXPECT_THAT(get_repo_path_candidates({".//a"}, ""), ElementsAre("a"));
  EXPECT_THAT(get_repo_path_candidates({"././x/y"}, "y"), ElementsAre("x/y"));
}

TEST(RepoPathCandidates, EmptySegmentsAndTrailingSlashesAreKept) {
  EXPECT_THAT(get_repo_path_candidates({"a//b"}, ""), ElementsAre("a//b", "a/", "a//"));
  // Duplicates are not removed across the two groups, so this path appears once as a file and once
  // as its own directory.
  EXPECT_THAT(get_repo_path_candidates({"docs/"}, ""), ElementsAre("docs/", "docs/"));
}

TEST(RepoPathCandidates, NothingToOfferGivesAnEmptyList) {
  EXPECT_THAT(get_repo_path_candidates({}, "x"), IsEmpty());
  EXPECT_THAT(get_repo_path_candidates({"", "./", "/"}, ""), IsEmpty());
}

// Sorting ignores case; by bytes, README.md would come before a.txt. The two spellings tie, so
// either order of them is accepted.
TEST(RepoPathCandidates, PathsDifferingOnlyInCaseAreBothOfferedSideBySide) {
  auto got = get_repo_path_candidates({"b.txt", "Readme.md", "README.md", "a.txt"}, "");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a.txt");
  EXPECT_EQ(got[1], "b.txt");
  EXPECT_THAT((std::vector<std::string>{got[2], got[3]}),
              ::testing::UnorderedElementsAre("Readme.md", "README.md"));
}

TEST(RepoPathCandidates, NonAsciiPrefixIsLowerCasedPerCharacter) {
  EXPECT_THAT(get_repo_path_candidates({"docs/Über.md"}, "ÜB"), ElementsAre("docs/Über.md"));
}

// A non-breaking space counts as whitespace. A backtick alone causes no wrapping, and one inside a
// wrapped path is left unescaped.
TEST(FormatPathForInsertion, WrapsOnlyPathsWithWhitespace) {
  struct Case {
    std::string path, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"src/main.py", "src/main.py"},
           {"my file.py", "`my file.py`"},
           {"tab\tname", "`tab\tname`"},
           {"no\u00a0break", "`no\u00a0break`"},
           {"a`b", "a`b"},
           {"a`b c", "`a`b c`"},
       }) {
    EXPECT_EQ(format_path_for_insertion(c.path), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace zembra::completions
