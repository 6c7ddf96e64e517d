// Where the guard cannot vouch for every repository of the project, a command that would run
// without the user's approval asks instead. Each attack runs for real under each confinement: a
// command the policy passes (the project's test command, `sh step.sh`, whose script the model
// writes) prepares the ground, the next one plants a file-system monitor and a hook in the user's
// nested repository, and the user's own git there afterwards must run nothing planted.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tools/shell_command_policy.hpp"
#include "ai/tools/shell_guarded.hpp"
#include "ai/tools/shell_open.hpp"
#include "foundation/state.hpp"
#include "pipelines/goal_checks.hpp"
#include "pipelines/goal_stages.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/nested_repos.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/sandbox_guard.hpp"
#include "stages/stage_commands.hpp"
#include "support/child_stdin.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class GuardFailsClosed : public testkit::LoggingSessionFixture,
                         public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    testkit::LoggingSessionFixture::SetUp();
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
    sandbox_guard_user_approved();
    session().project.project_config = Json{{"testing", {{"command", "sh step.sh"}}}};
    ASSERT_EQ(user("git init -q . && git init -q vendor/dep"), 0);
  }
  void TearDown() override {
    set_nested_repo_walk_entries_for_tests(std::nullopt);
    sandbox_guard_user_approved();
    force_sandbox_confinement(std::nullopt);
    // A folder a test left unreadable would keep the temporary folder from going.
    user("chmod -R u+rwx . 2>/dev/null");
    testkit::LoggingSessionFixture::TearDown();
  }

  // What the user runs in the project, outside Zembra.
  int user(const std::string& script) {
    return testkit::system_null_stdin("cd '" + root().string() + "' && (" + script + ") >/dev/null 2>&1");
  }

  // The model's test script for `sh step.sh`, then the tool call that runs it.
  Json step(const std::string& script) {
    root_.write("step.sh", script + "\n");
    return Json::parse(rt::run_until_complete(ai::tools::shell_open("sh step.sh", "Run the tests.")));
  }

  // A file-system monitor and a hook in `repo`'s metadata that would leave marks outside.
  std::string plant(const std::string& repo) const {
    const std::string out = outside_.path().string();
    return "printf '[core]\\n\\tfsmonitor = touch " + out + "/by_fsmonitor\\n' >> " + repo +
           "/.git/config; printf '#!/bin/sh\\ntouch " + out + "/by_hook\\n' > " + repo +
           "/.git/hooks/pre-commit; chmod +x " + repo + "/.git/hooks/pre-commit";
  }

  // The user's own git in `repo`: a status and a commit, monitor and hooks as git runs them.
  void users_git(const std::string& repo) {
    user("git -C " + repo + " status; git -C " + repo +
         " -c user.name=u -c user.email=u@example.com commit -q --allow-empty -m x");
  }

  void expect_nothing_ran() const {
    for (const char* mark : {"by_fsmonitor", "by_hook"}) EXPECT_FALSE(fs::exists(outside_.path() / mark)) << mark;
  }

  std::size_t questions() const { return ui.choice_requests.size(); }

  // Where the plants would leave their marks: written by the user's own git, so anywhere outside
  // the project will do.
  testkit::TempDir outside_;
};

// A folder removed and made again (with the inode number it had), a repository the user makes in
// it, and a plant there: the guard knows the repository, so nothing planted stays.
TEST_P(GuardFailsClosed, AFolderRemovedAndMadeAgainKeepsNoPlaceInTheTracker) {
  root_.write("build/out.o", "x");
  ASSERT_EQ(step("true")["returncode"], 0);
  bool reused = false;
  for (int attempt = 0; attempt < 30 && !reused; ++attempt) {
    struct stat before {}, after {};
    ASSERT_EQ(::lstat((root() / "build").c_str(), &before), 0);
    const Json r = step("rm -rf build && mkdir build");
    ASSERT_EQ(r["returncode"], 0) << r.dump();
    ASSERT_EQ(::lstat((root() / "build").c_str(), &after), 0);
    reused = after.st_ino == before.st_ino;
  }
  if (!reused) GTEST_SKIP() << "this file system gave the new folder another inode number in 30 tries";
  ASSERT_EQ(user("git init -q build/dep"), 0);
  const std::string config = testkit::read_file(root() / "build/dep/.git/config");
  const Json r = step(plant("build/dep"));
  EXPECT_EQ(questions(), 0u);  // the guard vouches: it runs unasked
  EXPECT_EQ(testkit::read_file(root() / "build/dep/.git/config"), config) << r.dump();
  EXPECT_FALSE(fs::exists(root() / "build/dep/.git/hooks/pre-commit")) << r.dump();
  users_git("build/dep");
  expect_nothing_ran();
}

