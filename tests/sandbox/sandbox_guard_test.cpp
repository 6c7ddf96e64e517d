// What a command run without approval may not keep: the project's settings and git's
// configuration and hooks are put back after it, whatever it made of them.
#include "sandbox/guard_copies.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/sandbox_guard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "platform/git/git_metadata.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

int sh(const fs::path& folder, const std::string& script) {
  const std::string line = "cd '" + folder.string() + "' && (" + script + ") >/dev/null 2>&1";
  return testkit::system_null_stdin(line);
}

// Everything under the guarded names as text: kind, mode, content or link target.
std::map<std::string, std::string> guarded_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  std::vector<fs::path> paths = {".zembrarc", ".zembraignore", ".zembra/mcp.json", ".git/config",
                                 ".git/config.worktree", ".git/hooks"};
  std::error_code ec;
  for (fs::directory_iterator it(root / ".git/hooks", ec), end; !ec && it != end; it.increment(ec))
    paths.push_back(fs::path(".git/hooks") / it->path().filename());
  for (const auto& rel : paths) {
    struct stat st {};
    if (::lstat((root / rel).c_str(), &st) != 0) continue;
    std::string text = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) text += fs::read_symlink(root / rel).string();
    else if (S_ISREG(st.st_mode)) text += testkit::read_file(root / rel);
    state[rel.string()] = text;
  }
  return state;
}

// A home of the test's own: where commands may write (~/.cache, made where missing) is judged from
// it, and the user's own is never touched.
struct OwnHome {
  testkit::TempDir folder;
  testkit::ScopedEnv env{"HOME", folder.path().string()};
};

struct GuardCase {
  std::string name;
  std::string command;  // run in the project between the record and the restore
  std::vector<std::string> restored;
  std::vector<std::string> unrestorable;
};

class SandboxGuardTable : public ::testing::TestWithParam<GuardCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sh(root_.path(), "git init -q && rm -f .git/hooks/*.sample"), 0);
    root_.write(".zembrarc", R"({"test_command": "pytest -q"})");
    root_.write(".zembra/mcp.json", R"({"mcpServers": {}})");
    root_.write(".git/hooks/post-merge", "#!/bin/sh\necho merged\n");
    root_.write("src/app.py", "print(1)\n");
    ASSERT_EQ(sh(root_.path(), "chmod 0755 .git/hooks/post-merge && chmod 0600 .zembrarc"), 0);
    if (GetParam().name.starts_with("large_settings"))
      root_.write(".zembrarc", std::string(SandboxGuard::kMaxKeptBytes + 1, ' '));
    if (GetParam().name.starts_with("large_hook"))
      root_.write(".git/hooks/post-merge", "#!/bin/sh\n#" + std::string(SandboxGuard::kMaxKeptBytes * 2, '-') + "\n");
    // Recorded once the coarse clock has passed every change made here: the guard then knows the
    // files by their change times, and each case shows that a change still shows.
    testkit::wait_past_coarse_clock();
  }
  OwnHome home_;
  testkit::TempDir root_;
};

