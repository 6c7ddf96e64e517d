// The auto-commit against real git repositories: when it commits, what it stages and with which
// message, the user's staged work kept, the paths git refuses, and the repositories it refuses to
// touch (a redirected metadata folder, an unfinished merge) or whose planted programs it never runs.
#include "pipelines/auto_commit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/task_board.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoints.hpp"
#include "foundation/state.hpp"
#include "pipelines/goal_stages.hpp"
#include "platform/git/git.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::goal_pipeline {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class AutoCommitTest : public testkit::LoggingSessionFixture {
 protected:
  void SetUp() override {
    LoggingSessionFixture::SetUp();
    reset_stages();
    stages().goal_headline = [this]() -> rt::awaitable<std::string> {
      calls.push_back("goal_headline");
      co_return headline;
    };
    get_project_state().project_config = Json{{"auto_commit", false}};
    fs::create_directories(root() / ".zembra");
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "Tester"});
    root_.write("app.py", "v0\n");
    root_.write("old.py", "old\n");
    root_.write("mine.txt", "mine\n");
    root_.write(".gitignore", ".zembra/\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
    get_workflow_state().issue = goal_record_with_commit_directive();
  }
  void TearDown() override {
    reset_stages();
    LoggingSessionFixture::TearDown();
  }

  // The record the issue builder makes of "Fix it #commit".
  static Json goal_record_with_commit_directive() {
    return {{"goal", "Fix it"},
            {"files", Json::array()},
            {"focus", {"**"}},
            {"ignore", Json::array()},
            {"modified_files", Json::array()},
            {"deltas", Json::array()},
            {"directives", {"#commit"}},
            {"user_lists", {{"focus", {"**"}}, {"ignore", Json::array()}}},
            {"commit", true}};
  }
  // Waits, within a minute, until the goal's slowed git has noted its pid in `marker`: the whole
  // line, not just the file the shell makes before it writes (a pid read as 0 names the group of
  // init and the kernel's threads).
  static rt::awaitable<void> wait_for_marker(const fs::path& marker) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto noted = [&marker] {
      std::error_code ec;
      if (!fs::exists(marker, ec)) return false;
      const std::string text = testkit::read_file(marker);
      return !text.empty() && text.back() == '\n';
    };
    while (!noted() && std::chrono::steady_clock::now() < until) co_await rt::sleep(std::chrono::milliseconds(25));
  }
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", root().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).output;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt::run_until_complete(std::move(op));
  }
  std::string text() const { return pui.all_text(); }
  bool printed(const std::string& t, const std::string& style) const { return pui.was_printed(t, style); }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  // Runs the auto-commit with a git first on PATH that notes each staging call ("add", "rm") in
  // `folder`/git-calls, runs `then` (shell, ending its case) for it, and runs the real git.
  bool run_with_git_noting_staging(const fs::path& folder, const std::string& then) {
    fs::create_directories(folder / "bin");
    const fs::path wrapper = folder / "bin" / "git";
    std::ofstream(wrapper) << "#!/bin/sh\nfor a; do case \"$a\" in add|rm) echo \"$a\" >> '"
                           << (folder / "git-calls").string() << "'" << then << " esac; done\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    testkit::ScopedEnv path("PATH", (folder / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    program_lookup::reset_for_tests();
    const bool ok = run(run_auto_commit());
    program_lookup::reset_for_tests();
    return ok;
  }

  testkit::RecordingUi& pui = ui;  // the session's terminal
  std::vector<std::string> calls;
  Json deltas = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Added greet()."}}});
  std::string headline = "Add greet";
};

TEST_F(AutoCommitTest, CommitsOnlyToolChangedFilesWithTheMessageLayout) {
  root_.write("app.py", "v1\n");
  fs::remove(root() / "old.py");
  root_.write("mine.txt", "user's own staged work\n");
  git({"add", "mine.txt"});
  get_issue()["modified_files"] = Json::array({"app.py", "old.py"});
  get_issue()["deltas"] = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Line one.\nLine two.  "}},
                                       {{"filepath", "old.py"}, {"deleted", true}, {"explanation", "Not needed."}},
                                       {{"filepath", "mine.txt"}, {"deleted", false}, {"explanation", "sneaky"}},
                                       {{"filepath", "../outside"}, {"deleted", false}, {"explanation", "escape"}}});
  headline = "  Add greet";
  run(run_auto_commit());
  EXPECT_TRUE(printed("\nChanges committed to branch 'main'.", "green")) << text();
  EXPECT_EQ(git({"log", "-1", "--format=%B"}),
            "Add greet\n\nModified files:\n  - app.py\n    Line one.\n    Line two.  \n\nDeleted files:\n  - old.py\n"
            "    Not needed.\n");
  EXPECT_EQ(git({"show", "--name-status", "--format=", "HEAD"}), "M\tapp.py\nD\told.py\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "mine.txt\n");  // the user's staging is left alone
  EXPECT_TRUE(printed("\nNot committing 'mine.txt': no file tool changed it during this goal.", "yellow"));
  EXPECT_TRUE(printed("\nNot committing '../outside': it is not a path inside the project.", "yellow"));
}

