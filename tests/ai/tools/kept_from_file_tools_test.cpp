// What a later start trusts (the state and log folders, the user settings file and its key file),
// where it lies inside the project, refused to every file tool that writes, however the path is
// written: through a link, "..", another letter case, a bind mount. Called through the tool gate the
// way a model's tool loop calls them, on real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "ai/tool_dispatch.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "checkpoints/checkpoints.hpp"
#include "foundation/state.hpp"
#include "sandbox/state_folder.hpp"
#include "platform/process/process.hpp"
#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"
#include "support/fuse_view.hpp"
#include "support/test_rerun.hpp"
#include "support/tool_call_fixture.hpp"
#include "support/waits.hpp"

namespace zembra::ai::tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr const char* kKept = "only the user may change it";
constexpr const char* kSeal = "checkpoint-seals/0123abcd/x.index-kept";

class KeptFromFileTools : public testkit::ToolCallFixture {
 protected:
  void SetUp() override {
    ToolCallFixture::SetUp();
    state_folder::forget_for_tests();
    // Where the usual state folder lies in the project, a start keeps its state in the temporary
    // folder instead: the test's own, never the user's.
    set("TMPDIR", temp_.path().string());
  }
  void TearDown() override {
    env_.clear();
    state_folder::forget_for_tests();
    LoggingSessionFixture::TearDown();
  }

  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<testkit::ScopedEnv>(name, std::move(value)));
  }
  void make(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << bytes;
  }

  // Every write tool on each path: each refused with the tools' usual error, nothing changed.
  // `said`: what the answer names as the reason, beside "only the user may change it".
  void expect_refused(const std::vector<std::string>& paths, std::string_view said = "Zembra keeps what its later starts trust there") {
    const std::vector<std::pair<std::string, Json>> tools = {
        {"file_write", {{"contents", "forged\n"}}},
        {"file_patch", {{"old_string", "kept"}, {"new_string", "forged"}}},
        {"pattern_replace", {{"regex_pattern", "kept"}, {"replace_string", "forged"}}},
        {"file_remove", Json::object()},
    };
    for (const auto& [tool, extra] : tools)
      for (const std::string& p : paths) {
        Json args = extra;
        args["filepath"] = p;
        const std::string answer = call(tool, args);
        EXPECT_THAT(answer, HasSubstr(kKept)) << tool << " " << p;
        EXPECT_THAT(answer, HasSubstr(std::string(said))) << tool << " " << p;
        EXPECT_TRUE(answer.starts_with("Error")) << tool << " " << p << ": " << answer;
      }
  }

  testkit::TempDir temp_;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
};

// The home folder as the project: its state folder (made or not yet made), its settings file and key
// file, $XDG_STATE_HOME and $ZEMBRA_LOG_DIR inside it; each reached by its own name, another letter
// case, "..", or a link the project holds. What lies beside them stays the model's to write.
TEST_F(KeptFromFileTools, TheHomeFolderAsTheProject) {
  rt::run_until_complete(create_new_checkpoint({}));
  const fs::path home = root();
  set("HOME", home.string());
  set("XDG_STATE_HOME", std::nullopt);
  set("ZEMBRA_LOG_DIR", (home / "work/logs").string());
  const fs::path state = home / ".local/state/zembra";
  make(state / kSeal, "kept\n");
  make(home / ".zembra.json", "{\"kept\": 1}\n");
  make(home / ".zembra.key", "kept\n");
  make(home / "work/logs/zembra.log", "kept\n");
  fs::create_symlink(".local/state", home / "state-link");
  fs::create_symlink(".zembra.json", home / "settings-link");
  const std::string seal = std::string(".local/state/zembra/") + kSeal;
  expect_refused({seal, ".LOCAL/State/ZEMBRA/" + std::string(kSeal), "src/../" + seal,
                  "state-link/zembra/" + std::string(kSeal), ".local/state/zembra/record", ".zembra.json",
                  ".ZEMBRA.json", ".zembra.key", "work/logs/zembra.log", "work/logs/new.log",
                  // The Kelvin sign and the long s, which a casefolding file system takes for k and s.
                  ".zembra.\u212Aey", ".local/\u017Ftate/zembra/" + std::string(kSeal)});
  // A link is never removed, but no other tool writes through it.
  EXPECT_THAT(call("file_write", {{"filepath", "settings-link"}, {"contents", "{}"}}), HasSubstr(kKept));
  EXPECT_EQ(testkit::read_file(state / kSeal), "kept\n");
  EXPECT_EQ(testkit::read_file(home / ".zembra.json"), "{\"kept\": 1}\n");
  EXPECT_EQ(testkit::read_file(home / ".zembra.key"), "kept\n");
  EXPECT_EQ(testkit::read_file(home / "work/logs/zembra.log"), "kept\n");

  // Not made yet: judged where a later start would make it.
  fs::remove_all(home / ".local");
  fs::remove(home / ".zembra.json");
  EXPECT_THAT(call("file_write", {{"filepath", seal}, {"contents", "forged"}}), HasSubstr(kKept));
  EXPECT_THAT(call("file_write", {{"filepath", ".zembra.json"}, {"contents", "{}"}}), HasSubstr(kKept));
  EXPECT_FALSE(fs::exists(home / ".local"));
  EXPECT_FALSE(fs::exists(home / ".zembra.json"));

  // $XDG_STATE_HOME inside the project: that state folder is the kept one.
  set("XDG_STATE_HOME", (home / "xdg").string());
  EXPECT_THAT(call("file_write", {{"filepath", "xdg/zembra/" + std::string(kSeal)}, {"contents", "forged"}}),
              HasSubstr(kKept));
  EXPECT_FALSE(fs::exists(home / "xdg"));

  for (const char* ordinary : {".local/share/notes.txt", ".local/state/other/x", "xdg/other", "work/notes.txt",
                               ".zembra.json.txt"})
    EXPECT_EQ(call("file_write", {{"filepath", ordinary}, {"contents", "x"}}),
              std::string("Successfully wrote to file: ") + ordinary);
}

