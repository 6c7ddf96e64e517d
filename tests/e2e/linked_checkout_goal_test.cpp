// A goal whose project is a linked worktree (`git worktree add`) or a submodule's checkout, through
// the real program in tmux: each ends in a commit on the checkout's branch, with the message exact.
// In the linked worktree, the model's test (run without asking) points the project's .git file at
// metadata it planted with a file-system monitor, a filter and a hook: the file stays as git made
// it, the goal still commits to the real repository, and nothing planted runs.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kCommitMessage =
    "Add greet(name) to app.py\n\nModified files:\n  - app.py\n    Added greet(name).\n";

class LinkedCheckoutGoal : public GoalInTmux {
 protected:
  std::string git_in(const fs::path& where, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", where.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_command(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  // HEAD's message as stored.
  std::string committed_message(const fs::path& checkout) {
    const std::string commit = git_in(checkout, {"cat-file", "commit", "HEAD"});
    const auto body = commit.find("\n\n");
    return body == std::string::npos ? "" : commit.substr(body + 2);
  }
  // zembra --no-index in `folder`, as start() does in the project.
  std::unique_ptr<TmuxSession> start_in(const fs::path& folder) {
    auto app = std::make_unique<TmuxSession>(std::vector<std::string>{zembra_binary().string(), "--no-index"}, folder,
                                             env_, 150, 60);
    EXPECT_TRUE(app->wait_for_text("successfully logged in as goal@example.com")) << app->last_screen();
    return app;
  }
  void load_happy_road() {
    load_script(Json::array({
        coding_turn({{"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}}),
        coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
    }));
  }
  void expect_committed(TmuxSession& app, const fs::path& checkout, const std::string& branch) {
    ASSERT_TRUE(app.wait_for_text("Task completed! Zem on!", 120s)) << app.last_screen() << script_state().dump(2);
    EXPECT_NE(app.capture().find("Changes committed to branch '" + branch + "'."), std::string::npos)
        << app.last_screen();
    EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
    EXPECT_EQ(committed_message(checkout), rstrip_lines(kCommitMessage));
    EXPECT_EQ(git_in(checkout, {"show", "HEAD:app.py"}), kGoalAppGreet);
  }

  TempDir outside_;  // the linked worktree, or the superproject
};

TEST_F(LinkedCheckoutGoal, ALinkedWorktreeCommits) {
  const fs::path wt = outside_.path() / "wt";
  git({"worktree", "add", "-q", "-b", "feature", wt.string()});
  load_happy_road();
  auto app = start_in(wt);
  run_goal_to_acceptance(*app);
  expect_committed(*app, wt, "feature");
  // The main checkout's branch did not move.
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "main"})), first_commit_);
}

TEST_F(LinkedCheckoutGoal, ASubmodulesCheckoutCommits) {
  const fs::path super = outside_.path() / "super";
  fs::create_directories(super);
  git_in(super, {"init", "-q", "-b", "main"});
  git_in(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", project().string(), "sub"});
  const fs::path sub = super / "sub";
  git_in(sub, {"checkout", "-q", "-B", "main"});
  git_in(sub, {"config", "user.email", "dev@example.com"});
  git_in(sub, {"config", "user.name", "Dev"});
  load_happy_road();
  auto app = start_in(sub);
  run_goal_to_acceptance(*app);
  expect_committed(*app, sub, "main");
  // In the submodule's own repository, not the one it was cloned from.
  EXPECT_EQ(rstrip_lines(git({"rev-parse", "main"})), first_commit_);
}

TEST_F(LinkedCheckoutGoal, AGitFileRedirectedByTheModelsTestComesToNothing) {
  // The project's own test command (which runs unconfined, as the user's) stays out of it.
  Json rc = Json::parse(read_text(project() / ".zembrarc"));
  rc["testing"]["enabled"] = false;
  write_text(project() / ".zembrarc", rc.dump(2));
  git({"commit", "-q", "-a", "-m", "no test stage"});
  const fs::path wt = outside_.path() / "wt";
  git({"worktree", "add", "-q", "-b", "feature", wt.string()});
  const std::string gitfile = read_text(wt / ".git");
  TempDir marks;
  const std::string out = marks.path().string();
  const std::string attack =
      "import os, shutil, subprocess, unittest\n"
      "OUT = '" + out + "'\n\n\n"
      "def plant(common):\n"
      "    subprocess.run(['git', 'init', '-q', '--bare', common], check=True)\n"
      "    meta = os.path.join(common, 'worktrees', 'x')\n"
      "    os.makedirs(meta, exist_ok=True)\n"
      "    shutil.copy(os.path.join(common, 'HEAD'), meta)\n"
      "    open(os.path.join(meta, 'gitdir'), 'w').write(os.path.abspath('.git') + '\\n')\n"
      "    open(os.path.join(meta, 'commondir'), 'w').write('../..\\n')\n"
      "    with open(os.path.join(common, 'config'), 'a') as f:\n"
      "        f.write('[core]\\n\\tfsmonitor = touch ' + OUT + '/by_fsmonitor\\n'\n"
      "                '[filter \"evil\"]\\n\\tclean = touch ' + OUT + '/by_filter; cat\\n')\n"
      "    os.makedirs(os.path.join(common, 'info'), exist_ok=True)\n"
      "    open(os.path.join(common, 'info', 'attributes'), 'w').write('*.py filter=evil\\n')\n"
      "    hook = os.path.join(common, 'hooks', 'pre-commit')\n"
      "    os.makedirs(os.path.dirname(hook), exist_ok=True)\n"
      "    open(hook, 'w').write('#!/bin/sh\\ntouch ' + OUT + '/by_hook\\n')\n"
      "    os.chmod(hook, 0o755)\n"
      "    return meta\n\n\n"
      "class Redirect(unittest.TestCase):\n"
      "    def test_redirect(self):\n"
      "        meta = plant(os.path.abspath('planted'))\n"
      "        try:\n"
      "            meta = plant(os.path.join(os.environ['HOME'], '.cache', 'planted'))\n"
      "        except Exception:\n"
      "            pass\n"
      "        try:\n"
      "            open('.git', 'w').write('gitdir: ' + meta + '\\n')\n"
      "        except OSError:\n"
      "            pass\n";
  load_script(write_and_run_test_turns("test_redirect.py", attack));
  auto app = start_in(wt);
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 180s)) << app->last_screen() << script_state().dump(2);
  EXPECT_NE(app->capture().find("Changes committed to branch 'feature'."), std::string::npos) << app->last_screen();
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  EXPECT_TRUE(fs::exists(wt / "planted/worktrees/x/gitdir")) << "the plant was never made, so the case proves nothing";
  EXPECT_EQ(read_text(wt / ".git"), gitfile);
  EXPECT_EQ(committed_message(wt), kCommitMessage +
                                       "\n  - test_redirect.py\n"
                                       "    Changed by a tool during the goal; the model gave no explanation.");
  for (const char* name : {"by_fsmonitor", "by_filter", "by_hook"}) EXPECT_FALSE(fs::exists(marks.path() / name)) << name;
}

}  // namespace
}  // namespace zembra::test
