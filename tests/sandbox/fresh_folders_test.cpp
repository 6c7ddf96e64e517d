// Secrets left out of the command's view of their folders: the layout bubblewrap gets (a folder
// holding hidden entries made fresh, its other entries bound in one by one, links made again), where
// that cannot be done (the secret is covered as before), which folders are made fresh, the links a
// hidden folder holds, and the XDG folders. The real attacks (a save by rename while a command
// reads) run elsewhere; one here shows that a rename over a hidden file while a command runs under
// bubblewrap uncovers nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/confine/bwrap.hpp"
#include "platform/files/mount_table.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Where `what` (a sequence of arguments) starts in `args`, or npos.
std::size_t find_run(const std::vector<std::string>& args, const std::vector<std::string>& what) {
  const auto it = std::search(args.begin(), args.end(), what.begin(), what.end());
  return it == args.end() ? std::string::npos : static_cast<std::size_t>(it - args.begin());
}

// Whether the entry `p` is bound into its fresh folder by the descriptor of what was listed.
bool bound_by_fd(const std::vector<std::string>& args, const fs::path& p) {
  for (std::size_t i = 0; i + 2 < args.size(); ++i)
    if (args[i] == "--ro-bind-fd" && args[i + 2] == p.string()) return true;
  return false;
}

// The arguments for looking at (the layout's descriptors are closed once they are made).
std::vector<std::string> arguments_of(const bwrap::Spec& spec) {
  return bwrap::arguments("/usr/bin/bwrap", spec, bwrap::layout(spec), {"true"});
}

// Whether `p` is bound, covered or made in `args` (a link made again that leads there does not count:
// its text is no mount).
bool mentions(const std::vector<std::string>& args, const fs::path& p) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == p.string() && (i == 0 || args[i - 1] != "--symlink")) return true;
  return false;
}

class FreshFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::canonical(dir_.path());
    home_ = top_ / "home";
    write(home_ / ".bashrc", "alias x=y");
    write(home_ / ".bash_history", "secret history");
    write(home_ / ".ssh/id_ed25519", "key");
    write(home_ / "project/main.c", "int main;");
    write(home_ / ".config/gh/hosts.yml", "token");
    write(home_ / ".config/nvim/init.lua", "-- mine");
    fs::create_symlink(".bashrc", home_ / ".profile");
  }
  testkit::TempDir dir_;
  fs::path top_, home_;
  testkit::ScopedEnv home_env_{"HOME", std::nullopt};
};

// A folder made fresh: its other entries bound in (a link made again), a fresh folder in it made by
// its own tmpfs after it, the hidden entries nowhere, the writable project bound again on top, and
// each fresh folder made read-only only once everything is mounted in it.
TEST_F(FreshFolders, FreshFolderHoldsTheOtherEntriesAndNotTheHiddenOnes) {
  bwrap::Spec spec;
  spec.writable = {home_ / "project"};
  spec.hidden = {home_ / ".bash_history", home_ / ".ssh", home_ / ".config/gh"};
  spec.fresh = {home_ / ".config", home_};
  const auto args = arguments_of(spec);
  const std::string s = ::testing::PrintToString(args);

  const std::size_t home_tmpfs = find_run(args, {"--tmpfs", home_.string()});
  const std::size_t config_tmpfs = find_run(args, {"--tmpfs", (home_ / ".config").string()});
  ASSERT_NE(home_tmpfs, std::string::npos) << s;
  ASSERT_NE(config_tmpfs, std::string::npos) << s;
  EXPECT_LT(find_run(args, {"--ro-bind", "/", "/"}), home_tmpfs) << s;
  EXPECT_LT(home_tmpfs, config_tmpfs) << s;
  for (const fs::path& entry : {home_ / ".bashrc", home_ / "project", home_ / ".config/nvim"})
    EXPECT_TRUE(bound_by_fd(args, entry)) << entry << s;
  EXPECT_NE(find_run(args, {"--symlink", ".bashrc", (home_ / ".profile").string()}), std::string::npos) << s;
  // Left out: never bound, covered or named.
  for (const fs::path& secret : {home_ / ".bash_history", home_ / ".ssh", home_ / ".config/gh"})
    EXPECT_FALSE(mentions(args, secret)) << secret << s;
  EXPECT_FALSE(bound_by_fd(args, home_ / ".config")) << s;
  EXPECT_TRUE(bwrap::layout(spec).covered_files.empty()) << s;

  const std::size_t project = find_run(args, {"--bind", (home_ / "project").string()});
  ASSERT_NE(project, std::string::npos) << s;
  EXPECT_LT(config_tmpfs, project) << s;
  for (const fs::path& folder : {home_, home_ / ".config"}) {
    const std::size_t sealed = find_run(args, {"--remount-ro", folder.string()});
    ASSERT_NE(sealed, std::string::npos) << folder << s;
    EXPECT_GT(sealed, project) << folder << s;
  }
}

