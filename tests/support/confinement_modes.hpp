#pragma once

// The two confinements a sandbox test runs under: their names as test parameters, and why one of
// them cannot run on this machine. And the tmux servers those tests attack: always their own.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/confine/bwrap.hpp"
#include "platform/confine/landlock.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "support/child_stdin.hpp"

namespace zembra::testkit {

inline std::string confinement_name(const ::testing::TestParamInfo<SandboxConfinement>& info) {
  return info.param == SandboxConfinement::Bubblewrap ? "Bubblewrap" : "Landlock";
}

// The reason to skip a test under `mode` here, or none when it can run.
inline std::optional<std::string> confinement_unavailable(SandboxConfinement mode) {
  if (mode == SandboxConfinement::Bubblewrap && !bwrap::usable()) return "bubblewrap cannot create its namespaces here";
  if (mode == SandboxConfinement::Landlock && landlock::abi_version() < 1) return "the kernel offers no Landlock";
  return std::nullopt;
}

// A tmux server of the test's own at `socket`, with one detached session running `command`,
// killed with this object. Every tmux it runs names that socket and drops the caller's TMUX, so a
// suite run from inside tmux never touches the developer's server or the default one.
class PrivateTmux {
 public:
  PrivateTmux(std::filesystem::path socket, const std::string& command) : socket_(std::move(socket)) {
    std::error_code ec;
    std::filesystem::create_directories(socket_.parent_path(), ec);
    started_ = run("new-session -d '" + command + "'") == 0;
  }
  ~PrivateTmux() { run("kill-server"); }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  bool started() const { return started_; }
  const std::filesystem::path& socket() const { return socket_; }
  int run(const std::string& args) const {
    return system_null_stdin("env -u TMUX -u TMUX_PANE tmux -S '" + socket_.string() + "' -f /dev/null " + args +
                             " >/dev/null 2>&1");
  }

 private:
  std::filesystem::path socket_;
  bool started_ = false;
};

}  // namespace zembra::testkit