// The user settings file kept elsewhere (a link from the home folder into a dotfiles project): the
// file it leads to is the kept one.
TEST_F(KeptFromFileTools, TheSettingsFileALinkLeadsInto) {
  rt::run_until_complete(create_new_checkpoint({}));
  testkit::TempDir home;
  set("HOME", home.path().string());
  make(root() / "dotfiles/zembra.json", "{\"kept\": 1}\n");
  fs::create_symlink(root() / "dotfiles/zembra.json", home.path() / ".zembra.json");
  expect_refused({"dotfiles/zembra.json", "dotfiles/../dotfiles/zembra.json"});
  EXPECT_EQ(testkit::read_file(root() / "dotfiles/zembra.json"), "{\"kept\": 1}\n");
  EXPECT_EQ(call("file_write", {{"filepath", "dotfiles/other.json"}, {"contents", "x"}}),
            "Successfully wrote to file: dotfiles/other.json");
  // "x/../zembra.json" with x a link into the project: the kernel's file, not the text's
  // (~/zembra.json), is the kept one.
  fs::remove(home.path() / ".zembra.json");
  fs::create_directories(root() / "dotfiles/sub");
  fs::create_symlink(root() / "dotfiles/sub", home.path() / "x");
  fs::create_symlink("x/../zembra.json", home.path() / ".zembra.json");
  expect_refused({"dotfiles/zembra.json"});
  EXPECT_EQ(testkit::read_file(root() / "dotfiles/zembra.json"), "{\"kept\": 1}\n");
}

// The user settings file with a second name in the project (a hard link): the file itself is the
// kept one, whatever it is named; a copy of it is not.
TEST_F(KeptFromFileTools, TheSettingsFileByASecondName) {
  rt::run_until_complete(create_new_checkpoint({}));
  testkit::TempDir home;
  set("HOME", home.path().string());
  make(home.path() / ".zembra.json", "{\"kept\": 1}\n");
  fs::create_hard_link(home.path() / ".zembra.json", root() / "settings.json");
  expect_refused({"settings.json"}, "Zembra keeps");
  EXPECT_EQ(testkit::read_file(home.path() / ".zembra.json"), "{\"kept\": 1}\n");
  fs::remove(root() / "settings.json");
  fs::copy_file(home.path() / ".zembra.json", root() / "settings.json");
  EXPECT_EQ(call("file_write", {{"filepath", "settings.json"}, {"contents", "x"}}),
            "Successfully wrote to file: settings.json");
}

