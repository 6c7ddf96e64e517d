// The write confinement, applied to a child through the process layer.
#include "platform/landlock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// Owns one temporary folder: the constructor creates it and the destructor deletes it with all it
// holds, so files a test leaves behind need no cleanup of their own.
struct LandlockScratch {
  fs::path path;
  LandlockScratch() {
    // mkdtemp writes the final name over the X's in place, so it needs a mutable string.
    std::string pattern = (fs::temp_directory_path() / "landlock-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~LandlockScratch() {
    // With an error code, remove_all reports a failed delete without throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs argv to its end and returns what wait() gives, 0 for success. A null `confine` runs it
// unconfined, and a SpawnError from start reaches the caller.
int run_confined(const std::vector<std::string>& argv, std::function<bool()> confine) {
  proc::Options o;
  o.argv = argv;
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  o.confine = std::move(confine);
  // The coroutine uses `o` by reference, which holds because run_until_complete blocks until it
  // has finished.
  return rt::run_until_complete([&]() -> rt::awaitable<int> {
    auto p = proc::Process::start(o);
    co_return co_await p.wait();
  }());
}

TEST(Landlock, ConfinedChildWritesOnlyBeneathTheGivenFolders) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
  LandlockScratch project, outside;
  { std::ofstream(outside.path / "readable.txt") << "r"; }
  // std::function needs a copyable callable, so the lambda shares the rules through a pointer, and
  // each confined run uses the same set. The folder that doesn't exist must not make create fail.
  auto rules = std::make_shared<landlock::WriteConfinement>(
      std::move(*landlock::WriteConfinement::create({project.path, "/dev/null", "/no/such/folder"})));
  auto confine = [rules] { return rules->restrict_calling_thread(); };
  const std::string in = (project.path / "made/inside.txt").string();
  const std::string out = (outside.path / "outside.txt").string();
  EXPECT_EQ(run_confined({"/bin/sh", "-c", "mkdir -p '" + (project.path / "made").string() + "' && echo x > '" + in +
                                               "' && echo y > /dev/null"},
                         confine),
            0);
  EXPECT_TRUE(fs::exists(in));
  EXPECT_NE(run_confined({"/bin/sh", "-c", "echo x > '" + out + "'"}, confine), 0);
  EXPECT_NE(run_confined({"/bin/rm", (outside.path / "readable.txt").string()}, confine), 0);
  EXPECT_NE(run_confined({"/bin/mv", in, outside.path.string()}, confine), 0);  // no renaming out
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::exists(outside.path / "readable.txt"));
  EXPECT_TRUE(fs::exists(in));
  EXPECT_EQ(run_confined({"/bin/cat", (outside.path / "readable.txt").string()}, confine), 0);  // reads stay free
  // Only the starting thread took the rules on: this process still writes anywhere.
  { std::ofstream(outside.path / "parent.txt") << "p"; }
  EXPECT_TRUE(fs::exists(outside.path / "parent.txt"));
  // The same write succeeds without the rules, so the earlier failure came from the confinement
  // and not from the path.
  EXPECT_EQ(run_confined({"/bin/sh", "-c", "echo x > '" + out + "'"}, nullptr), 0);
}

TEST(Landlock, AConfinementThatFailsStartsNothing) {
  try {
    run_confined({"/bin/true"}, [] {
      // The errno set here must come back as the SpawnError's code.
      errno = EPERM;
      return false;
    });
    ADD_FAILURE() << "expected a SpawnError";
  } catch (const proc::SpawnError& e) {
    EXPECT_EQ(e.code().value(), EPERM);
  }
}

}  // namespace