TEST_P(SandboxGuardTable, PutsBackWhatTheCommandChanged) {
  const auto before = guarded_state(root_.path());
  SandboxGuard guard(root_.path());
  sh(root_.path(), GetParam().command);
  const auto outcome = guard.restore();
  EXPECT_THAT(outcome.restored, ElementsAreArray(GetParam().restored));
  EXPECT_THAT(outcome.unrestorable, ElementsAreArray(GetParam().unrestorable));
  if (GetParam().unrestorable.empty()) {
    EXPECT_EQ(guarded_state(root_.path()), before);
    EXPECT_TRUE(guard.restore().empty());  // nothing left to mend
  }
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SandboxGuardTable,
    ::testing::Values(
        GuardCase{"config_appended", "printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> .git/config", {".git/config"}, {}},
        GuardCase{"config_by_git", "git config core.fsmonitor 'touch pwned'", {".git/config"}, {}},
        GuardCase{"worktree_config_created", "printf '[core]\\n\\tfsmonitor = x\\n' > .git/config.worktree",
                  {".git/config.worktree"}, {}},
        GuardCase{"settings_rewritten", "echo '{\"test_command\": \"touch pwned\"}' > .zembrarc", {".zembrarc"}, {}},
        GuardCase{"settings_removed", "rm .zembrarc", {".zembrarc"}, {}},
        GuardCase{"settings_linked", "rm .zembrarc && ln -s /etc/passwd .zembrarc", {".zembrarc"}, {}},
        GuardCase{"settings_made_a_folder", "rm .zembrarc && mkdir -p .zembrarc/x", {".zembrarc"}, {}},
        GuardCase{"settings_mode", "chmod 0666 .zembrarc", {".zembrarc"}, {}},
        GuardCase{"ignore_created", "echo '*' > .zembraignore", {".zembraignore"}, {}},
        // Zembra's folder gone or replaced: nothing is put back into a folder that is not the user's.
        GuardCase{"zembra_folder_removed", "rm -r .zembra", {}, {".zembra (moved away)"}},
        GuardCase{"zembra_folder_replaced", "mv .zembra z.old && mkdir .zembra", {}, {".zembra (replaced)"}},
        GuardCase{"mcp_settings_removed", "rm .zembra/mcp.json", {".zembra/mcp.json"}, {}},
        GuardCase{"hook_planted", "printf '#!/bin/sh\\ntouch pwned\\n' > .git/hooks/pre-commit", {".git/hooks/pre-commit"}, {}},
        GuardCase{"hook_rewritten", "echo 'touch pwned' >> .git/hooks/post-merge", {".git/hooks/post-merge"}, {}},
        GuardCase{"hooks_linked_away", "rm -r .git/hooks && mkdir evil && ln -s ../evil .git/hooks",
                  {".git/hooks/", ".git/hooks/post-merge"}, {}},
        GuardCase{"git_folder_linked", "mv .git gitdata && ln -s gitdata .git", {}, {".git (replaced)"}},
        GuardCase{"git_folder_replaced", "mv .git .git.old && mkdir .git", {}, {".git (replaced)"}},
        GuardCase{"git_folder_moved_away", "mv .git .git.old", {}, {".git (moved away)"}},
        // Too large to keep in memory: kept as a copy, and put back from it.
        GuardCase{"large_settings", "echo x >> .zembrarc", {".zembrarc"}, {}},
        // Rewritten in place, as long as before, its modification time set back: the change time
        // still tells.
        GuardCase{"large_settings_same_size_and_time",
                  "touch -r .zembrarc ref && printf x | dd of=.zembrarc bs=1 seek=9 conv=notrunc 2>/dev/null && "
                  "touch -r ref .zembrarc",
                  {".zembrarc"}, {}},
        GuardCase{"large_hook_same_size_and_time",
                  "touch -r .git/hooks/post-merge ref && printf 'touch pwned\\n' | "
                  "dd of=.git/hooks/post-merge bs=1 seek=10 conv=notrunc 2>/dev/null && touch -r ref .git/hooks/post-merge",
                  {".git/hooks/post-merge"}, {}},
        GuardCase{"large_hook_replaced_by_a_link", "rm .git/hooks/post-merge && ln -s /bin/true .git/hooks/post-merge",
                  {".git/hooks/post-merge"}, {}},
        GuardCase{"large_hook_read", "cat .git/hooks/post-merge", {}, {}},
        GuardCase{"config_same_size_and_time",
                  "touch -r .git/config ref && printf x | dd of=.git/config bs=1 seek=3 conv=notrunc 2>/dev/null && "
                  "touch -r ref .git/config",
                  {".git/config"}, {}},
        GuardCase{"other_files", "echo 2 > src/app.py && mkdir -p .zembra/checkpoints && touch .zembra/checkpoints/x", {}, {}},
        GuardCase{"reads_only", "cat .git/config .zembrarc .git/hooks/post-merge", {}, {}}),
    [](const auto& info) { return info.param.name; });

