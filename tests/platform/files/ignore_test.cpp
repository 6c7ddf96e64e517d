// The gitignore-style matcher, checked against git itself on real files.

#include "platform/files/ignore.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using zembra::testkit::TempDir;

// One ignore file and the paths judged against it. The paths of a case share one repository, so
// none may be a file where another needs a folder.
struct Case {
  // Kept in file order, since the last matching line decides: "*.log" then "!keep.log" leaves
  // keep.log in, and the reverse order ignores it.
  std::vector<std::string> patterns;
  // Paths as the matcher takes them: folders end in "/". Each is created on disk for git.
  std::vector<std::string> paths;
};

// Agreement cases: every path must be judged as git judges it.
const std::vector<Case> kAgreeWithGit = {
    {{"*.py"}, {"src/app.py", "app.txt", "a.py"}},
    {{"build/"}, {"build/", "build/out.txt", "src/build", "lib/build/", "lib/build/x.txt"}},
    {{"/build"}, {"build/", "build/x", "src/build/", "src/build/x"}},
    {{"src/*.py"}, {"src/app.py", "lib/src/app.py", "src/sub/a.py"}},
    {{"**/foo"}, {"foo", "a/foo", "a/b/foo/x", "a/foox"}},
    {{"a/**/b"}, {"a/b", "a/x/b", "a/x/y/b", "a/xb"}},
    {{"foo/**"}, {"foo/", "foo/x", "foo/a/b"}},
    {{"*.log", "!keep.log"}, {"a.log", "keep.log", "d/keep.log", "d/b.log"}},
    {{"!keep.log", "*.log"}, {"keep.log"}},
    {{"[abc].txt", "[!x]y.md", "[a-c]z", "[^q]w"}, {"a.txt", "d.txt", "xy.md", "ay.md", "bz", "dz", "qw", "rw"}},
    {{"\\#hash", "\\!bang", "trail\\ "}, {"#hash", "!bang", "trail "}},
    {{"doc/*/x"}, {"doc/a/x", "doc/a/b/x"}},
    {{"a?c"}, {"abc", "a/c"}},
    {{"**"}, {"x", "d/", "d/y"}},
    {{"lib"}, {"lib", "x/lib/", "x/lib/y.c"}},
    {{"/*.md"}, {"README.md", "docs/x.md"}},
    {{"**/build/"}, {"build/", "a/build/", "a/build/z", "c/build"}},
    {{"a/b/"}, {"a/b", "c/a/b/"}},
    {{"foo   "}, {"foo"}},
    {{"[[:digit:]]*", "*[[:upper:]]"}, {"1abc", "abc", "abC"}},
    {{"# comment", "", "   ", "x.txt"}, {"x.txt", "# comment"}},
    {{"*.txt", "!important/*.txt"}, {"a.txt", "important/b.txt"}},
    {{"src/**/*.gen.*"}, {"src/a.gen.c", "src/x/y/b.gen.h", "lib/c.gen.c"}},
    {{"*~", ".#*", "*.sw[op]"}, {"a.c~", ".#lock", "x.swp", "x.swx"}},
    {{"Build/"}, {"build/", "Build/"}},
};