// Where a folder cannot be made fresh, its hidden entries are covered as before: it lies in a place
// commands may write (made fresh, what they write there would be lost) or show read-only again, it
// lies in a hidden folder, it holds too many entries for bubblewrap to bind one by one (all fresh
// folders of a layout together) or lies in a fresh folder that does, or it cannot be read. Each such file is told
// as only covered (commands ask then), and why.
TEST_F(FreshFolders, HiddenEntriesAreCoveredWhereTheirFolderCannotBeMadeFresh) {
  write(home_ / "project/.env", "k=v");
  write(home_ / "crowd/secret", "s");
  for (std::size_t i = 0; i < bwrap::kMostFreshEntries; ++i) std::ofstream(home_ / "crowd" / std::to_string(i));
  write(home_ / "crowd/sub/secret", "s");
  write(top_ / "real/secret", "s");
  fs::create_directory_symlink(top_ / "real", home_ / "linked");
  using Why = bwrap::Layout::Covered::Why;
  struct Case {
    const char* name;
    std::vector<fs::path> fresh;
    fs::path secret;
    std::vector<fs::path> writable, read_only;
    Why why;
    fs::path folder;  // the one left as it is
  };
  const Case cases[] = {
      {"in a writable place", {home_ / "project"}, home_ / "project/.env", {home_ / "project"}, {}, Why::Shown, {}},
      {"in a read-only place", {home_ / "project"}, home_ / "project/.env", {}, {home_ / "project"}, Why::Shown, {}},
      {"too many entries", {home_ / "crowd"}, home_ / "crowd/secret", {}, {}, Why::Crowded, home_ / "crowd"},
      // Made fresh, it would still lie in a folder the host can rename, which lifts the mount on it.
      {"in a folder with too many entries", {home_ / "crowd/sub", home_ / "crowd"}, home_ / "crowd/sub/secret", {},
       {}, Why::Crowded, home_ / "crowd"},
      // Swapped for a link since it was named: it cannot be listed as the folder it was.
      {"a folder that cannot be read", {home_ / "linked"}, home_ / "linked/secret", {}, {}, Why::Unread,
       home_ / "linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bwrap::Spec spec;
    spec.writable = c.writable;
    spec.read_only = c.read_only;
    spec.hidden = {c.secret};
    spec.fresh = c.fresh;
    const auto args = arguments_of(spec);
    for (const fs::path& folder : c.fresh)
      EXPECT_EQ(find_run(args, {"--tmpfs", folder.string()}), std::string::npos) << ::testing::PrintToString(args);
    EXPECT_NE(find_run(args, {"--ro-bind", "/dev/null", c.secret.string()}), std::string::npos)
        << ::testing::PrintToString(args);
    const bwrap::Layout layout = bwrap::layout(spec);
    ASSERT_EQ(layout.covered_files.size(), 1u);
    EXPECT_EQ(layout.covered_files[0].path, c.secret);
    EXPECT_EQ(layout.covered_files[0].why, c.why);
    EXPECT_EQ(layout.covered_files[0].folder, c.folder);
  }
  // Built before bubblewrap, whose start a folder's entries cost far less, the crowded folder is made
  // fresh all the same, its secret left out.
  {
    bwrap::Spec spec;
    spec.hidden = {home_ / "crowd/secret"};
    spec.fresh = {home_ / "crowd"};
    spec.most_fresh_entries = bwrap::kMostComposedFreshEntries;
    const auto args = arguments_of(spec);
    EXPECT_NE(find_run(args, {"--tmpfs", (home_ / "crowd").string()}), std::string::npos)
        << ::testing::PrintToString(args);
    EXPECT_FALSE(mentions(args, home_ / "crowd/secret")) << ::testing::PrintToString(args);
    EXPECT_TRUE(bwrap::layout(spec).covered_files.empty());
  }
  // A fresh folder inside a hidden one is not made: the hidden folder goes whole.
  bwrap::Spec spec;
  spec.hidden = {home_ / ".config", home_ / ".config/gh"};
  spec.fresh = {home_ / ".config", home_};
  const auto args = arguments_of(spec);
  EXPECT_EQ(find_run(args, {"--tmpfs", (home_ / ".config").string()}), std::string::npos)
      << ::testing::PrintToString(args);
  EXPECT_FALSE(mentions(args, home_ / ".config/gh")) << ::testing::PrintToString(args);
  // Folders hidden whole, and what lies in them, are no covered file: a rename inside uncovers nothing.
  EXPECT_TRUE(bwrap::layout(spec).covered_files.empty());
  spec = {};
  spec.writable = {home_};
  spec.hidden = {home_ / ".ssh", home_ / ".ssh/id_ed25519"};
  EXPECT_TRUE(bwrap::layout(spec).covered_files.empty());
}

// Folders on the way to hidden names that hold none of them yet are made fresh with the room the
// folders holding secrets leave, those names left out: a folder holding a secret is made first
// whatever its name, and one past the room is left as the host has it, with nothing covered (so
// commands do not ask for a crowded folder that holds no secret). A secret's own folder outside the
// home is made whatever happens to the crowded folder that holds it.
TEST_F(FreshFolders, FoldersOnTheWayAreMadeFreshWhereThereIsRoom) {
  auto crowd = [](const fs::path& folder, std::size_t entries) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < entries; ++i) std::ofstream(folder / std::to_string(i));
  };
  crowd(home_ / "crowd", bwrap::kMostFreshEntries);
  crowd(home_ / "aaa", bwrap::kMostFreshEntries - 60);
  crowd(home_ / "zzz", 100);
  write(home_ / "zzz/secret", "s");
  crowd(top_ / "store", bwrap::kMostFreshEntries + 50);
  write(top_ / "store/inner/token", "t");
  struct Case {
    const char* name;
    std::vector<fs::path> fresh, if_room, hidden;
    std::vector<fs::path> made, left_as_is, left_out;
  };
  const fs::path config = home_ / ".config", hub = home_ / ".config/hub";
  const Case cases[] = {
      {"room for all", {home_}, {home_, config}, {home_ / ".bash_history", hub}, {home_, config}, {}, {hub}},
      {"a crowded folder on the way", {home_}, {home_ / "crowd", config}, {home_ / ".bash_history", hub},
       {home_, config}, {home_ / "crowd"}, {hub}},
      {"a folder holding a secret goes first", {home_, home_ / "zzz"}, {home_ / "aaa"}, {home_ / "zzz/secret"},
       {home_, home_ / "zzz"}, {home_ / "aaa"}, {home_ / "zzz/secret"}},
      {"a store's own folder", {top_ / "store/inner"}, {top_ / "store"}, {top_ / "store/inner/token"},
       {top_ / "store/inner"}, {top_ / "store"}, {top_ / "store/inner/token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bwrap::Spec spec;
    spec.writable = {home_ / "project"};
    spec.fresh = c.fresh;
    spec.fresh_if_room = c.if_room;
    spec.hidden = c.hidden;
    const auto args = arguments_of(spec);
    const std::string s = ::testing::PrintToString(args);
    for (const fs::path& folder : c.made)
      EXPECT_NE(find_run(args, {"--tmpfs", folder.string()}), std::string::npos) << folder << s;
    for (const fs::path& folder : c.left_as_is)
      EXPECT_EQ(find_run(args, {"--tmpfs", folder.string()}), std::string::npos) << folder << s;
    for (const fs::path& name : c.left_out) EXPECT_FALSE(mentions(args, name)) << name << s;
    EXPECT_TRUE(bwrap::layout(spec).covered_files.empty()) << s;
  }
}

// Which folders the hiding makes fresh: those up to the home folder for a secret in it, the secret's
// own folder for one elsewhere; a secret in a writable place covered with the way held as before.
TEST_F(FreshFolders, SecretsAreLeftOutOfTheFoldersUpToTheHome) {
  const testkit::ScopedEnv home{"HOME", home_.string()};
  write(top_ / "store/abc-secret/token", "t");
  fs::create_symlink(top_ / "store/abc-secret/token", home_ / ".netrc");
  const auto mounts = mount_table::read();
  bwrap::Spec spec;
  spec.writable = {home_ / "project"};
  write(home_ / "project/.ssh/key", "k");
  sandbox_hide_where_they_lie(
      spec, {home_ / ".bash_history", home_ / ".config/gh", home_ / ".netrc", home_ / "project/.ssh"}, mounts);
  EXPECT_THAT(spec.hidden, ::testing::UnorderedElementsAre(home_ / ".bash_history", home_ / ".config/gh",
                                                           top_ / "store/abc-secret/token", home_ / "project/.ssh"));
  EXPECT_THAT(spec.fresh, ::testing::UnorderedElementsAre(home_, home_ / ".config", top_ / "store/abc-secret"));
  EXPECT_THAT(spec.held_in_place, ::testing::IsEmpty());  // the project's own folder holds it
  const auto args = arguments_of(spec);
  EXPECT_NE(find_run(args, {"--tmpfs", (home_ / "project/.ssh").string()}), std::string::npos)
      << "a folder hidden in the project is covered: "
      << ::testing::PrintToString(args);
  EXPECT_FALSE(mentions(args, top_ / "store/abc-secret/token")) << ::testing::PrintToString(args);
}

// A per-file link inside a hidden folder (GNU stow, home-manager, chezmoi), absolute or relative,
// leads only to what is hidden too; a link back into a hidden folder ends the chain.
TEST_F(FreshFolders, LinksInsideAHiddenFolderHideTheirTargets) {
  const testkit::ScopedEnv home{"HOME", home_.string()};
  write(home_ / "dotfiles/aws/credentials", "aws");
  write(home_ / "dotfiles/ssh/id_ed25519", "key");
  write(home_ / "dotfiles/ssh/deep/id_rsa", "key");
  write(home_ / "dotfiles/README", "mine");
  fs::create_directories(home_ / ".aws");
  fs::create_symlink(home_ / "dotfiles/aws/credentials", home_ / ".aws/credentials");
  fs::remove(home_ / ".ssh/id_ed25519");
  fs::create_symlink("../dotfiles/ssh/id_ed25519", home_ / ".ssh/id_ed25519");
  fs::create_directories(home_ / ".ssh/keys");
  fs::create_symlink("../../dotfiles/ssh/deep", home_ / ".ssh/keys/deep");
  fs::create_symlink(home_ / ".ssh", home_ / ".ssh/self");
  const auto mounts = mount_table::read();
  bwrap::Spec spec;
  sandbox_hide_where_they_lie(spec, {home_ / ".aws", home_ / ".ssh"}, mounts);
  EXPECT_THAT(spec.hidden, ::testing::UnorderedElementsAre(home_ / ".aws", home_ / ".ssh",
                                                           home_ / "dotfiles/aws/credentials",
                                                           home_ / "dotfiles/ssh/id_ed25519",
                                                           home_ / "dotfiles/ssh/deep"));
  const auto args = arguments_of(spec);
  const std::string s = ::testing::PrintToString(args);
  for (const fs::path& target :
       {home_ / "dotfiles/aws/credentials", home_ / "dotfiles/ssh/id_ed25519", home_ / "dotfiles/ssh/deep"})
    EXPECT_FALSE(mentions(args, target)) << target << s;
  EXPECT_TRUE(bound_by_fd(args, home_ / "dotfiles/README")) << s;
}

// A link in a hidden folder that leads to the root, the home or a folder holding what commands are
// shown (the project) hides only itself: hiding where it leads would take the project away and no
// command could start.
TEST_F(FreshFolders, ALinkInAHiddenFolderToWhatCommandsAreShownHidesNothingMore) {
  const testkit::ScopedEnv home{"HOME", home_.string()};
  fs::create_directories(home_ / ".aws");
  fs::create_symlink("/", home_ / ".aws/root");
  fs::create_symlink(home_, home_ / ".aws/home");
  fs::create_symlink("../project", home_ / ".aws/work");
  fs::create_symlink(home_, home_ / ".ssh/home");
  bwrap::Spec spec;
  spec.writable = {home_ / "project"};
  sandbox_hide_where_they_lie(spec, {home_ / ".aws", home_ / ".ssh"}, mount_table::read());
  EXPECT_THAT(spec.hidden, ::testing::UnorderedElementsAre(home_ / ".aws", home_ / ".ssh"));
}

// The hide list's entries below ~/.config, ~/.local/share and ~/.local/state, where the XDG
// variables put those folders; a relative value (which the programs ignore) and one naming the
// usual folder add nothing.
TEST_F(FreshFolders, XdgFoldersHoldTheListsEntriesToo) {
  struct Case {
    const char* variable;
    std::string value;
    std::vector<fs::path> expected;  // among the list
    std::vector<fs::path> absent;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", (home_ / "cfg").string(), {home_ / "cfg/gh", home_ / "cfg/gcloud", home_ / "cfg/git/credentials"},
       {home_ / "cfg/.config/gh"}},
      {"XDG_DATA_HOME", (home_ / "data").string(), {home_ / "data/keyrings", home_ / "data/fish"}, {}},
      {"XDG_CONFIG_HOME", "cfg", {}, {fs::path("cfg/gh")}},
      {"XDG_CONFIG_HOME", (home_ / ".config/").string(), {}, {}},
  };
  const auto plain = sandbox_hidden_files(home_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const testkit::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    const testkit::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
    const testkit::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
    const testkit::ScopedEnv set{c.variable, c.value};
    const auto hidden = sandbox_hidden_files(home_);
    for (const fs::path& p : c.expected) EXPECT_THAT(hidden, Contains(p));
    for (const fs::path& p : c.absent) EXPECT_THAT(hidden, Not(Contains(p)));
    if (c.expected.empty()) EXPECT_EQ(hidden, plain);
    for (const fs::path& p : plain) EXPECT_THAT(hidden, Contains(p));  // the usual places stay hidden
  }
}

