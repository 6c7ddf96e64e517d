// The fixture and helpers the checkpoint tests share: a project in a temporary folder, with the
// user's home and temporary folder of its own, and the goal's ways of changing files.
#pragma once

#include "checkpoints/checkpoints.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sched.h>
#include <sys/wait.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "checkpoints/checkpoint_sweep.hpp"
#include "checkpoints/kept_index.hpp"
#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/process/end_watch_program.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"
#include "support/app_tmux.hpp"
#include "support/core_fixtures.hpp"
#include "support/file_size_limit.hpp"
#include "support/swap_racer.hpp"
#include "support/waits.hpp"

namespace zembra::checkpoints_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `work` on a thread of its own; true when it ended within a generous deadline. Past it, the
// FIFOs named are opened at both ends, without blocking, until the work ends, so that a blocked open
// returns and the test reports the hang instead of hanging itself: a writer each round, closed at
// once (a blocked reader then sees the end), and one reader per pipe, kept until the work ended (a
// blocked writer must not then meet a closed pipe). Rethrows what `work` threw.
inline bool ends_without_blocking(const std::function<void()>& work, const std::vector<fs::path>& fifos = {}) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  const bool in_time = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::map<ino_t, int> readers;
  while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (fd < 0) continue;
      if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && !readers.contains(st.st_ino))
        readers[st.st_ino] = fd;
      else
        ::close(fd);
    }
  }
  worker.join();
  for (const auto& [inode, fd] : readers) ::close(fd);
  finished.get();
  return in_time;
}

// Gives a file recognisable metadata: mode 0640 and old, sub-second times.
inline void set_metadata(const fs::path& path, mode_t mode = 0640) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  const struct timespec times[2] = {{1000000000, 111111111}, {1000000500, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class CheckpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path();
    root_ = base_ / "project";
    fs::create_directories(root_);
    // The user's state folder, where the checkpoint seals are kept, lies outside the project and
    // outside the temporary folder.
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

  Json& issue() { return get_workflow_state().issue; }
  fs::path store() const { return root_ / ".zembra" / "checkpoints"; }
  fs::path folder(const std::string& id) const { return store() / id; }

  std::string create(std::vector<std::string> files = {}) {
    return rt::run_until_complete(create_new_checkpoint(std::move(files)));
  }
  void add(const std::string& path) { rt::run_until_complete(add_file_to_checkpoint(path)); }
  // A change as the goal's file tools make it: the path recorded in the current checkpoint, and
  // what it is made to hold noted before and after the change.
  void goal_write(const std::string& path, const std::string& text) {
    ChangeNote note = rt::run_until_complete(add_file_to_checkpoint(path));
    note.before_write(text);
    write_file(get_project_state().project_root / path, text);
    note.made();
  }
  // Files <name>.txt holding "<name> before", a new checkpoint following them, and then each written
  // by the goal to hold "<name> by the goal"; the checkpoint's id.
  std::string goal_wrote(const std::vector<std::string>& names) {
    for (const auto& name : names) write_file(root_ / (name + ".txt"), name + " before\n");
    std::vector<std::string> files;
    for (const auto& name : names) files.push_back(name + ".txt");
    const std::string id = create(files);
    for (const auto& name : names) goal_write(name + ".txt", name + " by the goal\n");
    return id;
  }
  // A command of the goal, run as the shell tools and stages run them: it must succeed.
  static void goal_command(const std::string& line) {
    const Json record = rt::run_until_complete(run_goal_command(line, 60.0));
    EXPECT_EQ(record["returncode"], 0) << line << ": " << record.dump();
  }
  // Commands that change nothing: the first looks at every path the goal follows (and watches it),
  // the second at none.
  static void quiet_commands() {
    goal_command("true");
    goal_command("true");
    EXPECT_EQ(checkpoint_detail::looked_at_start(), std::vector<std::string>{});
  }
  void goal_remove(const std::string& path) {
    ChangeNote note = rt::run_until_complete(add_file_to_checkpoint(path));
    note.before_removal();
    fs::remove(root_ / path);
    note.made();
  }
  void record(const std::string& path, const std::string& before, const std::string& after) {
    rt::run_until_complete(record_file_change(path, before, after));
  }
  void revert() { rt::run_until_complete(revert_to_checkpoint()); }
  // A start's clean-up of what interrupted goals left, its questions put to `ui`.
  void start_up_with(testkit::RecordingUi& ui) {
    get_state().tui = &ui;
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    get_state().tui = nullptr;
  }
  // A start whose offer is answered `answer`; what the screen was told stays in the returned ui.
  std::unique_ptr<testkit::RecordingUi> start_up_answering(const std::string& answer) {
    auto ui = std::make_unique<testkit::RecordingUi>();
    ui->choice_script = {answer};
    start_up_with(*ui);
    return ui;
  }

  std::vector<std::string> logged(spdlog::level::level_enum level) { return sink_->lines(level); }
  // The records at `level` that hold `part`.
  std::vector<std::string> logged_with(spdlog::level::level_enum level, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& text : logged(level))
      if (text.find(part) != std::string::npos) found.push_back(text);
    return found;
  }
  bool any_logged(spdlog::level::level_enum level, const std::string& part) { return !logged_with(level, part).empty(); }

  // In the temporary folder the tests run with, not always /tmp; removed by the program's
  // leftovers watch should the program be stopped during the test.
  testkit::TempDir scratch_;
  fs::path base_;
  fs::path root_;
  std::unique_ptr<testkit::ScopedEnv> home_;
  std::unique_ptr<testkit::ScopedEnv> temp_;
  std::shared_ptr<testkit::RecordingSink> sink_;  // the "checkpoints" logger's records
};