// Cases where a path is judged on its own, unlike git, which stops at an excluded folder: a "!"
// line re-includes a path beneath a matched folder, and a folder-only "!" line re-includes what is
// beneath that folder. (Paths the project walk never reaches, or reaches the same way.)
TEST(IgnoreRules, PathsAreJudgedOnTheirOwnUnlikeGit) {
  // The expected verdicts are written by hand because git, which does not look beneath an excluded
  // folder, would answer differently.
  struct Own {
    std::vector<std::string> patterns;
    std::string path;
    bool matched;
  } cases[] = {
      {{"build/", "!build/keep.txt"}, "build/keep.txt", false},
      {{"*", "!*/"}, "src/a.h", false},
      {{"*.c", "!src/"}, "src/a.c", false},
      {{"build/", "!build/keep.txt"}, "build/other.txt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IgnoreRules::compile(c.patterns).matches(c.path), c.matched) << c.path;
}

std::string run(const std::string& command) { return zembra::testkit::output_of(command); }

// path (without trailing "/") -> ignored, as `git check-ignore` says.
std::map<std::string, bool> git_verdicts(const fs::path& repo, const std::vector<std::string>& paths) {
  // The stream is a temporary, so the list is flushed and closed at the end of this statement,
  // before git reads it.
  std::ofstream(repo / "paths.txt") << [&] {
    std::string s;
    for (auto p : paths) {
      // Without the slash, git learns from the disk whether a path is a folder, so the caller must
      // have created the paths first.
      if (p.back() == '/') p.pop_back();
      // The NUL ends each name, as -z expects, so "trail " or "#hash" needs no quoting.
      s += p + '\0';
    }
    return s;
  }();
  // The two settings keep letter case significant and the user's own global ignore file out. With
  // --non-matching, which needs -v, git also reports paths that no pattern matches, so each path
  // gets a verdict.
  std::string out = run("cd '" + repo.string() +
                        "' && git -c core.ignorecase=false -c core.excludesFile=/dev/null check-ignore --no-index -v "
                        "--non-matching -z --stdin < paths.txt");
  // -z -v output: source NUL line NUL pattern NUL path NUL
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\0') fields.push_back(out.substr(start, i - start)), start = i + 1;
  std::map<std::string, bool> verdicts;
  // Four fields make a record, and a cut-off last one is dropped. An empty pattern means nothing
  // matched; one starting with "!" is a line that re-includes the path. The escaped "\!bang"
  // starts with a backslash and so counts as ignored.
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4)
    verdicts[fields[i + 3]] = !fields[i + 2].empty() && fields[i + 2][0] != '!';
  return verdicts;
}

TEST(IgnoreRules, AgreesWithGitCheckIgnore) {
  if (run("git --version").empty()) GTEST_SKIP() << "git is not installed";
  for (const auto& c : kAgreeWithGit) {
    // A fresh repository for each case keeps the files and patterns of one out of the next.
    TempDir repo;
    run("git init -q '" + repo.path().string() + "'");
    std::string exclude;
    for (const auto& p : c.patterns) exclude += p + "\n";
    // This file takes the same syntax as a .gitignore at the root, and exists only after git init
    // has made its folder.
    std::ofstream(repo.path() / ".git/info/exclude") << exclude;
    // What is created matters to folder-only patterns: under "build/", the file src/build is not
    // ignored while the folder lib/build/ is.
    for (const auto& p : c.paths) {
      if (p.back() == '/')
        fs::create_directories(repo.path() / p);
      else
        repo.write(p, "x");
    }
    auto verdicts = git_verdicts(repo.path(), c.paths);
    auto rules = IgnoreRules::compile(c.patterns);
    for (const auto& p : c.paths) {
      std::string bare = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
      // Checked before the lookup below, because operator[] would add a missing path as "not
      // ignored" and hide git's silence.
      ASSERT_TRUE(verdicts.contains(bare)) << "git gave no verdict for " << bare;
      EXPECT_EQ(rules.matches(p), verdicts[bare]) << "patterns[0]=" << c.patterns[0] << " path=" << p;
    }
  }
}

TEST(IgnoreRules, LinesAsReadFromAFile) {
  // Line endings, "\r" included, and unescaped trailing blanks must go before matching, or "bar"
  // and "baz" would not match.
  auto rules = IgnoreRules::compile({"bar\r\n", "baz  \n", "# x\n", "\n", "  \n"});
  EXPECT_EQ(rules.size(), 2u);  // the comment, the empty line and the blanks-only line are no patterns
  EXPECT_TRUE(rules.matches("bar"));
  EXPECT_TRUE(rules.matches("baz"));
  EXPECT_FALSE(rules.matches("# x"));
}

TEST(IgnoreRules, PatternsThatCanNeverMatchAreReported) {
  std::vector<std::string> problems;
  // An unclosed bracket, a lone backslash at the end and an unknown character class: each is left
  // out of the rules and adds one problem, in pattern order.
  auto rules = IgnoreRules::compile({"[abc", "foo\\", "[[:nope:]]", "ok"}, &problems);
  EXPECT_EQ(rules.size(), 1u);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("\"[abc\" is skipped"), std::string::npos) << problems[0];
  EXPECT_TRUE(rules.matches("ok"));
}

// Each path is taken apart as a folder walk would meet it: the scope is entered once per parent
// folder, then the last name is judged in it. The result must equal matches() on the whole path.
TEST(IgnoreRules, IncrementalWalkFormAgreesWithWholePathForm) {
  std::vector<std::string> patterns = {"*.o", "build/", "!build/keep/", "/top", "src/**/gen", "!*.keep.o", "docs/*"};
  auto rules = IgnoreRules::compile(patterns);
  std::vector<std::string> paths = {"a.o", "x.keep.o", "build/", "build/keep/", "build/keep/f", "src/a/gen",
                                    "src/a/gen/x", "top", "sub/top", "docs/a", "docs/a/b.txt", "plain/file.c"};
  for (const auto& p : paths) {
    bool is_dir = p.back() == '/';
    std::string bare = is_dir ? p.substr(0, p.size() - 1) : p;
    auto scope = rules.root_scope();
    std::string so_far;
    std::size_t start = 0;
    // For "src/a/gen/x" this enters "src", "src/a" and "src/a/gen" in turn, leaving start at 10,
    // where "x" begins. A path without a slash stays in the root scope.
    for (std::size_t slash = bare.find('/'); slash != std::string::npos; slash = bare.find('/', start)) {
      std::string name = bare.substr(start, slash - start);
      so_far = bare.substr(0, slash);
      scope = rules.enter(scope, so_far, name);
      start = slash + 1;
    }
    // The trailing slash is gone from the text here, so is_dir alone tells folder-only patterns
    // such as "build/" what the entry is.
    EXPECT_EQ(rules.matches_entry(scope, bare, bare.substr(start), is_dir), rules.matches(p)) << p;
  }
}

}  // namespace
}  // namespace platform