// Runs `script` under bubblewrap in the layout of `spec`, worked out first; `between` runs after that
// and before bubblewrap starts (what the host does between the listing and the binds), `meanwhile`
// once the command has marked its start in `project` and before the test marks it done there. What
// the command printed.
std::string run_in_layout(const bwrap::Spec& spec, const fs::path& project, const std::string& script,
                          const std::function<void()>& between, const std::function<void()>& meanwhile) {
  const bwrap::Layout layout = bwrap::layout(spec);
  between();
  const auto args = bwrap::arguments(bwrap::program(), spec, layout, {"/bin/sh", "-c", script});
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const fs::path out = project.parent_path() / "out";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0) ::_exit(127);
    for (int fd : *layout.entry_fds) ::fcntl(fd, F_SETFD, 0);  // bubblewrap binds them by their numbers
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // Till the command has started (or bubblewrap has failed to start it).
  while (!fs::exists(project / "started") && ::waitpid(pid, &status, WNOHANG) == 0) ::usleep(1000);
  const bool started = fs::exists(project / "started");
  if (started) meanwhile();
  std::ofstream(project / "done");
  if (started) ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printed += "ended with status " + std::to_string(status);
  fs::remove(project / "started");
  fs::remove(project / "done");
  return printed;
}

// For real under bubblewrap: the command reads the secret again and again, by its name and by
// names the host's saves use, while the host works on it; no read succeeds. Between the listing and
// bubblewrap's binds the host may swap an entry for a link to the secret (absolute or relative) or
// make a secret that was missing; while the command runs it saves by rename (as a shell's `history
// -w` does, which drops a mount made over the file in every other namespace), from a temp file that
// was there when the folder was listed (bash's, git's, Zembra's own settings save's).
TEST_F(FreshFolders, WhatTheHostDoesAroundTheBindsUncoversNothing) {
  if (!bwrap::usable()) GTEST_SKIP() << "bubblewrap cannot create its namespaces here";
  const testkit::ScopedEnv home{"HOME", home_.string()};
  const fs::path history = home_ / ".bash_history", credentials = home_ / ".git-credentials";
  struct Case {
    const char* name;
    std::vector<fs::path> read;  // by the command
    fs::path host;               // where the host holds a secret once the command has run
    // Before the secrets are named; before the folders are listed; before bubblewrap binds what was
    // listed; while the command runs.
    std::function<void()> before, named, between, meanwhile;
  };
  auto save_from = [&](const fs::path& temp, const fs::path& secret) {
    return [=] { fs::rename(temp, secret); };
  };
  const Case cases[] = {
      {"saved by rename", {history}, history, [] {}, [] {}, [] {},
       [&] {
         for (int i = 0; i < 50; ++i) {
           write(home_ / ".bash_history.new", "SECRET history " + std::to_string(i));
           fs::rename(home_ / ".bash_history.new", history);
         }
       }},
      {"bash's temp file, listed", {home_ / ".bash_history-4242.tmp"}, history,
       [&] { write(home_ / ".bash_history-4242.tmp", "SECRET history new"); }, [] {}, [] {},
       save_from(home_ / ".bash_history-4242.tmp", history)},
      {"git's lock file, listed", {home_ / ".git-credentials.lock"}, credentials,
       [&] { write(home_ / ".git-credentials.lock", "https://u:SECRET@host"); }, [] {}, [] {},
       save_from(home_ / ".git-credentials.lock", credentials)},
      {"Zembra's settings save's temp file, listed", {home_ / "..zembra.json.tmp-Ab12Cd"}, home_ / ".zembra.json",
       [&] { write(home_ / "..zembra.json.tmp-Ab12Cd", "{\"SECRET\": 1}"); }, [] {}, [] {},
       save_from(home_ / "..zembra.json.tmp-Ab12Cd", home_ / ".zembra.json")},
      {"an entry swapped for an absolute link", {home_ / ".bashrc"}, home_ / ".bashrc", [] {}, [] {},
       [&] {
         fs::rename(home_ / ".bashrc", home_ / ".bashrc.old");
         fs::create_symlink(history, home_ / ".bashrc");
       },
       [] {}},
      {"an entry swapped for a relative link", {home_ / "notes/x/key"}, home_ / "notes/x/key", [] {}, [] {},
       [&] {
         fs::rename(home_ / "notes", home_ / "notes.old");
         fs::create_directory_symlink(".ssh", home_ / "notes");
       },
       [] {}},
      {"missing as the secrets are named, made before the listing", {credentials}, credentials,
       [&] { fs::remove(credentials); },
       [&] { write(credentials, "https://u:SECRET@host"); }, [] {}, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* gone : {"notes", "notes.old", ".bashrc.old"}) fs::remove_all(home_ / gone);
    write(home_ / "notes/todo", "mine");
    write(home_ / ".bashrc", "alias x=y");
    write(history, "SECRET history");
    write(credentials, "https://u:SECRET@host");
    write(home_ / ".zembra.json", "{\"SECRET\": 0}");
    write(home_ / ".ssh/x/key", "SECRET key");
    c.before();
    bwrap::Spec spec;
    spec.writable = {home_ / "project"};
    sandbox_hide_where_they_lie(spec, {history, credentials, home_ / ".zembra.json", home_ / ".ssh"},
                                mount_table::read());
    sandbox_leave_out_names(spec, {credentials});
    spec.cwd = home_ / "project";
    c.named();
    std::string names;
    for (const fs::path& p : c.read) names += " '" + p.string() + "'";
    const std::string script =
        "touch started; n=0; until [ -e done ]; do cat" + names + " 2>/dev/null | grep -q SECRET && n=$((n+1)); done; "
        "cat" + names + " 2>/dev/null | grep -q SECRET && n=$((n+1)); echo \"reads=$n\"";
    EXPECT_EQ(run_in_layout(spec, home_ / "project", script, c.between, c.meanwhile), "reads=0\n");
    // The attack was real: the host's view holds a secret at what the command read.
    std::ifstream in(c.host);
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                ::testing::HasSubstr("SECRET"));
  }
}

}  // namespace
}  // namespace zembra
