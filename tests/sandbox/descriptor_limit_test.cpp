// A sandboxed command's start near the limit of open descriptors: a home folder made fresh binds each
// of its entries by a descriptor (hundreds, and their copies as they are handed on), beside what the
// program holds open itself (servers, databases, watches). The program raises its own soft limit at
// its start, as main() does; each command gets back the limit the program was started with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

#include "common/utils.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/confined_home.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kInnerVar = "ZEMBRA_TEST_DESCRIPTOR_LIMIT_INNER";
constexpr rlim_t kStartedWith = 1024;  // the usual soft limit of a desktop session
constexpr int kHomeEntries = 280;      // within the fresh folders' budget of 300
constexpr int kHeldOpen = 500;         // the program's own: servers, databases, watches

class DescriptorLimit : public testkit::ConfinedHomeFixture {};

// The inner half, run in a child test process of its own (its limit lowered, its descriptors
// spent): a home of many entries and a secret, so that under bubblewrap it is shown as a fresh
// folder, each entry bound by a descriptor; the command prints its own soft limit and what it sees
// of the home. Prints "OUT:" and the command's output.
TEST_P(DescriptorLimit, Inner) {
  if (std::getenv(kInnerVar) == nullptr) GTEST_SKIP() << "run by DescriptorLimit.ACommandStartsNearTheLimit";
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4 * kStartedWith) GTEST_SKIP() << "the hard limit (" << limit.rlim_max << ") is too low";
  limit.rlim_cur = kStartedWith;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  proc::raise_descriptor_limit();

  const fs::path project = home_ / "project";
  fs::create_directories(project);
  session().project.project_root = project;
  testkit::write_file(home_ / ".bash_history", "echo SECRET-HISTORY\n");
  for (int i = 0; i < kHomeEntries - 2; ++i) testkit::write_file(home_ / ("entry-" + std::to_string(i)), "x");
  std::vector<int> held;
  for (int i = 0; i < kHeldOpen; ++i) {
    held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.back(), 0) << std::strerror(errno);
  }
  const Json r = rt::run_until_complete(run_shell_command(
      "ulimit -Sn; ls -A ~ | grep -c entry-; cat ~/.bash_history 2>/dev/null; true", 600, /*sandboxed=*/true));
  for (const int fd : held) ::close(fd);
  std::cout << "OUT:" << r.dump() << "\n";
}

// The command starts (the program's own limit is raised: nothing runs out), and runs with the limit
// the program was started with, in both confinements. Without the raise the start failed for want
// of descriptors, said as the command's failure to start.
TEST_P(DescriptorLimit, ACommandStartsNearTheLimit) {
  proc::RunOptions o;
  o.env_overrides[kInnerVar] = "1";
  o.merge_stderr = true;
  const std::string mode = GetParam() == SandboxConfinement::Bubblewrap ? "Bubblewrap" : "Landlock";
  const proc::RunResult run = rt::run_until_complete(
      proc::run(testkit::test_rerun_argv("Modes/DescriptorLimit.Inner/" + mode), o));
  ASSERT_EQ(run.exit_code, 0) << run.out;
  if (run.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.out;
  const std::size_t at = run.out.find("OUT:");
  ASSERT_NE(at, std::string::npos) << run.out;
  const Json r = Json::parse(run.out.substr(at + 4, run.out.find('\n', at) - at - 4));
  const std::string out = r.value("stdout", "");
  EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(kStartedWith)) << r.dump();
  EXPECT_THAT(out, HasSubstr("\n" + std::to_string(kHomeEntries - 2) + "\n")) << r.dump();
  if (bubblewrap()) EXPECT_THAT(out, ::testing::Not(HasSubstr("SECRET-HISTORY"))) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, DescriptorLimit,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