TEST_F(AutoCommitTest, DirectivesAndSettingsDecideWhetherGitIsTouched) {
  root_.write("app.py", "v1\n");
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  get_issue()["no_commit"] = true;
  run(run_auto_commit());
  EXPECT_TRUE(printed("\nno-commit directive detected, skipping commit.", "yellow"));
  get_issue()["no_commit"] = false;
  get_issue()["commit"] = false;
  pui.clear();
  run(run_auto_commit());
  EXPECT_TRUE(pui.printed.empty());
  EXPECT_EQ(count("goal_headline"), 0);
  get_project_state().project_config = Json{{"auto_commit", true}};
  run(run_auto_commit());
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add greet\n");
}

TEST_F(AutoCommitTest, OutsideARepositoryAndOnADetachedHead) {
  root_.write("app.py", "v1\n");
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  git({"checkout", "-q", "--detach"});
  run(run_auto_commit());
  EXPECT_TRUE(printed("\nChanges committed (detached HEAD).", "green")) << text();
  fs::remove_all(root() / ".git");
  run(run_auto_commit());
  EXPECT_TRUE(printed("\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow"));
}

TEST_F(AutoCommitTest, AFailingCommitLeavesTheChangesUncommitted) {
  root_.write("app.py", "v1\n");
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  git({"config", "user.useConfigOnly", "true"});
  git({"config", "--unset", "user.email"});
  testkit::ScopedEnv e1("GIT_AUTHOR_EMAIL", std::nullopt), e2("GIT_COMMITTER_EMAIL", std::nullopt),
      e3("EMAIL", std::nullopt);
  // The user had staged other content of the same file: it is what the index holds afterwards.
  root_.write("app.py", "staged\n");
  git({"add", "app.py"});
  root_.write("app.py", "v1\n");
  const std::size_t logged = log_text().size();
  EXPECT_FALSE(run(run_auto_commit()));
  // On screen: git's complaint in red, then the changes left uncommitted in yellow, and nothing else.
  ASSERT_EQ(pui.printed.size(), 2u) << text();
  EXPECT_EQ(pui.printed[0].style, "red");
  EXPECT_THAT(pui.printed[0].text, testing::StartsWith("\nAn error occurred while committing: "));
  EXPECT_THAT(pui.printed[0].text, HasSubstr("email"));
  EXPECT_EQ(pui.printed[1].text, "Your changes have been applied but not committed.");
  EXPECT_EQ(pui.printed[1].style, "yellow");
  // A failed commit is the user's to see, not the log's.
  const std::string logged_since = log_text().substr(logged);
  for (const char* word : {"An error occurred", "CommandError", "email", "error|"})
    EXPECT_EQ(logged_since.find(word), std::string::npos) << word << " in " << logged_since;
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  EXPECT_EQ(git({"show", ":app.py"}), "staged\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "app.py\n");
}

// A lock that stops the commit is another git's work in progress, or a stale one: it is named as git
// names a stale lock, with git's advice, and left where it is; nothing is staged or committed.
TEST_F(AutoCommitTest, ALockThatStopsTheCommitIsNamedWithGitsAdviceAndLeft) {
  root_.write("app.py", "v1\n");
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  for (const std::string lock : {".git/index.lock", ".git/refs/heads/main.lock"}) {
    SCOPED_TRACE(lock);
    pui.clear();
    root_.write(lock, "");
    EXPECT_FALSE(run(run_auto_commit()));
    const std::string path = (root() / lock).string();
    EXPECT_THAT(text(), HasSubstr("Unable to create '" + path + "': File exists."));
    EXPECT_THAT(text(), HasSubstr("Another git process seems to be running in this repository"));
    EXPECT_THAT(text(), HasSubstr("remove the file manually to continue"));
    EXPECT_TRUE(printed("Your changes have been applied but not committed.", "yellow"));
    EXPECT_TRUE(fs::exists(root() / lock));
    EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    fs::remove(root() / lock);
  }
}

// Git refuses some paths (a deletion of a file it never tracked, an ignored file): those are named
// and the others committed; nothing is left staged.
TEST_F(AutoCommitTest, PathsGitRefusesAreNamedAndTheRestCommitted) {
  root_.write(".gitignore", ".zembra/\nbuild/\n");
  git({"add", ".gitignore"});
  git({"commit", "-q", "-m", "ignore build"});
  root_.write("app.py", "v1\n");
  root_.write("build/out.txt", "generated\n");
  get_issue()["modified_files"] = Json::array({"app.py", "never.txt", "build/out.txt"});
  get_issue()["deltas"] = Json::array({{{"filepath", "never.txt"}, {"deleted", true}, {"explanation", "Gone."}},
                                       {{"filepath", "build/out.txt"}, {"deleted", false}, {"explanation", "Built."}},
                                       {{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Changed."}}});
  EXPECT_TRUE(run(run_auto_commit()));
  EXPECT_TRUE(printed("\nChanges committed to branch 'main'.", "green")) << text();
  EXPECT_EQ(git({"show", "--name-status", "--format=", "HEAD"}), "M\tapp.py\n");
  EXPECT_EQ(git({"log", "-1", "--format=%B"}), "Add greet\n\nModified files:\n  - app.py\n    Changed.\n");
  EXPECT_THAT(text(), HasSubstr("\nNot committing 'never.txt': pathspec 'never.txt' did not match any files"));
  EXPECT_THAT(text(), HasSubstr("\nNot committing 'build/out.txt': The following paths are ignored"));
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");

  // When git refuses every path, the commit failed as a whole: nothing is committed and the index
  // is as before.
  pui.clear();
  get_issue()["deltas"] = Json::array({{{"filepath", "never.txt"}, {"deleted", true}, {"explanation", "Gone."}}});
  EXPECT_FALSE(run(run_auto_commit()));
  EXPECT_TRUE(printed("Your changes have been applied but not committed.", "yellow")) << text();
  EXPECT_EQ(git({"log", "--format=%s"}), "Add greet\nignore build\ninit\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
}

// The goal's added and changed files are staged in one call, its removed ones in one call, whatever
// their names look like to git (pathspec magic, a glob, an option): each is taken as the path it is.
TEST_F(AutoCommitTest, TheListsAreStagedInOneCallEachAndTakenLiterally) {
  root_.write("*.py", "star\n");
  root_.write("-n", "dash\n");
  root_.write(":(exclude)app.py", "magic\n");
  root_.write("keep.py", "kept\n");
  git({"--literal-pathspecs", "add", "--", "*.py", "-n", ":(exclude)app.py", "keep.py"});
  git({"commit", "-q", "-m", "odd names"});
  Json modified = Json::array();
  Json records = Json::array();
  const auto goal_changes = [&](const std::string& path, bool deleted) {
    modified.push_back(path);
    records.push_back({{"filepath", path}, {"deleted", deleted}, {"explanation", "Touched."}});
  };
  for (int i = 0; i < 300; ++i) {
    const std::string path = "many/file_" + std::to_string(i) + ".txt";
    root_.write(path, std::to_string(i) + "\n");
    goal_changes(path, false);
  }
  root_.write("app.py", "v1\n");
  goal_changes("app.py", false);
  goal_changes("-n", true);
  goal_changes("*.py", true);
  goal_changes(":(exclude)app.py", true);
  for (const char* gone : {"-n", "*.py", ":(exclude)app.py"}) fs::remove(root() / gone);
  get_issue()["modified_files"] = modified;
  get_issue()["deltas"] = records;

  testkit::TempDir outside;
  const fs::path log = outside.path() / "git-calls";
  EXPECT_TRUE(run_with_git_noting_staging(outside.path(), ";;"));
  EXPECT_TRUE(printed("\nChanges committed to branch 'main'.", "green")) << text().substr(0, 2000);
  EXPECT_EQ(testkit::read_file(log), "add\nrm\n");
  const std::string committed = git({"show", "--name-status", "--format=", "HEAD"});
  for (const char* line : {"M\tapp.py\n", "D\t-n\n", "D\t*.py\n", "D\t:(exclude)app.py\n"})
    EXPECT_NE(committed.find(line), std::string::npos) << line;
  EXPECT_EQ(std::count(committed.begin(), committed.end(), '\n'), 300 + 4);
  EXPECT_EQ(git({"ls-files", "--", "keep.py"}), "keep.py\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// A staging git that runs out of time refused nothing: the staging is not done again path by path
// (which would take that time once per path), and the commit fails as a failed staging does, the
// user's staged work staged as before.
TEST_F(AutoCommitTest, AStagingThatRunsOutOfTimeIsNotDoneAgainPathByPath) {
  root_.write("mine.txt", "the user's staged work\n");
  git({"add", "mine.txt"});
  const std::string index = testkit::read_file(root() / ".git/index");
  root_.write("app.py", "v1\n");
  root_.write("new.py", "made\n");
  get_issue()["modified_files"] = Json::array({"app.py", "new.py"});
  get_issue()["deltas"] = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Changed."}},
                                       {{"filepath", "new.py"}, {"deleted", false}, {"explanation", "Made."}}});
  testkit::TempDir outside;
  git::set_time_limit_for_tests(std::chrono::seconds(5));
  // A staging git that hangs (a filter waiting on the network, a full disk on a hung mount).
  const bool ok = run_with_git_noting_staging(outside.path(), "; exec sleep 600;;");
  git::set_time_limit_for_tests(std::nullopt);
  EXPECT_FALSE(ok);
  EXPECT_EQ(testkit::read_file(outside.path() / "git-calls"), "add\n");
  ASSERT_EQ(pui.printed.size(), 2u) << text();
  EXPECT_EQ(pui.printed[0].text, "\nAn error occurred while committing: git did not finish in time");
  EXPECT_EQ(pui.printed[0].style, "red");
  EXPECT_EQ(pui.printed[1].text, "Your changes have been applied but not committed.");
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  EXPECT_EQ(testkit::read_file(root() / ".git/index"), index);
}

// Git can write no object for any of the goal's files (objects read-only, a full disk; here the
// folders the files' objects go to are files, which stops root too): each file is named, then the
// commit's failure is shown as any failed commit is, and the user's staged work stays staged.
TEST_F(AutoCommitTest, StagingThatFailsForEveryFileIsAFailedCommit) {
  root_.write("mine.txt", "the user's staged work\n");
  git({"add", "mine.txt"});
  const std::string index = testkit::read_file(root() / ".git/index");
  // The repository's commits hold their time, so any fan-out folder may already be there: the
  // goal's texts are taken where both of theirs are still free.
  std::vector<fs::path> fan_outs;
  for (int version = 1; fan_outs.size() < 2; ++version) {
    ASSERT_LT(version, 1000);
    root_.write("app.py", "v" + std::to_string(version) + " of the goal\n");
    root_.write("new.py", "made by the goal, version " + std::to_string(version) + "\n");
    fan_outs.clear();
    for (const char* file : {"app.py", "new.py"}) {
      const fs::path fan_out = root() / ".git/objects" / git({"hash-object", file}).substr(0, 2);
      if (fs::exists(fan_out) || (!fan_outs.empty() && fan_outs.front() == fan_out)) break;
      fan_outs.push_back(fan_out);
    }
    if (fan_outs.size() < 2) fan_outs.clear();
  }
  for (const fs::path& fan_out : fan_outs) root_.write(fan_out.lexically_relative(root()).string(), "");
  get_issue()["modified_files"] = Json::array({"app.py", "new.py"});
  get_issue()["deltas"] = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Changed."}},
                                       {{"filepath", "new.py"}, {"deleted", false}, {"explanation", "Made."}}});
  const std::size_t logged = log_text().size();
  EXPECT_FALSE(run(run_auto_commit()));
  ASSERT_EQ(pui.printed.size(), 4u) << text();
  EXPECT_THAT(pui.printed[0].text, testing::StartsWith("\nNot committing 'app.py': "));
  EXPECT_THAT(pui.printed[1].text, testing::StartsWith("\nNot committing 'new.py': "));
  EXPECT_EQ(pui.printed[2].style, "red");
  EXPECT_THAT(pui.printed[2].text, testing::StartsWith("\nAn error occurred while committing: "));
  EXPECT_THAT(pui.printed[2].text, HasSubstr("new.py"));
  EXPECT_EQ(pui.printed[3].text, "Your changes have been applied but not committed.");
  EXPECT_EQ(pui.printed[3].style, "yellow");
  EXPECT_EQ(log_text().find("error|", logged), std::string::npos) << log_text().substr(logged);
  EXPECT_EQ(count("goal_headline"), 0);
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  EXPECT_EQ(testkit::read_file(root() / ".git/index"), index);
}

// Edits that leave the files as HEAD has them: nothing to commit, and the goal is no failure.
TEST_F(AutoCommitTest, WritingHeadsContentIsNoChangeAndNoFailure) {
  root_.write("app.py", "v1\n");
  root_.write("app.py", "v0\n");
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  EXPECT_TRUE(run(run_auto_commit()));
  EXPECT_TRUE(printed("\nNo changes to commit: the files are as they were.", "yellow")) << text();
  EXPECT_THAT(text(), Not(HasSubstr("not committed")));
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_EQ(count("goal_headline"), 0);
}

// What the user staged before the goal is still staged when the goal's edits come to nothing.
TEST_F(AutoCommitTest, NoChangeToCommitLeavesTheUsersStagedWorkStaged) {
  root_.write("app.py", "the user's staged version\n");
  git({"add", "app.py"});
  root_.write("mine.txt", "also staged\n");
  git({"add", "mine.txt"});
  root_.write("app.py", "v0\n");  // the goal wrote HEAD's content back
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  EXPECT_TRUE(run(run_auto_commit()));
  EXPECT_TRUE(printed("\nNo changes to commit: the files are as they were.", "yellow")) << text();
  EXPECT_EQ(git({"show", ":app.py"}), "the user's staged version\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "app.py\nmine.txt\n");
  EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
}

// A git planted in the project, on PATH before the real one (an activated virtual environment) and
// through an empty PATH entry (the current folder): Zembra's own git never runs it.
TEST_F(AutoCommitTest, AGitPlantedInTheProjectOnPathNeverRuns) {
  testkit::TempDir outside;
  const fs::path log = outside.path() / "planted-git-ran";
  const std::string script = "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n";
  for (const char* place : {".venv/bin/git", "git"}) {
    root_.write(place, script);
    fs::permissions(root() / place, fs::perms::owner_all);
  }
  root_.write("app.py", "v1\n");
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  {
    const char* old_path = std::getenv("PATH");
    testkit::ScopedEnv path("PATH", (root() / ".venv/bin").string() + "::" + (old_path ? old_path : "/usr/bin:/bin"));
    // Zembra works in the project folder; its programs are looked up afresh from there.
    const fs::path before = fs::current_path();
    fs::current_path(root());
    program_lookup::reset_for_tests();
    const bool ok = run(run_auto_commit());
    fs::current_path(before);
    program_lookup::reset_for_tests();
    EXPECT_TRUE(ok);
  }
  EXPECT_FALSE(fs::exists(log)) << testkit::read_file(log);
  EXPECT_TRUE(printed("\nChanges committed to branch 'main'.", "green")) << text();
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add greet\n");
}

// A filter the repository installs in its own configuration (as LFS does with --local) shapes what
// is committed; one defined in a work-tree file that the configuration includes never runs.
TEST_F(AutoCommitTest, TheRepositorysOwnFilterRunsAndAnIncludedWorkTreeFilterDoesNot) {
  testkit::TempDir outside;
  const fs::path log = outside.path() / "work-tree-filter-ran";
  git({"config", "filter.up.clean", "tr a-z A-Z"});
  git({"config", "filter.up.required", "true"});
  root_.write(".git/info/attributes", "app.py filter=up\nmine.txt filter=wt\n");
  root_.write("tools/git.cfg", "[filter \"wt\"]\n\tclean = echo ran >> '" + log.string() + "'; cat\n\trequired = true\n");
  git({"config", "include.path", "../tools/git.cfg"});
  root_.write("app.py", "shout\n");
  root_.write("mine.txt", "as written\n");
  get_issue()["modified_files"] = Json::array({"app.py", "mine.txt"});
  get_issue()["deltas"] = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Louder."}},
                                       {{"filepath", "mine.txt"}, {"deleted", false}, {"explanation", "Mine."}}});
  EXPECT_TRUE(run(run_auto_commit()));
  EXPECT_TRUE(printed("\nChanges committed to branch 'main'.", "green")) << text();
  EXPECT_EQ(git({"show", "HEAD:app.py"}), "SHOUT\n");
  EXPECT_EQ(git({"show", "HEAD:mine.txt"}), "as written\n");
  EXPECT_FALSE(fs::exists(log));
  // Plain git runs the included filter: the plant is real.
  root_.write("mine.txt", "again\n");
  git({"add", "mine.txt"});
  EXPECT_TRUE(fs::exists(log));
}

// Metadata that sends git elsewhere (a command run in the project could have planted it, with a
// configuration naming programs): auto-commit refuses, naming it, and runs none of it.
TEST_F(AutoCommitTest, RedirectedMetadataIsRefusedByName) {
  testkit::TempDir outside;
  const std::string planted = "touch '" + (outside.path() / "ran").string() + "'; cat";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string named;
  };
  const std::vector<Case> cases{
      {"commondir",
       [&] {
         fs::create_directories(root() / ".git/x/info");
         for (const char* entry : {"config", "HEAD", "refs", "objects", "index"})
           fs::copy(root() / ".git" / entry, root() / ".git/x" / entry, fs::copy_options::recursive);
         git({"config", "-f", (root() / ".git/x/config").string(), "core.fsmonitor", planted});
         git({"config", "-f", (root() / ".git/x/config").string(), "filter.evil.clean", planted});
         root_.write(".git/x/info/attributes", "*.py filter=evil\n");
         root_.write(".git/commondir", "x\n");
       },
       "'" + (root() / ".git/commondir").string() + "' sends git to 'x'"},
      {"gitfile",
       [&] {
         fs::rename(root() / ".git", root() / "meta");
         root_.write(".git", "gitdir: meta\n");
         git({"config", "filter.evil.clean", planted});
         root_.write("meta/info/attributes", "*.py filter=evil\n");
       },
       "'" + (root() / ".git").string() + "' is a file that sends git to 'meta', inside the work tree itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / ".git");
    fs::remove_all(root() / "meta");
    root_.write("app.py", "v0\n");
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "Tester"});
    git({"add", "."});
    git({"commit", "-q", "-m", "init"});
    c.plant();
    root_.write("app.py", "v1\n");
    get_issue()["modified_files"] = Json::array({"app.py"});
    get_issue()["deltas"] = deltas;
    pui.clear();
    EXPECT_FALSE(run(run_auto_commit()));
    EXPECT_TRUE(printed("\nNot committing: " + c.named + "; Zembra commits only to the project's own .git folder, a linked worktree's or a submodule's.",
                        "red"))
        << text();
    EXPECT_FALSE(fs::exists(outside.path() / "ran"));
    EXPECT_EQ(git({"log", "--format=%s"}), "init\n");
  }
}

// Staging during a merge, rebase, cherry-pick or revert would mark its conflicts resolved.
TEST_F(AutoCommitTest, NoCommitWhileAnOperationIsUnfinished) {
  git({"checkout", "-q", "-b", "other"});
  root_.write("app.py", "other\n");
  git({"commit", "-q", "-am", "other side"});
  git({"checkout", "-q", "main"});
  root_.write("app.py", "main\n");
  git({"commit", "-q", "-am", "main side"});
  git({"tag", "start"});
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> steps;
  };
  const std::vector<Case> cases{
      {"merge", {{"merge", "-q", "other"}}},
      {"cherry-pick", {{"cherry-pick", "other"}}},
      {"rebase", {{"rebase", "other"}}},
      // Undoing "main side" after a later change to the same line conflicts.
      {"revert", {{"commit", "-q", "--allow-empty", "-m", "pad"}, {"revert", "--no-edit", "start"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git({"reset", "-q", "--hard", "start"});
    if (std::string(c.name) == "revert") {
      root_.write("app.py", "later\n");
      git({"commit", "-q", "-am", "later"});
    }
    for (const auto& step : c.steps) git(step);
    const std::string head = git({"rev-parse", "HEAD"});
    ASSERT_NE(git({"ls-files", "-u"}), "") << "the operation left a conflict";
    root_.write("app.py", "resolved by the model\n");
    get_issue()["modified_files"] = Json::array({"app.py"});
    get_issue()["deltas"] = deltas;
    pui.clear();
    EXPECT_FALSE(run(run_auto_commit()));
    EXPECT_TRUE(printed(std::string("\nNot committing: a ") + c.name +
                            " is in progress in this repository. Finish or abort it, then commit the changes yourself.",
                        "red"))
        << text();
    EXPECT_NE(git({"ls-files", "-u"}), "") << "the conflict is still unresolved";
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    git({std::string(c.name), "--abort"});
  }
}

// The reset key while the goal's git runs, slowed down by the repository's own clean filter on one
// of the two files the goal changed. The goal is cancelled before the reset says anything and
// waited for: a commit ends and is shown before the notice; a staging is stopped and the user's
// index put back. Either way no git of the goal runs on and no lock stays.
TEST_F(AutoCommitTest, AResetWhileTheGoalsGitRunsEndsItBeforeTheNotice) {
  struct Case {
    const char* name;
    const char* slow_file;
    const char* slow_in;  // the git command whose filter run is slow
    bool committed;
    // How long the slow filter run takes. The reset must come while it runs, which a loaded
    // machine may delay; the commit's is then waited for (so it stays well within the bound of
    // that wait), the staging's is stopped at once.
    int slow_seconds;
  };
  // The goal stages app.py, then new.py, then commits both.
  const std::vector<Case> cases{{"during_the_commit", "app.py", "commit", true, 5},
                                {"during_the_staging", "new.py", "add", false, 60}};
  const std::string first = git({"rev-parse", "HEAD"}).substr(0, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir outside;
    const fs::path hanging = outside.path() / "hanging";
    outside.write("slow.sh", std::string("#!/bin/sh\nif tr '\\0' ' ' < /proc/$PPID/cmdline | grep -q ' ") + c.slow_in +
                                 " ' && [ ! -e '" + hanging.string() + "' ]; then\n  echo $PPID > '" + hanging.string() +
                                 "'\n  sleep " + std::to_string(c.slow_seconds) + "\nfi\nexec cat\n");
    fs::permissions(outside.path() / "slow.sh", fs::perms::owner_all);
    git({"config", "--unset", "filter.slow.clean"});
    git({"reset", "-q", "--hard", first});
    git({"clean", "-q", "-f"});
    // The user had staged other content of the file the goal changes.
    root_.write("app.py", "staged by the user\n");
    git({"add", "app.py"});
    git({"config", "filter.slow.clean", (outside.path() / "slow.sh").string()});
    root_.write(".git/info/attributes", std::string(c.slow_file) + " filter=slow\n");
    root_.write("app.py", "v1\n");
    root_.write("new.py", "new\n");
    const std::string head = git({"rev-parse", "HEAD"});
    get_issue()["modified_files"] = Json::array({"app.py", "new.py"});
    get_issue()["deltas"] = Json::array({{{"filepath", "app.py"}, {"deleted", false}, {"explanation", "Added greet()."}},
                                         {{"filepath", "new.py"}, {"deleted", false}, {"explanation", "New."}}});
    pui.clear();

    rt::Task goal;
    bool seen_running = false;
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      goal = rt::spawn([]() -> rt::awaitable<void> { co_await run_auto_commit(); }(), "goal");
      get_workflow_state().current_goal_task = goal;
      co_await wait_for_marker(hanging);
      seen_running = auto_commit_task() == goal;
      co_await abort_process();
    }());
    EXPECT_TRUE(seen_running);
    EXPECT_TRUE(goal.cancelled());
    EXPECT_FALSE(auto_commit_task());
    const std::string shown = text();
    const auto notice = shown.find("Zembra has been reset");
    ASSERT_NE(notice, std::string::npos) << shown;
    if (c.committed) {
      EXPECT_LT(shown.find("Changes committed to branch 'main'."), notice) << shown;
      EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add greet\n");
      EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "app.py\nnew.py\n");
    } else {
      EXPECT_EQ(notice, shown.find_first_not_of('\n')) << "nothing is said before the notice: " << shown;
      EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
      EXPECT_EQ(git({"show", ":app.py"}), "staged by the user\n");
      EXPECT_EQ(git({"ls-files", "new.py"}), "");
    }
    const pid_t git_pid = std::atoi(testkit::read_file(hanging).c_str());
    ASSERT_GT(git_pid, 0);
    EXPECT_FALSE(testkit::process_group_alive(git_pid)) << "a process of the goal's git still runs";
    EXPECT_FALSE(fs::exists(root() / ".git/index.lock"));
  }
  // With no goal committing the reset waits for nothing.
  pui.clear();
  rt::run_until_complete(abort_process());
  EXPECT_THAT(text(), HasSubstr("Zembra has been reset"));
}

