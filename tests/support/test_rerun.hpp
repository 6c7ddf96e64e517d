#pragma once

// One test of the running test program, run again as a child: the "inner" half of a test whose
// outer half must stay out of harm's way (kill the child, or hold a kill that might reach too far
// inside a PID namespace of its own). The inner half skips unless the outer half set its variable.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/confine/bwrap.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"
#include "support/own_mounts.hpp"

namespace zembra::testkit {

// The argument vector that runs only `test` ("Suite.Name") of this program.
inline std::vector<std::string> test_rerun_argv(const std::string& test) {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test};
}

// The same, inside a PID namespace of its own (by bubblewrap, the rest of the system as it is,
// writable): a kill(-1) there reaches only the namespace. nullopt where bubblewrap cannot make one.
inline std::optional<std::vector<std::string>> test_rerun_in_pid_namespace_argv(const std::string& test) {
  if (!bwrap::usable()) return std::nullopt;
  std::vector<std::string> argv = {bwrap::program().string(), "--dev-bind", "/", "/", "--proc", "/proc",
                                   "--unshare-pid", "--die-with-parent", "--"};
  for (auto& arg : test_rerun_argv(test)) argv.push_back(std::move(arg));
  return argv;
}

// Runs `test` inside a PID namespace of its own with `variable` set (the inner half's cue), to its
// end: its exit code and what it printed. nullopt where bubblewrap cannot make the namespace. Its
// leftovers watch ends with the namespace, so the folders it makes (temporary, and outside the
// temporary folder) are made in folders of this program's, which go with this program's.
inline std::optional<proc::RunResult> rerun_in_pid_namespace(const std::string& test, const std::string& variable) {
  const auto argv = test_rerun_in_pid_namespace_argv(test);
  if (!argv) return std::nullopt;
  const TempDir temp;
  const FolderOutsideTemp outside;
  proc::RunOptions o;
  o.env_overrides[variable] = "1";
  o.env_overrides["TMPDIR"] = temp.path().string();
  if (!outside.path().empty()) o.env_overrides["ZEMBRA_TEST_OUTSIDE_DIR"] = outside.path().string();
  o.merge_stderr = true;
  return rt::run_until_complete(proc::run(*argv, o));
}

// A process of this user that has nothing to do with what a test runs (a sleeper): whatever kills
// it reached too far.
inline proc::Process start_bystander() {
  proc::Options o;
  o.argv = {"/bin/sleep", "60"};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  return proc::Process::start(o);
}

// For a test that makes mounts: as root, the running test is run again in a mount namespace of its
// own (run_again_in_own_mounts), its output kept in `scratch`. True in the outer half, which has
// then judged the inner run (or skipped the test where it cannot be run): the caller returns. False
// in the inner half: the caller goes on.
inline bool rerun_in_own_mounts(const std::filesystem::path& scratch) {
  if (in_own_mounts()) return false;
  // GTEST_SKIP returns from where it stands: from this lambda, marking the test skipped.
  if (::geteuid() != 0) {
    [] { GTEST_SKIP() << "bind mounts need root"; }();
    return true;
  }
  run_again_in_own_mounts(scratch);
  return true;
}

}  // namespace zembra::testkit
