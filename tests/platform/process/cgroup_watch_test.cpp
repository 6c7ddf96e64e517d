// A command's cgroup where the program that made it is killed: its watch ends the group and
// removes the command's own folder, and leaves the run's folder that holds it to the next start's
// sweep (the folder is judged by its lock, which the watch does not hold). The killed program runs
// in a cgroup of the test's own, so that no sweep of a program started beside it (every start
// sweeps beneath its own cgroup) takes the run's folder it leaves.
#include "platform/process/cgroup.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirVar = "ZEMBRA_TEST_CGROUP_WATCH_DIR";
constexpr const char* kGroupVar = "ZEMBRA_TEST_CGROUP_WATCH_GROUP";

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The version 2 line of /proc/PID/cgroup.
std::string group_of(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line, path;
  while (std::getline(in, line))
    if (line.starts_with("0::")) path = line.substr(3);
  return path;
}

bool alive(pid_t pid) {
  const std::string line = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

TEST(CgroupWatchInner, MakesAGroupAndWaits) {
  const char* dir = std::getenv(kDirVar);
  const char* own_group = std::getenv(kGroupVar);
  if (!dir || !own_group) GTEST_SKIP() << "run by CgroupWatch.EndsTheCommandsGroupAndLeavesTheRunsFolder";
  std::ofstream(fs::path(own_group) / "cgroup.procs") << ::getpid() << std::flush;
  ASSERT_EQ(cgroup::own_group_folder(), fs::path(own_group));
  auto group = cgroup::KillGroup::create();
  ASSERT_TRUE(group.has_value());
  auto sleeper = zembra::testkit::start_bystander();
  ASSERT_TRUE(group->adopt(sleeper.pid()));
  // The group's folder: where this program's group is, and the rest of the sleeper's group's name.
  std::string own = group_of(::getpid());
  const std::string its = group_of(sleeper.pid());
  if (!own.ends_with("/")) own += "/";
  ASSERT_TRUE(its.starts_with(own)) << its;
  const fs::path folder = cgroup::own_group_folder() / its.substr(own.size());
  std::ofstream(fs::path(dir) / "sleeper") << sleeper.pid() << std::flush;
  std::ofstream(fs::path(dir) / "group.tmp") << folder.string() << std::flush;
  fs::rename(fs::path(dir) / "group.tmp", fs::path(dir) / "group");
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

TEST(CgroupWatch, EndsTheCommandsGroupAndLeavesTheRunsFolder) {
  if (!cgroup::KillGroup::available()) GTEST_SKIP() << "no cgroup can be made here";
  const zembra::testkit::TempDir scratch;
  const fs::path& dir = scratch.path();
  const fs::path own_group = cgroup::own_group_folder() / ("watch-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::create_directory(own_group)) << own_group;
  proc::Options o;
  o.argv = zembra::testkit::test_rerun_argv("CgroupWatchInner.MakesAGroupAndWaits");
  o.env_overrides = {{kDirVar, dir.string()}, {kGroupVar, own_group.string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto inner = proc::Process::start(o);
  ASSERT_TRUE(zembra::testkit::wait_until([&] { return fs::exists(dir / "group"); })) << "no group was made";
  const fs::path group = read_text(dir / "group");
  const fs::path run = group.parent_path();
  ASSERT_EQ(run.parent_path(), own_group);
  const pid_t sleeper = static_cast<pid_t>(std::stol(read_text(dir / "sleeper")));
  ASSERT_TRUE(fs::is_directory(group)) << group;
  ::kill(inner.pid(), SIGKILL);
  rt::run_until_complete(inner.wait());
  EXPECT_TRUE(zembra::testkit::wait_until([&] { return !fs::exists(group); })) << "the watch left the group";
  EXPECT_TRUE(zembra::testkit::wait_until([&] { return !alive(sleeper); })) << "the watch left the command running";
  EXPECT_TRUE(fs::is_directory(run)) << "the watch removed the run's folder " << run;
  // What the next start's sweep would do; the test's own group goes once the watch, which ran in
  // it, has ended.
  std::error_code ec;
  fs::remove(run, ec);
  EXPECT_TRUE(zembra::testkit::wait_until([&] { return fs::remove(own_group, ec) || !fs::exists(own_group); }))
      << own_group;
}

}  // namespace