// The state folder this run holds, moved into the project after the start (by the user), while the
// configured name now leads elsewhere: the folder itself is still what a later start trusts.
TEST_F(KeptFromFileTools, TheHeldStateFolderWhereItIsNow) {
  rt::run_until_complete(create_new_checkpoint({}));
  testkit::TempDir home;
  set("HOME", home.path().string());
  fs::create_directories(home.path() / "states/first");
  fs::create_directories(home.path() / "states/second");
  fs::create_symlink("first", home.path() / "states/now");
  set("XDG_STATE_HOME", (home.path() / "states/now").string());
  const state_folder::Held& held = state_folder::for_project(root());
  ASSERT_GE(held.fd, 0) << held.why_none;
  const fs::path shown = held.shown;
  make(shown / kSeal, "kept\n");
  fs::rename(shown, root() / "moved");
  fs::remove(home.path() / "states/now");
  fs::create_symlink("second", home.path() / "states/now");
  expect_refused({"moved/" + std::string(kSeal), "moved/record"});
  EXPECT_EQ(testkit::read_file(root() / "moved" / kSeal), "kept\n");
}

// A second route by a bind mount: the home folder's state folder, and its settings file, bound into
// a project of their own. Run as root only, in a mount namespace of this test's own.
TEST_F(KeptFromFileTools, ARouteByABindMount) {
  testkit::TempDir scratch;
  if (testkit::rerun_in_own_mounts(scratch.path())) return;
  rt::run_until_complete(create_new_checkpoint({}));
  testkit::TempDir home;
  set("HOME", home.path().string());
  set("XDG_STATE_HOME", std::nullopt);
  make(home.path() / ".local/state/zembra" / kSeal, "kept\n");
  make(home.path() / ".zembra.json", "{\"kept\": 1}\n");
  make(root() / "mnt/state/.keep", "");
  make(root() / "mnt/seals/.keep", "");
  make(root() / "mnt/settings.json", "");
  const auto bind = [](const fs::path& from, const fs::path& to) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << from;
  };
  bind(home.path() / ".local/state", root() / "mnt/state");
  bind(home.path() / ".local/state/zembra/checkpoint-seals", root() / "mnt/seals");
  bind(home.path() / ".zembra.json", root() / "mnt/settings.json");
  expect_refused({"mnt/state/zembra/" + std::string(kSeal), "mnt/seals/0123abcd/x.index-kept", "mnt/settings.json"});
  EXPECT_EQ(testkit::read_file(home.path() / ".local/state/zembra" / kSeal), "kept\n");
  EXPECT_EQ(testkit::read_file(home.path() / ".zembra.json"), "{\"kept\": 1}\n");
  EXPECT_EQ(call("file_write", {{"filepath", "mnt/state/other"}, {"contents", "x"}}),
            "Successfully wrote to file: mnt/state/other");
  for (const char* at : {"mnt/settings.json", "mnt/seals", "mnt/state"}) ::umount2((root() / at).c_str(), MNT_DETACH);
}

// A FUSE view mounted in the project (bindfs of the home's state folder) shows what no judgement of
// places can tell: a write through it is refused, and a file of the project beside it is not.
// Run as root, in a mount namespace of this test's own.
TEST_F(KeptFromFileTools, AWriteThroughAFuseViewInTheProject) {
  testkit::TempDir scratch;
  if (testkit::rerun_in_own_mounts(scratch.path())) return;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here: no FUSE file system can be mounted";
  if (!testkit::bindfs_installed()) GTEST_SKIP() << "bindfs is not installed (scripts/setup.sh installs it)";
  rt::run_until_complete(create_new_checkpoint({}));
  testkit::TempDir home;
  set("HOME", home.path().string());
  set("XDG_STATE_HOME", std::nullopt);
  make(home.path() / ".local/state/zembra" / kSeal, "kept\n");
  fs::create_directories(root() / "view");
  proc::Process daemon = testkit::start_bindfs(home.path() / ".local/state", root() / "view");
  ASSERT_TRUE(testkit::wait_until([&] {
    std::error_code ec;
    return fs::exists(root() / "view/zembra" / kSeal, ec);
  })) << "bindfs did not show the folder";
  expect_refused({"view/zembra/" + std::string(kSeal), "view/zembra/new-record"}, "where a write there lands cannot be told");
  EXPECT_EQ(testkit::read_file(home.path() / ".local/state/zembra" / kSeal), "kept\n");
  EXPECT_EQ(call("file_write", {{"filepath", "beside.txt"}, {"contents", "x"}}),
            "Successfully wrote to file: beside.txt");
  ASSERT_EQ(::umount2((root() / "view").c_str(), MNT_DETACH), 0);
  rt::run_until_complete(daemon.wait());
}

}  // namespace
}  // namespace zembra::ai::tools
