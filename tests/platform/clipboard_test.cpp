#include "platform/clipboard.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/program_lookup.hpp"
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
