// A command's own cgroup, and the one kill that ends everything in it.
#include "platform/process/cgroup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/owned_folder.hpp"
#include "platform/process/process.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace fs = std::filesystem;

namespace {

// Alive and not a zombie. A killed process leaves its group (the group's end is told) a moment
// before it is a zombie: a check that it has ended waits for that (ended()).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool ended(pid_t pid) {
  return zembra::testkit::wait_until([&] { return !alive(pid); });
}

// The folder of the group `pid` is in (the last field of its version 2 line).
std::string group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line, path;
  while (std::getline(in, line))
    if (line.starts_with("0::")) path = line.substr(3);
  return path;
}

// Processes that left their session, group and parent, in the group from their first instruction,
// are all killed by one call; a process of ours outside the group is not.
TEST(CgroupKillGroup, EndsEverythingInTheGroupAndNothingElse) {
  if (!cgroup::KillGroup::available()) GTEST_SKIP() << "no cgroup can be made here";
  zembra::testkit::TempDir dir;
  auto bystander = zembra::testkit::start_bystander();
  auto group = cgroup::KillGroup::create();
  ASSERT_TRUE(group.has_value());
  const fs::path pids = dir.path() / "pids";
  // Each says its number once it has left the shell's session: until then the shell waits, or its
  // group's end would take them along.
  proc::Options o;
  o.argv = {"/bin/sh", "-c",
            "read -r _ || exit 126; exec </dev/null; P='" + pids.string() + "'; "
            "setsid sh -c 'echo $$ >> \"$0\"; exec sleep 600' \"$P\" & "
            "(setsid sh -c 'echo $$ >> \"$0\"; exec sleep 600' \"$P\" &); "
            "while [ \"$(wc -l < \"$P\" 2>/dev/null || echo 0)\" -lt 2 ]; do sleep 0.01; done"};
  o.stdin_mode = proc::Stdio::Pipe;
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  const int rc = rt::run_until_complete([&]() -> rt::awaitable<int> {
    auto p = proc::Process::start(o);
    EXPECT_TRUE(group->adopt(p.pid()));
    EXPECT_EQ(::write(p.stdin_pipe()->native_handle(), "\n", 1), 1);
    p.close_stdin();
    co_return co_await p.wait();
  }());
  EXPECT_EQ(rc, 0);
  std::vector<pid_t> left;
  {
    std::ifstream in(pids);
    for (long pid = 0; in >> pid;) left.push_back(static_cast<pid_t>(pid));
  }
  ASSERT_EQ(left.size(), 2u);
  const std::string folder = group_of(left[0]);
  EXPECT_NE(folder, group_of(::getpid()));
  EXPECT_EQ(group_of(left[1]), folder);
  const auto ending = group->end_all();
  EXPECT_EQ(ending.ended, 2u);
  EXPECT_EQ(ending.stuck, 0u);
  for (pid_t pid : left) EXPECT_TRUE(ended(pid)) << pid << " outlived the end";
  EXPECT_TRUE(alive(bystander.pid())) << "a process outside the group was killed";
  EXPECT_EQ(group->end_all().ended, 0u);
  EXPECT_FALSE(group->adopt(bystander.pid()));  // the group is gone
}

}  // namespace

namespace {

// A sleeper moved into the group at `folder`, killed with this object. It sleeps far longer than
// any wait for its end, so that one left alive cannot pass for ended.
struct Sleeper {
  proc::Process process;
  explicit Sleeper(const fs::path& folder) : process(start()) {
    std::ofstream(folder / "cgroup.procs") << process.pid() << std::flush;
  }
  static proc::Process start() {
    proc::Options o;
    o.argv = {"/bin/sleep", "600"};
    o.stdout_mode = proc::Stdio::Null;
    o.stderr_mode = proc::Stdio::Null;
    return proc::Process::start(o);
  }
};

// What a run killed with its commands' groups left behind goes at the next start, their processes
// killed first; the groups of a run still holding its folder, and folders named otherwise (the
// process numbers earlier versions named them after say nothing across PID namespaces), are never
// touched. A run that held its folder at one start (one on its way out, say) leaves it to the
// next start once it has let go.
TEST(CgroupKillGroup, GroupsLeftBehindGoOnlyWhereTheirOwnerIsGone) {
  if (!cgroup::KillGroup::available()) GTEST_SKIP() << "no cgroup can be made here";
  // A folder of the test's own, so that no sweep of a program running beside it takes its groups,
  // nor this one theirs.
  const fs::path base = cgroup::own_group_folder() / ("left-behind-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::create_directory(base));
  auto held = owned_folder::OwnedFolder::make(base, "zembra-", 0755);
  ASSERT_TRUE(held.has_value());
  const std::string self = std::to_string(::getpid());
  struct Case {
    fs::path group;
    bool removed;
  };
  const Case cases[] = {
      {base / "zembra-0123456789abcdef" / "0", true},                     // a run nobody holds
      {held->path() / "0", false},                                        // a run that holds its folder
      {base / ("zembra-" + self + "-1-0"), false},                        // named after a number
      {base / "zembra-0123456789abcdeg" / "0", false},                    // not a name of ours
  };
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::create_directories(c.group)) << c.group;
    sleepers.push_back(std::make_unique<Sleeper>(c.group));
    ASSERT_TRUE(group_of(sleepers.back()->process.pid()).ends_with(c.group.lexically_relative(base).string()));
  }
  EXPECT_EQ(cgroup::KillGroup::remove_left_behind(base), 1u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].group);
    EXPECT_EQ(fs::exists(cases[i].group), !cases[i].removed);
    EXPECT_EQ(fs::exists(cases[i].group.parent_path()), cases[i].group.parent_path() == base || !cases[i].removed);
    if (cases[i].removed)
      EXPECT_TRUE(ended(sleepers[i]->process.pid()));
    else
      EXPECT_TRUE(alive(sleepers[i]->process.pid()));
  }
  // The live run lets go of its folder (its group still in it, as a run killed before it could
  // remove it would leave it): the next start takes it.
  const fs::path was_held = held->path();
  held.reset();
  ASSERT_TRUE(fs::exists(was_held / "0"));
  EXPECT_EQ(cgroup::KillGroup::remove_left_behind(base), 1u);
  EXPECT_FALSE(fs::exists(was_held)) << "a folder held at one start was left for good";
  EXPECT_TRUE(ended(sleepers[1]->process.pid()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::ofstream(cases[i].group / "cgroup.kill") << "1" << std::flush;
    sleepers[i].reset();  // reaped
    std::error_code ec;
    fs::remove(cases[i].group, ec);
    if (cases[i].group.parent_path() != base) fs::remove(cases[i].group.parent_path(), ec);
  }
  std::error_code ec;
  fs::remove(base, ec);
}

}  // namespace
