// Where programs started on this process's own account are taken from: never from the folder it
// works in, the user's cache, or an empty or relative PATH entry, links included.
#include "platform/process/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bound_view.hpp"
#include "support/core_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using zembra::testkit::ScopedEnv;
using zembra::testkit::TempDir;
using zembra::testkit::ViewRun;
using zembra::testkit::run_in_bound_view;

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

// Where the kernel refuses a folder to be looked at, no entry can be shown to lie outside the
// untrusted folders: none is trusted (fail closed), not even the system folders.
TEST_F(ProgramLookupTest, AnUntrustedFolderThatCannotBeLookedAtTrustsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root looks into every folder; needs an unprivileged user";
  program("system/bin");
  fs::create_directories(at("locked/project"));
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  const std::vector<fs::path> untrusted{at("locked/project")};
  const auto found = program_lookup::search("tool", at("system/bin").string(), untrusted);
  const std::string path = program_lookup::trusted_path(at("system/bin").string(), untrusted);
  ::chmod(at("locked").c_str(), 0755);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(path, "/dev/null");
}

// A git planted in the project and reached through a second route to it (a bind mount of the
// project, of the folder that holds the plant, or of the user's cache) is still the project's: it
// is never found as this program's own git, never on the clean PATH, and never runs. Each lookup
// runs in a child that sees the bind mount, with git run as the program runs its own.
TEST_F(ProgramLookupTest, AGitPlantedInTheProjectReachedThroughABindMountNeverRuns) {
  const auto real_git = program_lookup::search("git", "/usr/local/bin:/usr/bin:/bin", {});
  if (!real_git) GTEST_SKIP() << "no git installed";
  const fs::path marker = at("planted-git-ran");
  for (const char* folder : {"project/.venv/bin", "home/.cache/bin"}) {
    const fs::path plant = dir_.write(std::string(folder) + "/git", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    ::chmod(plant.c_str(), 0755);
    // The plant is live: run as PATH would find it, it leaves its mark.
    ASSERT_EQ(std::system((plant.string() + " </dev/null").c_str()), 0);
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
  }
  struct Case {
    const char* name;
    std::string source;  // bound at <scratch>/alias
    std::string entry;   // the PATH entry beneath the alias
  };
  const std::vector<Case> cases{
      {"the project bound elsewhere", "project", "/.venv/bin"},
      {"the project's bin folder bound elsewhere", "project/.venv/bin", ""},
      {"the cache bound elsewhere", "home/.cache", "/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(at("alias"));
    const fs::path entry = at("alias").string() + c.entry;
    const ViewRun run = run_in_bound_view({{at(c.source), at("alias")}}, [&](int out) {
      // The attack is real only where the entry does reach the plant.
      if (::access((entry / "git").c_str(), X_OK) != 0) return 3;
      ::setenv("PATH", (entry.string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
      program_lookup::reset_for_tests();
      program_lookup::set_untrusted_folders({at("project"), at("home/.cache")});
      const auto git = program_lookup::locate("git");
      const std::string clean = program_lookup::clean_path();
      const std::string said = (git ? git->string() : "none") + "\n" + clean;
      (void)!::write(out, said.data(), said.size());
      if (!git) return 4;
      // Started as this program starts its own git: by the path found, with the clean PATH.
      const std::string run_git = "PATH='" + clean + "' '" + git->string() + "' --version >/dev/null </dev/null";
      return std::system(run_git.c_str()) == 0 ? 0 : 5;
    });
    if (!run.skip.empty()) GTEST_SKIP() << "no private mount namespace with a bind mount here: " << run.skip;
    EXPECT_EQ(run.status, 0) << run.said;
    EXPECT_EQ(run.said.substr(0, run.said.find('\n')), real_git->string());
    EXPECT_EQ(run.said.find(at("alias").string()), std::string::npos) << "the clean PATH holds the second route";
    EXPECT_FALSE(fs::exists(marker)) << "the planted git ran as this program's own";
    fs::remove(marker);
  }
}

}  // namespace