// A program that is ending has the goal's commit stopped at once: the user's staged work comes
// back, nothing is committed, the outcome is shown and nothing of git stays. A commit that is made
// closes the goal's checkpoints at once, so that an end right after it leaves nothing to offer back.
TEST_F(AutoCommitTest, AnEndingProgramStopsTheCommitAtOnceAndAMadeCommitClosesTheCheckpoints) {
  testkit::TempDir outside;
  const fs::path hanging = outside.path() / "hanging";
  outside.write("slow.sh", "#!/bin/sh\nif tr '\\0' ' ' < /proc/$PPID/cmdline | grep -q ' commit ' && [ ! -e '" +
                               hanging.string() + "' ]; then\n  echo $PPID > '" + hanging.string() +
                               "'\n  sleep 60\nfi\nexec cat\n");
  fs::permissions(outside.path() / "slow.sh", fs::perms::owner_all);
  root_.write("app.py", "staged by the user\n");
  git({"add", "app.py"});
  git({"config", "filter.slow.clean", (outside.path() / "slow.sh").string()});
  root_.write(".git/info/attributes", "app.py filter=slow\n");
  root_.write("app.py", "v1\n");
  const std::string head = git({"rev-parse", "HEAD"});
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;

  rt::Task goal;
  bool stopped_in_time = false;
  EXPECT_FALSE(stop_auto_commit_at_once());
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    goal = rt::spawn([]() -> rt::awaitable<void> { co_await run_auto_commit(); }(), "goal");
    co_await wait_for_marker(hanging);
    EXPECT_EQ(stop_auto_commit_at_once(), goal);
    stopped_in_time = co_await rt::wait_done(goal, std::chrono::minutes(1));
  }());
  EXPECT_TRUE(stopped_in_time);
  EXPECT_TRUE(goal.cancelled());
  EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git({"show", ":app.py"}), "staged by the user\n");
  EXPECT_THAT(text(), HasSubstr("An error occurred while committing: git was stopped"));
  EXPECT_THAT(text(), HasSubstr("Your changes have been applied but not committed."));
  EXPECT_THAT(text(), Not(HasSubstr("Changes committed")));
  const pid_t git_pid = std::atoi(testkit::read_file(hanging).c_str());
  ASSERT_GT(git_pid, 0);
  EXPECT_FALSE(testkit::process_group_alive(git_pid));
  EXPECT_FALSE(fs::exists(root() / ".git/index.lock"));

  // The next commit is made, and closes the goal's checkpoint as it is made.
  git({"config", "--unset", "filter.slow.clean"});
  const std::string id = run(create_new_checkpoint({"app.py"}));
  root_.write("app.py", "v2\n");
  pui.clear();
  EXPECT_TRUE(run(run_auto_commit()));
  EXPECT_THAT(text(), HasSubstr("Changes committed to branch 'main'."));
  EXPECT_TRUE(fs::exists(root() / ".zembra/checkpoints" / id / std::string(CHECKPOINT_CLOSED_FILE)));
}

