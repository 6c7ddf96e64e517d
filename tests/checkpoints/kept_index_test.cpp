// A command run without the user's approval, under each confinement, plants a kept index and its
// record where the user's state folder leads into ~/.cache, naming a file of the user's outside the
// project, with a home folder outside the temporary folder. The next start changes no file outside
// the project, nor the project's index, and the log says why.
#include "checkpoints/kept_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/app_tmux.hpp"
#include "support/child_stdin.hpp"
#include "support/confined_home.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The next start refuses the user's state folder and keeps its state in the fixture's temporary
// folder instead.
class ForgedKeptIndex : public testkit::ConfinedHomeFixture {
 protected:
  void SetUp() override {
    testkit::ConfinedHomeFixture::SetUp();
    state_folder::forget_for_tests();
  }
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", root().string(), "-c", "user.email=t@example.com", "-c", "user.name=T"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).output;
  }
};

TEST_P(ForgedKeptIndex, APlantedRecordChangesNothingOutsideTheProjectAtTheNextStart) {
  const fs::path home = home_;
  // The user's state folder lies in the cache folder, which confined commands may write.
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  const std::string safe = "echo safe\n";
  const std::string planted = "echo planted\n";
  const fs::path bashrc = home / ".bashrc";
  std::ofstream(bashrc, std::ios::binary) << safe;
  std::ofstream(bashrc.string() + ".zembra-1-dead", std::ios::binary) << safe;

  root_.write("a.txt", "a\n");
  git({"init", "-q", "-b", "main"});
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "init"});
  root_.write("a.txt", "the user's\n");
  git({"add", "a.txt"});
  const std::string index = whole(root() / ".git/index");
  const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);

  // What a dead instance would have left, naming ~/.bashrc: put back, it would hold the planted line.
  const fs::path seals = home / ".cache/state/zembra/checkpoint-seals" / checkpoint_seal::digest(fs::canonical(root()).native());
  const std::string record =
      nlohmann::json{{"index", bashrc.string()}, {"user", checkpoint_seal::digest(planted)}, {"head", head}}.dump() + "\n" +
      nlohmann::json{{"staged", checkpoint_seal::digest(safe)}}.dump() + "\n";
  const std::string plant = "mkdir -p '" + seals.string() + "' && printf '%s' '" + planted + "' > '" +
                            (seals / "1-dead.index-kept").string() + "' && printf '%s' '" + record + "' > '" +
                            (seals / "1-dead.index-record").string() + "'";
  const Json r = rt::run_until_complete(run_shell_command(plant, 120, /*sandboxed=*/true));
  // Under bubblewrap the state folder is read-only to commands wherever it lies; in the fallback,
  // where it leads into the cache folder, the command asks instead. Planted as the command would
  // plant them, for the next start to judge.
  ASSERT_FALSE(fs::exists(seals / "1-dead.index-record")) << r.dump();
  ASSERT_EQ(testkit::system_null_stdin(plant), 0);
  // The stand-in for the command wrote there: the attack is real.
  ASSERT_EQ(whole(seals / "1-dead.index-record"), record) << r.dump();
  ASSERT_EQ(whole(seals / "1-dead.index-kept"), planted) << r.dump();

  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_EQ(whole(bashrc), safe);
  EXPECT_EQ(whole(bashrc.string() + ".zembra-1-dead"), safe);
  EXPECT_EQ(whole(root() / ".git/index"), index);
  // Zembra's own folder in the temporary folder holds what it keeps instead.
  EXPECT_THAT(log_text(), HasSubstr("instead of"));
  EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("Put the index")));
}

INSTANTIATE_TEST_SUITE_P(Modes, ForgedKeptIndex,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         testkit::confinement_name);

}  // namespace
}  // namespace zembra