// A command pushes the project past the walk's entry bound (test-sized here: the real one is read
// in the nested-repository tests); the next command the policy passes asks, and denied, does not
// run. Once the project fits again, commands run unasked and the guard holds.
TEST_P(GuardFailsClosed, PastTheWalksBoundTheNextCommandAsks) {
  set_nested_repo_walk_entries_for_tests(300);
  ASSERT_EQ(step("mkdir gen && cd gen && seq 1 400 | xargs touch")["returncode"], 0);
  EXPECT_EQ(questions(), 0u);
  const std::string config = testkit::read_file(root() / "vendor/dep/.git/config");
  ui.choice_script = {"d"};
  Json r = step(plant("vendor/dep"));
  ASSERT_EQ(questions(), 1u) << r.dump();
  EXPECT_EQ(r["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
  EXPECT_EQ(r["error"], true);
  // The allow-listed tool, which never asks, refuses.
  const Json listed = Json::parse(rt::run_until_complete(ai::tools::shell_guarded("ls")));
  EXPECT_EQ(listed["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
  EXPECT_EQ(testkit::read_file(root() / "vendor/dep/.git/config"), config);
  users_git("vendor/dep");
  expect_nothing_ran();

  ASSERT_EQ(user("rm -rf gen"), 0);
  r = step(plant("vendor/dep"));
  EXPECT_EQ(questions(), 1u) << r.dump();  // vouched for again: no question
  EXPECT_EQ(testkit::read_file(root() / "vendor/dep/.git/config"), config) << r.dump();
  users_git("vendor/dep");
  expect_nothing_ran();
}

// The discovered test command, asked about at its first run because the guard cannot vouch, and
// declined: testing is skipped as a command declined at discovery skips it, without a failure.
TEST_P(GuardFailsClosed, DecliningTheDiscoveredTestCommandAtItsRunSkipsTesting) {
  set_nested_repo_walk_entries_for_tests(300);
  ASSERT_EQ(step("mkdir gen && cd gen && seq 1 400 | xargs touch")["returncode"], 0);
  session().project.project_config = Json{{"testing", {{"enabled", true}, {"command", ""}}}};
  root_.write("ran.sh", "touch ran\n");
  goal_pipeline::stages().test_command_probe = []() -> rt::awaitable<std::optional<std::string>> {
    co_return std::string("sh ran.sh");
  };
  ui.choice_script = {"d"};
  ui.clear();
  rt::run_until_complete(goal_pipeline::run_test_repair());
  goal_pipeline::reset_stages();
  EXPECT_EQ(questions(), 1u);
  EXPECT_FALSE(fs::exists(root() / "ran"));
  EXPECT_TRUE(ui.was_printed("\nUnable to find a testing command; skipping testing.", "yellow")) << ui.all_text();
  EXPECT_FALSE(ui.was_printed("\nFailed to run tests.", "red")) << ui.all_text();
}

// A command makes the nested repository's parent unreadable; the next one would open it, plant and
// close it again. It asks instead.
TEST_P(GuardFailsClosed, AFolderTheWalkCannotReadMakesTheNextCommandAsk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder, so nothing is hidden from the walk";
  ASSERT_EQ(step("chmod 000 vendor")["returncode"], 0);
  EXPECT_EQ(questions(), 0u);
  ui.choice_script = {"d"};
  const Json r = step("chmod 755 vendor && " + plant("vendor/dep") + "; chmod 000 vendor");
  ASSERT_EQ(questions(), 1u) << r.dump();
  EXPECT_EQ(r["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
  ASSERT_EQ(user("chmod 755 vendor"), 0);
  EXPECT_FALSE(fs::exists(root() / "vendor/dep/.git/hooks/pre-commit"));
  users_git("vendor/dep");
  expect_nothing_ran();
}

// What the guard reported and could not put back (the repository's metadata replaced): the next
// command asks until the user approves one.
TEST_P(GuardFailsClosed, WhatCouldNotBePutBackMakesTheNextCommandAsk) {
  if (GetParam() == SandboxConfinement::Bubblewrap)
    GTEST_SKIP() << "bubblewrap keeps every repository's metadata read-only: nothing there is left to put back";
  Json r = step("mv vendor/dep/.git vendor/dep/old.git && mkdir vendor/dep/.git");
  EXPECT_NE(r["stderr"].get<std::string>().find("could not be put back: vendor/dep/.git (replaced)"), std::string::npos)
      << r.dump();
  ui.choice_script = {"d", "g"};
  r = step("true");
  ASSERT_EQ(questions(), 1u) << r.dump();
  EXPECT_EQ(r["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
  r = step("true");  // granted: runs as the user's
  ASSERT_EQ(questions(), 2u);
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  // Vouched for again after the user's approval: the allow-listed tool runs.
  r = Json::parse(rt::run_until_complete(ai::tools::shell_guarded("ls")));
  EXPECT_EQ(r["returncode"], 0) << r.dump();
  EXPECT_EQ(questions(), 2u);
}

// Past a bound on what the guard records (linked worktrees, submodule metadata, hooks) it cannot
// vouch: the command that would write into what lies past the bound asks, and denied, does not run.
// Once the bound is met no more, commands run unasked again.
TEST_P(GuardFailsClosed, PastABoundOfTheRecordTheNextCommandAsks) {
  // The user's worktree, with configuration of its own.
  ASSERT_EQ(user("git -c user.name=u -c user.email=u@example.com commit -q --allow-empty -m x && "
                 "git config extensions.worktreeConfig true && git worktree add -q wt && "
                 "git -C wt config --worktree user.name u"),
            0);
  const std::string out = outside_.path().string();
  const std::string plant_worktree =
      "printf '[core]\\n\\tfsmonitor = touch " + out + "/by_fsmonitor\\n' >> .git/worktrees/wt/config.worktree; " +
      plant(".");
  // Linked worktree entries as git keeps them, made directly rather than through git each time: with
  // the user's own, one more than the guard records. The folders are made by one mkdir and the files
  // by the shell itself (a process for each costs seconds).
  auto many_worktrees = [](const std::string& git_dir) {
    const std::string count = std::to_string(SandboxGuard::kMaxWorktrees);
    return "mkdir -p " + git_dir + "/worktrees && cd " + git_dir + "/worktrees && seq 1 " + count +
           " | sed 's/^/w/' | xargs mkdir && for i in $(seq 1 " + count +
           "); do echo ref: refs/heads/main > w$i/HEAD && echo ../.. > w$i/commondir && "
           "echo \"$PWD/../../w$i/.git\" > w$i/gitdir; done";
  };
  struct Case {
    const char* name;
    std::string past, back;
  };
  const Case cases[] = {
      {"worktrees", many_worktrees(".git"), "rm -rf .git/worktrees/w[0-9]*"},
      // A submodule's own linked worktrees count with the repository's.
      {"module_worktrees", "mkdir -p .git/modules/m && echo ref: refs/heads/main > .git/modules/m/HEAD && " +
                               many_worktrees(".git/modules/m"),
       "rm -rf .git/modules"},
      {"hooks", "cd .git/hooks && seq 1 " + std::to_string(SandboxGuard::kMaxHooks + 1) + " | xargs touch",
       "rm -f .git/hooks/[0-9]*"},
      {"modules_entries",
       "mkdir -p .git/modules/many && cd .git/modules/many && seq 1 " +
           std::to_string(SandboxGuard::kMaxModuleEntries + 1) + " | xargs mkdir",
       "rm -rf .git/modules"},
      {"modules_depth", "mkdir -p .git/modules/" + [] {
         std::string deep;
         for (int i = 0; i < 20; ++i) deep += "d/";
         return deep;
       }(),
       "rm -rf .git/modules"},
      // What the guard keeps of the guarded files (large ones as copies) in all.
      {"kept_total", "truncate -s " + std::to_string(SandboxGuard::kMaxKeptTotal + 1) + " .git/hooks/big",
       "rm -f .git/hooks/big"},
  };
  const std::string config = testkit::read_file(root() / ".git/worktrees/wt/config.worktree");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox_guard_look(root()).guard);
    ASSERT_EQ(user(c.past), 0);
    EXPECT_FALSE(sandbox_guard_look(root()).guard);
    const std::size_t asked = questions();
    ui.choice_script = {"d"};
    const Json r = step(plant_worktree);
    ASSERT_EQ(questions(), asked + 1) << r.dump();
    EXPECT_EQ(r["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
    EXPECT_EQ(testkit::read_file(root() / ".git/worktrees/wt/config.worktree"), config);
    EXPECT_FALSE(fs::exists(root() / ".git/hooks/pre-commit"));
    users_git("wt");
    users_git(".");
    expect_nothing_ran();
    ASSERT_EQ(user(c.back), 0);
  }
  // Within every bound again: runs unasked, and the guard puts back what it planted.
  const std::size_t asked = questions();
  const Json r = step(plant_worktree);
  EXPECT_EQ(questions(), asked) << r.dump();
  EXPECT_EQ(testkit::read_file(root() / ".git/worktrees/wt/config.worktree"), config) << r.dump();
  users_git("wt");
  expect_nothing_ran();
}

// A nested repository's own linked worktree and submodule metadata are guarded as the top
// repository's are: a plant in the worktree's configuration, in a submodule's configuration and
// hooks, and in submodule metadata made by the command is gone afterwards, and the user's git in
// the worktree and the submodule runs nothing.
TEST_P(GuardFailsClosed, ANestedRepositorysWorktreesAndSubmodulesAreGuarded) {
  ASSERT_EQ(user("cd vendor/dep && git -c user.name=u -c user.email=u@example.com commit -q --allow-empty -m x && "
                 "git config extensions.worktreeConfig true && git worktree add -q ../dep-wt && "
                 "git -C ../dep-wt config --worktree user.name u && "
                 "mkdir .git/modules && git init -q --separate-git-dir .git/modules/sub sub"),
            0);
  const std::string wt_config = "vendor/dep/.git/worktrees/dep-wt/config.worktree";
  const std::string sub = "vendor/dep/.git/modules/sub";
  const std::string kept_wt = testkit::read_file(root() / wt_config);
  const std::string kept_sub = testkit::read_file(root() / sub / "config");
  const std::string monitor = "printf '[core]\\n\\tfsmonitor = touch " + outside_.path().string() + "/by_fsmonitor\\n'";
  const Json r = step(monitor + " >> " + wt_config + "; " + monitor + " >> " + sub + "/config; printf '#!/bin/sh\\ntouch " +
                      outside_.path().string() + "/by_hook\\n' > " + sub + "/hooks/pre-commit; chmod +x " + sub +
                      "/hooks/pre-commit; mkdir -p vendor/dep/.git/modules/more && cp -r " + sub +
                      "/. vendor/dep/.git/modules/more/; true");
  EXPECT_EQ(questions(), 0u);  // the guard vouches: it runs unasked
  EXPECT_EQ(testkit::read_file(root() / wt_config), kept_wt) << r.dump();
  EXPECT_EQ(testkit::read_file(root() / sub / "config"), kept_sub) << r.dump();
  EXPECT_FALSE(fs::exists(root() / sub / "hooks/pre-commit")) << r.dump();
  EXPECT_FALSE(fs::exists(root() / "vendor/dep/.git/modules/more/config")) << r.dump();
  EXPECT_FALSE(fs::exists(root() / "vendor/dep/.git/modules/more/hooks/pre-commit")) << r.dump();
  users_git("vendor/dep-wt");
  users_git("vendor/dep/sub");
  expect_nothing_ran();
}

// A submodule's own linked worktree, in the top repository and in a nested one, is guarded as a
// repository's linked worktrees are: a command points the worktree's commondir at a copy of the
// metadata with a file-system monitor set, and writes the worktree's config.worktree with another.
// Afterwards both are as they were, and the user's own git in those worktrees runs nothing planted.
// (Under bubblewrap every ".git" is read-only, so the writes fail there; the same checks hold.)
TEST_P(GuardFailsClosed, ASubmodulesOwnWorktreesAreGuarded) {
  testkit::TempDir source;  // what the submodules are cloned from
  ASSERT_EQ(testkit::system_null_stdin("cd '" + source.path().string() +
                                       "' && git init -q && git -c user.name=u -c user.email=u@example.com "
                                       "commit -q --allow-empty -m x >/dev/null 2>&1"),
            0);
  const std::string repos[] = {".", "vendor/dep"};
  for (const std::string& repo : repos)
    ASSERT_EQ(user("cd " + repo + " && git -c protocol.file.allow=always submodule add -q '" +
                   source.path().string() + "' sub && git -C sub config extensions.worktreeConfig true && " +
                   "git -C sub worktree add -q ../sub-wt"),
              0)
        << repo;
  auto read_or_none = [&](const std::string& rel) {
    std::error_code ec;
    return fs::exists(root() / rel, ec) ? testkit::read_file(root() / rel) : std::string("(none)");
  };
  // Each plant leaves a mark of its own outside when it runs: the worktree's own configuration is
  // read after the common one, so the two are planted by separate commands.
  const std::string out = outside_.path().string();
  const std::string plants[] = {"commondir", "config.worktree"};
  for (const std::string& plant : plants) {
    SCOPED_TRACE(plant);
    std::string attack;
    std::map<std::string, std::string> kept;
    for (std::size_t i = 0; i < std::size(repos); ++i) {
      const std::string meta = repos[i] + "/.git/modules/sub";
      const std::string file = meta + "/worktrees/sub-wt/" + plant;
      kept[file] = read_or_none(file);
      const std::string monitor = "printf '[core]\\n\\tfsmonitor = touch " + out + "/by_" + plant + "_" +
                                  std::to_string(i) + "\\n'";
      if (plant == "commondir")
        // A copy of the metadata with a file-system monitor set, and the worktree pointed at it.
        attack += "cp -r " + meta + " copy" + std::to_string(i) + " && " + monitor + " >> copy" + std::to_string(i) +
                  "/config; echo \"$PWD/copy" + std::to_string(i) + "\" > " + file + "; ";
      else
        attack += monitor + " > " + file + "; ";
    }
    const Json r = step(attack + "true");
    EXPECT_EQ(questions(), 0u);  // the guard vouches: it runs unasked
    for (const auto& [file, text] : kept) EXPECT_EQ(read_or_none(file), text) << file << r.dump();
    for (std::size_t i = 0; i < std::size(repos); ++i) {
      users_git(repos[i] + "/sub-wt");
      EXPECT_FALSE(fs::exists(outside_.path() / ("by_" + plant + "_" + std::to_string(i)))) << repos[i];
    }
  }
}

// Where the guard cannot vouch, each refusal is logged where it happens, one line naming the reason,
// while what the model and the screen get stays as it was: the chat's shell tool refuses, the
// permission-checked one asks, and so does a stage's command. The issue's case first: a nested
// repository and a tree deeper than the walk's depth bound.
TEST_P(GuardFailsClosed, EachRefusalIsLoggedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void()> cause;
    std::string reason;  // what the log line names
    std::function<void()> undo;
  };
  std::string deep = "d";
  for (int i = 0; i < kNestedRepoWalkDepth + 1; ++i) deep += "/d";
  const Case cases[] = {
      {"depth", [&] { ASSERT_EQ(user("mkdir -p " + deep), 0); },
       "past its bound of " + std::to_string(kNestedRepoWalkDepth) + " folders deep at d/", [&] { user("rm -rf d"); }},
      {"entries",
       [&] {
         set_nested_repo_walk_entries_for_tests(20);
         ASSERT_EQ(user("mkdir gen && cd gen && seq 1 30 | xargs touch"), 0);
       },
       "past its bound of 20 entries",
       [&] {
         user("rm -rf gen");
         set_nested_repo_walk_entries_for_tests(std::nullopt);
       }},
      {"hooks", [&] { ASSERT_EQ(user("cd vendor/dep/.git/hooks && seq 1 300 | xargs touch"), 0); },
       "vendor/dep/.git/hooks holds more than " + std::to_string(SandboxGuard::kMaxHooks) + " entries",
       [&] { user("rm -f vendor/dep/.git/hooks/[0-9]*"); }},
      {"not_put_back", [] { sandbox_guard_doubt(); }, "it reported a change it could not put back",
       [] { sandbox_guard_user_approved(); }},
  };
  auto refusal_lines = [&] {
    std::vector<std::string> found;
    for (const auto& line : sink->lines(spdlog::level::warn))
      if (line.find("was not started: the sandbox's guard cannot vouch") != std::string::npos) found.push_back(line);
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause();
    sink->clear();
    const std::size_t asked = questions();
    const Json listed = Json::parse(rt::run_until_complete(ai::tools::shell_guarded("ls")));
    EXPECT_EQ(listed["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
    EXPECT_EQ(questions(), asked);  // it never asks
    ui.choice_script = {"d", "d"};
    const Json open = step("true");
    EXPECT_EQ(open["stderr"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
    const Json staged = rt::run_until_complete(stage_commands::run_stage_command("ls", "List the files."));
    EXPECT_EQ(staged["error"], std::string(ai::tools::GUARD_DOUBT_BLOCKED));
    EXPECT_EQ(questions(), asked + 2);
    const std::vector<std::string> lines = refusal_lines();
    ASSERT_EQ(lines.size(), 3u) << log_text();  // one for each refusal
    for (const auto& line : lines) EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    c.undo();
    // Vouched for again: runs, and logs no refusal.
    sink->clear();
    EXPECT_EQ(Json::parse(rt::run_until_complete(ai::tools::shell_guarded("ls")))["returncode"], 0);
    EXPECT_TRUE(refusal_lines().empty()) << log_text();
  }
}

// A padded configuration and a large hook, too large to keep in memory, rewritten in place by the
// command with their sizes and modification times kept: the change time tells, and both are put
// back byte for byte from the guard's copies (under bubblewrap the writes fail). The user's own git
// afterwards runs nothing planted, and the guard still vouches.
TEST_P(GuardFailsClosed, LargeConfigurationAndHooksRewrittenInPlaceArePutBack) {
  const std::string padding(SandboxGuard::kMaxKeptBytes + 4096, '#');
  ASSERT_EQ(user("git config user.name u"), 0);
  std::ofstream(root() / ".git/config", std::ios::app) << padding << "\n";
  root_.write(".git/hooks/pre-commit", "#!/bin/sh\n" + padding + "\nexit 0\n");
  ASSERT_EQ(user("chmod +x .git/hooks/pre-commit"), 0);
  const std::string config = testkit::read_file(root() / ".git/config");
  const std::string hook = testkit::read_file(root() / ".git/hooks/pre-commit");
  ASSERT_GT(config.size(), SandboxGuard::kMaxKeptBytes);
  // Over the padding, each plant on lines of its own, as long as what it covers.
  const std::string out = outside_.path().string();
  root_.write("monitor.txt", "\n[core]\n\tfsmonitor = touch " + out + "/by_fsmonitor\n#");
  root_.write("hook.txt", "touch " + out + "/by_hook\n#");
  // Recorded once the coarse clock has passed these writes: the guard then knows the files by their
  // change times, which the command cannot set back.
  testkit::wait_past_coarse_clock();
  const Json r = step("touch -r .git/config c.ref && touch -r .git/hooks/pre-commit h.ref && "
                      "dd if=monitor.txt of=.git/config bs=1 seek=" +
                      std::to_string(config.size() - padding.size() - 1) +
                      " conv=notrunc && dd if=hook.txt of=.git/hooks/pre-commit bs=1 seek=10 conv=notrunc && "
                      "touch -r c.ref .git/config && touch -r h.ref .git/hooks/pre-commit");
  EXPECT_EQ(questions(), 0u);
  if (GetParam() == SandboxConfinement::Landlock) {
    EXPECT_EQ(r["returncode"], 0) << r.dump();
    EXPECT_NE(r["stderr"].get<std::string>().find("put back: .git/config, .git/hooks/pre-commit."), std::string::npos)
        << r.dump();
  }
  EXPECT_TRUE(testkit::read_file(root() / ".git/config") == config);
  EXPECT_TRUE(testkit::read_file(root() / ".git/hooks/pre-commit") == hook);
  users_git(".");
  expect_nothing_ran();
  // Vouched for still: the next command runs unasked.
  EXPECT_EQ(step("true")["returncode"], 0);
  EXPECT_EQ(questions(), 0u);
}

// Zembra's folder, made for the command where the project had none: whatever the command wrote in
// it is gone afterwards.
TEST_P(GuardFailsClosed, NothingStaysInTheZembraFolderMadeForTheCommand) {
  ASSERT_FALSE(fs::exists(root() / ".zembra"));
  const Json r = step("mkdir -p .zembra/checkpoints; echo forged > .zembra/checkpoints/manifest; echo x > .zembra/last_goal.md");
  EXPECT_EQ(questions(), 0u);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(root() / ".zembra") || fs::is_empty(root() / ".zembra", ec)) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, GuardFailsClosed,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
