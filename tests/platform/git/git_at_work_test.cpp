// Which gits are at work in a repository, found through /proc: where each works (its folder, what
// its environment or command line names), never a git of Zembra's own nor one it started.
#include "platform/git/git_at_work.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;

TEST(GitsAtWork, AGitIsFoundByWhereItWorksAndNeverWhenItIsOurs) {
  zembra::testkit::TempDir dir;
  zembra::testkit::ScopedEnv home{"HOME", (dir / "home").string()};
  zembra::testkit::ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
  dir.write("home/.gitconfig", "[user]\n\temail = t@example.com\n\tname = Tester\n");
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  const fs::path other = fs::canonical(dir.path()) / "other";
  for (const auto& r : {repo, other}) {
    fs::create_directories(r / "sub");
    ASSERT_EQ(zembra::test::run_command({"git", "-C", r.string(), "init", "-q", "-b", "main"}).status, 0);
    ASSERT_EQ(zembra::test::run_command({"git", "-C", r.string(), "commit", "-q", "--allow-empty", "-m", "one"}).status, 0);
  }
  const fs::path linked = fs::canonical(dir.path()) / "linked";
  ASSERT_EQ(zembra::test::run_command({"git", "-C", repo.string(), "worktree", "add", "-q", linked.string()}).status, 0);
  // The editor of each git below: says it is editing, then waits on a FIFO.
  const fs::path editor = dir / "editor.sh";
  dir.write("editor.sh", "#!/bin/sh\ntouch \"$0.editing\"\nread line < \"$0.release\"\necho msg > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path cwd;
    std::vector<std::string> options;  // git's own, before its command
    std::map<std::string, std::string> env;
    bool ours;
    bool found;
  };
  const Case cases[] = {
      {"in a folder of its work tree", repo / "sub", {}, {}, false, true},
      {"in its metadata folder", repo / ".git", {"--work-tree", repo.string()}, {}, false, true},
      {"in a linked worktree of it", linked, {}, {}, false, true},
      {"in another repository", other, {}, {}, false, false},
      {"elsewhere, its GIT_DIR the repository's", other / "sub", {}, {{"GIT_DIR", (repo / ".git").string()}}, false, true},
      {"elsewhere, its --git-dir the repository's", other, {"--git-dir=" + (repo / ".git").string()}, {}, false, true},
      {"in its work tree, one of ours", repo, {}, {}, true, false},
  };
  git::RepositoryFolders folders = git::repository_folders(repo / "sub");
  ASSERT_EQ(folders.work_tree, repo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(editor.string() + ".editing");
    fs::remove(editor.string() + ".release");
    ASSERT_EQ(::mkfifo((editor.string() + ".release").c_str(), 0600), 0);
    proc::Options o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), c.options.begin(), c.options.end());
    for (const char* arg : {"commit", "-q", "--allow-empty"}) o.argv.push_back(arg);
    o.cwd = c.cwd;
    for (const auto& [name, value] : c.env) o.env_overrides[name] = value;
    o.env_overrides["GIT_EDITOR"] = editor.string();
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    auto git_run = proc::Process::start(o);
    ASSERT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(editor.string() + ".editing"); }))
        << "the git never reached its editor";
    const git::ProcessStamp stamp{git_run.pid(), proc::start_ticks(git_run.pid())};
    std::vector<git::ProcessStamp> ours;
    if (c.ours) ours.push_back(stamp);
    const auto found = git::gits_at_work(folders, ours);
    // found.unseen depends on the machine (a process of this user that cannot be looked at): not judged here.
    const bool seen = std::find(found.gits.begin(), found.gits.end(), stamp) != found.gits.end();
    EXPECT_EQ(seen, c.found) << found.named();
    if (c.found) EXPECT_EQ(found.named(), "git (process " + std::to_string(stamp.pid) + ") runs in it");
    std::ofstream(editor.string() + ".release") << "go\n";
    EXPECT_EQ(rt::run_until_complete(git_run.wait()), 0);
    EXPECT_FALSE(git::still_runs(stamp));
  }
}

// A git on its way out has let go of its memory: for a moment its folder can still be looked at
// and its environment cannot, by anyone. It works nowhere then: it is not taken for a git of this
// user's that hides where it works (which would keep a start waiting for a git that has ended).
// Gits that end one after another elsewhere while the repository is looked over again and again.
TEST(GitsAtWork, AGitThatIsEndingIsNotTakenForOneThatCannotBeLookedAt) {
  zembra::testkit::TempDir dir;
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  fs::create_directories(repo);
  fs::create_directories(dir / "elsewhere");
  ASSERT_EQ(zembra::test::run_command({"git", "-C", repo.string(), "init", "-q"}).status, 0);
  const git::RepositoryFolders folders = git::repository_folders(repo);
  const fs::path pids = dir / "pids";
  proc::Options o;
  o.argv = {"sh", "-c",
            "i=0; while [ $i -lt 400 ]; do git --version >/dev/null & echo $! >> \"$0\"; wait; i=$((i+1)); done",
            pids.string()};
  o.cwd = dir / "elsewhere";
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto gits = proc::Process::start(o);
  const git::ProcessStamp loop{gits.pid(), proc::start_ticks(gits.pid())};
  std::vector<std::string> unseen;
  while (git::still_runs(loop)) {
    const auto found = git::gits_at_work(folders, {});
    EXPECT_TRUE(found.gits.empty()) << found.named();
    if (!found.unseen.empty()) unseen.push_back(found.unseen);
  }
  EXPECT_EQ(rt::run_until_complete(gits.wait()), 0);
  std::ifstream listed(pids);
  std::vector<std::string> ended;
  for (std::string pid; listed >> pid;) ended.push_back("(process " + pid + ")");
  EXPECT_EQ(ended.size(), 400U);
  // Another process of this user that cannot be looked at may run meanwhile: only these gits are judged.
  for (const auto& why : unseen)
    for (const auto& pid : ended) EXPECT_EQ(why.find(pid), std::string::npos) << why;
}

}  // namespace
