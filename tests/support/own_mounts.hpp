#pragma once

// A test that mounts what it needs in a mount namespace of its own, for the whole test program:
// every thread of it must be there (a namespace of one thread's alone would leave the others, which
// build the sandbox, blind to the mounts, and outlive the test for every later test of the program).
// The test program runs that one test again, alone, under unshare.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/child_stdin.hpp"

namespace zembra::testkit {

// Whether this process is the one run again in a mount namespace of its own.
inline bool in_own_mounts() { return std::getenv("ZEMBRA_TEST_IN_OWN_MOUNTS") != nullptr; }

// Runs the current test again in a mount namespace of its own and takes its outcome as this one's
// (a skip there is a skip here). The program is this process's own file, even where a build has
// replaced it meanwhile. Its output is kept in `scratch` (a folder of the test's).
inline void run_again_in_own_mounts(const std::filesystem::path& scratch) {
  if (system_null_stdin("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace of its own can be had here";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::filesystem::path out = scratch / "inner.out";
  const int status = system_null_stdin(std::string("ZEMBRA_TEST_IN_OWN_MOUNTS=1 unshare --mount --propagation private '") +
                                       "/proc/" + std::to_string(::getpid()) + "/exe" + "' --gtest_filter='" +
                                       filter + "' >'" + out.string() + "' 2>&1");
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status == 0 && text.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << text;
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace zembra::testkit
