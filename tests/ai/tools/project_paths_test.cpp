// The path gate for model-supplied paths, on a real folder with real links.

#include "ai/tools/project_paths.hpp"

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;
using zembra::testkit::TempDir;

class ProjectPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write("src/a.c", "x");
    project.write(".git/config", "x");
    project.write(".zembra/db", "x");
    outside.write("secret", "s");
    fs::create_symlink(outside.path(), project / "out");
    fs::create_symlink(outside.path() / "secret", project / "out_file");
    fs::create_symlink(outside.path() / "new", project / "dangling_out");
    fs::create_symlink("src", project / "src_link");
    fs::create_symlink(".git", project / "git_link");
    fs::create_symlink("loop2", project / "loop1");
    fs::create_symlink("loop1", project / "loop2");
    fs::create_symlink(".", project / "here");
  }
  TempDir project;
  TempDir outside;
};

TEST_F(ProjectPaths, Table) {
  struct {
    std::string path;
    PathAccess access;
    bool allow_root;
    PathRefusal refusal;
    std::string relative;
  } cases[] = {
      {"src/a.c", PathAccess::Read, false, PathRefusal::None, "src/a.c"},
      {"./src//a.c", PathAccess::Read, false, PathRefusal::None, "src/a.c"},
      {"src/../src/a.c", PathAccess::Read, false, PathRefusal::None, "src/a.c"},
      {"src/new/file.c", PathAccess::Write, false, PathRefusal::None, "src/new/file.c"},
      {"src_link/a.c", PathAccess::Write, false, PathRefusal::None, "src_link/a.c"},
      {"", PathAccess::Read, false, PathRefusal::Invalid, ""},
      {std::string("a\0b", 3), PathAccess::Read, false, PathRefusal::Invalid, ""},
      {"/etc/passwd", PathAccess::Read, false, PathRefusal::Absolute, ""},
      {(fs::path("/") / "tmp").string(), PathAccess::Read, true, PathRefusal::Absolute, ""},
      {"..", PathAccess::Read, true, PathRefusal::Escapes, ""},
      {"../x", PathAccess::Read, false, PathRefusal::Escapes, ""},
      {"src/../../x", PathAccess::Read, false, PathRefusal::Escapes, ""},
      {"out", PathAccess::Read, true, PathRefusal::LinkOutside, ""},
      {"out/secret", PathAccess::Read, false, PathRefusal::LinkOutside, ""},
      {"out_file", PathAccess::Read, false, PathRefusal::LinkOutside, ""},
      {"dangling_out", PathAccess::Write, false, PathRefusal::LinkOutside, ""},
      {"loop1", PathAccess::Read, false, PathRefusal::LinkOutside, ""},
      {".", PathAccess::Read, false, PathRefusal::IsRoot, ""},
      {"src/..", PathAccess::Read, false, PathRefusal::IsRoot, ""},
      {"here", PathAccess::Read, false, PathRefusal::IsRoot, ""},
      {".", PathAccess::Read, true, PathRefusal::None, ""},
      {"", PathAccess::Read, true, PathRefusal::None, ""},
      {".git/config", PathAccess::Read, false, PathRefusal::None, ".git/config"},
      {".git/config", PathAccess::Write, false, PathRefusal::Protected, ""},
      {"sub/.GIT/hooks/pre-commit", PathAccess::Write, false, PathRefusal::Protected, ""},
      {".git", PathAccess::Write, false, PathRefusal::Protected, ""},
      {"git_link/config", PathAccess::Write, false, PathRefusal::Protected, ""},
      {".zembra/db", PathAccess::Write, false, PathRefusal::Protected, ""},
      {".ZEMBRA/mcp.json", PathAccess::Write, false, PathRefusal::Protected, ""},
      {".Zembra/x", PathAccess::Write, false, PathRefusal::Protected, ""},
      {"src/.zembra/ok", PathAccess::Write, false, PathRefusal::None, "src/.zembra/ok"},
  };
  for (const auto& c : cases) {
    auto r = resolve_project_path(project.path(), c.path, PathOptions{c.access, c.allow_root});
    EXPECT_EQ(r.refusal, c.refusal) << c.path;
    if (r.ok()) {
      EXPECT_EQ(r.relative, c.relative) << c.path;
      EXPECT_EQ(r.absolute, c.relative.empty() ? project.path() : project.path() / c.relative);
    }
  }
}

// What the tools open: the path with every link inside the project resolved, so that opening it
// needs no link at all.
TEST_F(ProjectPaths, TheRealPathHasEveryLinkResolved) {
  fs::create_symlink("src/a.c", project / "file_link");
  fs::create_symlink(project / "src", project / "abs_src");
  for (auto [given, real] : {std::pair{"src_link/a.c", "src/a.c"}, {"here/src_link/new.c", "src/new.c"},
                             {"file_link", "src/a.c"}, {"abs_src/a.c", "src/a.c"}, {"src/a.c", "src/a.c"}}) {
    auto r = resolve_project_path(project.path(), given, PathOptions{PathAccess::Write});
    ASSERT_TRUE(r.ok()) << given;
    EXPECT_EQ(r.real, real) << given;
    EXPECT_EQ(r.relative, given) << given;
  }
}

TEST_F(ProjectPaths, ARootReachedThroughALinkStillConfines) {
  TempDir holder;
  fs::create_symlink(project.path(), holder / "proj");
  EXPECT_TRUE(resolve_project_path(holder / "proj", "src/a.c").ok());
  EXPECT_EQ(resolve_project_path(holder / "proj", "out/secret").refusal, PathRefusal::LinkOutside);
}

}  // namespace
}  // namespace zembra::ai::tools
