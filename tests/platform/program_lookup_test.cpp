// Where programs started on this process's own account are taken from: never from the folder it
// works in, the user's cache, or an empty or relative PATH entry, links included.
#include "platform/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::ScopedEnv;
using zembra::testkit::TempDir;

class ProgramLookupTest : public ::testing::Test {
 protected:
  // An executable script `name` in `folder` (below the scratch folder).
  fs::path program(const std::string& folder, const std::string& name = "tool") {
    const fs::path path = dir_.write(folder + "/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  fs::path at(const std::string& rel) const { return dir_ / rel; }
  void TearDown() override { program_lookup::reset_for_tests(); }

  TempDir dir_;
};

TEST_F(ProgramLookupTest, OnlyAbsoluteEntriesOutsideTheUntrustedFoldersCount) {
  program("project/.venv/bin");
  program("home/.cache/bin");
  program("system/bin");
  program("also/bin");
  fs::create_directory_symlink(at("project/.venv/bin"), at("linked-bin"));
  fs::create_directories(at("links"));
  fs::create_symlink(at("project/.venv/bin/tool"), at("links/tool"));
  dir_.write("system/plain/tool", "not executable\n");
  const std::vector<fs::path> untrusted{at("project"), at("home/.cache")};
  const std::string system = at("system/bin").string();
  struct Case {
    const char* name;
    std::string path;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases{
      {"the project's virtual environment first", at("project/.venv/bin").string() + ":" + system, at("system/bin/tool")},
      {"the user's cache", at("home/.cache/bin").string() + ":" + system, at("system/bin/tool")},
      {"an empty entry (the current folder)", ":" + system, at("system/bin/tool")},
      {"a relative entry", "project/.venv/bin:.:" + system, at("system/bin/tool")},
      {"a folder that is a link into the project", at("linked-bin").string() + ":" + system, at("system/bin/tool")},
      {"a program that is a link into the project", at("links").string() + ":" + system, at("system/bin/tool")},
      {"a path with dot-dot into the project",
       at("system").string() + "/../project/.venv/bin:" + system, at("system/bin/tool")},
      {"a file that is not executable", at("system/plain").string() + ":" + at("also/bin").string(), at("also/bin/tool")},
      {"the first trusted entry wins", at("also/bin").string() + ":" + system, at("also/bin/tool")},
      {"nothing trusted", ":" + at("project/.venv/bin").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_lookup::search("tool", c.path, untrusted), c.expected);
  }
  // An empty PATH means the system folders.
  EXPECT_TRUE(program_lookup::search("sh", "", {}).has_value());
  EXPECT_EQ(program_lookup::search("sh", "", {}), program_lookup::search("sh", "/usr/local/bin:/usr/bin:/bin", {}));
  EXPECT_EQ(program_lookup::search("../tool", system, {}), std::nullopt);
  EXPECT_EQ(program_lookup::search("bin/tool", at("system").string(), {}), std::nullopt);
}

// The PATH such a program runs with holds the same trusted entries only, resolved (a link in the
// project on the way could be turned later), each once; never empty, never relative.
TEST_F(ProgramLookupTest, TheTrustedPathKeepsOnlyTrustedEntriesResolved) {
  for (const char* folder : {"project/.venv/bin", "home/.cache/bin", "system/bin", "also/bin", "real/bin"})
    fs::create_directories(at(folder));
  fs::create_directory_symlink(at("project/.venv/bin"), at("linked-bin"));
  fs::create_directory_symlink(at("real"), at("project/tools"));  // resolves outside: kept, resolved
  dir_.write("system/file", "not a folder\n");
  const std::vector<fs::path> untrusted{at("project"), at("home/.cache")};
  const std::string system = at("system/bin").string(), also = at("also/bin").string();
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"project, cache, empty and relative entries go",
       at("project/.venv/bin").string() + "::" + at("home/.cache/bin").string() + ":bin:.:" + system + ":" + also,
       system + ":" + also},
      {"a folder linked into the project goes", at("linked-bin").string() + ":" + system, system},
      {"dot-dot into the project goes", at("system").string() + "/../project/.venv/bin:" + system, system},
      {"a link through the project to outside is written resolved",
       at("project/tools/bin").string() + ":" + system, at("real/bin").string() + ":" + system},
      {"missing folders and files go, repeats count once",
       at("missing/bin").string() + ":" + at("system/file").string() + ":" + system + ":" + system + "/:" + also,
       system + ":" + also},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_lookup::trusted_path(c.path, untrusted), c.expected);
  }
  // Nothing trusted: the system folders, as an empty PATH means.
  const std::string fallback = program_lookup::trusted_path(":" + at("project/.venv/bin").string(), untrusted);
  EXPECT_EQ(fallback, program_lookup::trusted_path("/usr/local/bin:/usr/bin:/bin", {}));
  EXPECT_EQ(program_lookup::trusted_path("", untrusted), fallback);
  EXPECT_FALSE(fallback.empty());
  // Not even those: a PATH that finds nothing, never an empty one (the current folder).
  EXPECT_EQ(program_lookup::trusted_path("", {"/"}), "/dev/null");
}

// By default the folder the process works in and ~/.cache are untrusted, and each name is looked up
// once: a program planted later, or a changed PATH, changes nothing.
TEST_F(ProgramLookupTest, DefaultsAndTheFirstAnswerHold) {
  program("work/.venv/bin");
  program("home/.cache/bin");
  program("system/bin");
  ScopedEnv home("HOME", at("home").string());
  ScopedEnv path("PATH", at("work/.venv/bin").string() + "::" + at("home/.cache/bin").string() + ":" +
                             at("later/bin").string() + ":" + at("system/bin").string());
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(at("work").c_str()), 0);
  program_lookup::reset_for_tests();
  program("work", "tool");  // what the empty entry would find
  const auto found = program_lookup::locate("tool");
  program("later/bin");
  ScopedEnv other_path("PATH", at("work/.venv/bin").string());
  const auto again = program_lookup::locate("tool");
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(found, at("system/bin/tool"));
  EXPECT_EQ(again, at("system/bin/tool"));
}

// The clean PATH of this process: the same defaults, made once like the answers.
TEST_F(ProgramLookupTest, TheCleanPathUsesTheDefaultsAndHolds) {
  for (const char* folder : {"work/.venv/bin", "home/.cache/bin", "system/bin"}) fs::create_directories(at(folder));
  ScopedEnv home("HOME", at("home").string());
  ScopedEnv path("PATH", at("work/.venv/bin").string() + "::" + at("home/.cache/bin").string() + ":" +
                             at("system/bin").string() + ":/usr/bin");
  const fs::path before = fs::current_path();
  ASSERT_EQ(::chdir(at("work").c_str()), 0);
  program_lookup::reset_for_tests();
  const std::string clean = program_lookup::clean_path();
  ScopedEnv other_path("PATH", at("work/.venv/bin").string());
  const std::string again = program_lookup::clean_path();
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(clean, at("system/bin").string() + ":" + fs::canonical("/usr/bin").string());
  EXPECT_EQ(again, clean);
}

}  // namespace