inline std::string lines(int count, const std::string& prefix = "line") {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + " " + std::to_string(i) + "\n";
  return out;
}


// Marks a checkpoint as made by an instance that is gone.
inline void orphan(const fs::path& folder, const std::string& token = "1-dead") {
  write_file(folder / CHECKPOINT_OWNER_FILE, token);
}


// A git repository for the start-up offer's cases: the project at `root`, the repository's top at
// `top` (the project itself, or a folder above it).
struct OfferRepo {
  fs::path top;
  fs::path root;
  test::CommandResult git(std::vector<std::string> args) const {
    std::vector<std::string> argv{"git", "-C", root.string(), "-c", "user.email=t@example.com", "-c", "user.name=T"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv);
  }
  void commit(const std::string& message) const {
    ASSERT_EQ(git({"commit", "-q", "-m", message}).status, 0);
  }
  // Empties the project and the seals, and makes the project a repository without a commit,
  // holding `files` and a .gitignore leaving .zembra/ out.
  void init_afresh(const fs::path& seals, const std::map<std::string, std::string>& files) const {
    fs::remove_all(root);
    fs::create_directories(root);
    fs::remove_all(seals);
    write_file(root / ".gitignore", ".zembra/\n");
    for (const auto& [path, text] : files) write_file(root / path, text);
    ASSERT_EQ(git({"init", "-q", "-b", "main"}).status, 0);
  }
  // A fresh repository whose one commit holds a.txt (and a .gitignore leaving .zembra/ out), with
  // the user's own change to a.txt staged on top.
  void init_with_users_staged_change() const {
    write_file(root / ".gitignore", ".zembra/\n");
    write_file(root / "a.txt", "a0\n");
    ASSERT_EQ(git({"init", "-q", "-b", "main"}).status, 0);
    git({"add", "-A"});
    commit("init");
    write_file(root / "a.txt", "user's a\n");
    git({"add", "a.txt"});
  }
  // Writes `file` and stages it in the goal's staging copy of the index, as the auto-commit does.
  void stage_for_goal(const kept_index::Keeping& keeping, const std::string& file, const std::string& text) const {
    write_file(root / file, text);
    ASSERT_EQ(test::run_command({"env", "GIT_INDEX_FILE=" + keeping.staging().string(), "git", "-C", root.string(),
                                 "add", file})
                  .status,
              0);
  }
};


// The test's home with ~/.local/state leading into ~/.cache, and ~/.cache/tmp made to be the
// temporary folder (so Zembra's own folder there is no safe place either).
inline fs::path home_with_state_in_cache(const fs::path& base) {
  const fs::path home = base / "home";
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".cache/tmp");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  return home;
}

}  // namespace zembra::checkpoints_testing
