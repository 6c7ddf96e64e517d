// Which names of the hidden list are looked up at all: those none of whose steps from the home
// folder is missing, told by listings of the home folder and of the folders many names go through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/sandbox_confinement.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

void write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "token\n";
}

// Every name of the list that leads somewhere (through links too) is kept; the missing ones below
// a listed folder are not, however deep the step that is missing.
TEST(HiddenNames, WhatLeadsSomewhereIsKeptAndWhatIsMissingAtAnyStepIsNot) {
  testkit::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path home = top / "home";
  for (int i = 0; i < 6; ++i) fs::create_directories(home / ".config" / ("app" + std::to_string(i)));
  write(home / ".config/gh/hosts.yml");
  write(home / ".ssh/id_ed25519");
  write(home / ".local/share/fish/fish_history");
  write(top / "dotfiles/op/config");
  fs::create_directory_symlink(top / "dotfiles/op", home / ".config/op");  // a link: kept, for the lookup
  fs::create_symlink(top / "nowhere", home / ".config/sops");              // dangling: kept, for the lookup
  write(top / "elsewhere/gh/hosts.yml");
  const testkit::ScopedEnv config{"XDG_CONFIG_HOME", (top / "elsewhere").string()};
  const testkit::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  const testkit::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
  const auto listed = sandbox_hidden_files(home);
  const auto present = sandbox_hidden_files_present(listed, home);
  for (const fs::path& name : listed) {
    const int fd = ::open(name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    EXPECT_THAT(present, Contains(name)) << "it leads somewhere";
  }
  for (const char* kept : {".config/gh", ".config/op", ".config/sops", ".ssh", ".local/share/fish"})
    EXPECT_THAT(present, Contains(home / kept));
  EXPECT_THAT(present, Contains(top / "elsewhere/gh"));  // outside the home: never left out
  for (const char* missing : {".config/gcloud", ".config/1Password", ".aws", ".local/share/keyrings",
                              ".cache/huggingface/token"})
    EXPECT_THAT(present, Not(Contains(home / missing)));

  // A ~/.config that is a link to a folder elsewhere is listed where it leads.
  fs::rename(home / ".config", top / "config-store");
  fs::create_directory_symlink(top / "config-store", home / ".config");
  const auto through_link = sandbox_hidden_files_present(listed, home);
  EXPECT_THAT(through_link, Contains(home / ".config/gh"));
  EXPECT_THAT(through_link, Not(Contains(home / ".config/gcloud")));

  // The home folder gone: every name kept, for the lookup to judge.
  EXPECT_EQ(sandbox_hidden_files_present(listed, top / "no-home"), listed);
}

}  // namespace
}  // namespace zembra
