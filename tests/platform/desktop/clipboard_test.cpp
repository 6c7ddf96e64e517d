#include "platform/desktop/clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/program_lookup.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::ScopedEnv;
using zembra::testkit::TempDir;

// A folder holding fake clipboard programs (shell scripts), used as the whole PATH.
class FakeClipboardPrograms : public ::testing::Test {
 protected:
  void program(const std::string& name, const std::string& script) {
    auto path = bin_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
  }
  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path().string() + ":/bin:/usr/bin"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv x11_{"DISPLAY", std::nullopt};
  // The programs of this PATH, not those an earlier case found.
  int forget_ = (program_lookup::reset_for_tests(), 0);
};

TEST_F(FakeClipboardPrograms, ReadsThroughTheProgramOfTheSession) {
  program("wl-paste", "printf 'from wayland\\nsecond'");
  program("xclip", "printf 'from x11'");
  {
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(clipboard::paste(), "from wayland\nsecond");
  }
  ScopedEnv display("DISPLAY", ":0");
  EXPECT_EQ(clipboard::paste(), "from x11");
}

// What the clipboard program starts by name comes from the trusted PATH entries too: it runs with
// the clean PATH, not this process's (which holds the folder it works in and an empty entry).
TEST_F(FakeClipboardPrograms, TheProgramRunsWithTheCleanPath) {
  program("wl-paste", "printf '%s' \"$PATH\"");
  TempDir work;
  ScopedEnv path("PATH", (work.path() / "bin").string() + "::" + bin_.path().string() + ":/bin:/usr/bin");
  fs::create_directories(work.path() / "bin");
  program_lookup::set_untrusted_folders({work.path()});
  ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
  const std::string seen = clipboard::paste();
  program_lookup::reset_for_tests();
  EXPECT_EQ(seen, fs::canonical(bin_.path()).string() + ":" + fs::canonical("/bin").string() +
                      (fs::canonical("/bin") == fs::canonical("/usr/bin") ? "" : ":/usr/bin"));
}

// The program gets what every program this process starts gets: its standard descriptors only
// (not one of ours that lacks close-on-exec) and every signal at its default (not SIGPIPE and SIGIO,
// which this process ignores).
TEST_F(FakeClipboardPrograms, TheProgramGetsOnlyItsStandardDescriptorsAndDefaultSignals) {
  // The shell's ignored signals, then the descriptors of the program it becomes (what the shell
  // opened for itself is closed at that exec; ls adds the folder it reads).
  program("wl-paste", "grep '^SigIgn:' /proc/$$/status\nexec ls -l /proc/self/fd");
  const fs::path marker = bin_.path() / "inherited-marker";
  std::ofstream(marker) << "x";
  const int leaked = ::open(marker.c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {}, old_pipe {}, old_io {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGIO, &ignore, &old_io);
  std::string seen;
  {
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
    seen = clipboard::paste();
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGIO, &old_io, nullptr);
  ::close(leaked);

  std::istringstream lines(seen);
  std::string line;
  std::set<int> standard;
  unsigned long long ignored = ~0ULL;
  while (std::getline(lines, line)) {
    if (line.starts_with("SigIgn:")) {
      ignored = std::stoull(line.substr(7), nullptr, 16);
      continue;
    }
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // ls's "total" line
    const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    const std::string target = line.substr(arrow + 4);
    EXPECT_NE(target, marker.string()) << seen;
    // Besides 0, 1 and 2, ls holds only the folder it lists.
    if (fd > 2) EXPECT_TRUE(target.starts_with("/proc/")) << seen;
    if (fd <= 2) standard.insert(fd);
  }
  EXPECT_EQ(standard, (std::set<int>{0, 1, 2})) << seen;
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << seen;
  EXPECT_EQ(ignored & (1ULL << (SIGIO - 1)), 0u) << seen;
}

TEST_F(FakeClipboardPrograms, NoSessionOrNoProgramOrAFailingProgramMeansUnavailable) {
  program("xclip", "exit 1");
  EXPECT_THROW(clipboard::paste(), clipboard::Unavailable);  // no display at all
  ScopedEnv display("DISPLAY", ":0");
  EXPECT_THROW(clipboard::paste(), clipboard::Unavailable);  // xclip fails, xsel is missing
  program("xsel", "printf unused");
  EXPECT_THROW(clipboard::paste(), clipboard::Unavailable);  // the first program found decides
}

TEST_F(FakeClipboardPrograms, AnEmptyClipboardIsAnEmptyTextNotAFailure) {
  struct Case {
    const char* program;
    const char* display;
    const char* script;
  } cases[] = {
      {"wl-paste", "WAYLAND_DISPLAY", "echo 'Nothing is copied' >&2; exit 1"},
      {"wl-paste", "WAYLAND_DISPLAY", "echo 'No selection' >&2; exit 1"},
      {"xclip", "DISPLAY", "echo 'Error: target STRING not available' >&2; exit 1"},
  };
  for (const auto& c : cases) {
    program(c.program, c.script);
    ScopedEnv display(c.display, "x");
    EXPECT_EQ(clipboard::paste(), "") << c.script;
  }
  // Other failures stay failures.
  program("xclip", "echo \"Error: Can't open display: :0\" >&2; exit 1");
  ScopedEnv display("DISPLAY", ":0");
  EXPECT_THROW(clipboard::paste(), clipboard::Unavailable);
}

TEST_F(FakeClipboardPrograms, AProgramThatHangsIsGivenUpOn) {
  program("xclip", "exec sleep 30");
  ScopedEnv display("DISPLAY", ":0");
  EXPECT_THROW(clipboard::paste(), clipboard::Unavailable);
}

}  // namespace
