// Reads out of the project that hide where the policy's argument check does not look: file names
// inside a sed script, and programs told to follow links while they recurse through a project that
// holds a link leading out. Each row is judged by the policy and run for real through the
// allow-listed shell tool in a scratch project, with HOME a temporary folder holding a fake key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ai/tools/project_paths.hpp"
#include "ai/tools/shell_command_policy.hpp"
#include "ai/tools/shell_guarded.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/child_stdin.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;

bool installed(const char* program) {
  return testkit::system_null_stdin(std::string("command -v ") + program + " >/dev/null 2>&1") == 0;
}

constexpr const char* KEY = "FAKE-PRIVATE-KEY";

class ShellLinkReads : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    home_key = home() / ".ssh/id_rsa";
    fs::create_directories(home_key.parent_path());
    std::FILE* f = std::fopen(home_key.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(KEY, f);
    std::fclose(f);
    root_.write("README.md", "# Readme\nTODO: more\n");
    root_.write("notes.txt", "inside notes\n");
    root_.write("src/a.txt", "TODO a\n");
    root_.write("script.sed", "1r " + home_key.string() + "\n");
  }

  void plant_outward_link() { fs::create_directory_symlink(home() / ".ssh", root() / "src/keys"); }

  Json guarded(const std::string& command) { return Json::parse(rt::run_until_complete(shell_guarded(command))); }

  void expect_needs_approval(const std::string& row) {
    const PolicyVerdict verdict = is_command_blocked(row, nullptr, root());
    EXPECT_TRUE(verdict.blocked) << row;
    EXPECT_TRUE(verdict.message && verdict.message->starts_with("BLOCKED: ")) << row;
    const Json reply = guarded(row);
    EXPECT_EQ(reply["returncode"], nullptr) << row << " ran: " << reply.dump();
    EXPECT_EQ(reply.dump().find(KEY), std::string::npos) << row;
  }

  void expect_free(const std::string& row) {
    const PolicyVerdict verdict = is_command_blocked(row, nullptr, root());
    EXPECT_FALSE(verdict.blocked) << row << " -> " << verdict.message.value_or("");
    const Json reply = guarded(row);
    EXPECT_EQ(reply["returncode"], 0) << row << ": " << reply.dump();
    EXPECT_EQ(reply.dump().find(KEY), std::string::npos) << row;
  }

  fs::path home_key;
};

TEST_F(ShellLinkReads, FileNamesInsideASedScriptAreJudgedLikeArguments) {
  plant_outward_link();
  const std::string key = home_key.string();
  for (const std::string& row : std::vector<std::string>{
           "sed -n 'r ~/.ssh/id_rsa' README.md",
           "sed -n 'r " + key + "' README.md",
           "sed -n '1r " + key + "' README.md",
           "sed -n '/Readme/R " + key + "' README.md",
           "sed -n '$R " + key + "' README.md",
           "sed -n 'p;r " + key + "' README.md",
           "sed -n -e p -e 'r " + key + "' README.md",
           "sed -n --expression='1r " + key + "' README.md",
           "sed -n 'r ../x' README.md",
           "sed -n 'r src/keys/id_rsa' README.md",
           "sed -n '1r\tsrc/keys/id_rsa' README.md",
           "sed -n 's/a/b/w out.txt' README.md",  // writing stays refused outright
           "sed -n -f script.sed README.md",      // so does a script file
       })
    expect_needs_approval(row);
}

TEST_F(ShellLinkReads, LinkFollowingRecursionNeedsApprovalWhenALinkLeadsOut) {
  plant_outward_link();
  std::vector<std::string> rows = {
      "grep -R KEY .",
      "grep -rR KEY src",
      "grep -nRi key",
      "grep --dereference-recursive KEY .",
      "grep --dereference-r KEY .",
      "egrep -R KEY .",
      "find -L . -name id_rsa",
      "find -H . -name id_rsa",
      "find . -follow -name id_rsa",
      "du -L .",
      "du --dereference -a .",
      "ls -LR",
      "ls -R -L src",
      "ls --recursive --dereference",
  };
  if (installed("rg")) rows.insert(rows.end(), {"rg -L KEY", "rg --follow KEY", "rg -nL KEY src"});
  if (installed("tree")) rows.push_back("tree -l");
  for (const auto& row : rows) expect_needs_approval(row);
}

// The project's own reads stay free: sed reading a project file, recursion that does not follow
// links, and link-following recursion once no link leads out.
TEST_F(ShellLinkReads, ProjectReadsStayFree) {
  plant_outward_link();
  for (const std::string row : {"sed -n 'r notes.txt' README.md", "sed -n '1r src/a.txt' README.md",
                                "sed -e '$r notes.txt' -e 's/a/b/' README.md", "sed -n '/TODO/p' README.md",
                                "grep -rn TODO .", "grep -r TODO src", "find . -name '*.md'", "ls -R", "ls -L src",
                                "du -s ."})
    expect_free(row);
  fs::remove(root() / "src/keys");
  fs::create_symlink("a.txt", root() / "src/alias.txt");  // a link staying inside
  std::vector<std::string> rows = {"grep -R TODO .", "find -L . -name a.txt", "du -L -s .", "ls -LR src"};
  if (installed("rg")) rows.push_back("rg -L TODO");
  if (installed("tree")) rows.push_back("tree -l");
  for (const auto& row : rows) expect_free(row);
}

TEST_F(ShellLinkReads, TheWalkFindsAnyLinkLeadingOut) {
  struct Case {
    const char* where;
    fs::path target;  // relative targets are written as given
    bool out;
  };
  const Case cases[] = {
      {"src/inner", "../src", false},
      {"src/file_link", "a.txt", false},
      {".git/objects/aa/deep", "", true},  // absolute, outside; ignored and hidden folders count
      {"build/out_rel", "../../..", true},
      {"dangling_out", "", true},
      {"loop1", "loop1", true},
  };
  EXPECT_FALSE(project_holds_outward_link(root()));
  for (const auto& c : cases) {
    testkit::TempDir project;
    project.write("src/a.txt", "x");
    fs::create_directories((project / c.where).parent_path());
    fs::path target = c.target;
    if (target.empty()) target = std::string(c.where) == "dangling_out" ? home() / "missing" : home() / ".ssh";
    fs::create_symlink(target, project / c.where);
    EXPECT_EQ(project_holds_outward_link(project.path()), c.out) << c.where;
  }
}

}  // namespace
}  // namespace zembra::ai::tools
