#pragma once

// A sandbox test run under each confinement with a home folder of its own outside the temporary
// folder (skipped where none can be made): HOME names it, TMPDIR a folder of the test's own
// (Zembra's fallback folder is made in it), the confinement is the test's parameter, and this
// process takes in what commands leave behind. What the test sets in env_ is put back at the end,
// the last first.

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::testkit {

class ConfinedHomeFixture : public LoggingSessionFixture, public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    LoggingSessionFixture::SetUp();
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    home_ = std::filesystem::canonical(home_out_.path());
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", temp_.path().string()));
    force_sandbox_confinement(GetParam());
    proc::become_child_subreaper();
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    state_folder::forget_for_tests();
    while (!env_.empty()) env_.pop_back();  // the last set first: each puts back what it found
    LoggingSessionFixture::TearDown();
  }
  bool bubblewrap() const { return GetParam() == SandboxConfinement::Bubblewrap; }

  FolderOutsideTemp home_out_;
  TempDir temp_;
  std::filesystem::path home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace zembra::testkit
