// The system opener: found outside the folder this process works in, and run with the clean PATH,
// so that what it starts by name (the browser, its helper scripts) cannot come from there either.
#include "platform/desktop/browser.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/program_lookup.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::ScopedEnv;
using zembra::testkit::TempDir;

TEST(SystemOpener, RunsWithTheCleanPath) {
  TempDir dir;
  const fs::path seen = dir / "seen";
  for (const char* folder : {"work/bin", "system/bin"}) {
    const fs::path opener = dir.write(std::string(folder) + "/" + std::string(browser::opener_program()),
                                      "#!/bin/sh\nprintf '%s %s' \"$PATH\" \"$1\" > '" + seen.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
  }
  ScopedEnv path("PATH", (dir / "work/bin").string() + "::" + (dir / "system/bin").string() + ":/usr/bin");
  browser::set_opener_for_tests({});
  program_lookup::set_untrusted_folders({dir / "work"});
  const bool opened = rt::run_until_complete(browser::open_url("https://example.com/x"));
  program_lookup::reset_for_tests();
  EXPECT_TRUE(opened);
  EXPECT_EQ(zembra::testkit::read_file(seen),
            fs::canonical(dir / "system/bin").string() + ":" + fs::canonical("/usr/bin").string() + " https://example.com/x");
}

}  // namespace
