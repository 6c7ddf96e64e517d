// The project file list, path patterns and selection filters, the tree diagram and its summary
// lookup, on real folders, real git repositories and a real summary database.

#include "index/codebase.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/bound_view.hpp"
#include "support/summaries_fixture.hpp"
#include "support/child_stdin.hpp"

namespace zembra::codebase {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using zembra::testkit::SummariesDb;
using zembra::testkit::TempDir;

// Also used to probe for git: empty output from "git --version" is taken to mean that it is not
// installed.
std::string run(const std::string& command) { return zembra::testkit::output_of(command); }

// Splits output in which each name is ended by a zero byte, as "git ls-files -z" prints it.
// "a\0b\0" gives "a" and "b"; text after the last zero byte would be dropped. Names with blanks or
// accents arrive unquoted in this form.
std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') out.push_back(s.substr(start, i - start)), start = i + 1;
  return out;
}

// Drives the operation to its end and returns its result. An exception thrown inside reaches the
// caller, which the failure tests below depend on.
template <class T>
T run_loop(rt::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

// ---- Path patterns -----------------------------------------------------------------------------

TEST(NormalizePatternPath, Table) {
  // Only the spelling is tidied: backslashes become slashes, and "." parts and doubled slashes go.
  // A ".." part stays, since removing it could change the meaning across a link. The final slash
  // is kept because it marks a folder, and an empty path becomes ".".
  struct {
    std::string in, out;
  } cases[] = {{"src/app.py", "src/app.py"}, {"./src/app.py", "src/app.py"}, {"src//app.py", "src/app.py"},
               {"src/./app.py", "src/app.py"}, {"src/../app.py", "src/../app.py"}, {"src\\app.py", "src/app.py"},
               {"src/", "src/"}, {"./", "./"}, {"", "."}, {"/abs//x/", "/abs/x/"}, {"src\\", "src/"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_pattern_path(c.in), c.out) << c.in;
}

TEST(MatchFilePattern, Table) {
  struct {
    std::string path;
    std::vector<std::string> patterns;
    bool matched;
  } cases[] = {
      {"src/app.py", {"*.py"}, true},
      {"src/app.py", {"*.py", "!src/app.py"}, false},
      {"src/app.py", {"!src/app.py", "*.py"}, true},
      {"build", {"build/"}, false},
      {"build/", {"build/"}, true},
      {"build/out.txt", {"build/"}, true},
      {"build/keep.txt", {"build/", "!build/keep.txt"}, false},
      {"./src/app.py", {"/src/app.py"}, true},
      {".\\src\\app.py", {"/src/app.py"}, true},
      {"lib/src/app.py", {"src/*.py"}, false},
      {"lib/src/app.py", {"app.py"}, true},
      {"anything", {}, false},
      {"anything", {"", "# comment\n", "\n"}, false},
      {"a/b/c.txt", {"**"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_file_pattern(c.path, c.patterns), c.matched) << c.path;
    // Both names give the same answer as the matcher; whether a match means keep or drop is up to
    // the caller.
    EXPECT_EQ(should_include(c.path, c.patterns), c.matched);
    EXPECT_EQ(should_ignore(c.path, c.patterns), c.matched);
  }
}

TEST(FilterFilePatterns, IncludeAndIgnoreLists) {
  Paths paths{"./a.py", "b.txt", "src/c.py", "a.py"};
  // An absent include list lets everything through, while an empty one lets nothing through. For
  // the ignore list, absent and empty mean the same.
  EXPECT_EQ(filter_file_patterns(paths, std::nullopt, std::nullopt), paths);
  EXPECT_TRUE(filter_file_patterns(paths, std::vector<std::string>{}, std::nullopt).empty());
  EXPECT_EQ(filter_file_patterns(paths, std::nullopt, std::vector<std::string>{}), paths);
  EXPECT_THAT(filter_file_patterns(paths, std::vector<std::string>{"*.py"}, std::vector<std::string>{"src/"}),
              ElementsAre("./a.py", "a.py"));  // as given, repeats kept
  EXPECT_EQ(focus_selections(paths), paths);
  EXPECT_TRUE(focus_selections(paths, std::vector<std::string>{}).empty());
  // This function compares spellings exactly: "./a.py" is not taken for "a.py", and repeats are
  // kept.
  EXPECT_THAT(remove_invalid_files({"a.py", "./a.py", "x", "a.py"}, {"a.py", "b"}), ElementsAre("a.py", "a.py"));
}

// A session with a recorded log on a temporary project root, into which write() puts files by
// their relative path.
class CodebaseSession : public zembra::testkit::LoggingSessionFixture {
 protected:
  void write(const std::string& rel, const std::string& body = "x") { root_.write(rel, body); }
};

TEST_F(CodebaseSession, FilterSelectionsKeepsProjectFilesPassingTheGoalLists) {
  session().project.project_files = {"src/a.py", "src/b.py", "docs/x.md", "tests/t.py"};
  session().workflow.issue = {{"user_lists", {{"focus", {"src/**", "tests/**"}}, {"ignore", {"tests/"}}}}};
  // Only src/a.py survives, and only once. "./src/b.py" is not spelled as in the project list,
  // docs/x.md is outside the focus, tests/t.py is in focus but ignored, and nope.py is not in the
  // project.
  auto kept = filter_selections({"src/a.py", "src/a.py", "./src/b.py", "docs/x.md", "tests/t.py", "nope.py"});
  EXPECT_THAT(kept, ElementsAre("src/a.py"));
  // Here the ignore list is missing from user_lists. That is an error and is not read as an empty
  // list.
  session().workflow.issue = {{"user_lists", {{"focus", {"**"}}}}};
  EXPECT_THROW(filter_selections({"src/a.py"}), std::exception);
}

// ---- Project file list -------------------------------------------------------------------------

std::set<std::string> as_set(const Paths& p) { return {p.begin(), p.end()}; }

// Uses git as the reference: the same tree and the same rules must give the same set of files.
TEST_F(CodebaseSession, FileListEqualsGitOnAFixtureProject) {
  if (run("git --version").empty()) GTEST_SKIP() << "git is not installed";
  // The project's own rules apart from git: ".git/" is only hidden because .zembraignore names it,
  // .zembraignore plays the part of .git/info/exclude (git lets .gitignore override it, as our
  // order does), no nested ignore files and no links (git does not descend into linked folders).
  const std::string zembraignore = ".git/\n.zembra/\nnode_modules/\nvendor/\n*.log\n/dist\n";
  // Read after .zembraignore, so its exceptions can override earlier rules: "!keep.log" brings
  // keep.log back from "*.log". "!vendor/keep.c" has no effect, because the whole vendor folder is
  // excluded and neither side looks inside it.
  const std::string gitignore =
      "build/\n!keep.log\n*.py[co]\n__pycache__/\n.env\ncoverage\n/tmp/\ndocs/**/draft-*.md\n!docs/final/draft-ok.md\n"
      "*.o\n!vendor/keep.c\n";
  write(".zembraignore", zembraignore);
  write(".gitignore", gitignore);
  for (const char* f :
       {"README.md", "src/app.py", "src/app.pyc", "src/__pycache__/x.pyc", "src/build", "src/lib/build/out.o",
        "src/lib/util.c", "src/lib/util.o", "node_modules/pkg/index.js", "vendor/keep.c", "vendor/x/y.c", "a.log",
        "keep.log", "logs/keep.log", "logs/other.log", "dist/bundle.js", "src/dist/page.js", ".env", "config/.env.local",
        "coverage/index.html", "tmp/x", "src/tmp/y", "docs/a/draft-1.md", "docs/final/draft-ok.md", "docs/guide.md",
        "with space/file name.txt", "unicode/\xc3\xa9t\xc3\xa9.txt", ".hidden/.dot"})
    write(f);
  // Folders without files must not appear in the list, just as git does not report them.
  fs::create_directories(root() / "empty/inner");
  run("cd '" + root().string() + "' && git init -q . && cp .zembraignore .git/info/exclude");
  // The two settings keep the machine out of the comparison: no personal exclude file is read, and
  // names are matched by case on any file system.
  auto git = split0(run("cd '" + root().string() +
                        "' && git -c core.excludesFile=/dev/null -c core.ignorecase=false ls-files -z --others "
                        "--exclude-standard"));
  // If the git command failed, its output would be empty; stopping here keeps that from being
  // compared as a result.
  ASSERT_FALSE(git.empty());
  auto ours = gen_project_files_list(root(), std::vector<std::string>{(root() / ".zembraignore").string(),
                                                                      (root() / ".gitignore").string()});
  // Compares the size with that of the set, so a file listed twice is caught with a clear count.
  EXPECT_EQ(ours.size(), as_set(ours).size());
  EXPECT_THAT(ours, UnorderedElementsAreArray(git));
}

TEST_F(CodebaseSession, WithoutRulesEveryFileIsListed) {
  // The folder .git gets no special treatment: without a rule that names it, its files are listed
  // like others.
  write(".git/HEAD");
  write("a/.hidden");
  write("b.txt");
  fs::create_directories(root() / "empty");
  EXPECT_THAT(gen_project_files_list(root()), UnorderedElementsAreArray({".git/HEAD", "a/.hidden", "b.txt"}));
  // An ignore file that does not exist is passed over without an error, unlike one that exists but
  // cannot be read as text.
  EXPECT_THAT(gen_project_files_list(root(), std::vector<std::string>{(root() / "missing").string()}),
              UnorderedElementsAreArray({".git/HEAD", "a/.hidden", "b.txt"}));
}

TEST_F(CodebaseSession, RulesTable) {
  struct {
    std::string rules;
    std::vector<std::string> files;
    // The names expected in the list, apart from sub/.gitignore, which the loop adds where the
    // case does not write that file itself. "build/" hides folders at any depth but leaves the
    // file src/build, while "build" hides both. "!out/keep.txt" cannot bring the file back,
    // because an ignored folder is not entered; match_file_pattern, which sees single paths, does
    // allow such an exception.
    std::vector<std::string> listed;
  } cases[] = {
      {"build/\n", {"build/x", "a/build/y", "src/build"}, {"src/build", "IGNORE"}},
      {"build\n", {"build/x", "a/build/y", "src/build"}, {"IGNORE"}},
      {"*.log\n", {"a.log", "d/e/b.log", "c.txt"}, {"c.txt", "IGNORE"}},
      {"out/\n!out/keep.txt\n", {"out/keep.txt", "x"}, {"x", "IGNORE"}},
      {"*.txt\n!keep.txt\n", {"keep.txt", "a/keep.txt", "a/b.txt"}, {"keep.txt", "a/keep.txt", "IGNORE"}},
      {"x.c\n", {"sub/.gitignore", "sub/y.c", "x.c"}, {"sub/.gitignore", "sub/y.c", "IGNORE"}},
      // A byte-order mark before the first rule is skipped, as git does.
      {"\xEF\xBB\xBF*.log\n", {"a.log", "b.txt"}, {"b.txt", "IGNORE"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so files of an earlier case cannot show up in the list.
    TempDir dir;
    dir.write("IGNORE", c.rules);
    dir.write("sub/.gitignore", "y.c\n");  // a nested ignore file never counts
    for (const auto& f : c.files) dir.write(f, "x");
    auto listed = gen_project_files_list(dir.path(), std::vector<std::string>{(dir.path() / "IGNORE").string()});
    std::vector<std::string> expected = c.listed;
    if (std::find(c.files.begin(), c.files.end(), "sub/.gitignore") == c.files.end()) {
      expected.push_back("sub/.gitignore");
    }
    EXPECT_THAT(listed, UnorderedElementsAreArray(expected)) << c.rules;
  }
}

TEST_F(CodebaseSession, RelativeIgnoreNamesResolveAgainstTheWorkingFolder) {
  TempDir cwd;
  cwd.write("rules", "*.tmp\n");
  write("a.tmp");
  write("b.txt");
  write("rules", "b.txt\n");  // the root's own file of that name is not the one read
  fs::path old = fs::current_path();
  // Changes the working folder of the whole process; it is put back before the check, so a failed
  // expectation leaves nothing behind. The "rules" file read is the one in cwd, which hides a.tmp
  // and lets b.txt through.
  fs::current_path(cwd.path());
  auto listed = gen_project_files_list(root(), std::vector<std::string>{"rules"});
  fs::current_path(old);
  EXPECT_THAT(listed, UnorderedElementsAreArray({"b.txt", "rules"}));
}

TEST_F(CodebaseSession, WalkOrderIsDepthFirstWithAFoldersOwnFilesFirst) {
  for (const char* f : {"r1", "a/a1", "a/a2", "a/x/ax1", "b/b1", "r2"}) write(f);
  auto listed = gen_project_files_list(root());
  // Needed before pos() is used: for a name that is not listed, pos() returns the list size, and
  // the order checks would compare a meaningless number.
  ASSERT_EQ(listed.size(), 6u);
  auto pos = [&](const std::string& p) { return std::find(listed.begin(), listed.end(), p) - listed.begin(); };
  // The root's own files come before everything in folders, though the order among r1 and r2 is
  // left open.
  EXPECT_LT(std::max(pos("r1"), pos("r2")), std::min({pos("a/a1"), pos("b/b1"), pos("a/x/ax1")}));
  EXPECT_LT(std::max(pos("a/a1"), pos("a/a2")), pos("a/x/ax1"));
  // The two files of one folder stand next to each other in either order, as the file system does
  // not promise one.
  EXPECT_EQ(std::abs(pos("a/a1") - pos("a/a2")), 1);
  // A whole subtree comes before the next sibling folder.
  bool a_first = pos("a/a1") < pos("b/b1");
  // Which of a and b comes first is open too, so the check follows the order found: if a came
  // first, its subfolder must also come before b.
  if (a_first) EXPECT_LT(pos("a/x/ax1"), pos("b/b1"));
  else EXPECT_GT(pos("a/a1"), pos("b/b1"));
}

// Counts occurrences that do not overlap, since the search goes on after the end of each match. An
// empty part would never end the loop.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A lowered bound for one test.
class BoundOverride {
 public:
  // The function listing_entry_bound() returns a reference to the shared bound. The old value is
  // saved before the new one is written, and the destructor restores it even when the listing
  // throws or the test returns early.
  explicit BoundOverride(std::size_t bound) : saved_(listing_entry_bound()) { listing_entry_bound() = bound; }
  ~BoundOverride() { listing_entry_bound() = saved_; }

 private:
  std::size_t saved_;
};

TEST_F(CodebaseSession, EveryRouteIsListedUnderItsOwnPathAndLinksOutStayUnfollowed) {
  TempDir outside;
  // The name holds a word that the log is searched for below, to show that the target of an
  // outside link is not told.
  outside.write("secret.txt", "s");
  outside.write("sub/deeper.txt", "s");
  write("src/lib/util.py");
  write("src/lib/helper.py");
  // One folder is reached by three routes: its own path, a relative link and an absolute link.
  // Each of its three files is thus expected three times, nine entries in all.
  fs::create_symlink("src/lib", root() / "lib");
  fs::create_symlink(root() / "src/lib", root() / "alib");
  fs::create_symlink("util.py", root() / "src/lib/again.py");  // a file link, under each route
  fs::create_symlink(outside.path(), root() / "src/lib/out_dir");
  fs::create_symlink(outside.path() / "secret.txt", root() / "out_file");
  fs::create_symlink(root() / "nothing", root() / "dangling");
  ::mkfifo((root() / "fifo").c_str(), 0600);
  auto listed = gen_project_files_list(root());
  EXPECT_THAT(listed, UnorderedElementsAreArray({"src/lib/util.py", "src/lib/helper.py", "src/lib/again.py",
                                                 "lib/util.py", "lib/helper.py", "lib/again.py", "alib/util.py",
                                                 "alib/helper.py", "alib/again.py"}));
  // The link out is met under all three routes, and told once with the other.
  auto text = log_text();
  EXPECT_EQ(occurrences(text, "Skipped in the project file list"), 1u) << text;
  // The folder link out_dir is met under src/lib, lib and alib, and out_file once at the root,
  // which makes 3 + 1 = 4. The dangling link and the fifo are neither listed nor counted here.
  EXPECT_THAT(text, ::testing::HasSubstr("4 links leading out of the project"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("secret")));
  // Reaching a folder twice by separate routes is no cycle; a cycle needs the folder to lie on the
  // current path.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("cycle")));

  // The rules see each route's own path: hiding one route keeps the others.
  write("IGNORE", "alib/\nlib/helper.py\n");
  // "lib/helper.py" has a slash inside and so applies from the root only: src/lib/helper.py stays
  // in the list.
  EXPECT_THAT(gen_project_files_list(root(), std::vector<std::string>{(root() / "IGNORE").string()}),
              UnorderedElementsAreArray({"src/lib/util.py", "src/lib/helper.py", "src/lib/again.py", "lib/util.py",
                                         "lib/again.py", "IGNORE"}));

  // What a model picks under the folder's own path passes the selection filter.
  run_loop(set_project_files());
  session().workflow.issue = {{"user_lists", {{"focus", {"**"}}, {"ignore", Json::array()}}}};
  EXPECT_THAT(filter_selections({"src/lib/util.py", "alib/helper.py", "lib/x.py"}),
              ::testing::UnorderedElementsAre("src/lib/util.py", "alib/helper.py"));
}

// A folder may be walked again by another route, but not below itself, or a link to a parent would
// never end.
TEST_F(CodebaseSession, ARouteBackIntoAFolderOnItsOwnPathEnds) {
  write("real/f.txt");
  fs::create_symlink(root() / "real", root() / "linked");
  fs::create_symlink(root(), root() / "real/up");  // to the root, met under real/ and linked/
  fs::create_directories(root() / "deep");
  fs::create_symlink(root() / "deep", root() / "deep/self");
  // Two folders linking to each other: each is walked once below the other, then the route ends.
  write("a/fa");
  write("b/fb");
  // From the root, a/to_b leads into b, where to_a would return to a and ends; b/to_a is cut the
  // same way. So each file shows once directly and once through the other folder.
  fs::create_symlink("../b", root() / "a/to_b");
  fs::create_symlink("../a", root() / "b/to_a");
  auto listed = gen_project_files_list(root());
  EXPECT_THAT(listed, UnorderedElementsAreArray({"real/f.txt", "linked/f.txt", "a/fa", "a/to_b/fb", "b/fb",
                                                 "b/to_a/fa"}));
  auto text = log_text();
  EXPECT_EQ(occurrences(text, "Skipped in the project file list"), 1u) << text;
  // The five are real/up, linked/up, deep/self, a/to_b/to_a and b/to_a/to_b.
  EXPECT_THAT(text, ::testing::HasSubstr("5 cycles, routes back into a folder on their own path (the first: "));
}

// A bind mount shows the root again below itself without any link, so looking for links is not
// enough to end the walk.
TEST_F(CodebaseSession, ABindMountOfAFolderAboveEndsItsRouteToo) {
  write("a.txt");
  write("sub/b.txt");
  fs::create_directories(root() / "sub/loop");
  // The callback runs inside the view with the mount. It sends the list and the log back as text
  // through out, and the expectations are checked outside. The status 3 tells a mount that did not
  // take effect from a wrong listing.
  const auto run = zembra::testkit::run_in_bound_view({{root(), root() / "sub/loop"}}, [&](int out) {
    // The attack is real only where the mount shows the root again below itself.
    if (!fs::exists(root() / "sub/loop/sub/b.txt")) return 3;
    std::string said;
    for (const auto& p : gen_project_files_list(root())) said += p + "\n";
    said += log_text();
    (void)!::write(out, said.data(), said.size());
    return 0;
  });
  if (!run.skip.empty()) GTEST_SKIP() << "no private mount namespace with a bind mount here: " << run.skip;
  ASSERT_EQ(run.status, 0) << run.said;
  EXPECT_THAT(run.said, ::testing::StartsWith("a.txt\nsub/b.txt\n")) << run.said;
  // Two files in all: a second round through sub/loop would add a.txt and b.txt again and raise
  // the count.
  EXPECT_EQ(occurrences(run.said, ".txt\n"), 2u) << run.said;
  EXPECT_THAT(run.said, ::testing::HasSubstr("1 cycle, a route back into a folder on its own path (the first: sub/loop)"));
}

TEST_F(CodebaseSession, ADeepChainOfLinksIsCutWhereItsPathGrowsTooLongToOpen) {
  // store/d0 -> d1 -> ... through links named "n"; only the route through "chain" is walked, and its
  // path grows by two bytes a level, past what the system can open.
  write("IGNORE", "store/\n");
  // The last level would have a path of about 5 + 2 * 2100 = 4205 bytes below the root, beyond the
  // 4096 of PATH_MAX on Linux, so the walk has to be cut before it gets there.
  constexpr int kLevels = 2100;
  for (int i = 0; i < kLevels; ++i) {
    write("store/d" + std::to_string(i) + "/f");
    // A relative link is resolved from the folder that holds it, so "../d1" inside store/d0 means
    // store/d1.
    fs::create_symlink("../d" + std::to_string(i + 1), root() / ("store/d" + std::to_string(i)) / "n");
  }
  fs::create_symlink("store/d0", root() / "chain");
  auto listed = gen_project_files_list(root(), std::vector<std::string>{(root() / "IGNORE").string()});
  std::size_t longest = 0;
  for (const auto& p : listed) longest = std::max(longest, p.size());
  // The path of the last folder that can still be opened fits in PATH_MAX, and its file adds the
  // two bytes of "/f".
  EXPECT_LT(longest, static_cast<std::size_t>(PATH_MAX) + 2);
  // Being cut off must not lose what was found before: the files of the levels above stay in the
  // list.
  EXPECT_GT(listed.size(), 2000u);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("Skipped 1 folder of the project file list that could not be listed "
                                               "(the first: chain/n/n/n/"));
  EXPECT_THAT(log_text(), ::testing::HasSubstr(": File name too long)"));
}

// The bound limits the work of the walk, not the length of the result, so ignored entries count as
// well.
TEST_F(CodebaseSession, TheBoundCountsEveryListedEntryAndLongPathsMore) {
  EXPECT_GE(kListingEntryBound, 2'000'000u);
  EXPECT_EQ(listing_entry_bound(), kListingEntryBound);
  // Four files and a folder with two files: seven entries, the ignored one included.
  for (const char* f : {"a", "b", "c", "short/x", "short/y"}) write(f);
  const std::vector<std::string> rules{(root() / "IGNORE").string()};
  write("IGNORE", "b\n");
  // The seven entries are a, b, c, IGNORE, short, short/x and short/y. The list itself has five
  // names, without the ignored b and the folder, so a bound of 7 suffices and 6 does not.
  struct {
    std::size_t bound;
    bool lists;
  } cases[] = {{7, true}, {6, false}, {0, false}};
  for (const auto& c : cases) {
    BoundOverride bound(c.bound);
    if (c.lists) EXPECT_EQ(gen_project_files_list(root(), rules).size(), 5u) << c.bound;
    else EXPECT_THROW(gen_project_files_list(root(), rules), ListingBoundError) << c.bound;
  }
  // The same entries under a folder name of 255 bytes: each path below it counts twice.
  fs::rename(root() / "short", root() / std::string(255, 'L'));
  {
    // The paths of x and y are now 255 + 2 = 257 bytes long and count twice, while the folder
    // still counts once: 5 + 2 * 2 = 9. The former bound of 7 is therefore too small, and 9 is
    // just enough.
    BoundOverride bound(7);
    EXPECT_THROW(gen_project_files_list(root(), rules), ListingBoundError);
  }
  BoundOverride bound(9);
  EXPECT_EQ(gen_project_files_list(root(), rules).size(), 5u);
}

TEST_F(CodebaseSession, ADiamondOfFolderLinksMeetsTheBoundAndThePreviousListStays) {
  // Twenty folders, each linking twice to the next: 2^19 routes lead to the last one, so the walk
  // lists more than a million entries before it could end.
  for (int i = 0; i < 20; ++i) {
    write("d" + std::to_string(i) + "/f" + std::to_string(i));
    if (i + 1 < 20) {
      const std::string next = "../d" + std::to_string(i + 1);
      // Both links in a folder lead to the same next folder, so the number of routes doubles at
      // each step although there are only twenty folders. None of these routes is a cycle, which
      // leaves the bound as the only thing that stops the walk.
      fs::create_symlink(next, root() / ("d" + std::to_string(i)) / "x");
      fs::create_symlink(next, root() / ("d" + std::to_string(i)) / "y");
    }
  }
  // Stays in force to the end of the test, also for the last listing, whose few entries fit in it
  // easily.
  BoundOverride bound(50'000);
  try {
    gen_project_files_list(root());
    ADD_FAILURE() << "the walk ended within its bound";
  } catch (const ListingBoundError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("bound of 50000 entries"));
  }
  session().project.project_files = {"old"};
  // The error passes out of set_project_files() before the session is changed, so the session
  // keeps its earlier list and not a partial one.
  EXPECT_THROW(run_loop(set_project_files()), ListingBoundError);
  EXPECT_THAT(session().project.project_files, ElementsAre("old"));

  // Without the links the same folders list at once.
  for (int i = 0; i + 1 < 20; ++i) {
    fs::remove(root() / ("d" + std::to_string(i)) / "x");
    fs::remove(root() / ("d" + std::to_string(i)) / "y");
  }
  run_loop(set_project_files());
  EXPECT_EQ(session().project.project_files.size(), 20u);
}

TEST_F(CodebaseSession, OddNamesAndBadPatterns) {
  // One file whose name contains a backslash, not a file in a folder.
  write("dir\\name.txt");
  write("keep.txt");
  // The byte 0xff makes the name invalid UTF-8. Such an entry is left out of the list and reported
  // in the log, with the byte written as an escape.
  write("bad\xff.txt");
  write("ignored/x.txt");
  write("ignored/trap\xff");  // would be logged if the ignored folder were ever listed
  // The first pattern lacks its closing bracket. It is skipped with a log message, and the two
  // rules after it still apply.
  write("IGNORE", "[unclosed\ndir/\nignored/\n");
  auto listed = gen_project_files_list(root(), std::vector<std::string>{(root() / "IGNORE").string()});
  // A backslash is tested as a separator ("dir/" hides it) but listed as it is.
  EXPECT_THAT(listed, UnorderedElementsAreArray({"keep.txt", "IGNORE"}));
  auto text = log_text();
  EXPECT_THAT(text, ::testing::HasSubstr("1 entry in the project file list whose name is not valid UTF-8 (the first: 'bad\\xff.txt')"));
  EXPECT_THAT(text, ::testing::HasSubstr("pattern \"[unclosed\" is skipped"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("trap")));
  // Without the "dir/" rule the file is listed, and its name must keep the backslash, or the path
  // would not lead to the file.
  write("IGNORE", "other/\n");
  EXPECT_THAT(gen_project_files_list(root(), std::vector<std::string>{(root() / "IGNORE").string()}),
              ::testing::Contains("dir\\name.txt"));
}

TEST_F(CodebaseSession, UnreadableFoldersAreSkippedAndLogged) {
  // Permission bits do not stop root from reading, so the locked folder would be listed and the
  // test would fail for no fault of the walk.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write("ok.txt");
  write("locked/x.txt");
  fs::permissions(root() / "locked", fs::perms::none);
  auto listed = gen_project_files_list(root());
  // The rights are given back before the checks, so that the temporary folder can be removed
  // afterwards.
  fs::permissions(root() / "locked", fs::perms::owner_all);
  EXPECT_THAT(listed, ElementsAre("ok.txt"));
  // One unreadable folder costs only its own content; the listing goes on and does not throw.
  EXPECT_THAT(log_text(), ::testing::HasSubstr("Skipped 1 folder of the project file list that could not be listed (the first: locked: Permission denied)"));
}

TEST_F(CodebaseSession, FailuresEndTheCallAndKeepThePreviousList) {
  // A root that is missing or is a file ends the call with an error, as does an ignore file that
  // is a folder or is not valid UTF-8. Going on without the rules would list files the user wanted
  // hidden.
  EXPECT_THROW(gen_project_files_list(root() / "missing"), fs::filesystem_error);
  write("a.txt");
  EXPECT_THROW(gen_project_files_list(root() / "a.txt"), fs::filesystem_error);
  fs::create_directories(root() / "rules_dir");
  EXPECT_THROW(gen_project_files_list(root(), std::vector<std::string>{(root() / "rules_dir").string()}),
               std::exception);
  write("bad_rules", "\xff\xfe\n");
  EXPECT_THROW(gen_project_files_list(root(), std::vector<std::string>{(root() / "bad_rules").string()}),
               std::exception);

  session().project.project_config = Json{{"ignore_files", {(root() / "bad_rules").string()}}};
  session().project.project_files = {"old"};
  // The new list replaces the old one only after the listing has succeeded, so "old" is still
  // there after the error.
  EXPECT_ANY_THROW(run_loop(set_project_files()));
  EXPECT_THAT(session().project.project_files, ElementsAre("old"));

  session().project.project_config = Json{{"ignore_files", {(root() / ".zembraignore").string()}}};
  write(".zembraignore", "bad_rules\nrules_dir/\n");
  run_loop(set_project_files());
  // Now the rules come from .zembraignore, which hides bad_rules and the folder rules_dir.
  EXPECT_THAT(session().project.project_files, UnorderedElementsAreArray({"a.txt", ".zembraignore"}));
  session().project.project_config.reset();
  // Without a configuration no ignore file is read, so bad_rules is listed again as the third
  // file.
  run_loop(set_project_files());
  EXPECT_EQ(session().project.project_files.size(), 3u);
}

// ---- Tree diagram ------------------------------------------------------------------------------

const std::string B = "\u251c\u2500\u2500 ";
// Branch to the last child of a folder, which ends the vertical line above it.
const std::string L = "\u2514\u2500\u2500 ";
// Indent below a child that has later siblings: the vertical line runs on. It is four columns
// wide, like the other three pieces, so that levels line up.
const std::string C = "\u2502   ";
// Indent below a last child, where there is no line to carry on.
const std::string S = "    ";

TEST_F(CodebaseSession, WorkedExampleInBothViews) {
  SummariesDb db(root());
  db.add_file("src/app.py", "Entry point\nof the app");
  db.add_folder("docs/", "Guides");
  // The file src/app.py is given twice but drawn once, and src/ is counted as 2 files in the
  // folder view.
  Paths input{"src/app.py", "README.md", "src/util/io.py", "docs/guide.md", "src/app.py", "src/main.py"};
  auto full = run_loop(build_tree(input, false, true));
  // In a folder the files come first and then the subfolders, each sorted by name. This view shows
  // summaries of files only, with line breaks turned into blanks; the summary of docs/ is left
  // out.
  EXPECT_THAT(full, ElementsAre("./", B + "README.md", B + "docs/", C + L + "guide.md", L + "src/",
                                S + B + "app.py: Entry point of the app", S + B + "main.py", S + L + "util/",
                                S + S + L + "io.py"));
  auto folders = run_loop(build_tree(input, true, true));
  // Here the files of a folder shrink to one count line, which stands before the subfolders, and
  // the folder summaries appear in brackets.
  EXPECT_THAT(folders, ElementsAre("./", B + "1 file", B + "docs/ (Guides)", C + L + "1 file", L + "src/",
                                   S + B + "2 files", S + L + "util/", S + S + L + "1 file"));
  // Without summaries asked, none is shown.
  EXPECT_EQ(run_loop(build_tree(input, false, false))[5], S + B + "app.py");
}

TEST_F(CodebaseSession, TreeEdgeCases) {
  // No paths give no lines at all, not even the "./" of the root.
  EXPECT_TRUE(run_loop(build_tree({}, false, true)).empty());
  EXPECT_THAT(run_loop(build_tree({"a.py"})), ElementsAre("./", L + "a.py"));
  EXPECT_THAT(run_loop(build_tree({"a.py"}, true)), ElementsAre("./", L + "1 file"));
  // Names are ordered by bytes: capitals come before small letters, and "b10" before "b9" because
  // "1" is less than "9".
  EXPECT_THAT(run_loop(build_tree({"b9", "docs/x", "b10", "README.md"})),
              ElementsAre("./", B + "README.md", B + "b10", B + "b9", L + "docs/", S + L + "x"));
  // lib is a file and a folder: one node, shown as a folder, counted as a file of the root.
  EXPECT_THAT(run_loop(build_tree({"lib", "lib/x.py"})), ElementsAre("./", L + "lib/", S + L + "x.py"));
  EXPECT_THAT(run_loop(build_tree({"lib", "lib/x.py"}, true)),
              ElementsAre("./", B + "1 file", L + "lib/", S + L + "1 file"));
  // Paths are drawn as given, without tidying. "./a.py" gets a folder node "./", a leading slash
  // gives a node "/", and "a/" gives a child with an empty name, drawn as a bare branch.
  EXPECT_THAT(run_loop(build_tree({"./a.py"})), ElementsAre("./", L + "./", S + L + "a.py"));
  EXPECT_THAT(run_loop(build_tree({"/a"})), ElementsAre("./", L + "/", S + L + "a"));
  EXPECT_THAT(run_loop(build_tree({"a/"})), ElementsAre("./", L + "a/", S + L));
  // The counts cover direct files only, so folders that hold nothing but subfolders show "0
  // files".
  EXPECT_THAT(run_loop(build_tree({"x/y/z.c"}, true)),
              ElementsAre("./", B + "0 files", L + "x/", S + B + "0 files", S + L + "y/", S + S + L + "1 file"));
  EXPECT_EQ(detail::format_file_count_text(0), "0 files");
  EXPECT_EQ(detail::format_file_count_text(2), "2 files");
}

TEST_F(CodebaseSession, FileSummaryOfAFolderNodeIsLookedUpUnderItsFolderPath) {
  SummariesDb db(root());
  // The two entries differ only in the final slash, which is what tells a file path from a folder
  // path in the lookup.
  db.add_file("lib", "as a file");
  db.add_folder("lib/", "folder summary");
  db.add_file("lib/x.py", "X");
  // "lib" is drawn as the folder lib/, looked up under "lib/" among the file summaries, which only
  // hold the looked-up paths: neither the file's nor the folder's summary shows in the full view.
  auto full = run_loop(build_tree({"lib", "lib/x.py"}, false, true));
  EXPECT_THAT(full, ElementsAre("./", L + "lib/", S + L + "x.py: X"));
}

// ---- Summary lookup ----------------------------------------------------------------------------

TEST_F(CodebaseSession, LookupWithoutADatabaseCreatesNothing) {
  auto maps = run_loop(load_summary_maps({"a.py", "src/b.py"}));
  EXPECT_TRUE(maps.files.empty());
  EXPECT_TRUE(maps.folders.empty());
  // A lookup must leave the project as it was: neither the database nor its folder is made just by
  // reading.
  EXPECT_FALSE(fs::exists(root() / ".zembra"));
}

TEST_F(CodebaseSession, LookupReadsFilesAndTheFoldersAboveThem) {
  SummariesDb db(root());
  db.add_file("README.md", "Read me");
  db.add_file("src/a/x.c", "X\nsecond line");
  // This summary is white space only, and the one of src/a/ further down is empty. Both are
  // treated as absent, so they are missing from the counts below.
  db.add_file("src/b.c", "  \n ");
  db.add_file("src/util/", "not a file");
  db.add_folder("src/", "Sources");
  db.add_folder("src/a/", "");
  db.add_folder("src/util/", "Utilities");
  auto maps = run_loop(load_summary_maps({"src/a/x.c", "README.md", "src/b.c", "src/a/x.c", "src/util/"}));
  ASSERT_EQ(maps.files.size(), 3u);
  // The order follows the paths asked for, not the order of insertion: README.md was stored first
  // but comes second. The line break is still in the text here, as it is replaced only for
  // drawing.
  EXPECT_EQ(maps.files.entries()[0], (std::pair<std::string, std::string>{"src/a/x.c", "X\nsecond line"}));
  EXPECT_EQ(maps.files.entries()[1].first, "README.md");
  // A path given with a final slash is looked up as a file under that exact name, and also as a
  // folder, which is why src/util/ appears in both maps.
  EXPECT_EQ(maps.files.entries()[2].first, "src/util/");
  ASSERT_EQ(maps.folders.size(), 2u);
  EXPECT_EQ(maps.folders.entries()[0].first, "src/");
  EXPECT_EQ(*maps.folders.find("src/util/"), "Utilities");
  EXPECT_TRUE(run_loop(load_summary_maps({})).files.empty());
}

TEST_F(CodebaseSession, LookupInBatchesAndFailures) {
  SummariesDb db(root());
  Paths many;
  // 250 files spread over d0, d1 and d2. The last entry must still be the last path asked for
  // after the results have been joined.
  for (int i = 0; i < 250; ++i) {
    many.push_back("d" + std::to_string(i % 3) + "/f" + std::to_string(i));
    db.add_file(many.back(), "s" + std::to_string(i));
  }
  auto maps = run_loop(load_summary_maps(many));
  EXPECT_EQ(maps.files.size(), 250u);
  EXPECT_EQ(maps.files.entries()[249].second, "s249");
  // A failing folder statement after good file statements: nothing at all.
  db.exec("DROP TABLE folder_summaries");
  maps = run_loop(load_summary_maps(many));
  // The file summaries had already been read when the folder statement failed, and they are thrown
  // away too: the caller gets a full answer or an empty one, never half.
  EXPECT_TRUE(maps.files.empty());
  // A database file without tables, and a file that is no database.
  fs::remove(db.path());
  { std::ofstream(db.path()) << "not a database at all, just text that is long enough to look like a header"; }
  // A broken database costs the summaries but not the call: the maps come back empty and nothing
  // is thrown.
  EXPECT_TRUE(run_loop(load_summary_maps(many)).files.empty());
  fs::remove(db.path());
  // A folder in the place of the database file cannot be opened as one, and gives the same empty
  // result.
  fs::create_directories(db.path());
  EXPECT_TRUE(run_loop(load_summary_maps(many)).files.empty());
}

TEST(SummaryHelpers, Table) {
  EXPECT_THAT(detail::directory_prefixes("a/b/c.txt"), ElementsAre("a/", "a/b/"));
  EXPECT_TRUE(detail::directory_prefixes("README.md").empty());
  // With a final slash the path itself is a folder and belongs to its own prefixes; without one,
  // the last part is taken as a file name.
  EXPECT_THAT(detail::directory_prefixes("src/util/"), ElementsAre("src/", "src/util/"));
  EXPECT_TRUE(detail::directory_prefixes("").empty());
  EXPECT_THAT(detail::directory_prefixes("./a/x"), ElementsAre("./", "./a/"));
  // The path is cut after each slash as it stands, so a doubled slash yields the extra prefix
  // "a//".
  EXPECT_THAT(detail::directory_prefixes("a//b"), ElementsAre("a/", "a//"));
  auto [files, folders] = detail::gather_summary_targets({"src/a/x.c", "README.md", "src/b.c", "src/a/x.c"});
  // The repeated path is dropped, and the rest keep the order in which they were first seen.
  EXPECT_THAT(files, ElementsAre("src/a/x.c", "README.md", "src/b.c"));
  EXPECT_THAT(folders, ElementsAre("src/", "src/a/"));
  EXPECT_EQ(detail::normalize_summary_text("a\nb"), "a b");
  // Only the line feed is replaced, so a carriage return before it stays in the text.
  EXPECT_EQ(detail::normalize_summary_text("a\r\nb"), "a\r b");
  // Chunks of size 0 could never use up the values, so the size is refused instead of looping.
  EXPECT_THROW(detail::chunk_values({"a"}, 0), std::invalid_argument);
  EXPECT_TRUE(detail::chunk_values({}, 100).empty());
  // 101 values make one full chunk of 100 and a second with the one left over.
  auto chunks = detail::chunk_values(Paths(101, "p"), 100);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].size(), 1u);
  // Rows with an empty path, without a summary or with a blank summary are dropped. For the
  // repeated "a" the later row wins, so "z" replaces "x" and one entry remains.
  auto map = detail::rows_to_summary_map({{"a", "x"}, {"", "y"}, {"b", std::nullopt}, {"c", " \n"}, {"a", "z"}});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(*map.find("a"), "z");
}

}  // namespace
}  // namespace zembra::codebase
