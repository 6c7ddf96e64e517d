#pragma once

// A FUSE view of a folder (bindfs), for tests of what a write through one may reach. Mounting one
// needs /dev/fuse and, outside a mount namespace of the test's own, leaves the mount visible: the
// tests that use it run as root in their own (test_rerun.hpp).

#include <filesystem>

#include "platform/process/process.hpp"
#include "support/child_stdin.hpp"

namespace zembra::testkit {

inline bool bindfs_installed() { return system_null_stdin("command -v bindfs >/dev/null 2>&1") == 0; }

// bindfs showing the folder `from` at `at` (an existing folder), in the foreground of a child
// that ends with this program: a killed test leaves no daemon holding its namespace. The view
// may not show yet when this returns (the caller waits for what it expects there); the caller
// unmounts `at` at the end and then waits for the child.
inline proc::Process start_bindfs(const std::filesystem::path& from, const std::filesystem::path& at) {
  proc::Options o;
  o.argv = {"bindfs", "-f", from.string(), at.string()};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  o.end_with_program = true;
  return proc::Process::start(o);
}

}  // namespace zembra::testkit
