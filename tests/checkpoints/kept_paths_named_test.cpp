// What R and the revert of a failed attempt say, on the screen and in the log, of the goal's paths
// they leave as they stand: a save of the user's is named in the failed attempt's words by both,
// and a path whose change cannot be told is kept with its copy, which the log does not call unlisted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoints.hpp"
#include "checkpoints/goal_command_note.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "sandbox/state_folder.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KeptPathsNamed : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path();
    root_ = base_ / "project";
    fs::create_directories(root_);
    // The seals are kept in the user's state folder, outside the project and the temporary folder.
    home_ = std::make_unique<testkit::ScopedEnv>("HOME", (base_ / "home").string());
    fs::create_directories(base_ / "tmp");
    temp_ = std::make_unique<testkit::ScopedEnv>("TMPDIR", (base_ / "tmp").string());
    state_folder::forget_for_tests();
    auto session = std::make_unique<SessionStore>();
    session->project.project_root = root_;
    session->workflow.issue = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    init_state(std::move(session));
    sink_ = std::make_shared<testkit::RecordingSink>("checkpoints");
    logger::add_sink(sink_);
    logger::get("checkpoints")->set_level(spdlog::level::info);
  }

  void TearDown() override {
    logger::remove_sink(sink_);
    reset_state_for_tests();
    home_.reset();
    temp_.reset();
  }

  std::string create(std::vector<std::string> files) {
    return rt::run_until_complete(create_new_checkpoint(std::move(files)));
  }
  void goal_write(const std::string& path, const std::string& text) {
    ChangeNote note = rt::run_until_complete(add_file_to_checkpoint(path));
    note.before_write(text);
    write_file(root_ / path, text);
    note.made();
  }
  // As a killed run leaves its checkpoint: owned by a process that is gone.
  void orphan(const std::string& id) {
    write_file(root_ / ".zembra" / "checkpoints" / id / CHECKPOINT_OWNER_FILE, "1-dead");
  }
  std::unique_ptr<testkit::RecordingUi> start_up_answering_r() {
    auto ui = std::make_unique<testkit::RecordingUi>();
    ui->choice_script = {"r"};
    get_state().tui = ui.get();
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    get_state().tui = nullptr;
    return ui;
  }
  std::vector<std::string> logged_with(spdlog::level::level_enum level, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& text : sink_->lines(level))
      if (text.find(part) != std::string::npos) found.push_back(text);
    return found;
  }

  testkit::TempDir scratch_;
  fs::path base_;
  fs::path root_;
  std::unique_ptr<testkit::ScopedEnv> home_;
  std::unique_ptr<testkit::ScopedEnv> temp_;
  std::shared_ptr<testkit::RecordingSink> sink_;
};

// The user saves a.txt after the goal's last change to it, while the goal still runs (a command of
// the goal then starts and ends); the goal is killed. R keeps the save and names it as the revert
// of a failed attempt does: nothing says when the goal ended.
TEST_F(KeptPathsNamed, RNamesASaveMadeWhileTheGoalRanInTheFailedAttemptsWords) {
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt"});
  goal_write("a.txt", "a by the goal\n");
  goal_write("b.txt", "b by the goal\n");
  write_file(root_ / "a.txt", "a saved by the user\n");
  {
    const GoalCommandNote command = rt::run_until_complete(GoalCommandNote::opened());
    command.closed();
  }
  orphan(id);

  const auto ui = start_up_answering_r();
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt; kept, as "
                                                            "changed since the goal last changed them: a.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a saved by the user\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
}

// A command of the goal runs as the goal is killed, and changes b.txt; no end note says what the
// watch saw: whose the change is cannot be told, so R keeps b.txt with its copy from before the
// goal. The log says why it is kept, and nothing of a copy the manifest would not list.
TEST_F(KeptPathsNamed, AnUndecidedPathIsKeptWithItsCopyAndTheLogSaysWhy) {
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt"});
  goal_write("a.txt", "a by the goal\n");
  goal_write("b.txt", "b by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "b.txt", "b by a command\n");
  orphan(id);

  const auto ui = start_up_answering_r();
  const std::string copy = ".zembra/checkpoints/" + id + "/files/b.txt";
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt; kept b.txt, changed as a command "
                                     "of the goal ended (by it or since: that cannot be told): its copy from before the "
                                     "goal is " + copy + "."});
  EXPECT_EQ(read_file(root_ / "b.txt"), "b by a command\n");
  EXPECT_EQ(read_file(root_ / copy), "b before\n");
  EXPECT_EQ(logged_with(spdlog::level::warn, "does not list it"), std::vector<std::string>{});
  EXPECT_EQ(logged_with(spdlog::level::info,
                        "'b.txt' changed as a command of the interrupted goal ended: whose change it is cannot be told")
                .size(),
            1u);
  EXPECT_EQ(logged_with(spdlog::level::info, "Leaving 'b.txt' as it stands").size(), 1u);
}

// The revert of a failed attempt while Zembra runs: the user saves a.txt after the goal's write, a
// command of the goal then starts (which notes the save) and ends without touching it. The revert
// leaves a.txt as the user saved it and names it, as it names a save it finds changed since.
TEST_F(KeptPathsNamed, AFailedAttemptsRevertNamesASaveACommandsStartNoted) {
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  create({"a.txt", "b.txt"});
  goal_write("a.txt", "a by the goal\n");
  goal_write("b.txt", "b by the goal\n");
  write_file(root_ / "a.txt", "a saved by the user\n");
  {
    const GoalCommandNote command = rt::run_until_complete(GoalCommandNote::opened());
    command.closed();
  }
  rt::run_until_complete(revert_to_checkpoint());
  EXPECT_EQ(read_file(root_ / "a.txt"), "a saved by the user\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
  EXPECT_EQ(logged_with(spdlog::level::warn, "Kept, as changed since the goal last changed them"),
            std::vector<std::string>{"Kept, as changed since the goal last changed them: a.txt."});
}

}  // namespace
}  // namespace zembra
