#pragma once

// One test of the running test program, run again as a child: the "inner" half of a test whose
// outer half must stay out of harm's way (kill the child, or hold a kill that might reach too far
// inside a PID namespace of its own). The inner half skips unless the outer half set its variable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bwrap.hpp"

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

}  // namespace zembra::testkit