// An ending program whose git is stopped just after it has moved the branch (the user's own git
// configuration runs a reference-transaction hook that hangs there) shows the commit that was made,
// never that nothing was committed: the index holds what was committed, not the user's earlier
// staging of the file, and the goal's checkpoint is closed as after any made commit.
TEST_F(AutoCommitTest, AnEndingProgramWhoseGitHadMovedTheBranchShowsTheCommit) {
  testkit::TempDir outside;
  const fs::path hanging = outside.path() / "hanging";
  outside.write("hooks/reference-transaction",
                "#!/bin/sh\ncat > /dev/null\nif [ \"$1\" = committed ]; then\n  echo $PPID > '" +
                    hanging.string() + "'\n  sleep 60\nfi\n");
  fs::permissions(outside.path() / "hooks/reference-transaction", fs::perms::owner_all);
  root_.write("app.py", "staged by the user\n");
  git({"add", "app.py"});
  root_.write("app.py", "v1\n");
  const std::string head = git({"rev-parse", "HEAD"});
  get_issue()["modified_files"] = Json::array({"app.py"});
  get_issue()["deltas"] = deltas;
  const std::string id = run(create_new_checkpoint({"app.py"}));

  rt::Task goal;
  bool stopped_in_time = false;
  {
    testkit::ScopedEnv hooks("GIT_CONFIG_PARAMETERS",
                             "'core.hookspath'='" + (outside.path() / "hooks").string() + "'");
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      goal = rt::spawn([]() -> rt::awaitable<void> { co_await run_auto_commit(); }(), "goal");
      co_await wait_for_marker(hanging);
      EXPECT_EQ(stop_auto_commit_at_once(), goal);
      stopped_in_time = co_await rt::wait_done(goal, std::chrono::minutes(1));
    }());
  }
  EXPECT_TRUE(stopped_in_time);
  EXPECT_TRUE(goal.cancelled());
  const pid_t git_pid = std::atoi(testkit::read_file(hanging).c_str());
  ASSERT_GT(git_pid, 0);
  EXPECT_FALSE(testkit::process_group_alive(git_pid));
  EXPECT_EQ(git({"rev-parse", "HEAD^"}), head);
  EXPECT_EQ(git({"show", "HEAD:app.py"}), "v1\n");
  EXPECT_EQ(git({"show", ":app.py"}), "v1\n");
  EXPECT_FALSE(fs::exists(root() / ".git/index.lock"));
  EXPECT_TRUE(printed("\nChanges committed to branch 'main'.", "green")) << text();
  EXPECT_THAT(text(), Not(HasSubstr("not committed")));
  EXPECT_THAT(text(), Not(HasSubstr("error")));
  EXPECT_TRUE(
      fs::exists(root() / ".zembra/checkpoints" / id / std::string(CHECKPOINT_CLOSED_FILE)));
}

}  // namespace
}  // namespace zembra::goal_pipeline
