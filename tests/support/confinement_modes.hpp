#pragma once

// The two confinements a sandbox test runs under: their names as test parameters, and why one of
// them cannot run on this machine.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/bwrap.hpp"
#include "platform/landlock.hpp"
#include "sandbox_confinement.hpp"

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

}  // namespace zembra::testkit