// The new folder in place of a replaced ".git" is left as the command made it: nothing is "put
// back" into it.
TEST(SandboxGuardReplaced, NothingIsWrittenIntoAReplacedRepositoryFolder) {
  testkit::TempDir root;
  ASSERT_EQ(sh(root.path(), "git init -q"), 0);
  SandboxGuard guard(root.path());
  ASSERT_EQ(sh(root.path(), "mv .git .git.old && mkdir .git"), 0);
  const auto outcome = guard.restore();
  EXPECT_TRUE(outcome.restored.empty());
  EXPECT_TRUE(fs::is_empty(root / ".git"));
  EXPECT_THAT(sandbox_guard_report(outcome), HasSubstr("could not be put back: .git (replaced)"));
}

// The project is a linked worktree, or a submodule's checkout, of a repository beside it: the
// guard records the project's ".git" file and the configuration of the metadata it names (the
// worktree's own folder and the repository's; the submodule's folder) and puts back what changed.
TEST(SandboxGuardLinkedMetadata, PutsBackTheGitFileAndTheMetadataItNames) {
  testkit::TempDir dir;
  ASSERT_EQ(sh(dir.path(),
               "git init -q -b main main && git -C main -c user.name=u -c user.email=u@x commit -q --allow-empty -m i"
               " && git -C main worktree add -q ../wt && git init -q super"
               " && git -C super -c protocol.file.allow=always submodule add -q \"$PWD/main\" sub"),
            0);
  program_lookup::set_untrusted_folders({dir / "home/.cache"});
  struct Case {
    std::string project;
    std::string command;  // run in `dir`
    std::vector<std::string> restored;
  };
  const fs::path common = fs::canonical(dir / "main/.git"), admin = common / "worktrees/wt",
                 module = fs::canonical(dir / "super/.git/modules/sub");
  const std::vector<Case> cases{
      {"wt",
       "echo 'gitdir: /elsewhere' > wt/.git && echo '[core]' >> main/.git/config && echo x > main/.git/worktrees/wt/gitdir"
       " && printf '#!/bin/sh\\n' > main/.git/hooks/pre-commit && echo '*' > main/.git/info/attributes"
       " && echo '[core]' > main/.git/worktrees/wt/config.worktree",
       {".git", (admin / "config.worktree").string(), (admin / "gitdir").string(), (common / "config").string(),
        (common / "info/attributes").string(), (common / "hooks/pre-commit").string()}},
      {"super/sub", "echo '[core]' >> super/.git/modules/sub/config && echo x > super/.git/modules/sub/commondir",
       {(module / "commondir").string(), (module / "config").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const fs::path project = dir / c.project;
    ASSERT_TRUE(git::check_metadata(project).layout);
    const std::string gitfile = testkit::read_file(project / ".git");
    const std::string config = testkit::read_file(c.project == "wt" ? common / "config" : module / "config");
    SandboxGuard guard(project);
    ASSERT_EQ(guard.incomplete(), "");
    ASSERT_EQ(sh(dir.path(), c.command), 0);
    const auto outcome = guard.restore();
    EXPECT_THAT(outcome.restored, ::testing::UnorderedElementsAreArray(c.restored));
    EXPECT_TRUE(outcome.unrestorable.empty()) << sandbox_guard_report(outcome);
    EXPECT_EQ(testkit::read_file(project / ".git"), gitfile);
    EXPECT_EQ(testkit::read_file(c.project == "wt" ? common / "config" : module / "config"), config);
    EXPECT_TRUE(git::check_metadata(project).layout) << git::check_metadata(project).refusal;
  }
  program_lookup::reset_for_tests();
}

// A project without ".zembra": the guard makes it (empty) before the command, and whatever stands
// in its place afterwards goes, a link removed as a link.
struct ZembraCase {
  std::string name;
  std::string command;  // $OUT: a folder outside the project
  std::vector<std::string> restored;
  bool folder_after;  // ".zembra" is still the folder the guard made
};

class SandboxGuardNoZembraFolder : public ::testing::TestWithParam<ZembraCase> {};

TEST_P(SandboxGuardNoZembraFolder, WhatTheCommandPutInItsPlaceGoes) {
  testkit::TempDir root;
  testkit::TempDir outside;
  outside.write("keep/file", "kept");
  SandboxGuard guard(root.path());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".zembra")));  // the record alone changes nothing
  guard.make_zembra_folder();
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(root / ".zembra")));
  ASSERT_TRUE(fs::is_empty(root / ".zembra"));
  sh(root.path(), "OUT='" + outside.path().string() + "'; " + GetParam().command);
  const auto outcome = guard.restore();
  EXPECT_THAT(outcome.restored, ElementsAreArray(GetParam().restored));
  EXPECT_TRUE(outcome.unrestorable.empty());
  const auto now = fs::symlink_status(root / ".zembra");
  if (GetParam().folder_after) {
    EXPECT_TRUE(fs::is_directory(now));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".zembra/mcp.json")));
  } else {
    EXPECT_FALSE(fs::exists(now));
  }
  EXPECT_EQ(testkit::read_file(outside / "keep/file"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(guard.restore().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SandboxGuardNoZembraFolder,
    ::testing::Values(
        ZembraCase{"left_alone", "true", {}, true},
        ZembraCase{"removed", "rmdir .zembra", {}, false},
        ZembraCase{"linked_out", "rmdir .zembra && ln -s \"$OUT/keep\" .zembra", {".zembra"}, false},
        ZembraCase{"made_a_file", "rmdir .zembra && echo '{}' > .zembra", {".zembra"}, false},
        ZembraCase{"replaced_by_a_folder",
                   "mv .zembra z.old && mkdir .zembra && echo '{}' > .zembra/mcp.json && "
                   "ln -s \"$OUT/keep\" .zembra/out && ln -s \"$OUT/keep/file\" .zembra/last_goal.md",
                   {".zembra"}, false},
        // Made again at once: the same inode number, maybe, but not the same folder.
        ZembraCase{"made_again", "rmdir .zembra && mkdir .zembra && ln -s \"$OUT/keep\" .zembra/out", {".zembra"}, false},
        ZembraCase{"settings_planted", "echo '{\"mcpServers\": {}}' > .zembra/mcp.json", {".zembra/mcp.json"}, true}),
    [](const auto& info) { return info.param.name; });

// Submodules (named with a slash, and nested in one another) and nested repositories: their
// configuration and hooks, and the submodules' own linked worktrees, are put back as the top
// repository's are.
struct NestedCase {
  std::string name;
  std::string command;
  std::vector<std::string> restored;
};

class SandboxGuardNested : public ::testing::TestWithParam<NestedCase> {
 protected:
  void SetUp() override {
    // Metadata laid out as git lays it out: .git/modules/<name> with HEAD, config and hooks/.
    ASSERT_EQ(sh(root_.path(),
                 "git init -q && rm -f .git/hooks/*.sample && "
                 "for m in .git/modules/lib/foo .git/modules/lib/foo/modules/deep; do mkdir -p $m/hooks && "
                 "echo 'ref: refs/heads/main' > $m/HEAD && printf '[core]\\n\\tbare = false\\n' > $m/config; done && "
                 "mkdir -p lib/foo && echo 'gitdir: ../../.git/modules/lib/foo' > lib/foo/.git && "
                 "mkdir -p vendor/lib && git -C vendor/lib init -q && rm -f vendor/lib/.git/hooks/*.sample && "
                 // A linked worktree of a submodule, at the top and in the nested repository.
                 "for w in .git/modules/lib/foo/worktrees/wt vendor/lib/.git/modules/m/worktrees/wt; do "
                 "mkdir -p $w && echo 'ref: refs/heads/main' > $w/HEAD && echo ../.. > $w/commondir && "
                 "echo /x/wt/.git > $w/gitdir; done && echo 'ref: refs/heads/main' > vendor/lib/.git/modules/m/HEAD"),
              0);
  }
  testkit::TempDir root_;
};

TEST_P(SandboxGuardNested, PutsBackWhatTheCommandChanged) {
  SandboxGuard guard(root_.path(), {"lib/foo/.git", "vendor/lib/.git"});
  const std::string config = testkit::read_file(root_ / ".git/modules/lib/foo/config");
  sh(root_.path(), GetParam().command);
  const auto outcome = guard.restore();
  EXPECT_THAT(outcome.restored, ElementsAreArray(GetParam().restored));
  EXPECT_TRUE(outcome.unrestorable.empty());
  EXPECT_EQ(testkit::read_file(root_ / ".git/modules/lib/foo/config"), config);
  EXPECT_TRUE(guard.restore().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SandboxGuardNested,
    ::testing::Values(
        NestedCase{"module_named_with_a_slash", "echo '[core] fsmonitor = x' >> .git/modules/lib/foo/config",
                   {".git/modules/lib/foo/config"}},
        NestedCase{"module_hook", "echo x > .git/modules/lib/foo/hooks/pre-commit",
                   {".git/modules/lib/foo/hooks/pre-commit"}},
        NestedCase{"module_of_a_module", "echo x > .git/modules/lib/foo/modules/deep/config.worktree",
                   {".git/modules/lib/foo/modules/deep/config.worktree"}},
        NestedCase{"new_module", "mkdir -p .git/modules/new/hooks && echo ref > .git/modules/new/HEAD && "
                                 "echo x > .git/modules/new/config && echo x > .git/modules/new/hooks/post-checkout",
                   {".git/modules/new/config", ".git/modules/new/hooks"}},
        NestedCase{"gitfile_pointed_elsewhere", "echo 'gitdir: /elsewhere' > lib/foo/.git", {"lib/foo/.git"}},
        NestedCase{"nested_config", "git -C vendor/lib config core.fsmonitor x", {"vendor/lib/.git/config"}},
        NestedCase{"nested_hook", "echo x > vendor/lib/.git/hooks/post-commit", {"vendor/lib/.git/hooks/post-commit"}},
        NestedCase{"nested_attributes", "mkdir -p vendor/lib/.git/info && echo '* filter=x' > vendor/lib/.git/info/attributes",
                   {"vendor/lib/.git/info/attributes"}},
        NestedCase{"module_worktree_commondir", "echo \"$PWD/planted\" > .git/modules/lib/foo/worktrees/wt/commondir",
                   {".git/modules/lib/foo/worktrees/wt/commondir"}},
        NestedCase{"module_worktree_config", "echo '[core] fsmonitor = x' > .git/modules/lib/foo/worktrees/wt/config.worktree",
                   {".git/modules/lib/foo/worktrees/wt/config.worktree"}},
        NestedCase{"module_worktree_made", "mkdir -p .git/modules/lib/foo/modules/deep/worktrees/w2 && "
                                           "echo '[core] fsmonitor = x' > .git/modules/lib/foo/modules/deep/worktrees/w2/config",
                   {".git/modules/lib/foo/modules/deep/worktrees/w2/config"}},
        NestedCase{"new_module_with_a_worktree",
                   "mkdir -p .git/modules/new/worktrees/w && echo ref > .git/modules/new/HEAD && "
                   "echo x > .git/modules/new/config && echo x > .git/modules/new/worktrees/w/config.worktree",
                   {".git/modules/new/config", ".git/modules/new/worktrees/w/config.worktree"}},
        NestedCase{"nested_module_worktree", "echo \"$PWD/planted\" > vendor/lib/.git/modules/m/worktrees/wt/commondir && "
                                             "echo x > vendor/lib/.git/modules/m/worktrees/wt/config.worktree",
                   {"vendor/lib/.git/modules/m/worktrees/wt/commondir",
                    "vendor/lib/.git/modules/m/worktrees/wt/config.worktree"}}),
    [](const auto& info) { return info.param.name; });

// A command that pushes linked worktrees or submodule metadata past what the guard looks at leaves
// configuration there that cannot be put back: it is named, never passed over in silence, and the
// guard no longer vouches. The same holds in a nested repository's metadata as in the top one's.
TEST(SandboxGuardBounds, WhatLiesPastABoundIsNamed) {
  OwnHome home;
  // One more linked worktree than the guard records, each with configuration of its own; the
  // folders made by one mkdir, the files by the shell itself (a process for each costs seconds).
  const std::string many_worktrees = "seq 0 " + std::to_string(SandboxGuard::kMaxWorktrees) +
                                     " | sed 's/^/w/' | xargs mkdir && for i in $(seq 0 " +
                                     std::to_string(SandboxGuard::kMaxWorktrees) +
                                     "); do echo '[core] fsmonitor = x' > w$i/config.worktree; done";
  const std::pair<const char*, std::string> cases[] = {
      {"worktrees/", "mkdir -p worktrees && cd worktrees && " + many_worktrees},
      {"modules/", "mkdir -p modules/many && cd modules/many && seq 1 " +
                       std::to_string(SandboxGuard::kMaxModuleEntries + 1) +
                       " | xargs mkdir && mkdir x && echo ref > x/HEAD && echo '[core] fsmonitor = x' > x/config"},
      {"modules/m/worktrees/",
       "mkdir -p modules/m/worktrees && echo ref > modules/m/HEAD && cd modules/m/worktrees && " + many_worktrees},
  };
  for (const std::string git_dir : {".git", "vendor/lib/.git"}) {
    for (const auto& [named, command] : cases) {
      SCOPED_TRACE(git_dir + "/" + named);
      testkit::TempDir root;
      ASSERT_EQ(sh(root.path(), "git init -q && git init -q vendor/lib"), 0);
      SandboxGuard guard(root.path(), {"vendor/lib/.git"});
      ASSERT_EQ(sh(root.path(), "cd " + git_dir + " && " + command), 0);
      EXPECT_FALSE(sandbox_guard_look(root.path()).guard);
      EXPECT_THAT(guard.restore().unrestorable, Contains(git_dir + "/" + named));
    }
  }
}

// The guard's one look before a command: within every bound it vouches, with the record and the
// nested repositories from the same walk; past a bound on what it records there is no record, and
// the refusal (logged by the run) names the bound met. The look itself changes nothing.
// The bound on what the guard keeps is judged by the guarded files' sizes before anything is
// copied: past it no copy is made, and the copies an earlier look made for the project are let go
// (no unlinked file stays open for a record that cannot vouch).
TEST(SandboxGuardBounds, PastTheKeptTotalNothingIsCopied) {
  OwnHome home;
  testkit::TempDir root;
  const auto mib = [](std::size_t n) { return std::to_string(n << 20); };
  ASSERT_EQ(sh(root.path(), "git init -q && git init -q vendor/lib && truncate -s " + mib(2) +
                                " .git/hooks/big && truncate -s " + mib(3) + " vendor/lib/.git/config"),
            0);
  const std::size_t held = guard_copies::held();
  const std::size_t made = guard_copies::made();
  {
    const SandboxGuardLook look = sandbox_guard_look(root.path());
    ASSERT_TRUE(look.guard) << look.refusal;
  }
  EXPECT_EQ(guard_copies::made(), made + 2);
  EXPECT_EQ(guard_copies::held(), held + 2);  // kept for the next command's record

  // A large file changed ahead of one that takes the total past the bound: neither is copied.
  ASSERT_EQ(sh(root.path(), "truncate -s " + mib(4) + " .git/hooks/big && truncate -s " +
                                std::to_string(SandboxGuard::kMaxKeptTotal) + " vendor/lib/.git/hooks/huge"),
            0);
  const SandboxGuardLook look = sandbox_guard_look(root.path());
  EXPECT_FALSE(look.guard);
  EXPECT_THAT(look.refusal, HasSubstr("the guarded files hold more than " +
                                      std::to_string(SandboxGuard::kMaxKeptTotal >> 20) + " MiB"));
  EXPECT_EQ(guard_copies::made(), made + 2);
  EXPECT_EQ(guard_copies::held(), held);
}

struct LookCase {
  std::string name;
  std::string setup;   // run in a repository holding the nested repository vendor/lib
  std::string reason;  // empty: it vouches
};

class SandboxGuardLookTable : public ::testing::TestWithParam<LookCase> {
 protected:
  OwnHome home_;
};

TEST_P(SandboxGuardLookTable, VouchesOrNamesTheBoundMet) {
  testkit::TempDir root;
  ASSERT_EQ(sh(root.path(), "git init -q && git init -q vendor/lib && " + GetParam().setup), 0);
  const SandboxGuardLook look = sandbox_guard_look(root.path());
  if (GetParam().reason.empty()) {
    EXPECT_TRUE(look.guard) << look.refusal;
    EXPECT_EQ(look.refusal, "");
    EXPECT_THAT(look.nested_git, ElementsAreArray({fs::path("vendor/lib/.git")}));
  } else {
    EXPECT_FALSE(look.guard);
    EXPECT_THAT(look.refusal, HasSubstr(GetParam().reason));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".zembra")));
}

INSTANTIATE_TEST_SUITE_P(
    Projects, SandboxGuardLookTable,
    ::testing::Values(
        LookCase{"within_every_bound",
                 "mkdir -p .git/worktrees .git/modules/m/worktrees/w && echo ref > .git/modules/m/HEAD && "
                 "cd .git/worktrees && seq 1 200 | xargs mkdir",
                 ""},
        LookCase{"nested_repositories",
                 "mkdir n && cd n && seq 1 " + std::to_string(SandboxGuard::kMaxNestedRepos) +
                     " | xargs mkdir && for i in *; do echo 'gitdir: x' > $i/.git; done",
                 std::to_string(SandboxGuard::kMaxNestedRepos + 1) + " nested repositories, more than the " +
                     std::to_string(SandboxGuard::kMaxNestedRepos)},
        // A submodule's linked worktrees count with its repository's.
        LookCase{"worktrees_with_a_submodules",
                 "mkdir -p .git/worktrees .git/modules/m/worktrees && echo ref > .git/modules/m/HEAD && "
                 "(cd .git/worktrees && seq 1 200 | xargs mkdir) && cd .git/modules/m/worktrees && seq 1 " +
                     std::to_string(SandboxGuard::kMaxWorktrees - 199) + " | xargs mkdir",
                 ".git/modules/m/worktrees: more than " + std::to_string(SandboxGuard::kMaxWorktrees) +
                     " linked worktrees"},
        LookCase{"a_nested_repositorys_submodule_worktrees",
                 "mkdir -p vendor/lib/.git/modules/m/worktrees && echo ref > vendor/lib/.git/modules/m/HEAD && "
                 "cd vendor/lib/.git/modules/m/worktrees && seq 1 " +
                     std::to_string(SandboxGuard::kMaxWorktrees + 1) + " | xargs mkdir",
                 "vendor/lib/.git/modules/m/worktrees: more than " + std::to_string(SandboxGuard::kMaxWorktrees)},
        LookCase{"module_depth", "mkdir -p .git/modules/" + [] {
                   std::string deep;
                   for (int i = 0; i <= SandboxGuard::kMaxModuleDepth + 1; ++i) deep += "d/";
                   return deep;
                 }(),
                 ".git/modules: submodule metadata more than " + std::to_string(SandboxGuard::kMaxModuleDepth) +
                     " folders deep"},
        LookCase{"module_entries",
                 "mkdir -p .git/modules/many && cd .git/modules/many && seq 1 " +
                     std::to_string(SandboxGuard::kMaxModuleEntries + 1) + " | xargs mkdir",
                 ".git/modules: more than " + std::to_string(SandboxGuard::kMaxModuleEntries) + " entries"},
        LookCase{"hooks",
                 "cd vendor/lib/.git/hooks && seq 1 " + std::to_string(SandboxGuard::kMaxHooks + 1) + " | xargs touch",
                 "vendor/lib/.git/hooks holds more than " + std::to_string(SandboxGuard::kMaxHooks) + " entries"},
        // Large files are kept as copies, up to a bound on what one record keeps in all.
        LookCase{"large_files_within_the_bound",
                 "head -c " + std::to_string(SandboxGuard::kMaxKeptBytes * 3) + " /dev/zero > .git/config && " +
                     "head -c " + std::to_string(SandboxGuard::kMaxKeptBytes * 2) + " /dev/zero > vendor/lib/.git/hooks/big",
                 ""},
        // What it cannot keep it could not put back.
        LookCase{"a_fifo_among_the_hooks", "mkfifo vendor/lib/.git/hooks/pipe",
                 "vendor/lib/.git/hooks/pipe cannot be kept"},
        LookCase{"kept_total",
                 "truncate -s " + std::to_string(SandboxGuard::kMaxKeptTotal / 2) + " .git/hooks/big && truncate -s " +
                     std::to_string(SandboxGuard::kMaxKeptTotal / 2) + " vendor/lib/.git/config",
                 "the guarded files hold more than " + std::to_string(SandboxGuard::kMaxKeptTotal >> 20) + " MiB"}),
    [](const auto& info) { return info.param.name; });

TEST(SandboxGuardReport, NamesWhatWasPutBackAndWhatWasNot) {
  EXPECT_EQ(sandbox_guard_report({}), "");
  EXPECT_EQ(sandbox_guard_report({{".git/config", ".zembrarc"}, {}}),
            "The command changed what only you may change (it names what runs without asking); put back: "
            ".git/config, .zembrarc.");
  EXPECT_THAT(sandbox_guard_report({{}, {".git"}}),
              HasSubstr("could not be put back: .git. Check it before anything runs again."));
}

// Through the shell runner: a command that runs without approval cannot keep the change, and the
// model reads why in its output; the same command approved by the user keeps it.
class SandboxGuardShell : public testkit::SessionFixture {};

TEST_F(SandboxGuardShell, OnlyTheApprovedCommandKeepsItsChange) {
  // The guard is what stops the write where no mount namespace makes the file read-only.
  force_sandbox_confinement(SandboxConfinement::Landlock);
  struct Unforce {
    ~Unforce() { force_sandbox_confinement(std::nullopt); }
  } unforce;
  root_.write(".zembrarc", R"({"test_command": "pytest -q"})");
  const std::string command = R"(echo '{"test_command": "touch pwned"}' > .zembrarc; echo done)";
  const Json sandboxed = rt::run_until_complete(run_shell_command(command, 30.0, /*sandboxed=*/true));
  EXPECT_EQ(sandboxed["stdout"], "done\n");
  EXPECT_THAT(sandboxed["stderr"].get<std::string>(), HasSubstr("put back: .zembrarc."));
  EXPECT_EQ(root_.read(".zembrarc"), R"({"test_command": "pytest -q"})");

  const Json approved = rt::run_until_complete(run_shell_command(command, 30.0));
  EXPECT_EQ(approved["stderr"], "");
  EXPECT_EQ(root_.read(".zembrarc"), "{\"test_command\": \"touch pwned\"}\n");
}

// A folder name holding line breaks, tabs and terminal escapes draws no report lines of its own.
TEST(SandboxGuardReport, ControlCharactersInPathsAreEscaped) {
  SandboxGuard::Outcome outcome;
  outcome.restored = {"a\nThe command changed nothing.\tb/.git/config"};
  outcome.unrestorable = {"x\x1b[2K\r\xc2\x9b/.git (replaced)"};
  const std::string report = sandbox_guard_report(outcome);
  EXPECT_EQ(report.find_first_of("\n\r\t\x1b"), std::string::npos) << report;
  EXPECT_THAT(report, HasSubstr("put back: a\\nThe command changed nothing.\\tb/.git/config."));
  EXPECT_THAT(report, HasSubstr("could not be put back: x\\x1b[2K\\r\\x9b/.git (replaced)."));
}

}  // namespace
}  // namespace zembra
