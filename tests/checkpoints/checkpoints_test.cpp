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

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const fs::path& path) {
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
bool ends_without_blocking(const std::function<void()>& work, const std::vector<fs::path>& fifos = {}) {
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
void set_metadata(const fs::path& path, mode_t mode = 0640) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  const struct timespec times[2] = {{1000000000, 111111111}, {1000000500, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct FileStat {
  mode_t mode;
  struct timespec mtime;
};

FileStat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_mtim};
}

void expect_same_file(const fs::path& copy, const fs::path& original_bytes_holder,
                      const std::string& content) {
  EXPECT_EQ(read_file(copy), content) << copy;
  const auto a = stat_of(copy);
  const auto b = stat_of(original_bytes_holder);
  EXPECT_EQ(a.mode, b.mode) << copy;
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec) << copy;
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec) << copy;
}

// "filepath type is_new" per manifest record, to compare records without their metadata.
std::vector<std::string> record_summary(const fs::path& manifest) {
  std::vector<std::string> summary;
  for (const auto& entry : read_manifest_entries(manifest)) {
    summary.push_back(entry.value("filepath", "?") + " " + entry.value("type", "?") + " " +
                      (entry.value("is_new", false) ? "new" : "old"));
  }
  return summary;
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
  bool any_logged(spdlog::level::level_enum level, const std::string& part) {
    for (const auto& text : logged(level)) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // In the temporary folder the tests run with, not always /tmp; removed by the program's
  // leftovers watch should the program be stopped during the test.
  testkit::TempDir scratch_;
  fs::path base_;
  fs::path root_;
  std::unique_ptr<testkit::ScopedEnv> home_;
  std::unique_ptr<testkit::ScopedEnv> temp_;
  std::shared_ptr<testkit::RecordingSink> sink_;  // the "checkpoints" logger's records
};

// ---- Path checks ------------------------------------------------------------------------------

TEST_F(CheckpointsTest, ProjectPathsAreNormalisedOrRefused) {
  write_file(root_ / "src/app/main.py", "print()\n");
  write_file(base_ / "outside.txt", "secret\n");
  fs::create_symlink(root_ / "src/app/main.py", root_ / "inner_link");
  fs::create_symlink(base_ / "outside.txt", root_ / "escape_link");
  fs::create_symlink(base_, root_ / "escape_dir");
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");

  struct Accepted {
    std::string given;
    std::string relative;
  };
  for (const auto& c : std::vector<Accepted>{{"src//app/./main.py", "src/app/main.py"},
                                             {"not/yet/there.txt", "not/yet/there.txt"},
                                             {"src/app/../app/main.py", "src/app/main.py"},
                                             {"inner_link", "src/app/main.py"},
                                             {"src/", "src"}}) {
    sink_->clear();
    const auto got = validate_project_filepath(root_, c.given);
    ASSERT_TRUE(got) << c.given;
    EXPECT_EQ(got->project_relative, c.relative) << c.given;
    EXPECT_EQ(got->absolute_path, root_ / c.relative) << c.given;
    EXPECT_TRUE(logged(spdlog::level::warn).empty()) << c.given;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "the project root is not a file path"},
      {".", "the project root is not a file path"},
      {"src/..", "the project root is not a file path"},
      {"/etc/passwd", "absolute paths are not allowed"},
      {"../x", "is not in the subpath of"},
      {"escape_link", "is not in the subpath of"},
      {"escape_dir/outside.txt", "is not in the subpath of"},
      // A missing folder does not stop the link after it from being followed.
      {"missing/../escape_link", "is not in the subpath of"},
      {std::string("a\0b", 3), "null"},
      {"loop_a", "loop"},
      {"bad\xff.txt", "UTF-8"},
  };
  for (const auto& [given, reason] : refused) {
    sink_->clear();
    EXPECT_FALSE(validate_project_filepath(root_, given)) << given;
    const auto warnings = logged(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u) << given;
    EXPECT_THAT(warnings[0], HasSubstr("Skipping unsafe checkpoint path '")) << given;
    EXPECT_THAT(warnings[0], HasSubstr(reason)) << given;
  }
}

TEST_F(CheckpointsTest, CheckpointLocationAndFolderChecks) {
  EXPECT_TRUE(validate_checkpoint_location(root_, root_));
  EXPECT_TRUE(validate_checkpoint_location(root_ / ".zembra/checkpoints/none/files", root_));
  EXPECT_TRUE(logged(spdlog::level::warn).empty());
  EXPECT_FALSE(validate_checkpoint_location(base_ / "elsewhere", root_));
  EXPECT_EQ(logged(spdlog::level::warn).size(), 1u);

  sink_->clear();
  EXPECT_FALSE(validate_checkpoint_directory(root_ / "missing", root_));
  EXPECT_TRUE(logged(spdlog::level::warn).empty());
  fs::create_directories(root_ / "present");
  EXPECT_TRUE(validate_checkpoint_directory(root_ / "present", root_));
  EXPECT_FALSE(validate_checkpoint_directory(base_, root_));
  EXPECT_EQ(logged(spdlog::level::warn).size(), 1u);

  fs::create_directories(root_ / "files");
  write_file(root_ / "files/a.txt", "a");
  fs::create_symlink(base_, root_ / "files/out");
  EXPECT_EQ(validate_checkpoint_source(root_ / "files", root_ / "files/a.txt"),
            root_ / "files/a.txt");
  EXPECT_FALSE(validate_checkpoint_source(root_ / "files", root_ / "files/out/x"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Skipping unsafe checkpoint source '"));
}

TEST_F(CheckpointsTest, OnlyTimestampIdentifiersInsideTheStoreNameACheckpoint) {
  const std::string good = "2025-03-07_14.05.09.12";
  EXPECT_TRUE(is_checkpoint_id(good));
  for (const std::string bad :
       {"", "../x", "../../src", "/tmp/x", "2025-03-07_14.05.09.12/../..",
        "2025-03-07_14.05.09.123", "2025-03-07 14.05.09.12", "2025-03-07_14.05.09.1x"}) {
    EXPECT_FALSE(is_checkpoint_id(bad)) << bad;
    sink_->clear();
    EXPECT_FALSE(checkpoint_folder(root_, bad)) << bad;
    EXPECT_EQ(logged(spdlog::level::warn).size(), 1u) << bad;
  }
  EXPECT_EQ(checkpoint_folder(root_, good), folder(good));

  // A checkpoint folder that is a link, even to a folder of the project, is not a checkpoint.
  fs::create_directories(store());
  fs::create_directories(root_ / "src");
  fs::create_directory_symlink(root_ / "src", folder(good));
  EXPECT_FALSE(checkpoint_folder(root_, good));

  // Nor is any folder of a store that leads out of the project.
  fs::remove(folder(good));
  fs::remove(store());
  fs::create_directories(base_ / "elsewhere" / good);
  fs::create_directory_symlink(base_ / "elsewhere", store());
  EXPECT_FALSE(checkpoint_folder(root_, good));
}

// ---- Manifest ---------------------------------------------------------------------------------

TEST_F(CheckpointsTest, ManifestReaderKeepsObjectLinesAndLogsBadOnes) {
  EXPECT_TRUE(read_manifest_entries(root_ / "missing.jsonl").empty());
  fs::create_directories(root_ / "dir.jsonl");
  EXPECT_TRUE(read_manifest_entries(root_ / "dir.jsonl").empty());
  EXPECT_TRUE(sink_->lines().empty());

  const std::string body =
      "{\"filepath\": \"a.txt\", \"is_new\": false}\n"
      "\n   \n"
      "[1, 2]\n"
      "{\"filepath\": \"b.txt\"\n"
      "{\"is_new\": true, \"filepath\": \"c.txt\", \"extra\": 1}\n";
  write_file(root_ / "lf.jsonl", body);
  const auto entries = read_manifest_entries(root_ / "lf.jsonl");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Json{{"filepath", "a.txt"}, {"is_new", false}}));
  EXPECT_EQ(entries[1].dump(), R"({"is_new":true,"filepath":"c.txt","extra":1})");
  const auto errors = logged(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Invalid JSON in checkpoint manifest '"));

  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(root_ / "crlf.jsonl", crlf);
  EXPECT_EQ(read_manifest_entries(root_ / "crlf.jsonl"), entries);

  // A line that is not UTF-8 is one bad line, not a bad file.
  sink_->clear();
  write_file(root_ / "bad.jsonl", "{\"filepath\": \"a.txt\"}\n{\"filepath\": \"\xff\"}\n{\"filepath\": \"c.txt\"}\n");
  const auto around_bad = read_manifest_entries(root_ / "bad.jsonl");
  ASSERT_EQ(around_bad.size(), 2u);
  EXPECT_EQ(around_bad[1]["filepath"], "c.txt");
  EXPECT_TRUE(any_logged(spdlog::level::err, "Undecodable line in checkpoint manifest"));
}

// What a command could plant in place of a manifest is never followed, never blocked on and never
// read beyond the cap.
TEST_F(CheckpointsTest, ManifestReaderRefusesLinksFifosAndHugeFiles) {
  const std::string line = "{\"filepath\": \"a.txt\", \"is_new\": true}\n";
  write_file(base_ / "outside.jsonl", line);
  fs::create_symlink(base_ / "outside.jsonl", root_ / "link.jsonl");
  ASSERT_EQ(::mkfifo((root_ / "fifo.jsonl").c_str(), 0600), 0);
  write_file(root_ / "huge.jsonl", line);
  ASSERT_EQ(::truncate((root_ / "huge.jsonl").c_str(), (64 << 20) + 1), 0);  // sparse
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"link.jsonl", "is not a regular file"},
      {"fifo.jsonl", "is not a regular file"},
      {"huge.jsonl", "it is larger than 64 MiB"},
  };
  for (const auto& [name, logged_reason] : planted) {
    sink_->clear();
    std::vector<Json> entries;
    EXPECT_TRUE(ends_without_blocking([&] { entries = read_manifest_entries(root_ / name); },
                                      {root_ / "fifo.jsonl"}))
        << name;
    EXPECT_TRUE(entries.empty()) << name;
    EXPECT_TRUE(any_logged(spdlog::level::err, logged_reason)) << name;
  }

  // A manifest exchanged with a FIFO again and again while it is read: every read ends.
  const std::string id = create({"a.txt"});
  const fs::path manifest = folder(id) / CHECKPOINT_MANIFEST_FILE;
  const fs::path pipe = folder(id) / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  testkit::SwapRacer racer(manifest, pipe);
  ASSERT_TRUE(racer.wait_for_first_swap());
  EXPECT_TRUE(ends_without_blocking(
      [&] {
        for (int i = 0; i < 2000; ++i) read_manifest_entries(manifest);
      },
      {manifest, pipe}));
}

// A FIFO planted as the manifest, with or without a reader holding it open, refuses the change at
// once instead of holding the checkpoint for ever; the line is never written into the pipe.
TEST_F(CheckpointsTest, AFifoPlantedAsTheManifestRefusesTheChangeAtOnce) {
  write_file(root_ / "a.txt", "a\n");
  write_file(root_ / "b.txt", "b\n");
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a reader holds it open" : "nobody reads it");
    const std::string id = create({"a.txt"});
    const fs::path manifest = folder(id) / CHECKPOINT_MANIFEST_FILE;
    fs::remove(manifest);
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    const int held = reader ? ::open(manifest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    std::string refused;
    EXPECT_TRUE(ends_without_blocking(
        [&] {
          try {
            add_file_to_checkpoint_folder(root_, id, "b.txt");
          } catch (const CheckpointError& e) {
            refused = e.what();
          }
        },
        {manifest}));
    EXPECT_THAT(refused, HasSubstr("is not a regular file"));
    if (held >= 0) {
      char byte = 0;
      EXPECT_EQ(::read(held, &byte, 1), 0) << "a record went into the pipe";
      ::close(held);
    }
    EXPECT_EQ(read_file(root_ / "b.txt"), "b\n");
  }
}

TEST_F(CheckpointsTest, ManifestWriterEscapesDeleteLikeTheStandardSerialiser) {
  const fs::path manifest = root_ / "del.jsonl";
  append_manifest_entry(manifest, "a\x7f\x01.md", true);
  EXPECT_EQ(read_file(manifest), "{\"filepath\": \"a\\u007f\\u0001.md\", \"is_new\": true}\n");
}

TEST_F(CheckpointsTest, ManifestWriterAppendsAsciiLines) {
  const fs::path manifest = root_ / "m.jsonl";
  append_manifest_entry(manifest, "README.md", false);
  append_manifest_entry(manifest, "docs/caf\xC3\xA9 \xF0\x9F\x98\x80\t\"q\".md", true);
  EXPECT_EQ(
      read_file(manifest),
      "{\"filepath\": \"README.md\", \"is_new\": false}\n"
      "{\"filepath\": \"docs/caf\\u00e9 \\ud83d\\ude00\\t\\\"q\\\".md\", \"is_new\": true}\n");
  const auto entries = read_manifest_entries(manifest);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["filepath"], "docs/caf\xC3\xA9 \xF0\x9F\x98\x80\t\"q\".md");

  EXPECT_FALSE(manifest_contains_filepath({}, "README.md"));
  EXPECT_TRUE(manifest_contains_filepath(entries, "README.md"));
  EXPECT_FALSE(manifest_contains_filepath(entries, "./README.md"));
  EXPECT_FALSE(manifest_contains_filepath({Json{{"is_new", true}}}, "README.md"));

  EXPECT_EQ(unique_filepaths({"b", "a", "b", "./a"}), (std::vector<std::string>{"b", "a", "./a"}));
}

// ---- Creating checkpoints and first copies ----------------------------------------------------

TEST_F(CheckpointsTest, CreationCopiesRecordsAndMakesTheCheckpointCurrent) {
  write_file(root_ / "README.md", "# Readme\n");
  set_metadata(root_ / "README.md");
  fs::create_directories(root_ / "adir");
  issue()["line_change_count"] = 42;

  const std::string id = create({"README.md", "./README.md", "new.txt", "../x", "adir"});

  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}\.\d{2}\.\d{2}\.\d{2})")))
      << id;
  EXPECT_EQ(issue()["checkpoint_id"], id);
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(record_summary(folder(id) / "checkpoint_manifest.jsonl"),
            (std::vector<std::string>{"README.md file old", "new.txt none new", "adir directory new"}));
  // The record keeps the file's metadata; the copy keeps its bytes.
  const std::string manifest = read_file(folder(id) / "checkpoint_manifest.jsonl");
  EXPECT_THAT(manifest, ::testing::StartsWith("{\"filepath\": \"README.md\", \"is_new\": false, "));
  const Json first = read_manifest_entries(folder(id) / "checkpoint_manifest.jsonl").at(0);
  EXPECT_EQ(first["mode"], 0640);
  EXPECT_EQ(first["size"], 9);
  EXPECT_EQ(first["mtime_ns"], 1000000500123456789LL);
  EXPECT_EQ(first["atime_ns"], 1000000000111111111LL);
  EXPECT_EQ(read_file(folder(id) / "files/README.md"), "# Readme\n");
  EXPECT_FALSE(fs::exists(folder(id) / "files/adir"));
  EXPECT_FALSE(fs::exists(store() / (id + ".tmp")));
  const auto warnings = logged(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Skipping unsafe checkpoint path '../x': "));
  EXPECT_TRUE(any_logged(spdlog::level::info, "Created new checkpoint '" + id + "' at '" +
                                                  folder(id).string() + "' (copied 5 files)."));
}

TEST_F(CheckpointsTest, EmptyCheckpointHasEmptyFilesFolderAndManifest) {
  const std::string id = create();
  EXPECT_TRUE(fs::is_directory(folder(id) / "files"));
  EXPECT_TRUE(fs::is_empty(folder(id) / "files"));
  EXPECT_EQ(fs::file_size(folder(id) / "checkpoint_manifest.jsonl"), 0u);
  EXPECT_TRUE(any_logged(spdlog::level::info, "(copied 0 files)."));

  write_file(root_ / "a.txt", "a\n");
  issue()["line_change_count"] = 12;
  revert();
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_TRUE(logged(spdlog::level::err).empty());
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));

  // A second creation right after gets its own identifier and becomes current.
  const std::string next = create();
  EXPECT_NE(next, id);
  EXPECT_EQ(issue()["checkpoint_id"], next);
  EXPECT_TRUE(fs::is_directory(folder(id)));
}

// Identifiers for the next `seconds` seconds, one per hundredth, as the module forms them.
std::vector<std::string> upcoming_ids(int seconds) {
  std::vector<std::string> ids;
  const auto start = std::chrono::system_clock::now();
  for (int h = 0; h < seconds * 100; ++h) {
    const auto t = start + std::chrono::milliseconds(10 * h);
    const auto since = t.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto hundredths =
        std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count() / 10;
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm local{};
    ::localtime_r(&tt, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H.%M.%S", &local);
    ids.push_back(fmt::format("{}.{:02d}", text, static_cast<int>(hundredths)));
  }
  return ids;
}

TEST_F(CheckpointsTest, TakenIdentifiersFailAfterFiveAttemptsAndLeaveTheRecord) {
  issue()["checkpoint_id"] = "2000-01-01_00.00.00.00";
  for (const auto& id : upcoming_ids(20)) fs::create_directories(folder(id));
  try {
    create({"a.txt"});
    FAIL() << "expected the creation to fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not generate a unique checkpoint id");
  }
  EXPECT_EQ(issue()["checkpoint_id"], "2000-01-01_00.00.00.00");
}

TEST_F(CheckpointsTest, StaleTemporaryFolderIsReplaced) {
  const auto ids = upcoming_ids(10);
  const std::string suffix = "." + checkpoint_owner_token() + ".tmp";
  for (const auto& id : ids) write_file(store() / (id + suffix) / "stale.txt", "old");
  const std::string id = create();
  ASSERT_NE(std::find(ids.begin(), ids.end(), id), ids.end())
      << "the machine was too slow to draw a prepared id";
  EXPECT_FALSE(fs::exists(folder(id) / "stale.txt"));
  EXPECT_TRUE(fs::is_empty(folder(id) / "files"));
  EXPECT_FALSE(fs::exists(store() / (id + suffix)));
}

TEST_F(CheckpointsTest, StoreLeadingOutOfTheProjectIsRefused) {
  write_file(root_ / "a.txt", "a");
  fs::create_directories(root_ / ".zembra");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", store());
  issue()["checkpoint_id"] = "2000-01-01_00.00.00.00";
  EXPECT_THROW(create({"a.txt"}), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
  EXPECT_EQ(issue()["checkpoint_id"], "2000-01-01_00.00.00.00");
}

TEST_F(CheckpointsTest, FirstCopyIsKeptUntilTheNextCheckpoint) {
  add("a.txt");
  EXPECT_TRUE(
      any_logged(spdlog::level::warn,
                 "Cannot create checkpoint for a.txt: 'checkpoint_id' not found in app.issue."));
  EXPECT_FALSE(fs::exists(store()));

  write_file(root_ / "a.txt", "version 1\n");
  set_metadata(root_ / "a.txt", 0755);
  write_file(root_ / "b.txt", "b\n");
  const std::string id = create({"b.txt"});
  const fs::path manifest = folder(id) / "checkpoint_manifest.jsonl";

  add("./a.txt");
  EXPECT_TRUE(any_logged(spdlog::level::info, "Created checkpoint copy for 'a.txt'."));
  write_file(root_ / "a.txt", "version 2\n");
  sink_->clear();
  add("a.txt");
  EXPECT_TRUE(
      any_logged(spdlog::level::info, "Checkpoint entry for 'a.txt' already exists. Skipping."));
  EXPECT_EQ(read_file(folder(id) / "files/a.txt"), "version 1\n");
  EXPECT_EQ(read_manifest_entries(manifest).at(1)["mode"], 0755);

  add("b.txt");  // recorded by the creation
  add("dir/new.txt");
  EXPECT_THROW(add("../escape.txt"), CheckpointError);
  EXPECT_EQ(record_summary(manifest),
            (std::vector<std::string>{"b.txt file old", "a.txt file old", "dir/new.txt none new"}));
  EXPECT_EQ(read_manifest_entries(manifest).at(2)["new_dirs"], Json::array({"dir"}));

  // A hostile identifier writes nothing anywhere, and the change must not go ahead.
  issue()["checkpoint_id"] = "../../src";
  fs::create_directories(root_ / "src");
  EXPECT_THROW(add("a.txt"), CheckpointError);
  EXPECT_TRUE(fs::is_empty(root_ / "src"));
}

TEST_F(CheckpointsTest, FailedFirstCopyStopsTheChangeWithAClearError) {
  const std::string id = create();
  fs::remove(folder(id) / "checkpoint_manifest.jsonl");
  fs::create_directories(folder(id) / "checkpoint_manifest.jsonl");  // in the manifest's place
  write_file(root_ / "a.txt", "a\n");
  try {
    add("a.txt");
    FAIL() << "expected a CheckpointError";
  } catch (const CheckpointError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Cannot save 'a.txt' in checkpoint " + id + " before changing it: "));
    EXPECT_THAT(e.what(), HasSubstr("Is a directory"));
  }
  EXPECT_TRUE(any_logged(spdlog::level::err,
                         "Error creating checkpoint for 'a.txt' (checkpoint_id: " + id + "): "));
  EXPECT_FALSE(fs::exists(folder(id) / "files/a.txt"));

  // A special file cannot be recorded either.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  fs::remove_all(folder(id) / "checkpoint_manifest.jsonl");
  write_file(folder(id) / "checkpoint_manifest.jsonl", "");
  EXPECT_THROW(add("pipe"), CheckpointError);
  EXPECT_TRUE(read_manifest_entries(folder(id) / "checkpoint_manifest.jsonl").empty());
}

TEST_F(CheckpointsTest, CopyWhosePlaceIsTakenIsStoredAsideAndStillRestored) {
  // A command of the goal turns a folder into a file between two first copies: the second copy
  // cannot lie at files/<path>.
  write_file(root_ / "a/b", "inner\n");
  const std::string id = create({"a/b"});
  goal_command("rm -r a && printf 'now a file\\n' > a");
  add("a");
  const auto entries = read_manifest_entries(folder(id) / "checkpoint_manifest.jsonl");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["copy"], "copies/0");
  EXPECT_EQ(read_file(folder(id) / "copies/0"), "now a file\n");

  goal_write("a", "changed\n");
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, "a/b");
    EXPECT_EQ(e.failures()[0].reason, "'a' is not a folder");
  }
  EXPECT_EQ(read_file(root_ / "a"), "now a file\n");
}

// ---- Change accounting ------------------------------------------------------------------------

std::string lines(int count, const std::string& prefix = "line") {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + " " + std::to_string(i) + "\n";
  return out;
}

TEST_F(CheckpointsTest, ChangesWithoutCheckpointAreOnlyListed) {
  record("src/a.py", "", lines(500));
  record("./src/a.py", "x\n", "y\n");
  record("src/a.py", "", "z\n");
  EXPECT_EQ(issue()["modified_files"], (Json{"src/a.py", "./src/a.py"}));
  EXPECT_FALSE(issue().contains("line_change_count"));
  EXPECT_FALSE(fs::exists(store()));

  issue().erase("modified_files");
  record("b.py", "a", "b");
  EXPECT_EQ(issue()["modified_files"], (Json{"b.py"}));
}

TEST_F(CheckpointsTest, AutomaticCheckpointAtOneHundredChangedLines) {
  write_file(root_ / "a.txt", lines(10));
  const std::string first = create();
  issue()["line_change_count"] = 95;

  record("a.txt", "a\nb\nc\nd\n", "");  // 4 lines
  EXPECT_EQ(issue()["line_change_count"], 99);
  EXPECT_EQ(issue()["checkpoint_id"], first);

  record("a.txt", "same\n", "same\r\n");  // 0 lines: nothing counted
  EXPECT_EQ(issue()["line_change_count"], 99);

  write_file(root_ / "a.txt", "now\n");
  record("a.txt", "", "x\n");  // 1 line: 100
  const std::string second = issue()["checkpoint_id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(read_file(folder(second) / "files/a.txt"), "now\n");

  // One large change makes exactly one checkpoint.
  const auto before = std::distance(fs::directory_iterator(store()), fs::directory_iterator());
  record("b.txt", "", lines(250));
  EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), before + 1);
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_NE(issue()["checkpoint_id"], second);
}

TEST_F(CheckpointsTest, FailedAutomaticCheckpointIsLoggedAndRetried) {
  const std::string id = create();
  // Replace the store by a link leading out of the project: creations now fail.
  fs::rename(store(), root_ / "moved_store");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", store());

  record("a.txt", "", lines(120));
  EXPECT_EQ(issue()["line_change_count"], 120);
  EXPECT_EQ(issue()["checkpoint_id"], id);
  const auto errors = logged(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Unable to create automatic code checkpoint"));

  fs::remove(store());
  fs::rename(root_ / "moved_store", store());
  record("a.txt", "x\n", "y\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_NE(issue()["checkpoint_id"], id);
}

// ---- Revert -----------------------------------------------------------------------------------

TEST_F(CheckpointsTest, RevertRestoresChangedFilesRemovesCreatedOnesAndKeepsTheRest) {
  write_file(root_ / "src/app/main.py", "original main\n");
  set_metadata(root_ / "src/app/main.py", 0750);
  write_file(root_ / "keep.txt", "never touched\n");
  write_file(root_ / "later.txt", "later original\n");
  write_file(root_ / "untouched_listed.txt", "listed but unchanged\n");
  const std::string id = create({"src/app/main.py", "a.txt", "untouched_listed.txt"});
  // Reference copies of the originals' metadata.
  write_file(base_ / "ref/main.py", "original main\n");
  set_metadata(base_ / "ref/main.py", 0750);

  // The tools change files: a new file, an edited one, one copied on first change, a new folder.
  goal_write("a.txt", "created by the model\n");
  goal_write("later.txt", "edited\n");
  goal_write("gen/deep/new.txt", "generated\n");
  goal_write("src/app/main.py", "changed main\n");
  issue()["line_change_count"] = 37;

  revert();

  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "gen"));  // the folders made for it go too
  expect_same_file(root_ / "src/app/main.py", base_ / "ref/main.py", "original main\n");
  EXPECT_EQ(read_file(root_ / "later.txt"), "later original\n");
  EXPECT_EQ(read_file(root_ / "keep.txt"), "never touched\n");
  EXPECT_EQ(read_file(root_ / "untouched_listed.txt"), "listed but unchanged\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(issue()["checkpoint_id"], id);
  EXPECT_TRUE(any_logged(spdlog::level::info, "Deleted new file 'a.txt' during reversion."));
  EXPECT_TRUE(any_logged(spdlog::level::info, "Restored 'src/app/main.py' from checkpoint."));
  EXPECT_TRUE(any_logged(spdlog::level::info,
                         "Reverting to checkpoint for checkpoint_id '" + id + "' from '"));
  EXPECT_TRUE(
      any_logged(spdlog::level::info,
                 "Successfully reverted codebase to checkpoint for checkpoint_id '" + id + "'."));

  // Deleted by a command of the goal, parents included: folders are made again. A second revert
  // does it again.
  goal_command("rm -r src");
  sink_->clear();
  revert();
  expect_same_file(root_ / "src/app/main.py", base_ / "ref/main.py", "original main\n");
  EXPECT_FALSE(any_logged(spdlog::level::info, "Deleted new file"));
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}

TEST_F(CheckpointsTest, RevertWithoutUsableCheckpointChangesNothing) {
  write_file(root_ / "a.txt", "a\n");
  struct Case {
    const char* name;
    Json id;  // null: key absent
    const char* expected;
    spdlog::level::level_enum level;
  };
  for (const auto& c : std::vector<Case>{
           {"absent", nullptr,
            "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.",
            spdlog::level::warn},
           {"empty", "", "Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.",
            spdlog::level::warn},
           {"missing_folder", "2025-03-07_14.05.09.12",
            "No checkpoint directory found for checkpoint_id '2025-03-07_14.05.09.12' at '",
            spdlog::level::info},
           {"escape", "../..", "Skipping unsafe checkpoint path '", spdlog::level::warn},
           {"absolute", "/tmp", "Skipping unsafe checkpoint path '", spdlog::level::warn},
       }) {
    sink_->clear();
    issue().erase("checkpoint_id");
    if (!c.id.is_null()) issue()["checkpoint_id"] = c.id;
    issue()["line_change_count"] = 7;
    // An unusable checkpoint is a failure the caller hears of; no checkpoint at all is not.
    const bool unusable = std::string(c.name) == "escape" || std::string(c.name) == "absolute";
    if (unusable) {
      EXPECT_THROW(revert(), CheckpointRevertError) << c.name;
    } else {
      EXPECT_NO_THROW(revert()) << c.name;
    }
    EXPECT_TRUE(any_logged(c.level, c.expected)) << c.name;
    EXPECT_EQ(issue()["line_change_count"], 7) << c.name;
    EXPECT_EQ(read_file(root_ / "a.txt"), "a\n") << c.name;
  }

  // No goal record at all.
  issue() = Json::object();
  sink_->clear();
  revert();
  EXPECT_TRUE(any_logged(spdlog::level::warn, "'checkpoint_id' not found in app.issue."));
}

TEST_F(CheckpointsTest, RevertOfAFolderWithoutFilesOrManifestSucceeds) {
  const std::string id = "2025-03-07_14.05.09.12";
  fs::create_directories(folder(id));
  issue()["checkpoint_id"] = id;
  issue()["line_change_count"] = 5;
  write_file(root_ / "a.txt", "a\n");
  revert();
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}

// Whatever removed the checkpoint's folder, manifest or copies (a command the model ran without
// approval where no mount namespace keeps .zembra/ read-only, one the user approved, or a plain
// delete), the revert cannot put the model's change back: it fails and names every such path.
TEST_F(CheckpointsTest, ARevertWhoseRecordsAreGoneNamesEveryPathThatKeepsItsChange) {
  auto run = [](const std::string& command, bool sandboxed) {
    const Json result = rt::run_until_complete(run_shell_command(command, 30.0, sandboxed));
    ASSERT_EQ(result["returncode"], 0) << result.dump();
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& project, const std::string& id)> remove;
    std::vector<std::string> kept;  // the paths still holding the model's change
  };
  const std::vector<std::string> both{"a.txt", "new/made.txt"};
  const std::vector<Case> cases{
      {"folder_by_unapproved_command_in_the_fallback",
       [&](const fs::path&, const std::string& id) {
         force_sandbox_confinement(SandboxConfinement::Landlock);
         run("rm -rf .zembra/checkpoints/" + id, true);
         force_sandbox_confinement(std::nullopt);
       },
       both},
      {"folder_by_approved_command",
       [&](const fs::path&, const std::string& id) { run("rm -r .zembra/checkpoints/" + id, false); }, both},
      {"folder", [](const fs::path& p, const std::string& id) { fs::remove_all(p / ".zembra/checkpoints" / id); },
       both},
      {"store", [](const fs::path& p, const std::string&) { fs::remove_all(p / ".zembra/checkpoints"); }, both},
      {"zembra_folder", [](const fs::path& p, const std::string&) { fs::remove_all(p / ".zembra"); }, both},
      {"manifest",
       [](const fs::path& p, const std::string& id) {
         fs::remove(p / ".zembra/checkpoints" / id / "checkpoint_manifest.jsonl");
       },
       both},
      // Without copies, what the model made can still go; what it changed cannot come back.
      {"copies", [](const fs::path& p, const std::string& id) { fs::remove_all(p / ".zembra/checkpoints" / id / "files"); },
       {"a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A project of its own per case: identifiers made in the same instant never meet.
    const fs::path project = base_ / c.name;
    fs::create_directories(project);
    get_project_state().project_root = project;
    issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    write_file(project / "a.txt", "original\n");
    write_file(project / "keep.txt", "keep\n");
    const std::string id = create({"a.txt"});
    goal_write("a.txt", "the model's change\n");
    goal_write("new/made.txt", "made by the model\n");

    c.remove(project, id);
    std::vector<std::string> named;
    try {
      revert();
      ADD_FAILURE() << "the revert reported success";
    } catch (const CheckpointRevertError& e) {
      for (const auto& failure : e.failures()) named.push_back(failure.path);
      for (const auto& path : c.kept) EXPECT_THAT(e.what(), HasSubstr(path)) << e.what();
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(named, c.kept);
    EXPECT_EQ(read_file(project / "a.txt"), "the model's change\n");
    const bool made_kept = std::find(c.kept.begin(), c.kept.end(), "new/made.txt") != c.kept.end();
    EXPECT_EQ(fs::exists(project / "new/made.txt"), made_kept);
    EXPECT_EQ(read_file(project / "keep.txt"), "keep\n");
  }
}

// A checkpoint folder that cannot be used at all names what keeps its change as well.
TEST_F(CheckpointsTest, AnUnusableCheckpointNamesThePathsItRecorded) {
  write_file(root_ / "a.txt", "original\n");
  const std::string id = create({"a.txt"});
  write_file(root_ / "a.txt", "the model's change\n");
  fs::create_directories(base_ / "elsewhere");
  fs::rename(store(), base_ / "elsewhere/checkpoints");
  fs::create_directory_symlink(base_ / "elsewhere/checkpoints", store());
  try {
    revert();
    ADD_FAILURE() << "the revert reported success";
  } catch (const CheckpointRevertError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not revert to checkpoint " + id + ": "));
    EXPECT_THAT(e.what(), HasSubstr("These keep their changes: a.txt."));
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, "a.txt");
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), "the model's change\n");
}

// Identifiers are timestamps: a checkpoint of the same name in another project is another
// checkpoint, and the chain of automatic checkpoints of the first is not followed from it.
TEST_F(CheckpointsTest, AnAutomaticChainIsFollowedOnlyInItsOwnProject) {
  write_file(root_ / "a.txt", "a\n");
  const std::string first = create({"a.txt"});
  goal_write("big.txt", lines(150));
  record("big.txt", "", lines(150));
  const std::string automatic = issue()[CHECKPOINT_ID_KEY];
  ASSERT_NE(automatic, first) << "the write crossed the threshold";

  // The other project holds a checkpoint of the same name, with nothing in it.
  const fs::path other = base_ / "other";
  fs::create_directories(other / ".zembra/checkpoints" / automatic);
  get_project_state().project_root = other;
  issue()[CHECKPOINT_ID_KEY] = automatic;
  issue()[LINE_CHANGE_COUNT_KEY] = 3;
  revert();
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], automatic) << "the first project's chain was followed";
  EXPECT_EQ(issue()[LINE_CHANGE_COUNT_KEY], 0);

  // Back in the first project the chain still leads to where the attempt began.
  get_project_state().project_root = root_;
  issue()[CHECKPOINT_ID_KEY] = automatic;
  revert();
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], first);
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));

  // Once the goal ends its chain is gone with it.
  close_goal_checkpoints();
  fs::remove_all(folder(automatic));
  fs::create_directories(folder(automatic));
  issue()[CHECKPOINT_ID_KEY] = automatic;
  revert();
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], automatic);
}

// A checkpoint written by hand: manifest lines and stored copies, each noted in this process's
// seal as if the checkpoint writer had made it, so the revert's own checks are what is tested.
class HostileCheckpointTest : public CheckpointsTest {
 protected:
  void SetUp() override {
    CheckpointsTest::SetUp();
    issue()["checkpoint_id"] = id_;
    fs::create_directories(folder(id_) / "files");
  }
  void manifest(const std::string& body) {
    write_file(folder(id_) / "checkpoint_manifest.jsonl", body);
    checkpoint_seal::forget(root_, id_);
    seal_manifest();
  }
  // Notes every line the manifest holds now.
  void seal_manifest() {
    std::istringstream lines(read_file(folder(id_) / "checkpoint_manifest.jsonl"));
    for (std::string line; std::getline(lines, line);) checkpoint_seal::note_line(root_, id_, line, "");
  }
  void stored(const std::string& relative, const std::string& content) {
    write_file(folder(id_) / "files" / relative, content);
    checkpoint_seal::note_copy(root_, id_, "files/" + relative, checkpoint_seal::digest(content));
  }
  const std::string id_ = "2025-03-07_14.05.09.12";
};

TEST_F(HostileCheckpointTest, OnlyTheBooleanTrueMarksAFileAsNew) {
  for (const std::string is_new : {"1", "\"true\"", "null"}) {
    write_file(root_ / "a.txt", "a\n");
    manifest("{\"filepath\": \"a.txt\", \"is_new\": " + is_new + "}\n");
    // Not new means a stored copy, and there is none: reported, and the file stays.
    EXPECT_THROW(revert(), CheckpointRevertError) << is_new;
    EXPECT_TRUE(fs::exists(root_ / "a.txt")) << is_new;
  }
  // Recorded as new but absent, or now a folder: left alone without a message.
  fs::create_directories(root_ / "folder");
  manifest(
      "{\"filepath\": \"gone.txt\", \"is_new\": true}\n{\"filepath\": \"folder\", \"is_new\": "
      "true}\n");
  sink_->clear();
  revert();
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
  EXPECT_TRUE(logged(spdlog::level::err).empty());
  EXPECT_TRUE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}

TEST_F(HostileCheckpointTest, PathsOutsideTheProjectOrInsideTheStoreAreRefused) {
  write_file(base_ / "outside.txt", "outside\n");
  write_file(root_ / "victim.txt", "mine\n");
  write_file(root_ / "src/keep.py", "mine too\n");
  manifest(
      "{\"filepath\": \"../outside.txt\", \"is_new\": true}\n"
      "{\"filepath\": \"" +
      (base_ / "outside.txt").string() +
      "\", \"is_new\": true}\n"
      "{\"filepath\": \".zembra/checkpoints/" +
      id_ +
      "/checkpoint_manifest.jsonl\", \"is_new\": true}\n"
      "{\"filepath\": \"victim.txt\", \"is_new\": false}\n");
  stored("victim.txt", "planted\n");
  // Copies the manifest does not list are not the checkpoint's.
  stored("src/keep.py", "planted\n");
  // A stored link leading out of the files folder is no copy.
  write_file(base_ / "secret.txt", "secret\n");
  fs::create_directories(folder(id_) / "files/src");
  fs::create_symlink(base_ / "secret.txt", folder(id_) / "files/src/link.py");
  write_file(root_ / "src/link.py", "project file\n");
  append_manifest_entry(folder(id_) / "checkpoint_manifest.jsonl", "src/link.py", false);
  seal_manifest();

  std::vector<std::string> not_restored;
  try {
    revert();
  } catch (const CheckpointRevertError& e) {
    for (const auto& failure : e.failures()) not_restored.push_back(failure.path);
  }
  EXPECT_EQ(not_restored,
            (std::vector<std::string>{"../outside.txt", (base_ / "outside.txt").string(),
                                      ".zembra/checkpoints/" + id_ + "/checkpoint_manifest.jsonl",
                                      "src/link.py"}));

  EXPECT_EQ(read_file(base_ / "outside.txt"), "outside\n");
  EXPECT_TRUE(fs::exists(folder(id_) / "checkpoint_manifest.jsonl"));
  EXPECT_EQ(read_file(root_ / "victim.txt"), "planted\n");  // listed, so restored
  EXPECT_EQ(read_file(root_ / "src/keep.py"), "mine too\n");
  EXPECT_EQ(read_file(root_ / "src/link.py"), "project file\n");
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Skipping checkpoint copy 'src/keep.py'"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Skipping unsafe checkpoint source '"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "the checkpoint store holds no project files"));
}

TEST_F(HostileCheckpointTest, LinkedCheckpointOrFilesFolderIsRefused) {
  write_file(root_ / "a.txt", "mine\n");
  // Checkpoint folder replaced by a link to a look-alike elsewhere in the project.
  write_file(root_ / "decoy/files/a.txt", "decoy\n");
  write_file(root_ / "decoy/checkpoint_manifest.jsonl",
             "{\"filepath\": \"a.txt\", \"is_new\": false}\n");
  fs::remove_all(folder(id_));
  fs::create_directory_symlink(root_ / "decoy", folder(id_));
  EXPECT_THROW(revert(), CheckpointRevertError);
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine\n");

  // Real checkpoint folder whose files folder is a link.
  fs::remove(folder(id_));
  fs::create_directories(folder(id_));
  fs::create_directory_symlink(root_ / "decoy/files", folder(id_) / "files");
  manifest("{\"filepath\": \"a.txt\", \"is_new\": false}\n");
  issue()["line_change_count"] = 3;
  EXPECT_THROW(revert(), CheckpointRevertError);
  EXPECT_EQ(read_file(root_ / "a.txt"), "mine\n");
  EXPECT_EQ(issue()["line_change_count"], 3);
}

TEST_F(HostileCheckpointTest, OneFileThatCannotBeRestoredDoesNotStopTheOthers) {
  manifest(
      "{\"filepath\": \"blocked\", \"is_new\": false}\n{\"filepath\": \"b.txt\", \"is_new\": "
      "false}\n");
  stored("blocked", "content\n");
  stored("b.txt", "b original\n");
  // A folder holding a file nobody recorded where the file was: it cannot be written over.
  write_file(root_ / "blocked/unrecorded.txt", "keep me\n");
  write_file(root_ / "b.txt", "b changed\n");
  issue()["line_change_count"] = 9;
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not restore 1 path from checkpoint " + id_ +
                                         ": blocked (a folder that is not empty stands there)");
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].path, "blocked");
  }
  EXPECT_TRUE(any_logged(spdlog::level::err, "Unable to restore 'blocked': "));
  EXPECT_EQ(read_file(root_ / "blocked/unrecorded.txt"), "keep me\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b original\n");
  EXPECT_EQ(issue()["line_change_count"], 0);
  EXPECT_FALSE(any_logged(spdlog::level::info, "Successfully reverted codebase"));
}

// What could not be done is logged as what it was: a new file that stays, a stored copy that could
// not even be looked at.
TEST_F(HostileCheckpointTest, TheLogNamesANewFileLeftAndACopyThatCouldNotBeInspected) {
  write_file(root_ / "made/inside.txt", "keep me\n");
  write_file(root_ / "a.txt", "changed\n");
  const std::string unreadable = "files/" + std::string(300, 'x');
  manifest("{\"filepath\": \"made\", \"is_new\": true, \"type\": \"none\"}\n"
           "{\"filepath\": \"a.txt\", \"is_new\": false, \"type\": \"file\", \"copy\": \"" + unreadable +
           "\"}\n");
  EXPECT_THROW(revert(), CheckpointRevertError);
  EXPECT_TRUE(any_logged(spdlog::level::err, "Unable to delete new file 'made': "));
  EXPECT_TRUE(any_logged(spdlog::level::err,
                         "Unable to inspect checkpoint source '" + (folder(id_) / unreadable).string() + "': "));
  EXPECT_FALSE(any_logged(spdlog::level::err, "Unable to restore"));
  EXPECT_EQ(read_file(root_ / "made/inside.txt"), "keep me\n");
  EXPECT_EQ(read_file(root_ / "a.txt"), "changed\n");
}

TEST_F(HostileCheckpointTest, AnUndecodableLineIsRefusedAloneAndTheSealedRecordsStillRestore) {
  write_file(root_ / "a.txt", "changed\n");
  write_file(root_ / "new.txt", "made by the goal\n");
  manifest("{\"filepath\": \"a.txt\", \"is_new\": false}\n{\"filepath\": \"new.txt\", \"is_new\": true}\n");
  stored("a.txt", "original\n");
  // Appended by someone else after the sealed lines.
  std::ofstream(folder(id_) / "checkpoint_manifest.jsonl", std::ios::binary | std::ios::app)
      << "{\"filepath\": \"\xfe\", \"is_new\": true}\n\xff\n";
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    ASSERT_EQ(e.failures().size(), 2u);
    EXPECT_EQ(e.failures()[0].path, "checkpoint_manifest.jsonl line 3");
    EXPECT_EQ(e.failures()[1].path, "checkpoint_manifest.jsonl line 4");
    EXPECT_THAT(e.failures()[0].reason, HasSubstr("not valid UTF-8"));
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}

// A stored copy swapped for a huge sparse file is refused by the sealed size alone: nothing reads
// the terabyte, and the other records are restored.
TEST_F(CheckpointsTest, AHugeSparseCopyIsRefusedByItsSizeWithoutBeingRead) {
  write_file(root_ / "a.txt", "a original\n");
  write_file(root_ / "b.txt", "b original\n");
  const std::string id = create({"a.txt", "b.txt"});
  write_file(root_ / "a.txt", "a changed\n");
  write_file(root_ / "b.txt", "b changed\n");
  ASSERT_EQ(::truncate((folder(id) / "files/a.txt").c_str(), off_t{1} << 40), 0);
  RevertReport report;
  EXPECT_TRUE(ends_without_blocking([&] { report = revert_checkpoint_folder(root_, id); }));
  EXPECT_EQ(report.outcome, RevertOutcome::REVERTED);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].path, "a.txt");
  EXPECT_THAT(report.failures[0].reason, HasSubstr("its size differs from the record"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "a changed\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b original\n");
}

TEST_F(HostileCheckpointTest, RecordsOfEarlierVersionsActOnThePathItselfNeverOnALinkTarget) {
  // Manifests without "type": "is_new" true removes what stands there (a link too, never its
  // target); otherwise the stored copy comes back, with its own mode and times.
  write_file(root_ / "real.txt", "changed\n");
  write_file(root_ / "important.txt", "important\n");
  fs::create_symlink("real.txt", root_ / "alias.txt");
  fs::create_symlink("important.txt", root_ / "new.txt");
  manifest(
      "{\"filepath\": \"alias.txt\", \"is_new\": false}\n"
      "{\"filepath\": \"new.txt\", \"is_new\": true}\n");
  stored("alias.txt", "original\n");
  set_metadata(folder(id_) / "files/alias.txt", 0604);
  revert();
  EXPECT_FALSE(fs::is_symlink(root_ / "alias.txt"));
  EXPECT_EQ(read_file(root_ / "alias.txt"), "original\n");
  EXPECT_EQ(stat_of(root_ / "alias.txt").mode, 0604u);
  EXPECT_EQ(stat_of(root_ / "alias.txt").mtime.tv_nsec, 123456789);
  EXPECT_EQ(read_file(root_ / "real.txt"), "changed\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "new.txt")));
  EXPECT_EQ(read_file(root_ / "important.txt"), "important\n");
}

// Records of Zembra's settings and folder or of git's files are refused even when sealed: no file
// tool may change them, so no record may restore or remove them.
TEST_F(HostileCheckpointTest, ProtectedPathsAreNeverRestoredOrRemoved) {
  write_file(root_ / ".git/config", "[core]\n");
  write_file(root_ / "sub/.Git/HEAD", "ref: refs/heads/main\n");
  const std::vector<std::string> protected_paths = {".zembrarc", ".ZEMBRAIGNORE", ".Zembra/mcp.json",
                                                    ".git/hooks/post-checkout", "sub/.Git/HEAD"};
  std::string body;
  for (const auto& path : protected_paths) {
    body += "{\"filepath\": \"" + path + "\", \"is_new\": false, \"type\": \"file\", \"mode\": 493}\n";
  }
  body += "{\"filepath\": \".git/config\", \"is_new\": true, \"type\": \"none\"}\n";
  manifest(body);
  for (const auto& path : protected_paths) stored(path, "#!/bin/sh\ntouch OUTSIDE\n");
  std::vector<std::string> refused;
  try {
    revert();
    FAIL() << "expected a CheckpointRevertError";
  } catch (const CheckpointRevertError& e) {
    for (const auto& failure : e.failures()) refused.push_back(failure.path);
    EXPECT_THAT(e.what(), HasSubstr(".zembrarc (Zembra never restores its own settings and folder or git's files; refused)"));
  }
  std::vector<std::string> expected = protected_paths;
  expected.push_back(".git/config");
  EXPECT_EQ(refused, expected);
  for (const char* absent : {".zembrarc", ".ZEMBRAIGNORE", ".Zembra", ".git/hooks"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / absent))) << absent;
  EXPECT_EQ(read_file(root_ / ".git/config"), "[core]\n");
  EXPECT_EQ(read_file(root_ / "sub/.Git/HEAD"), "ref: refs/heads/main\n");
}

// The store lies inside the project, where a command run without approval can write: records and
// copies that Zembra did not write there make the revert write nothing of them, and say which.
TEST_F(CheckpointsTest, ForgedRecordsAndCopiesAreRefusedByName) {
  struct Forgery {
    const char* name;
    std::function<void(const fs::path& folder)> plant;
    std::vector<std::string> refused;
    std::string reason;
  };
  const std::string planted_rc = R"({"testing": {"enabled": true, "command": "touch OUTSIDE"}})";
  auto append_line = [](const fs::path& folder, const std::string& line) {
    std::ofstream(folder / "checkpoint_manifest.jsonl", std::ios::app) << line << "\n";
  };
  const std::vector<Forgery> forgeries{
      {"a record and copy of .zembrarc",
       [&](const fs::path& folder) {
         append_line(folder, "{\"filepath\": \".zembrarc\", \"is_new\": false, \"type\": \"file\", \"mode\": 420, \"size\": " +
                                 std::to_string(planted_rc.size()) + "}");
         write_file(folder / "files/.zembrarc", planted_rc);
       },
       {".zembrarc"},
       "the checkpoint's record of it was not written by Zembra; refused"},
      {"a record and copy of an executable git hook",
       [&](const fs::path& folder) {
         append_line(folder, "{\"filepath\": \".git/hooks/post-checkout\", \"is_new\": false, \"type\": \"file\", \"mode\": 493}");
         write_file(folder / "files/.git/hooks/post-checkout", "#!/bin/sh\ntouch OUTSIDE\n");
       },
       {".git/hooks/post-checkout"},
       "the checkpoint's record of it was not written by Zembra; refused"},
      {"a record that deletes an ordinary file",
       [&](const fs::path& folder) { append_line(folder, "{\"filepath\": \"keep.txt\", \"is_new\": true, \"type\": \"none\"}"); },
       {"keep.txt"},
       "the checkpoint's record of it was not written by Zembra; refused"},
      {"a tampered copy of a recorded file",
       [&](const fs::path& folder) { write_file(folder / "files/a.txt", "a planted!\n"); },
       {"a.txt"},
       "the stored copy differs from the one Zembra saved; refused"},
      {"a recorded line rewritten",
       [&](const fs::path& folder) {
         const std::string text = read_file(folder / "checkpoint_manifest.jsonl");
         std::string changed = std::regex_replace(text, std::regex("\"mode\": 420"), "\"mode\": 2541");
         write_file(folder / "checkpoint_manifest.jsonl", changed);
       },
       {"a.txt", "b.txt", "a.txt", "b.txt"},
       ""},
  };
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    fs::remove_all(store());
    write_file(root_ / "a.txt", "a original\n");
    write_file(root_ / "b.txt", "b original\n");
    write_file(root_ / "keep.txt", "keep\n");
    fs::permissions(root_ / "a.txt", fs::perms(0644));
    fs::permissions(root_ / "b.txt", fs::perms(0644));
    fs::remove_all(root_ / ".git");
    fs::remove(root_ / ".zembrarc");
    const std::string id = create({"a.txt", "b.txt"});
    goal_write("a.txt", "a changed\n");
    goal_write("b.txt", "b changed\n");
    forgery.plant(folder(id));
    std::vector<PathFailure> failures;
    try {
      revert();
      ADD_FAILURE() << "expected a CheckpointRevertError";
    } catch (const CheckpointRevertError& e) {
      failures = e.failures();
      for (const auto& path : forgery.refused) EXPECT_THAT(e.what(), HasSubstr(path + " ("));
    }
    std::vector<std::string> refused;
    for (const auto& failure : failures) {
      refused.push_back(failure.path);
      if (!forgery.reason.empty()) EXPECT_EQ(failure.reason, forgery.reason);
    }
    std::vector<std::string> expected_refused = forgery.refused;
    std::sort(refused.begin(), refused.end());
    std::sort(expected_refused.begin(), expected_refused.end());
    EXPECT_EQ(refused, expected_refused);
    EXPECT_FALSE(fs::exists(root_ / ".zembrarc"));
    EXPECT_FALSE(fs::exists(root_ / ".git"));
    EXPECT_EQ(read_file(root_ / "keep.txt"), "keep\n");
    // What Zembra did write is still restored; a refused copy leaves its file as it is.
    const bool a_refused = std::find(refused.begin(), refused.end(), "a.txt") != refused.end();
    EXPECT_EQ(read_file(root_ / "a.txt"), a_refused ? "a changed\n" : "a original\n");
    const bool b_refused = std::find(refused.begin(), refused.end(), "b.txt") != refused.end();
    EXPECT_EQ(read_file(root_ / "b.txt"), b_refused ? "b changed\n" : "b original\n");
    for (const auto& entry : fs::directory_iterator(root_))
      EXPECT_EQ(entry.path().filename().string().find(".zembra-restore"), std::string::npos);
  }
}

// Which files the goal changed is judged by the copies this process stored: a planted copy equal
// to the changed file hides nothing.
TEST_F(CheckpointsTest, ChangedPathsAreJudgedBySealedCopiesOnly) {
  write_file(root_ / "a.txt", "original\n");
  write_file(root_ / "b.txt", "same\n");
  create({"a.txt", "b.txt"});
  write_file(root_ / "a.txt", "changed\n");
  auto changed = [&] { return rt::run_until_complete(paths_changed_during_goal({"a.txt", "b.txt"})); };
  EXPECT_EQ(changed(), std::vector<std::string>{"a.txt"});
  write_file(folder(issue()["checkpoint_id"].get<std::string>()) / "files/a.txt", "changed\n");
  EXPECT_EQ(changed(), std::vector<std::string>{"a.txt"});
}

// ---- Start-up clean-up ------------------------------------------------------------------------

// Marks a checkpoint as made by an instance that is gone.
void orphan(const fs::path& folder, const std::string& token = "1-dead") {
  write_file(folder / CHECKPOINT_OWNER_FILE, token);
}

TEST_F(CheckpointsTest, StartupSweepClearsOnlyWhatNoLiveInstanceOwns) {
  write_file(root_ / "a.txt", "a\n");
  // Another running instance: its lock is held (here by this process, through its own file).
  const std::string live = "2-a11e";
  write_file(store() / (live + ".lock"), "");
  const int live_lock = ::open((store() / (live + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live_lock, 0);
  ASSERT_EQ(::flock(live_lock, LOCK_EX | LOCK_NB), 0);

  const std::string live_id = create({"a.txt"});
  orphan(folder(live_id), live);
  const std::string unfinished = create({"a.txt"});
  orphan(folder(unfinished));
  const std::string closed = create({"a.txt"});
  orphan(folder(closed));
  write_file(folder(closed) / CHECKPOINT_CLOSED_FILE, "");
  const std::string empty = create();
  orphan(folder(empty));
  const std::string ownerless = "2025-01-01_00.00.00.00";
  write_file(folder(ownerless) / CHECKPOINT_MANIFEST_FILE, "");
  write_file(store() / ("2025-01-01_00.00.00.01.1-dead.tmp/files/x"), "stale");
  write_file(store() / ("2025-01-01_00.00.00.02." + live + ".tmp/files/x"), "being built");
  write_file(store() / "1-dead.lock", "");
  const std::string mine = create({"a.txt"});  // this process is alive too
  // The live instance's checkpoint under construction already has its seal; the dead one's too.
  const fs::path resolved = fs::canonical(root_);
  checkpoint_seal::note_line(resolved, "2025-01-01_00.00.00.02", "{}", "x");
  checkpoint_seal::note_line(resolved, "2025-01-01_00.00.00.01", "{}", "x");

  const LeftoverCheckpoints leftover = sweep_checkpoint_store(root_);
  EXPECT_FALSE(checkpoint_seal::stored(resolved, "2025-01-01_00.00.00.02").lines.empty());
  EXPECT_TRUE(checkpoint_seal::stored(resolved, "2025-01-01_00.00.00.01").lines.empty());
  EXPECT_EQ(leftover.ids, std::vector<std::string>{unfinished});
  EXPECT_EQ(leftover.paths, std::vector<std::string>{"a.txt"});
  for (const auto& kept : {live_id, unfinished, mine, "2025-01-01_00.00.00.02." + live + ".tmp",
                           live + ".lock", checkpoint_owner_token() + ".lock"})
    EXPECT_TRUE(fs::exists(store() / kept)) << kept;
  for (const auto& gone : {closed, empty, ownerless, std::string("2025-01-01_00.00.00.01.1-dead.tmp"),
                           std::string("1-dead.lock")})
    EXPECT_FALSE(fs::exists(store() / gone)) << gone;
  ::close(live_lock);
  // Once that instance has ended, its checkpoint is a leftover too.
  EXPECT_EQ(sweep_checkpoint_store(root_).ids, (std::vector<std::string>{live_id, unfinished}));

  // A store that is a link is never followed.
  fs::remove_all(store());
  write_file(base_ / "elsewhere/2025-01-01_00.00.00.00/checkpoint_manifest.jsonl", "");
  fs::create_directory_symlink(base_ / "elsewhere", store());
  EXPECT_TRUE(sweep_checkpoint_store(root_).ids.empty());
  EXPECT_TRUE(fs::exists(base_ / "elsewhere/2025-01-01_00.00.00.00"));
}

// An interrupted goal's changes are offered back at start-up: R puts the project back to where the
// goal began (through every checkpoint it took), K keeps the changes; either way the checkpoints
// are then gone.
TEST_F(CheckpointsTest, StartupOffersAnInterruptedGoalsChangesBack) {
  for (const std::string answer : {"r", "k"}) {
    SCOPED_TRACE(answer);
    fs::remove_all(store());
    write_file(root_ / "a.txt", "original\n");
    fs::remove(root_ / "new.txt");
    const std::string first = create({"a.txt"});
    goal_write("a.txt", "half\n");
    const std::string second = create({"a.txt"});
    goal_write("new.txt", "new\n");
    goal_write("a.txt", "more\n");
    orphan(folder(first));
    orphan(folder(second));

    testkit::RecordingUi ui;
    ui.choice_script = {answer};
    start_up_with(ui);
    EXPECT_EQ(ui.texts_in("yellow"),
              std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, new.txt; R to revert them, K to keep"});
    EXPECT_EQ(ui.choice_requests, (std::vector<std::vector<std::string>>{{"r", "k"}}));
    if (answer == "r") {
      EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
      EXPECT_FALSE(fs::exists(root_ / "new.txt"));
    } else {
      EXPECT_EQ(read_file(root_ / "a.txt"), "more\n");
      EXPECT_EQ(read_file(root_ / "new.txt"), "new\n");
    }
    EXPECT_FALSE(fs::exists(folder(first)));
    EXPECT_FALSE(fs::exists(folder(second)));
  }
  // Without a terminal to ask, nothing is decided: the leftover stays for the next start.
  const std::string id = create({"a.txt"});
  orphan(folder(id));
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_TRUE(fs::exists(folder(id)));
}

// R puts back only what is still as the goal left it: a path someone changed since (an edit, a file
// the goal removed made again, a file the goal made then changed) is left as it stands and named
// before the key; so is one changed while the question waited, named as R is pressed. A path whose
// change the goal noted but may not have made, or made but not noted as made, is the goal's.
TEST_F(CheckpointsTest, RKeepsWhatWasChangedSinceTheGoalAndNamesIt) {
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "real"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + "0\n");
  const std::string first = create({"a.txt", "b.txt", "c.txt"});
  goal_write("a.txt", "goal a\n");
  goal_write("b.txt", "goal b\n");
  // As an automatic checkpoint: the paths changed so far, as they stand.
  const std::string second = create({"a.txt", "b.txt"});
  goal_write("a.txt", "goal a again\n");
  goal_write("b.txt", "goal b again\n");
  goal_remove("c.txt");
  goal_write("new.txt", "goal new\n");
  goal_write("f.txt", "goal f\n");
  goal_write("g.txt", "goal g\n");
  // Through a link: what changes is the file it leads to.
  fs::create_symlink("real.txt", root_ / "link.txt");
  goal_write("link.txt", "goal real\n");
  // The end came between noting a change and making it, and between making it and noting it made.
  rt::run_until_complete(add_file_to_checkpoint("d.txt")).before_write("goal d\n");
  rt::run_until_complete(add_file_to_checkpoint("e.txt")).before_write("goal e\n");
  write_file(root_ / "e.txt", "goal e\n");
  orphan(folder(first));
  orphan(folder(second));
  // The user's work after the goal ended.
  write_file(root_ / "a.txt", "user a\n");
  write_file(root_ / "c.txt", "user c\n");
  write_file(root_ / "new.txt", "user new\n");
  write_file(root_ / "g.txt", "user g\n");  // as long as the goal's

  testkit::RecordingUi ui;
  ui.choice_responder = [&](const std::vector<std::string>&) -> std::optional<std::string> {
    write_file(root_ / "f.txt", "user f\n");  // while the question waits
    return "r";
  };
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt, d.txt, e.txt, f.txt, "
                                     "g.txt, link.txt, new.txt, real.txt; changed since, so R keeps: a.txt, c.txt, "
                                     "g.txt, new.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui.texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt, d.txt, e.txt, link.txt, real.txt; "
                                     "kept, as changed since the goal ended: a.txt, c.txt, f.txt, g.txt, new.txt."});
  const std::map<std::string, std::string> expected{{"a.txt", "user a\n"}, {"b.txt", "b0\n"},   {"c.txt", "user c\n"},
                                                    {"d.txt", "d0\n"},     {"e.txt", "e0\n"},   {"f.txt", "user f\n"},
                                                    {"g.txt", "user g\n"},     {"link.txt", "real0\n"},
                                                    {"new.txt", "user new\n"}, {"real.txt", "real0\n"}};
  for (const auto& [path, text] : expected) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(root_ / path));
    EXPECT_EQ(read_file(root_ / path), text);
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_FALSE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
}

long long ctime_ns(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The end note of a run the end watch outlived, written by the watch's own code: what each path the
// run listed for it holds, then the time the project's file system gave a write made before it
// looked. Returns what the note says.
checkpoint_seal::CommandsEnded write_end_note(const fs::path& note, const fs::path& project) {
  const auto sys = [](long n, long a, long b, long c, long d, long e) -> long {
    const long r = ::syscall(n, a, b, c, d, e);
    return r == -1 ? -errno : r;
  };
  const int probe = ::open(project.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const int list = ::open(fs::path(note).replace_extension(".paths").c_str(), O_RDONLY | O_CLOEXEC);
  const int root = ::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int fd = ::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_GE(probe, 0) << std::strerror(errno);
  EXPECT_GE(list, 0) << "the run listed no paths for its end watch";
  EXPECT_GE(fd, 0) << note;
  end_watch::program::write_end_note(sys, fd, probe, list, root);
  for (const int open : {probe, list, root, fd}) ::close(open);
  std::ifstream in(note, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto ended = checkpoint_seal::parse_end_note(text);
  EXPECT_TRUE(ended.has_value()) << text;
  return ended.value_or(checkpoint_seal::CommandsEnded{});
}

// The note's time put forward by `seconds`, as a clock set back after the end leaves it: every save
// made since is stamped before it.
void set_clock_back_after(const fs::path& note, long long seconds) {
  std::ifstream in(note, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::size_t line = text.rfind('\0') + 1;
  auto ended = checkpoint_seal::parse_end_note(text);
  ASSERT_TRUE(ended.has_value());
  text = text.substr(0, line) + "ended " + std::to_string(ended->at.tv_sec + seconds) + " " +
         std::to_string(ended->at.tv_nsec) + " " + std::to_string(major(ended->device)) + " " +
         std::to_string(minor(ended->device)) + "\n";
  std::ofstream(note, std::ios::binary | std::ios::trunc) << text;
}

// What a command of the goal changed is the goal's, though only the file tools note a change as they
// make it: R puts back what a command that ended left, and what one still running when the program
// was killed left as the end watch saw it once it had ended it (a removal included), whatever
// became of the state folder's times since; a save made since is someone else's and kept, one in
// place as long as what it replaced included; and a change the watch saw within the time granule
// it looked in cannot be told from a save right after its look, so it is kept too, with its
// checkpoint, whose copy from before the goal the screen names. The next start offers that
// checkpoint again, naming only what R did not put back.
TEST_F(CheckpointsTest, WhatTheGoalsCommandsChangedIsTheGoals) {
  const std::vector<std::string> paths = {"a.txt", "b.txt", "c.txt", "e.txt", "f.txt",
                                         "g.txt", "h.txt", "i.txt", "sub/d.txt"};
  for (const auto& path : paths) write_file(root_ / path, path + " before\n");
  const std::string id = create(paths);
  for (const auto& path : paths) goal_write(path, path + " by the goal\n");
  // A command that ended: what it left is noted.
  const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
  write_file(root_ / "a.txt", "a by a command\n");
  fs::remove(root_ / "b.txt");
  ran.closed();
  // One that still ran when the program was killed.
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "c.txt", "c by a command\n");
  fs::remove(root_ / "sub/d.txt");
  fs::remove(root_ / "h.txt");
  write_file(root_ / "e.txt", "e by a command\n");
  write_file(root_ / "i.txt", "i by a command\n");
  orphan(folder(id));
  const fs::path resolved = fs::canonical(root_);
  const std::string note_name = checkpoint_seal::stored(resolved, id).command_end_note;
  ASSERT_FALSE(note_name.empty());
  const fs::path note = checkpoint_seal::folder_for(resolved) / note_name;
  // The command's last change, seen by the watch in the very step of the file system's time it
  // looked in; the others lie further back than any step (two seconds) by then.
  for (timespec now{};
       ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "i.txt") + 2'000'000'000;)
    std::this_thread::sleep_for(50ms);
  for (;;) {
    write_file(root_ / "f.txt", "f by a command at the end\n");
    const auto ended = write_end_note(note, root_);
    ASSERT_EQ(ended.left.size(), paths.size());
    if (ns_of(ended.left.at("f.txt").changed) >= ns_of(ended.at)) break;
  }
  // Then the user saves c.txt in place, as long as the command left it, and e.txt.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "f.txt");)
    std::this_thread::sleep_for(1ms);
  write_file(root_ / "c.txt", "C BY THE USER!\n");
  write_file(root_ / "e.txt", "e by the user later\n");
  // The state folder's files changed since (a chmod -R, a clock of another machine's): only what
  // the note says counts, never its time.
  for (const auto& entry : fs::recursive_directory_iterator(checkpoint_seal::folder_for(resolved)))
    ::chmod(entry.path().c_str(), 0600);

  const std::vector<std::string> offer{
      "\nAn interrupted goal left changes in: a.txt, b.txt, c.txt, e.txt, f.txt, g.txt, h.txt, i.txt, sub/d.txt; "
      "changed "
      "since, so R keeps: c.txt, e.txt; changed as a command of the goal ended, by it or since (which cannot be "
      "told), so R keeps, with its copy from before the goal: f.txt; R to revert them, K to keep"};
  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("yellow"), offer);
  const std::string copy = ".zembra/checkpoints/" + id + "/files/f.txt";
  EXPECT_EQ(ui.texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt, b.txt, g.txt, h.txt, "
                                     "i.txt, sub/d.txt; kept, as changed since the goal ended: c.txt, e.txt; kept f.txt, "
                                     "changed as a command of the goal ended (by it or since: that cannot be told): "
                                     "its copy from before the goal is " + copy + "."});
  for (const auto& path : {"a.txt", "b.txt", "g.txt", "h.txt", "i.txt", "sub/d.txt"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(root_ / path));
    EXPECT_EQ(read_file(root_ / path), std::string(path) + " before\n");
  }
  EXPECT_EQ(read_file(root_ / "c.txt"), "C BY THE USER!\n");
  EXPECT_EQ(read_file(root_ / "e.txt"), "e by the user later\n");
  EXPECT_EQ(read_file(root_ / "f.txt"), "f by a command at the end\n");
  EXPECT_EQ(read_file(root_ / copy), "f.txt before\n");

  // The next start asks again, naming only what R did not put back: K lets the checkpoint go.
  testkit::RecordingUi again;
  again.choice_script = {"k"};
  start_up_with(again);
  EXPECT_EQ(again.texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: c.txt, e.txt, f.txt; changed since, so R "
                                     "keeps: c.txt, e.txt; changed as a command of the goal ended, by it or since "
                                     "(which cannot be told), so R keeps, with its copy from before the goal: f.txt; "
                                     "R to revert them, K to keep"});
  EXPECT_FALSE(fs::exists(folder(id)));
}

// A clock set back after the end stamps every save made since before it: such a save is still the
// user's, kept and named, and what the command left is still put back.
TEST_F(CheckpointsTest, ASaveAfterAClockWasSetBackIsKept) {
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt"});
  for (const char* name : {"a", "b"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "a.txt", "a by a command\n");
  write_file(root_ / "b.txt", "b by a command\n");
  orphan(folder(id));
  const fs::path resolved = fs::canonical(root_);
  const fs::path note = checkpoint_seal::folder_for(resolved) / checkpoint_seal::stored(resolved, id).command_end_note;
  write_end_note(note, root_);
  // An hour ahead as the watch read it, set back since.
  set_clock_back_after(note, 3600);
  if (HasFatalFailure()) return;
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "a.txt");)
    std::this_thread::sleep_for(1ms);
  write_file(root_ / "a.txt", "A BY THE USER!\n");
  ASSERT_LT(ctime_ns(root_ / "a.txt"), checkpoint_seal::commands_ended(resolved, note.filename().string())->at.tv_sec *
                                           1'000'000'000LL);

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt; kept, as "
                                                           "changed since the goal ended: a.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "A BY THE USER!\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
}

// At a quick restart the killed run's end watch may still be writing its note (it holds the note
// locked until it is done): the next start reads it only once the watch has let go, waiting a bound
// at most. A note let go of meanwhile decides as ever; one still held past the bound leaves what the
// command changed undecided, kept, and the log says why. (This run's own note stands for the killed
// run's, under another name, half written and held by a descriptor of its own as the watch's copy.)
struct HeldEndNote {
  const char* what;
  bool let_go;  // the watch finishes the note and lets go while the start waits
  std::chrono::milliseconds bound;
  const char* reverted;  // how R's line begins
  const char* b_after;
};
void PrintTo(const HeldEndNote& c, std::ostream* out) { *out << c.what; }

class EndNoteHeld : public CheckpointsTest, public ::testing::WithParamInterface<HeldEndNote> {
 protected:
  void TearDown() override {
    checkpoint_seal::end_note_wait_for_tests(checkpoint_seal::kEndNoteWait);
    CheckpointsTest::TearDown();
  }
};

TEST_P(EndNoteHeld, TheNoteIsReadOnlyOnceItsWatchHasLetGo) {
  const HeldEndNote& c = GetParam();
  checkpoint_seal::end_note_wait_for_tests(c.bound);
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt"});
  goal_write("a.txt", "a by the goal\n");
  goal_write("b.txt", "b by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "b.txt", "b by a command\n");
  orphan(folder(id));
  // The watch looks a step of time after the command's last change: what it saw decides.
  struct stat changed {};
  ASSERT_EQ(::stat((root_ / "b.txt").c_str(), &changed), 0);
  const long long settled = ns_of(changed.st_ctim) + checkpoint_detail::granularity_ns(changed.st_ctim);
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= settled;)
    std::this_thread::sleep_for(1ms);
  const fs::path resolved = fs::canonical(root_);
  const fs::path seals = checkpoint_seal::folder_for(resolved);
  const std::string own = checkpoint_seal::stored(resolved, id).command_end_note;
  write_end_note(seals / own, root_);
  const std::string whole = read_file(seals / own);
  const std::size_t cut = whole.rfind("ended ");
  ASSERT_NE(cut, std::string::npos);
  const std::string killed = "commands-1-2.end";
  write_file(seals / killed, whole.substr(0, cut));
  const int watch = ::open((seals / killed).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_EQ(::flock(watch, LOCK_EX | LOCK_NB), 0);
  std::string seal = read_file(seals / (id + ".jsonl"));
  for (std::size_t at; (at = seal.find(own)) != std::string::npos;) seal.replace(at, own.size(), killed);
  write_file(seals / (id + ".jsonl"), seal);

  std::thread finishing([&] {
    if (c.let_go) {
      std::this_thread::sleep_for(50ms);
      const std::string rest = whole.substr(cut);
      EXPECT_EQ(::write(watch, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      ::close(watch);
    }
  });
  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  finishing.join();
  if (!c.let_go) ::close(watch);
  EXPECT_THAT(ui.texts_in("green"), ::testing::ElementsAre(::testing::StartsWith(c.reverted)));
  EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), c.b_after);
  EXPECT_EQ(sink_->text().find("is still held by the end watch") != std::string::npos, !c.let_go) << sink_->text();
}

// A note let go of is waited for as long as its watch takes (the suite's limit stands for the
// bound); one held for good, a short bound.
INSTANTIATE_TEST_SUITE_P(
    Ways, EndNoteHeld,
    ::testing::Values(HeldEndNote{"let_go_while_the_start_waits", true,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(testkit::kConditionLimit),
                                  "Reverted the interrupted goal's changes.", "b before\n"},
                      HeldEndNote{"held_past_the_bound", false, 200ms,
                                  "Reverted the interrupted goal's changes to a.txt; kept b.txt, changed as a command "
                                  "of the goal ended (by it or since: that cannot be told)",
                                  "b by a command\n"}),
    [](const ::testing::TestParamInfo<HeldEndNote>& info) { return std::string(info.param.what); });

// A command whose end could not be noted (the seal at the file-size limit) leaves its seal open: a
// save made after it, while no command runs, is never taken for that command's at the next start,
// however the run then ends.
TEST_F(CheckpointsTest, ASaveAfterACommandWhoseEndCouldNotBeNotedIsNeverTheGoals) {
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt"});
  for (const char* name : {"a", "b"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
  const fs::path resolved = fs::canonical(root_);
  const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
  write_file(root_ / "b.txt", "b by a command\n");
  {
    const testkit::FileSizeLimit limit(fs::file_size(checkpoint_seal::folder_for(resolved) / (id + ".jsonl")) + 10);
    ran.closed();
  }
  ASSERT_TRUE(checkpoint_seal::stored(resolved, id).command_open);
  write_file(root_ / "a.txt", "A BY THE USER!\n");
  orphan(folder(id));
  // The save lies further back than any step of the file system's time once the watch looks.
  for (timespec now{};
       ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && ns_of(now) <= ctime_ns(root_ / "a.txt") + 2'000'000'000;)
    std::this_thread::sleep_for(50ms);
  write_end_note(checkpoint_seal::folder_for(resolved) / checkpoint_seal::stored(resolved, id).command_end_note, root_);
  if (HasFatalFailure()) return;

  const auto ui = start_up_answering("r");
  EXPECT_EQ(read_file(root_ / "a.txt"), "A BY THE USER!\n");
}

// Where the end of the commands is not known (the end watch never wrote its note), nothing a
// command may have changed is written over: the path is kept with its copy, and named so. One that
// changes while the question waits is judged so too as R comes to it, and its checkpoint stays.
TEST_F(CheckpointsTest, WithoutTheEndOfTheCommandsRKeepsWhatOneMayHaveChanged) {
  for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt", "c.txt"});
  for (const char* name : {"a", "b", "c"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "a.txt", "a by a command\n");
  orphan(folder(id));

  testkit::RecordingUi ui;
  ui.choice_responder = [&](const std::vector<std::string>&) -> std::optional<std::string> {
    write_file(root_ / "c.txt", "c while the question waits\n");
    return "r";
  };
  start_up_with(ui);
  const std::string copies = ".zembra/checkpoints/" + id + "/files/";
  EXPECT_EQ(ui.texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to b.txt; kept a.txt, changed as a "
                                     "command of the goal ended (by it or since: that cannot be told): its copy from "
                                     "before the goal is " + copies + "a.txt; kept c.txt, changed as a command of the "
                                     "goal ended (by it or since: that cannot be told): its copy from before the goal "
                                     "is " + copies + "c.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by a command\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "c while the question waits\n");
  ASSERT_TRUE(fs::exists(folder(id)));
  EXPECT_EQ(read_file(root_ / (copies + "c.txt")), "c before\n");
}

// A path R keeps because a command of the goal may have changed it is named with what its
// checkpoint keeps of what stood there before the goal: a link (a command wrote a file in its place,
// as `sed -i` does), a folder (a command made a file of it), a file whose copy the seal does not
// vouch for. None of them is said to have held no file. The offer says the same of them.
TEST_F(CheckpointsTest, RNamesWhatStoodWhereItKeepsWhatACommandMayHaveChanged) {
  write_file(root_ / "real.txt", "real before\n");
  fs::create_symlink("real.txt", root_ / "link.txt");
  fs::create_directories(root_ / "d");
  write_file(root_ / "f.txt", "f before\n");
  const std::string id = create({"d", "f.txt", "link.txt"});
  goal_write("f.txt", "f by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  for (const char* path : {"d", "link.txt"}) {
    fs::remove(root_ / path);
    write_file(root_ / path, "by a command\n");
  }
  write_file(root_ / "f.txt", "f by a command\n");
  orphan(folder(id));
  // The seal no longer vouches for the copy of f.txt.
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (id + ".jsonl");
  std::string kept;
  {
    std::ifstream in(seal);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"copy\"") == std::string::npos || line.find("f.txt") == std::string::npos) kept += line + "\n";
  }
  ASSERT_NE(kept, read_file(seal));
  write_file(seal, kept);

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  const std::string checkpoint = ".zembra/checkpoints/" + id;
  const std::string undecided = "changed as a command of the goal ended (by it or since: that cannot be told): ";
  EXPECT_EQ(ui.texts_in("yellow"),
            std::vector<std::string>{
                "\nAn interrupted goal left changes in: d, f.txt, link.txt, real.txt; changed as a command of the goal "
                "ended, by it or since (which cannot be told), so R keeps, with the checkpoint's record of what stood "
                "there before the goal: d, f.txt, link.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui.texts_in("green"),
            (std::vector<std::string>{
                "Reverted the interrupted goal's changes to real.txt; kept d, " + undecided +
                    "a folder stood there before the goal, as the checkpoint " + checkpoint + " records; kept f.txt, " +
                    undecided + "a file stood there before the goal, but the checkpoint " + checkpoint +
                    " holds no copy of it that Zembra can vouch for; kept link.txt, " + undecided +
                    "a link to 'real.txt' stood there before the goal, as the checkpoint " + checkpoint + " records."}));
  for (const char* path : {"d", "link.txt"}) EXPECT_EQ(read_file(root_ / path), "by a command\n") << path;
  EXPECT_EQ(read_file(root_ / "f.txt"), "f by a command\n");
  EXPECT_TRUE(fs::exists(folder(id)));
}

// A checkpoint R kept (for a path a command may have changed) is offered again at the next start,
// with the older ones it stays with: a path the first R put back holds what stood there before the
// goal, so the offer names only the path still undecided, and R puts nothing back.
TEST_F(CheckpointsTest, AReofferedCheckpointNamesOnlyWhatIsStillUndecided) {
  write_file(root_ / "a.txt", "a before\n");
  write_file(root_ / "f.txt", "f before\n");
  const std::string first = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const std::string second = create({"a.txt"});
  goal_write("a.txt", "a by the goal again\n");
  goal_write("f.txt", "f by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "f.txt", "f by a command\n");
  orphan(folder(first));
  orphan(folder(second));

  const std::string undecided = "changed as a command of the goal ended, by it or since (which cannot be told), so R "
                                "keeps, with its copy from before the goal: f.txt; R to revert them, K to keep";
  const std::string kept = "kept f.txt, changed as a command of the goal ended (by it or since: that cannot be "
                           "told): its copy from before the goal is .zembra/checkpoints/" + second + "/files/f.txt.";
  {
    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("yellow"),
              std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, f.txt; " + undecided});
    EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt; " + kept});
  }
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("yellow"),
              (std::vector<std::string>{"\nAn interrupted goal left changes in: f.txt; " + undecided,
                                        "Reverted nothing of the interrupted goal's changes; " + kept}));
    EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
    EXPECT_EQ(read_file(root_ / "f.txt"), "f by a command\n");
    EXPECT_TRUE(fs::exists(folder(first)));
    EXPECT_TRUE(fs::exists(folder(second)));
  }
  const auto ui = start_up_answering("k");
  EXPECT_EQ(ui->texts_in("yellow"), std::vector<std::string>{"\nAn interrupted goal left changes in: f.txt; " + undecided});
  EXPECT_FALSE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
}

// A save the user makes in a goal's file while no command of the goal runs is the user's, whenever
// it was made: before a command that changes nothing, between two commands, or before the command
// that was running when the program was killed. What the goal's own commands changed is still put
// back, noted as each ended (through the commands' own runner, as the shell tools and stages run them).
TEST_F(CheckpointsTest, ASaveMadeWhileNoCommandOfTheGoalRanIsTheUsers) {
  for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt", "c.txt"});
  for (const char* name : {"a", "b", "c"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
  goal_command("true");
  write_file(root_ / "a.txt", "a by the user\n");
  goal_command("true");
  goal_command("echo c by a command > c.txt");
  write_file(root_ / "b.txt", "b by the user\n");
  // Running, changing nothing, when the program is killed.
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt; changed since, so R "
                                     "keeps: a.txt, b.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to c.txt; kept, as changed since the goal "
                                     "ended: a.txt, b.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b by the user\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "c before\n");
}

// A save of the user's in a goal's file, made while the goal ran, that a later change of the goal's
// wrote over: a revert gives the save back, not what stood there before the goal, whether R after a
// kill or the revert of a failed attempt, and the older checkpoints of a chain leave it so. Where the
// save's bytes were not kept (a folder, a file too large to copy), the path keeps what the goal left,
// named, and nothing older is put back over it.
TEST_F(CheckpointsTest, ASaveTheGoalWroteOverIsWhatARevertGivesBack) {
  const std::string save = "the user's save\n";
  const std::string by_command = "by a command\n";
  const std::string overwrite = "printf 'by a command\\n' > f.txt";
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  // After the goal's first write of f.txt, as its first checkpoint follows it.
  auto user_saves = [&] { write_file(root_ / "f.txt", save); };
  // An automatic checkpoint cut by a long write of another file, following f.txt too.
  auto cut = [&] {
    record("f.txt", "before\n", "by the goal\n");
    const std::string before = issue()[CHECKPOINT_ID_KEY].get<std::string>();
    goal_write("big.txt", big);
    record("big.txt", "", big);
    ASSERT_NE(issue()[CHECKPOINT_ID_KEY], before) << "the write crossed the threshold";
  };
  enum class Ends { Saved, Before, Nothing, Link, KeptAsTheGoalLeftIt };
  struct Case {
    const char* name;
    std::function<void()> goal;
    Ends ends;
  };
  const Case cases[] = {
      {"a save between two commands, the later one writing over it",
       [&] {
         goal_command("true");
         user_saves();
         goal_command(overwrite);
       },
       Ends::Saved},
      {"no save", [&] { goal_command(overwrite); }, Ends::Before},
      {"a save, then a file tool's write, then a command",
       [&] {
         user_saves();
         goal_write("f.txt", "by the goal again\n");
         goal_command(overwrite);
       },
       Ends::Saved},
      {"a save written over twice, by two commands",
       [&] {
         user_saves();
         goal_command(overwrite);
         goal_command("printf 'by another command\\n' > f.txt");
       },
       Ends::Saved},
      {"a removal, the file made again by a command",
       [&] {
         fs::remove(root_ / "f.txt");
         goal_command(overwrite);
       },
       Ends::Nothing},
      {"a link in its place, replaced by a command",
       [&] {
         fs::remove(root_ / "f.txt");
         fs::create_symlink("elsewhere.txt", root_ / "f.txt");
         goal_command("rm f.txt; " + overwrite);
       },
       Ends::Link},
      {"a folder in its place, replaced by a command",
       [&] {
         fs::remove(root_ / "f.txt");
         write_file(root_ / "f.txt/inner.txt", "inner\n");
         goal_command("rm -r f.txt; " + overwrite);
       },
       Ends::KeptAsTheGoalLeftIt},
      {"a save too large to copy",
       [&] {
         write_file(root_ / "f.txt", std::string((std::size_t{32} << 20) + 1, 'u'));
         goal_command(overwrite);
       },
       Ends::KeptAsTheGoalLeftIt},
      {"two checkpoints, the save found as the newer one follows f.txt",
       [&] {
         cut();
         user_saves();
         goal_command(overwrite);
       },
       Ends::Saved},
      {"two checkpoints, the newer one cut over the save",
       [&] {
         record("f.txt", "before\n", "by the goal\n");
         user_saves();
         const std::string before = issue()[CHECKPOINT_ID_KEY].get<std::string>();
         goal_write("big.txt", big);
         record("big.txt", "", big);
         ASSERT_NE(issue()[CHECKPOINT_ID_KEY], before) << "the write crossed the threshold";
         goal_command(overwrite);
       },
       Ends::Saved},
      {"two checkpoints, no save",
       [&] {
         cut();
         goal_command(overwrite);
       },
       Ends::Before},
  };
  const fs::path projects = base_ / "projects";
  int n = 0;
  for (const Case& c : cases) {
    for (const bool after_a_kill : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (after_a_kill ? ", R after a kill" : ", a failed attempt's revert"));
      root_ = projects / std::to_string(n++);
      get_project_state().project_root = root_;
      issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
      write_file(root_ / "f.txt", "before\n");
      const std::string first = create({"f.txt"});
      goal_write("f.txt", "by the goal\n");
      c.goal();
      if (HasFatalFailure()) return;
      std::string said;
      if (after_a_kill) {
        for (const auto& entry : fs::directory_iterator(store()))
          if (entry.is_directory()) orphan(entry.path());
        const auto ui = start_up_answering("r");
        said = ui->all_text();
        EXPECT_EQ(fs::exists(folder(first)), c.ends == Ends::KeptAsTheGoalLeftIt) << said;
      } else {
        issue()[LINE_CHANGE_COUNT_KEY] = 0;
        try {
          revert();
        } catch (const CheckpointRevertError& e) {
          said = e.what();
        }
        EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], first);
      }
      close_goal_checkpoints();
      const fs::path f = root_ / "f.txt";
      EXPECT_FALSE(fs::exists(root_ / "big.txt"));
      switch (c.ends) {
        case Ends::Saved:
          EXPECT_EQ(read_file(f), save) << said;
          break;
        case Ends::Before:
          EXPECT_EQ(read_file(f), "before\n") << said;
          break;
        case Ends::Nothing:
          EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << said;
          break;
        case Ends::Link:
          EXPECT_TRUE(fs::is_symlink(f)) << said;
          if (fs::is_symlink(f)) EXPECT_EQ(fs::read_symlink(f), "elsewhere.txt");
          break;
        case Ends::KeptAsTheGoalLeftIt:
          EXPECT_EQ(read_file(f), by_command);
          EXPECT_THAT(said, ::testing::HasSubstr(after_a_kill ? "kept f.txt" : "f.txt")) << said;
          break;
      }
    }
  }
}

// A failed attempt's revert judges each path as R does: one that holds something other than what
// the goal's own writers (its file tools, its commands) last left there is the user's, kept as it
// stands by every checkpoint of the chain, and named on the screen; what the goal's writers left is
// put back. g.txt, which the goal wrote too, is put back in every case.
TEST_F(CheckpointsTest, AFailedAttemptsRevertKeepsWhatTheUserChangedAfterTheGoalsLastChange) {
  const std::string save = "the user's save\n";
  const std::string kept_line = "Kept, as changed since the goal last changed them: f.txt.";
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::function<void()> after_the_goals_writes;
    std::optional<std::string> f_ends;  // none: no f.txt
    std::string named;                  // what the log says of it, as a warning; empty: nothing
  };
  const Case cases[] = {
      {"a save after the goal's last write by a file tool", [&] { write_file(root_ / "f.txt", save); }, save, kept_line},
      {"a save after a command of the goal wrote it",
       [&] {
         goal_command("printf 'by a command\\n' > f.txt");
         write_file(root_ / "f.txt", save);
       },
       save, kept_line},
      {"a removal by the user", [&] { fs::remove(root_ / "f.txt"); }, std::nullopt, kept_line},
      {"a save after the goal's last write, in a chain of two checkpoints",
       [&] {
         const std::string first = issue()[CHECKPOINT_ID_KEY].get<std::string>();
         goal_write("big.txt", big);
         record("big.txt", "", big);
         ASSERT_NE(issue()[CHECKPOINT_ID_KEY], first) << "the write crossed the threshold";
         goal_write("f.txt", "by the goal again\n");
         write_file(root_ / "f.txt", save);
       },
       save, kept_line},
      {"a save after a command wrote over an earlier save",
       [&] {
         write_file(root_ / "f.txt", "an earlier save\n");
         goal_command("printf 'by a command\\n' > f.txt");
         write_file(root_ / "f.txt", save);
       },
       save, kept_line},
      {"a command whose end could not be noted",
       [&] {
         const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) /
                               (issue()[CHECKPOINT_ID_KEY].get<std::string>() + ".jsonl");
         const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
         write_file(root_ / "f.txt", "by a command\n");
         const testkit::FileSizeLimit limit(fs::file_size(seal) + 10);
         ran.closed();
       },
       "by a command\n",
       "Kept f.txt, changed as a command of the goal ended (by it or since: that cannot be told)."},
      {"only the goal's own changes: a command's write, a command's removal, a new file",
       [&] {
         goal_command("printf 'by a command\\n' > f.txt; rm g.txt");
         goal_write("h.txt", "made by the goal\n");
       },
       "before\n", ""},
  };
  const fs::path projects = base_ / "projects";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = projects / std::to_string(n++);
    get_project_state().project_root = root_;
    issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    write_file(root_ / "f.txt", "before\n");
    write_file(root_ / "g.txt", "g before\n");
    const std::string first = create({"f.txt", "g.txt"});
    goal_write("f.txt", "by the goal\n");
    goal_write("g.txt", "g by the goal\n");
    c.after_the_goals_writes();
    if (HasFatalFailure()) return;
    sink_->clear();  // only this case's revert is judged by what it logs
    testkit::RecordingUi ui;
    get_state().tui = &ui;
    EXPECT_NO_THROW(revert());
    get_state().tui = nullptr;
    close_goal_checkpoints();
    if (c.f_ends)
      EXPECT_EQ(read_file(root_ / "f.txt"), *c.f_ends) << ui.all_text();
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "f.txt"))) << ui.all_text();
    EXPECT_EQ(read_file(root_ / "g.txt"), "g before\n");
    EXPECT_FALSE(fs::exists(root_ / "big.txt"));
    EXPECT_FALSE(fs::exists(root_ / "h.txt"));
    EXPECT_EQ(ui.all_text(), "");
    const std::vector<std::string> warned = logged(spdlog::level::warn);
    EXPECT_EQ(std::count(warned.begin(), warned.end(), c.named), c.named.empty() ? 0 : 1)
        << testing::PrintToString(warned);
    EXPECT_EQ(std::count_if(warned.begin(), warned.end(), [](const std::string& w) { return w.starts_with("Kept"); }),
              c.named.empty() ? 0 : 1)
        << testing::PrintToString(warned);
  }
}

// A command that leaves a link whose target is no text (bytes a note cannot hold as they stand)
// closes its seals all the same: the next command runs, a save made between the two stays the
// user's, and R puts the link back as the goal found it.
TEST_F(CheckpointsTest, ALinkToATargetThatIsNoTextClosesTheCommandAllTheSame) {
  for (const char* name : {"a", "b"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  const std::string id = create({"a.txt", "b.txt"});
  for (const char* name : {"a", "b"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
  goal_command("rm b.txt; ln -s \"$(printf 'caf\\351')\" b.txt");
  ASSERT_TRUE(fs::is_symlink(root_ / "b.txt"));
  EXPECT_FALSE(checkpoint_seal::held(fs::canonical(root_), id).command_open);
  write_file(root_ / "a.txt", "a by the user\n");
  goal_command("true");
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
  EXPECT_FALSE(fs::is_symlink(root_ / "b.txt"));
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
}

// A path several of the goal's checkpoints follow is the goal's or the user's as with one: what the
// goal's commands changed is put back, whichever checkpoint followed the path first (b.txt: the
// oldest only at the first command, the newest too at the second), and a save made between two
// commands is the user's, made through another name of the file included.
TEST_F(CheckpointsTest, APathSeveralCheckpointsFollowIsTheGoalsOrTheUsersAsWithOne) {
  for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
  fs::create_directories(root_ / "elsewhere");
  fs::create_hard_link(root_ / "c.txt", root_ / "elsewhere/c-alias");
  const std::string first = create({"a.txt", "b.txt", "c.txt"});
  goal_write("a.txt", "a by the goal\n");
  const std::string second = create({"a.txt", "c.txt"});
  const std::string third = create({"a.txt", "c.txt"});
  goal_command("printf 'a by a command\\n' > a.txt; printf 'b by a command\\n' > b.txt");
  goal_write("b.txt", "b by the goal\n");
  goal_command("printf 'b by a command again\\n' > b.txt");
  write_file(root_ / "elsewhere/c-alias", "c by the user\n");
  goal_command("true");
  // Running, changing nothing, when the program is killed.
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  for (const auto& id : {first, second, third}) orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt; changed since, so R "
                                     "keeps: c.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{"Reverted the interrupted goal's changes to a.txt, b.txt; kept, as changed since "
                                     "the goal ended: c.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "b before\n");
  EXPECT_EQ(read_file(root_ / "c.txt"), "c by the user\n");
}

// However a command of the goal changes a followed path, the change is the command's and R puts it
// back: once a command has ended, only what the kernel told may have changed is looked at again, so
// each way must be told. Each path is changed by a command of its own, after one that changed
// nothing; then, once it may lead to another file, written again by one more.
TEST_F(CheckpointsTest, EveryWayACommandChangesAFollowedPathIsTheCommands) {
  struct Case {
    const char* what;
    const char* command;  // "@" stands for the path's folder
  };
  const Case cases[] = {
      {"written", "printf 'by a command\\n' > @/a.txt"},
      {"appended to", "printf 'more\\n' >> @/a.txt"},
      {"truncated", "truncate -s 0 @/a.txt"},
      {"written through a hard link in another folder", "printf 'by a command\\n' > @-elsewhere/alias"},
      {"replaced by a rename", "printf 'by a command\\n' > @/new && mv @/new @/a.txt"},
      {"removed", "rm @/a.txt"},
      {"replaced by a link", "rm @/a.txt && ln -s other @/a.txt"},
      {"its folder replaced", "mv @ @.old && mkdir @ && printf 'by a command\\n' > @/a.txt"},
      {"its folder's folder replaced", "mv @ @.old && mkdir -p @/deeper && printf 'by a command\\n' > @/deeper/a.txt"},
      {"written through a shared mapping",
       "python3 -c \"import mmap; f = open('@/a.txt', 'r+b'); m = mmap.mmap(f.fileno(), 0); m[0:1] = b'X'; "
       "m.flush()\""},
      {"its mode changed and written back as it was", "chmod 600 @/a.txt && printf 'a by the goal\\n' > @/a.txt"},
  };
  auto at = [](const std::string& text, const std::string& folder) {
    return std::regex_replace(text, std::regex("@"), folder);
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = "s" + std::to_string(i);
    const std::string path = std::string(cases[i].command).find("@/deeper") != std::string::npos
                                 ? folder + "/deeper/a.txt"
                                 : folder + "/a.txt";
    fs::create_directories((root_ / path).parent_path());
    write_file(root_ / path, "a before\n");
    write_file(root_ / folder / "other", "other\n");
    fs::create_directories(root_ / (folder + "-elsewhere"));
    fs::create_hard_link(root_ / path, root_ / (folder + "-elsewhere/alias"));
    paths.push_back(path);
  }
  const std::string id = create(paths);
  for (const auto& path : paths) goal_write(path, "a by the goal\n");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string folder = "s" + std::to_string(i);
    goal_command("true");
    goal_command(at(cases[i].command, folder));
    goal_command("printf 'again\\n' >> " + paths[i]);
  }
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_FALSE(fs::is_symlink(root_ / paths[i]));
    EXPECT_EQ(read_file(root_ / paths[i]), "a before\n");
  }
}

// Whether the change watch of a goal's commands is used where the tests' project lies: the file
// systems whose every change passes through this kernel.
bool change_watch_trusts(const fs::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: case 0x58465342: case 0x9123683E: case 0x01021994: case 0xF2F52010:
      return true;
    default:
      return false;
  }
}

// As a command of the goal starts, a path is looked at only where the change watch told of a
// change since its last look, or cannot tell: a save the user makes between two commands is still
// seen and noted as not the goal's (so R keeps it as changed since, even with the next command
// running when the program is killed), while the paths no one touched are not looked at. Where the
// watch's queue overflowed, what it would have told is lost: every path is looked at, and a save
// whose news was lost is seen all the same.
TEST_F(CheckpointsTest, ACommandsStartLooksAtWhatChangedSinceTheLastLook) {
  if (!change_watch_trusts(root_)) GTEST_SKIP() << "the change watch is not used on this file system";
  struct Case {
    const char* what;
    bool overflow;
    std::vector<std::string> looked;
  };
  const Case cases[] = {
      {"a save the watch told of", false, {"b.txt"}},
      {"a save whose news an overflow lost", true, {"a.txt", "b.txt", "c.txt"}},
  };
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long queue_limit = 0;
  limit_file >> queue_limit;
  ASSERT_GT(queue_limit, 0);
  if (queue_limit > 200000) GTEST_SKIP() << "the kernel queues " << queue_limit << " reports: too many to overflow here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"a", "b", "c"}) write_file(root_ / (std::string(name) + ".txt"), std::string(name) + " before\n");
    const std::string id = create({"a.txt", "b.txt", "c.txt"});
    for (const char* name : {"a", "b", "c"}) goal_write(std::string(name) + ".txt", std::string(name) + " by the goal\n");
    quiet_commands();
    if (c.overflow) {
      // Entries made and removed in a watched folder till the queue holds no more: what follows is lost.
      for (long i = 0; i <= queue_limit / 2; ++i) {
        write_file(root_ / "flood", "");
        fs::remove(root_ / "flood");
      }
    }
    write_file(root_ / "b.txt", "b by the user\n");
    // Running, changing nothing, when the program is killed.
    const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
    (void)running;
    EXPECT_EQ(checkpoint_detail::looked_at_start(), c.looked);
    orphan(folder(id));

    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("yellow"),
              std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, b.txt, c.txt; changed since, so "
                                       "R keeps: b.txt; R to revert them, K to keep"});
    EXPECT_EQ(read_file(root_ / "a.txt"), "a before\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "b by the user\n");
    EXPECT_EQ(read_file(root_ / "c.txt"), "c before\n");
  }
}

// A write through a shared mapping made before makes no event: a path the start did not look at
// may hold such a write unseen. A command that only opens it (reads it) then takes nothing of it
// for its own: the user's bytes written so between two commands stay the user's, and R keeps them.
TEST_F(CheckpointsTest, AWriteThroughAnEarlierMappingIsNeverTakenForACommandThatOnlyReads) {
  if (!change_watch_trusts(root_)) GTEST_SKIP() << "the change watch is not used on this file system";
  write_file(root_ / "a.txt", "a before\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const int fd = ::open((root_ / "a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  quiet_commands();
  // The user's, between two commands. The mapping is kept: letting go of it tells the watch that a
  // file open to write was closed.
  static_cast<char*>(mapped)[0] = 'A';
  goal_command("cat a.txt > /dev/null");
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            (std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt; changed since, so R keeps: a.txt; "
                                      "R to revert them, K to keep",
                                      "Reverted nothing of the interrupted goal's changes; kept, as changed since the "
                                      "goal ended: a.txt."}));
  EXPECT_EQ(read_file(root_ / "a.txt"), "A by the goal\n");
  ::munmap(mapped, 1);
}

// A path one R kept (a command may have changed it) stays kept through later goals, restarts and
// R's: a second goal that changes it and is interrupted too is put back to what that goal found
// (the user's bytes), and never further, to what the first goal's checkpoint holds.
TEST_F(CheckpointsTest, APathAnRKeptStaysKeptThroughLaterGoals) {
  write_file(root_ / "a.txt", "a before\n");
  const std::string first = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const GoalCommandNote running = rt::run_until_complete(GoalCommandNote::opened());
  (void)running;
  write_file(root_ / "a.txt", "a by the test command\n");
  orphan(folder(first));
  write_file(root_ / "a.txt", "a by the user\n");  // at once: whose it is cannot be told
  {
    const auto ui = start_up_answering("r");
    EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
    ASSERT_TRUE(fs::exists(folder(first)));
  }
  // A second goal writes the same file, and is interrupted too.
  const std::string second = create({"a.txt"});
  goal_write("a.txt", "a by the second goal\n");
  orphan(folder(second));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    start_up_answering("r");
    EXPECT_EQ(read_file(root_ / "a.txt"), "a by the user\n");
  }
  EXPECT_TRUE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
}

// A command of the goal whose note that it runs cannot be kept (the seal is at the file-size limit)
// does not run, as a file tool's change does not: the answer says why, and nothing of the note is
// left in the seal. A note that cannot be kept once a command has ended is only logged, never raised
// over the command's result: the command stays open in the seal, so the next start judges what it
// changed by when that changed.
TEST_F(CheckpointsTest, ACommandWhoseNoteCannotBeKeptDoesNotRun) {
  write_file(root_ / "a.txt", "a before\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "a by the goal\n");
  const fs::path resolved = fs::canonical(root_);
  const fs::path seal = checkpoint_seal::folder_for(resolved) / (id + ".jsonl");
  const std::string noted = read_file(seal);
  {
    const testkit::FileSizeLimit limit(noted.size() + 10);
    const Json record = rt::run_until_complete(run_goal_command("echo by a command > a.txt", 60.0));
    ASSERT_TRUE(record["error"].is_string()) << record.dump();
    const std::string error = record["error"].get<std::string>();
    EXPECT_THAT(error, ::testing::StartsWith("Error: Cannot note in the goal's checkpoints that a command runs"));
    EXPECT_THAT(error, HasSubstr("File too large"));
    EXPECT_THAT(error, ::testing::EndsWith("the command was not run."));
    EXPECT_TRUE(record["returncode"].is_null());
  }
  EXPECT_EQ(read_file(root_ / "a.txt"), "a by the goal\n");
  EXPECT_EQ(read_file(seal), noted);
  EXPECT_FALSE(checkpoint_seal::held(resolved, id).command_open);

  const GoalCommandNote ran = rt::run_until_complete(GoalCommandNote::opened());
  write_file(root_ / "a.txt", "a by a command\n");
  const std::string opened = read_file(seal);
  {
    const testkit::FileSizeLimit limit(opened.size() + 10);
    EXPECT_NO_THROW(ran.closed());
  }
  EXPECT_EQ(read_file(seal), opened);
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Cannot note in checkpoint " + id + " what the goal's command left"));
  EXPECT_TRUE(checkpoint_seal::stored(resolved, id).command_open);
}

// An R cut short (the program killed while it reverted) is finished by the next: a path the newest
// checkpoint already put back holds what that checkpoint recorded, which is no one's change.
TEST_F(CheckpointsTest, AnRCutShortIsFinishedByTheNext) {
  write_file(root_ / "a.txt", "a0\n");
  const std::string first = create({"a.txt"});
  goal_write("a.txt", "goal a\n");
  const std::string second = create({"a.txt"});
  goal_write("a.txt", "goal a again\n");
  goal_write("new.txt", "goal new\n");
  orphan(folder(first));
  orphan(folder(second));
  ASSERT_TRUE(revert_checkpoint_folder(root_, second, checkpoint_seal::stored(fs::canonical(root_), second)).failures.empty());
  ASSERT_EQ(read_file(root_ / "a.txt"), "goal a\n");
  ASSERT_FALSE(fs::exists(root_ / "new.txt"));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt, new.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}

// A seal written before what the goal made was noted (an earlier version's, left by a goal it ran)
// follows no path: R puts every path back as it did then, and the offer names nothing as kept.
TEST_F(CheckpointsTest, ASealOfAnEarlierVersionIsRevertedAsBefore) {
  write_file(root_ / "a.txt", "a0\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "goal a\n");
  orphan(folder(id));
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (id + ".jsonl");
  std::string earlier;
  {
    std::ifstream in(seal);
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record.contains("making") || record.contains("made") || record.contains("sequence")) continue;
      record.erase("holds");
      earlier += record.dump() + "\n";
    }
  }
  ASSERT_NE(earlier.find("\"line\""), std::string::npos);
  write_file(seal, earlier);
  write_file(root_ / "a.txt", "user a\n");

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  start_up_with(ui);
  EXPECT_EQ(ui.texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt; R to revert them, K to keep"});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
}

// Checkpoints are ordered by the sequence their seals record, never by the local time in their
// names: across the end of summer time (here two time zones an hour apart) the later checkpoint's
// name sorts first, and R still puts the file back as the first checkpoint recorded it, not in a
// middle state of the goal. A seal of an earlier version, which records no sequence, is older than
// any that does.
TEST_F(CheckpointsTest, CheckpointsAreOrderedByTheirSequenceNeverByTheClock) {
  for (const bool earlier_version : {false, true}) {
    SCOPED_TRACE(earlier_version ? "the first seal is an earlier version's" : "both seals record their sequence");
    fs::remove_all(store());
    write_file(root_ / "a.txt", "a0\n");
    auto create_in = [&](const char* zone, std::vector<std::string> files) {
      const testkit::ScopedEnv tz("TZ", zone);
      ::tzset();
      std::string id = create(std::move(files));
      return id;
    };
    const std::string first = create_in("UTC0", {"a.txt"});
    goal_write("a.txt", "goal a\n");
    const std::string second = create_in("UTC+1", {"a.txt"});  // an hour behind
    ::tzset();
    goal_write("a.txt", "goal a again\n");
    ASSERT_LT(second, first);
    if (earlier_version) {
      const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (first + ".jsonl");
      std::string kept;
      std::ifstream in(seal);
      for (std::string line; std::getline(in, line);)
        if (line.find("\"sequence\"") == std::string::npos) kept += line + "\n";
      write_file(seal, kept);
    }
    orphan(folder(first));
    orphan(folder(second));
    EXPECT_EQ(sweep_checkpoint_store(root_).ids, (std::vector<std::string>{first, second}));

    const auto ui = start_up_answering("r");
    EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
    EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  }
}

// A change whose note that it was made cannot be kept (the seal is at the file-size limit) stands,
// and a later start still takes what the path holds for the goal's: the note before the change named
// it. What could be written of the note is taken back, so no later note runs into it.
TEST_F(CheckpointsTest, AChangeWhoseMadeNoteCannotBeKeptIsStillTheGoals) {
  write_file(root_ / "a.txt", "a0\n");
  const std::string id = create({"a.txt"});
  const fs::path seal = checkpoint_seal::folder_for(fs::canonical(root_)) / (id + ".jsonl");
  ChangeNote note = rt::run_until_complete(add_file_to_checkpoint("a.txt"));
  note.before_write("goal a\n");
  const std::string noted = read_file(seal);
  {
    const testkit::FileSizeLimit limit(noted.size() + 10);
    write_file(root_ / "a.txt", "goal a\n");
    EXPECT_NO_THROW(note.made());
  }
  EXPECT_EQ(read_file(seal), noted);
  EXPECT_TRUE(any_logged(spdlog::level::warn, "'a.txt' was changed, but its note in checkpoint " + id));
  orphan(folder(id));

  const auto ui = start_up_answering("r");
  EXPECT_EQ(ui->texts_in("yellow"),
            std::vector<std::string>{"\nAn interrupted goal left changes in: a.txt; R to revert them, K to keep"});
  EXPECT_EQ(ui->texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
}

// Calls `act` with each message logged, in the thread that logs it.
class WatchingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WatchingSink(std::function<void(const std::string&)> act) : act_(std::move(act)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { act_(std::string(msg.payload.data(), msg.payload.size())); }
  void flush_() override {}

 private:
  std::function<void(const std::string&)> act_;
};

// R judges each path right before it puts it back, not all of them first: a save made while R puts
// back the paths before it is kept and named.
TEST_F(CheckpointsTest, RJudgesEachPathRightBeforeItIsPutBack) {
  write_file(root_ / "a.txt", "a0\n");
  write_file(root_ / "b.txt", "b0\n");
  const std::string id = create({"a.txt", "b.txt"});
  goal_write("a.txt", "goal a\n");
  goal_write("b.txt", "goal b\n");
  orphan(folder(id));
  // The user saves b.txt just as R has put a.txt back.
  auto save = std::make_shared<WatchingSink>([&](const std::string& message) {
    if (message == "Restored 'a.txt' from checkpoint.") write_file(root_ / "b.txt", "user b\n");
  });
  logger::add_sink(save);

  const auto ui = start_up_answering("r");
  logger::remove_sink(save);
  EXPECT_EQ(ui->texts_in("green"),
            std::vector<std::string>{
                "Reverted the interrupted goal's changes to a.txt; kept, as changed since the goal ended: b.txt."});
  EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
  EXPECT_EQ(read_file(root_ / "b.txt"), "user b\n");
}

// While a git works in the repository (its index's lock stands), the offer neither comes nor acts:
// it waits, saying so, and comes once the lock has gone; a lock that stays past the bound is named,
// and the interrupted goal's changes stay for the next start.
TEST_F(CheckpointsTest, StartupOfferWaitsWhileAGitWorksInTheRepository) {
  write_file(root_ / ".gitignore", ".zembra/\n");
  ASSERT_EQ(test::run_command({"git", "-C", root_.string(), "init", "-q", "-b", "main"}).status, 0);
  for (const bool lock_goes : {true, false}) {
    SCOPED_TRACE(lock_goes ? "the lock goes" : "the lock stays");
    fs::remove_all(store());
    write_file(root_ / "a.txt", "original\n");
    const std::string id = create({"a.txt"});
    goal_write("a.txt", "changed\n");
    orphan(folder(id));
    const fs::path lock = root_ / ".git/index.lock";
    write_file(lock, "");

    testkit::RecordingUi ui;
    ui.choice_script = {"r"};
    get_state().tui = &ui;
    rt::run_until_complete([&]() -> rt::awaitable<void> {
      rt::Task offer = rt::spawn(cleanup_checkpoints_on_startup(), "startup offer");
      // The other git ends once the offer has said it waits for it, however long that took.
      if (lock_goes && co_await testkit::co_wait_until([&] { return offer.done() || !ui.texts_in("yellow").empty(); }))
        fs::remove(lock);
      co_await rt::join(offer);
    }());
    get_state().tui = nullptr;
    const auto yellow = ui.texts_in("yellow");
    ASSERT_FALSE(yellow.empty());
    EXPECT_NE(yellow.front().find("A git is at work in this repository ("), std::string::npos) << yellow.front();
    EXPECT_NE(yellow.front().find("index.lock' exists); waiting for it"), std::string::npos) << yellow.front();
    if (lock_goes) {
      EXPECT_EQ(ui.choice_requests.size(), 1u);
      EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
      EXPECT_FALSE(fs::exists(folder(id)));
    } else {
      ASSERT_EQ(yellow.size(), 2u);
      EXPECT_NE(yellow.back().find("A git is still at work in this repository ("), std::string::npos) << yellow.back();
      EXPECT_TRUE(ui.choice_requests.empty());
      EXPECT_EQ(read_file(root_ / "a.txt"), "changed\n");
      EXPECT_TRUE(fs::exists(folder(id)));
      fs::remove(lock);
      orphan(folder(id));
    }
  }
}

// A git at work in the repository that holds no lock (the user's `git tag -a` in its editor) holds
// the offer back too: it comes once that git has ended.
TEST_F(CheckpointsTest, StartupOfferWaitsForAGitAtWorkThatHoldsNoLock) {
  write_file(root_ / ".gitignore", ".zembra/\n");
  const std::vector<std::string> git{"git", "-C", root_.string(), "-c", "user.name=u", "-c", "user.email=u@example.com"};
  auto run_git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_command(argv).status;
  };
  ASSERT_EQ(run_git({"init", "-q", "-b", "main"}), 0);
  ASSERT_EQ(run_git({"commit", "-q", "--allow-empty", "-m", "one"}), 0);
  write_file(root_ / "a.txt", "original\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "changed\n");
  orphan(folder(id));
  const fs::path editor = base_ / "editor.sh";
  write_file(editor, "#!/bin/sh\ntouch \"$0.editing\"\nread line < \"$0.release\"\necho tag > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  ASSERT_EQ(::mkfifo((editor.string() + ".release").c_str(), 0600), 0);
  proc::Options o;
  o.argv = git;
  for (const char* arg : {"tag", "-a", "v1"}) o.argv.push_back(arg);
  o.env_overrides = {{"GIT_EDITOR", editor.string()}};
  o.stdout_mode = proc::Stdio::Null;
  o.stderr_mode = proc::Stdio::Null;
  auto tagging = proc::Process::start(o);
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(editor.string() + ".editing"); }));

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  get_state().tui = &ui;
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task offer = rt::spawn(cleanup_checkpoints_on_startup(), "startup offer");
    // The user's git ends once the offer has said it waits for it.
    if (co_await testkit::co_wait_until([&] { return offer.done() || !ui.texts_in("yellow").empty(); }))
      std::ofstream(editor.string() + ".release") << "go\n";
    co_await rt::join(offer);
  }());
  get_state().tui = nullptr;
  EXPECT_EQ(rt::run_until_complete(tagging.wait()), 0);
  const auto yellow = ui.texts_in("yellow");
  ASSERT_FALSE(yellow.empty());
  EXPECT_NE(yellow.front().find("A git is at work in this repository (git (process " + std::to_string(tagging.pid()) +
                                ") runs in it); waiting for it"),
            std::string::npos)
      << yellow.front();
  EXPECT_EQ(ui.choice_requests.size(), 1u);
  EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
}

// An interrupted goal's checkpoint is checked against the seal its process left in the user's state
// folder: a forged record is refused by name and nothing is written from it; without any seal,
// nothing at all is written.
TEST_F(CheckpointsTest, TheInterruptedGoalOfferWritesNothingForged) {
  write_file(root_ / "a.txt", "original\n");
  const std::string id = create({"a.txt"});
  goal_write("a.txt", "changed\n");
  orphan(folder(id));
  std::ofstream(folder(id) / "checkpoint_manifest.jsonl", std::ios::app)
      << "{\"filepath\": \".zembrarc\", \"is_new\": false, \"type\": \"file\", \"mode\": 420}\n";
  write_file(folder(id) / "files/.zembrarc", R"({"testing": {"enabled": true, "command": "touch OUTSIDE"}})");
  // The seal lies outside the project, in the user's state folder.
  const fs::path seals = checkpoint_seal::folder_for(root_);
  ASSERT_FALSE(seals.empty());
  EXPECT_TRUE(fs::exists(seals / (id + ".jsonl")));
  EXPECT_NE(seals.string().find((base_ / "home/.local/state/zembra/checkpoint-seals").string()), std::string::npos);

  testkit::RecordingUi ui;
  ui.choice_script = {"r"};
  get_state().tui = &ui;
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_FALSE(fs::exists(root_ / ".zembrarc"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "original\n");
  ASSERT_EQ(ui.texts_in("red").size(), 1u);
  EXPECT_THAT(ui.texts_in("red")[0], HasSubstr(".zembrarc (the checkpoint's record of it was not written by Zembra; refused)"));
  EXPECT_TRUE(fs::exists(folder(id))) << "kept: not everything was reverted";

  // A checkpoint whose seal is gone: R could revert nothing, so nothing is asked and nothing is
  // written; the screen says why, and the offer is not made again at the next start.
  fs::remove(seals / (id + ".jsonl"));
  write_file(root_ / "a.txt", "changed again\n");
  ui.printed.clear();
  ui.choice_script = {"r"};
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_EQ(read_file(root_ / "a.txt"), "changed again\n");
  EXPECT_FALSE(fs::exists(root_ / ".zembrarc"));
  EXPECT_TRUE(ui.texts_in("red").empty());
  EXPECT_EQ(ui.choice_script.size(), 1u) << "no question was asked";
  EXPECT_THAT(ui.all_text(), HasSubstr("They cannot be reverted: the run that was interrupted kept no seal of them"));
  EXPECT_THAT(ui.all_text(), ::testing::Not(HasSubstr("not written by Zembra")));
  ui.printed.clear();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  get_state().tui = nullptr;
  EXPECT_THAT(ui.all_text(), ::testing::Not(HasSubstr("interrupted goal")));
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

// The start-up offer covers every path that no commit made since the checkpoint changed, whatever
// the goal did to it: a file the user had not committed (untracked, ignored, or a change the goal
// wrote back to what HEAD holds) comes back with R even after the user committed other work. A
// path a commit since changed (the goal's own commit) is neither offered nor written by R, so a
// change the user made after that commit stays; a record holding nothing else is cleared without a
// question. The same holds for a project in a folder below the repository's top.
TEST_F(CheckpointsTest, StartupOffersEveryPathNoCommitSinceChanged) {
  enum class Since { NOTHING, THE_GOALS_COMMIT, ANOTHER_COMMIT };
  struct Case {
    const char* name;
    Since since;
    std::string b_after;                // b.txt when the next start runs
    std::vector<std::string> recorded;  // the paths the goal changed
    std::vector<std::string> offered;   // none: no question at all
    bool below_top = false;
  };
  const std::vector<std::string> all{"a.txt", "b.txt", "c.txt", "u.txt", "x.log"};
  const std::vector<std::string> uncommitted{"a.txt", "u.txt", "x.log"};
  const std::vector<Case> cases{
      {"no_commit_since", Since::NOTHING, "goal b\n", all, all},
      {"another_commit_since", Since::ANOTHER_COMMIT, "goal b\n", all, all},
      {"the_goals_commit", Since::THE_GOALS_COMMIT, "goal b\n", all, uncommitted},
      {"the_goals_commit_then_the_users_edit", Since::THE_GOALS_COMMIT, "later b\n", all, uncommitted},
      {"every_path_committed", Since::THE_GOALS_COMMIT, "later b\n", {"b.txt", "c.txt"}, {}},
      {"another_commit_below_the_top", Since::ANOTHER_COMMIT, "goal b\n", all, all, true},
      {"the_goals_commit_below_the_top", Since::THE_GOALS_COMMIT, "later b\n", all, uncommitted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::remove_all(base_ / ".git");
    fs::create_directories(root_);
    const OfferRepo repo{c.below_top ? base_ : root_, root_};
    write_file(repo.top / ".gitignore", ".zembra/\n*.log\nhome/\n");
    write_file(root_ / "a.txt", "original\n");
    write_file(root_ / "b.txt", "b0\n");
    write_file(root_ / "c.txt", "c0\n");
    ASSERT_EQ(test::run_command({"git", "-C", repo.top.string(), "init", "-q", "-b", "main"}).status, 0);
    repo.git({"add", "-A", "--", repo.top.string()});
    repo.commit("init");
    // The user's own work, none of it committed: a change to a.txt, an untracked and an ignored
    // file.
    write_file(root_ / "a.txt", "user's\n");
    write_file(root_ / "u.txt", "mine\n");
    write_file(root_ / "x.log", "log\n");
    const std::map<std::string, std::optional<std::string>> before{
        {"a.txt", "user's\n"}, {"b.txt", "b0\n"}, {"c.txt", "c0\n"}, {"u.txt", "mine\n"}, {"x.log", "log\n"}};
    const std::string id = create(c.recorded);
    // The goal writes a.txt back to what HEAD holds, changes b.txt and deletes the rest.
    std::map<std::string, std::optional<std::string>> after{
        {"a.txt", "original\n"}, {"b.txt", "goal b\n"}, {"c.txt", std::nullopt}, {"u.txt", std::nullopt},
        {"x.log", std::nullopt}};
    for (const auto& [path, content] : after) {
      if (std::find(c.recorded.begin(), c.recorded.end(), path) == c.recorded.end()) continue;
      if (content)
        goal_write(path, *content);
      else
        goal_remove(path);
    }
    if (c.since == Since::THE_GOALS_COMMIT) {
      // As the auto-commit does: only the goal's paths that git takes.
      repo.git({"add", "-A", "--", "b.txt", "c.txt"});
      repo.commit("goal");
    } else if (c.since == Since::ANOTHER_COMMIT) {
      write_file(root_ / "other.txt", "other\n");
      repo.git({"add", "other.txt"});
      repo.commit("other work");
    }
    write_file(root_ / "b.txt", c.b_after);
    after["b.txt"] = c.b_after;
    orphan(folder(id));

    testkit::RecordingUi ui;
    ui.choice_script = {"r"};
    start_up_with(ui);
    if (c.offered.empty()) {
      EXPECT_TRUE(ui.printed.empty());
      EXPECT_TRUE(ui.choice_requests.empty());
    } else {
      std::string listed;
      for (const auto& path : c.offered) listed += (listed.empty() ? "" : ", ") + path;
      EXPECT_EQ(ui.texts_in("yellow"), std::vector<std::string>{"\nAn interrupted goal left changes in: " + listed +
                                                                 "; R to revert them, K to keep"});
      EXPECT_EQ(ui.texts_in("green"), std::vector<std::string>{"Reverted the interrupted goal's changes."});
    }
    // Only what was offered is put back; the rest stays as it stands.
    for (const auto& path : all) {
      SCOPED_TRACE(path);
      const bool offered = std::find(c.offered.begin(), c.offered.end(), path) != c.offered.end();
      const bool recorded = std::find(c.recorded.begin(), c.recorded.end(), path) != c.recorded.end();
      const std::optional<std::string> expected = offered || !recorded ? before.at(path) : after.at(path);
      EXPECT_EQ(fs::exists(root_ / path), expected.has_value());
      if (expected) EXPECT_EQ(read_file(root_ / path), *expected);
    }
    // HEAD's change is never undone by R.
    if (c.since == Since::THE_GOALS_COMMIT) EXPECT_EQ(repo.git({"show", "HEAD:./b.txt"}).output, "goal b\n");
    EXPECT_FALSE(fs::exists(folder(id)));
    EXPECT_FALSE(fs::exists(checkpoint_seal::folder_for(root_) / (id + ".jsonl")));
  }
}

// Each path is judged against the HEAD noted with the oldest leftover checkpoint that recorded it:
// one a later checkpoint recorded after the user's commit is still offered; on a branch without a
// commit when the checkpoint was made, the first commit changes exactly what it holds. Where the
// noted commit is gone from the repository, nothing can be told, and every path is offered as
// before, so that nothing is dropped unasked.
TEST_F(CheckpointsTest, StartupJudgesEachPathAgainstTheHeadNotedWithItsCheckpoint) {
  const OfferRepo repo{root_, root_};
  auto fresh_repository = [&](bool with_commit) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    write_file(root_ / ".gitignore", ".zembra/\n");
    ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
    if (!with_commit) return;
    write_file(root_ / "a.txt", "a0\n");
    write_file(root_ / "b.txt", "b0\n");
    repo.git({"add", "-A"});
    repo.commit("init");
  };
  auto start_up = [&](testkit::RecordingUi& ui) {
    ui.choice_script = {"r"};
    start_up_with(ui);
  };
  auto offer_of = [](const std::string& listed) {
    return std::vector<std::string>{"\nAn interrupted goal left changes in: " + listed + "; R to revert them, K to keep"};
  };
  {
    SCOPED_TRACE("a_later_checkpoint_after_the_users_commit");
    fresh_repository(true);
    const std::string first = create({"a.txt"});
    goal_write("a.txt", "goal a\n");
    write_file(root_ / "b.txt", "user's b\n");
    repo.git({"add", "b.txt"});
    repo.commit("the user's");
    const std::string second = create({"b.txt"});
    goal_write("b.txt", "goal b\n");
    orphan(folder(first));
    orphan(folder(second));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("a.txt, b.txt"));
    EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "user's b\n");
    EXPECT_TRUE(sweep_checkpoint_store(root_).ids.empty());
  }
  {
    // Judged by the newest checkpoint instead, a.txt would look untouched since and R would write
    // the first checkpoint's copy over the user's commit.
    SCOPED_TRACE("one_path_in_two_checkpoints_with_the_users_commit_between");
    fresh_repository(true);
    const std::string first = create({"a.txt", "b.txt"});
    goal_write("a.txt", "goal a\n");
    repo.git({"add", "a.txt"});
    repo.commit("the user's");
    const std::string second = create({"a.txt"});
    ASSERT_NE(first, second);
    goal_write("a.txt", "goal a again\n");
    goal_write("b.txt", "goal b\n");
    orphan(folder(first));
    orphan(folder(second));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("b.txt"));
    EXPECT_EQ(read_file(root_ / "a.txt"), "goal a again\n");
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}).output, "goal a\n");
    EXPECT_EQ(read_file(root_ / "b.txt"), "b0\n");
  }
  {
    SCOPED_TRACE("a_branch_without_a_commit_then");
    fresh_repository(false);
    write_file(root_ / "notes.txt", "mine\n");
    const std::string id = create({"notes.txt", "new.py"});
    goal_remove("notes.txt");
    goal_write("new.py", "goal\n");
    repo.git({"add", "new.py"});
    repo.commit("goal");
    orphan(folder(id));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("notes.txt"));
    EXPECT_EQ(read_file(root_ / "notes.txt"), "mine\n");
    EXPECT_EQ(read_file(root_ / "new.py"), "goal\n");
  }
  {
    SCOPED_TRACE("the_noted_commit_gone");
    fresh_repository(true);
    const std::string id = create({"a.txt", "b.txt"});
    goal_write("a.txt", "goal a\n");
    goal_write("b.txt", "goal b\n");
    // History rewritten and the old commits pruned: the noted commit is no more.
    repo.git({"checkout", "-q", "--orphan", "rewritten"});
    repo.git({"add", "-A"});
    repo.commit("rewritten");
    repo.git({"branch", "-q", "-D", "main"});
    repo.git({"reflog", "expire", "--expire=now", "--all"});
    ASSERT_EQ(repo.git({"gc", "-q", "--prune=now"}).status, 0);
    orphan(folder(id));
    testkit::RecordingUi ui;
    start_up(ui);
    EXPECT_EQ(ui.texts_in("yellow"), offer_of("a.txt, b.txt"));
    EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
    EXPECT_TRUE(any_logged(spdlog::level::warn, "Cannot tell which of the interrupted goal's changes"));
  }
}

// The user's index kept by an auto-commit that was then killed: the next start puts it back, byte
// for byte, only where the index still holds what that staging left and HEAD has not moved; else it
// is left alone and the log says why. A standing index lock is never removed: the records wait for
// the next start.
TEST_F(CheckpointsTest, TheNextStartPutsBackAnIndexAKilledCommitStaged) {
  enum class Since { NOTHING, USER_STAGED, USER_COMMITTED, LOCK, FORGED_COPY };
  struct Case {
    const char* name;
    Since since;
    bool put_back;
    const char* logged;
  };
  const std::vector<Case> cases{
      {"nothing_since", Since::NOTHING, true, "Put the index"},
      {"the_user_staged_since", Since::USER_STAGED, false, "no staging of Zembra's left"},
      {"a_commit_since", Since::USER_COMMITTED, false, "HEAD moved"},
      {"a_lock_stands", Since::LOCK, false, "exists (another git is running, or one that ended left it)"},
      {"the_kept_copy_forged", Since::FORGED_COPY, false, "differs from its record"},
  };
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  const std::string self = checkpoint_owner_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.init_afresh(seals, {{"a.txt", "a0\n"}});
    repo.git({"add", "-A"});
    repo.commit("init");
    // The user's own staged work, one file added with intent to add.
    write_file(root_ / "a.txt", "user's a\n");
    write_file(root_ / "ita.txt", "later\n");
    repo.git({"add", "a.txt"});
    repo.git({"add", "-N", "ita.txt"});
    const std::string users = read_file(index);
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "a.txt", "goal a\n");
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      // Killed here: the records are left as a dead instance's.
      for (const char* suffix : {".index-kept", ".index-record"})
        fs::rename(seals / (self + suffix), seals / (std::string("1-dead") + suffix));
    }
    const std::string staged = read_file(index);
    ASSERT_NE(staged, users);
    if (c.since == Since::USER_STAGED) {
      write_file(root_ / "b.txt", "b\n");
      repo.git({"add", "b.txt"});
    } else if (c.since == Since::USER_COMMITTED) {
      repo.commit("the user's");
    } else if (c.since == Since::LOCK) {
      write_file(root_ / ".git/index.lock", "");
    } else if (c.since == Since::FORGED_COPY) {
      write_file(seals / "1-dead.index-kept", staged);
    }
    const std::string before = read_file(index);
    sink_->clear();
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    EXPECT_TRUE(any_logged(c.put_back ? spdlog::level::info : spdlog::level::warn, c.logged));
    EXPECT_EQ(read_file(index), c.put_back ? users : before);
    EXPECT_EQ(fs::exists(seals / "1-dead.index-record"), c.since == Since::LOCK);
    if (c.since == Since::LOCK) {
      // The lock is not Zembra's to remove; once it has gone, the next start puts the index back.
      EXPECT_TRUE(fs::exists(root_ / ".git/index.lock"));
      fs::remove(root_ / ".git/index.lock");
      rt::run_until_complete(cleanup_checkpoints_on_startup());
      EXPECT_EQ(read_file(index), users);
      EXPECT_FALSE(fs::exists(seals / "1-dead.index-record"));
    }
    if (read_file(index) == users) {
      EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, "a.txt\n");
      EXPECT_EQ(repo.git({"show", ":a.txt"}).output, "user's a\n");
    }
  }
}

// A goal killed while its staging stood in the index, whose record cannot put the index back (the
// fallback folder in the temporary folder was cleared, say by a reboot, or the kept copy cannot be
// used): the next start tells the user that the index may hold the goal's staging, even with no
// checkpoint of the goal left. Where the index is put back, or left for a reason of the user's (a
// commit since), nothing is said.
TEST_F(CheckpointsTest, AnIndexAKilledGoalStagedThatCannotBePutBackIsNamedOnScreen) {
  enum class Left { RECORDS, NO_RECORDS, FORGED_COPY, COMMIT_SINCE };
  struct Case {
    const char* name;
    Left left;
    bool said;
  };
  const std::vector<Case> cases{
      {"records_kept", Left::RECORDS, false},
      {"records_gone", Left::NO_RECORDS, true},
      {"kept_copy_unusable", Left::FORGED_COPY, true},
      {"a_commit_since", Left::COMMIT_SINCE, false},
  };
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  const std::string self = checkpoint_owner_token();
  const std::string said = "the index may hold its staged changes in place of yours";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::remove_all(seals);
    repo.init_with_users_staged_change();
    const std::string users = read_file(index);
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "a.txt", "goal a\n");
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      // Killed here: its mark of the staging taken and its records are left as a dead instance's.
      fs::rename(keeping.staging().string() + ".taken", root_ / ".git/index.zembra-1-dead.taken");
      for (const char* suffix : {".index-kept", ".index-record"})
        fs::rename(seals / (self + suffix), seals / (std::string("1-dead") + suffix));
    }
    const std::string staged = read_file(index);
    ASSERT_NE(staged, users);
    if (c.left == Left::NO_RECORDS) {
      fs::remove_all(seals);
    } else if (c.left == Left::FORGED_COPY) {
      write_file(seals / "1-dead.index-kept", staged);
    } else if (c.left == Left::COMMIT_SINCE) {
      repo.commit("the user's");
    }
    const std::string before = read_file(index);
    testkit::RecordingUi ui;
    start_up_with(ui);
    EXPECT_EQ(ui.all_text().find(said) != std::string::npos, c.said) << ui.all_text();
    EXPECT_EQ(read_file(index), c.left == Left::RECORDS ? users : before);
    EXPECT_FALSE(fs::exists(root_ / ".git/index.zembra-1-dead.taken"));
    // Said once: the next start has nothing left to say.
    testkit::RecordingUi again;
    get_state().tui = &again;
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    get_state().tui = nullptr;
    EXPECT_EQ(again.all_text().find(said), std::string::npos) << again.all_text();
  }
}

// Where the start leaves the index holding an interrupted goal's staging because the user's own git
// changed it since (git's message said to remove the locks; the user did, and staged an edit), the
// screen names what it still holds staged: of the goal's paths where the goal's checkpoints are
// offered back, and then again with R's line, since R never touches the index; of every path where
// nothing is offered.
TEST_F(CheckpointsTest, AnIndexLeftHoldingTheGoalsStagingIsNamedOnScreen) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  const std::string self = checkpoint_owner_token();
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "the goal's checkpoints are offered back" : "the goal's checkpoints are closed");
    repo.init_afresh(seals, {{"a.txt", "a0\n"}, {"CHANGES.txt", "c0\n"}});
    repo.git({"add", "-A"});
    repo.commit("init");
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    const std::string id = create({"a.txt", "CHANGES.txt"});
    goal_write("a.txt", "goal a\n");
    goal_write("tests/test_count.py", "goal test\n");
    goal_remove("CHANGES.txt");
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "a.txt", "goal a\n");
      repo.stage_for_goal(keeping, "tests/test_count.py", "goal test\n");
      ASSERT_EQ(test::run_command({"env", "GIT_INDEX_FILE=" + keeping.staging().string(), "git", "-C",
                                   root_.string(), "rm", "-q", "--cached", "CHANGES.txt"})
                    .status,
                0);
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      // Killed here: the records are left as a dead instance's.
      for (const char* suffix : {".index-kept", ".index-record"})
        fs::rename(seals / (self + suffix), seals / (std::string("1-dead") + suffix));
    }
    orphan(folder(id));
    if (!offered) write_file(folder(id) / CHECKPOINT_CLOSED_FILE, "");
    write_file(root_ / "b.txt", "b\n");
    repo.git({"add", "b.txt"});
    const std::string staged = "CHANGES.txt\na.txt\nb.txt\ntests/test_count.py\n";
    ASSERT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, staged);

    const auto ui = start_up_answering("r");
    const std::string left = "\nThe index changed since an interrupted goal staged its changes, so Zembra left it as "
                             "it is; still staged in it: ";
    if (offered) {
      EXPECT_EQ(ui->texts_in("yellow"),
                (std::vector<std::string>{
                    left + "CHANGES.txt, a.txt, tests/test_count.py (see git status).",
                    "\nAn interrupted goal left changes in: CHANGES.txt, a.txt, tests/test_count.py; R to revert "
                    "them, K to keep"}));
      EXPECT_EQ(ui->texts_in("green"),
                std::vector<std::string>{"Reverted the interrupted goal's changes; still staged in the index: "
                                         "CHANGES.txt, a.txt, tests/test_count.py (see git status)."});
      EXPECT_EQ(read_file(root_ / "a.txt"), "a0\n");
      EXPECT_EQ(read_file(root_ / "CHANGES.txt"), "c0\n");
      EXPECT_FALSE(fs::exists(root_ / "tests/test_count.py"));
    } else {
      EXPECT_EQ(ui->texts_in("yellow"),
                std::vector<std::string>{left + "CHANGES.txt, a.txt, b.txt, tests/test_count.py (see git status)."});
      EXPECT_TRUE(ui->texts_in("green").empty());
    }
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}).output, staged);
  }
}

// The index put back keeps the time it had. git looks again at the content of every file whose time
// is not older than the index's own; an index given a newer time would vouch for a file changed in
// the same clock tick as the user's last index write, and git would then take that change for no
// change. Both the put-back of a running auto-commit and the one of the next start after a kill.
TEST_F(CheckpointsTest, TheIndexPutBackKeepsItsTime) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  const fs::path seals = checkpoint_seal::folder_for(root_);
  for (const bool after_a_kill : {false, true}) {
    SCOPED_TRACE(after_a_kill ? "after a kill" : "in the auto-commit");
    repo.init_afresh(seals, {{"a.txt", "aaaa\n"}});
    // Only the modification time tells a change here (the change time cannot be set back).
    repo.git({"config", "core.trustctime", "false"});
    repo.git({"add", "-A"});
    repo.commit("init");
    // The user staged a.txt in the same clock tick as its last write: the index is as new as it.
    write_file(root_ / "a.txt", "bbbb\n");
    repo.git({"add", "a.txt"});
    struct stat a {};
    ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &a), 0);
    const timespec same[2] = {a.st_mtim, a.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), same, 0), 0);
    const std::string users = read_file(index);
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    {
      kept_index::Keeping keeping(root_, index, head);
      repo.stage_for_goal(keeping, "b.txt", "goal b\n");
      ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
      if (after_a_kill) {
        for (const char* suffix : {".index-kept", ".index-record"})
          fs::rename(seals / (checkpoint_owner_token() + suffix), seals / (std::string("1-dead") + suffix));
      } else {
        ASSERT_EQ(keeping.put_back().result, kept_index::PutBack::DONE);
      }
    }
    if (after_a_kill) rt::run_until_complete(cleanup_checkpoints_on_startup());
    ASSERT_EQ(read_file(index), users);
    // Then a.txt changes within that same tick, to content of the same size.
    write_file(root_ / "a.txt", "cccc\n");
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), same, 0), 0);
    EXPECT_EQ(repo.git({"diff", "--name-only"}).output, "a.txt\n");
  }
}

// The user's own git may write the index while the goal stages into its copy: the staged copy then
// does not take the index's place, whatever the user's git left there, and the put-back leaves it
// too. Only the look at the index under the lock, just before the copy is renamed over it, sees a
// change made after staging began.
TEST_F(CheckpointsTest, AnIndexTheUsersGitChangedWhileTheGoalStagedIsLeftAlone) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  struct Case {
    const char* name;
    std::function<void()> users_git;
  };
  const std::vector<Case> cases{
      {"the_user_staged_another_file",
       [&] {
         write_file(root_ / "b.txt", "user's b\n");
         repo.git({"add", "b.txt"});
       }},
      {"the_user_unstaged_everything", [&] { repo.git({"read-tree", "HEAD"}); }},
      {"the_index_was_removed", [&] { fs::remove(index); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    repo.init_with_users_staged_change();
    const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
    kept_index::Keeping keeping(root_, index, head);
    repo.stage_for_goal(keeping, "g.txt", "goal g\n");
    c.users_git();
    const bool had_index = fs::exists(index);
    const std::string users_now = had_index ? read_file(index) : "";
    const kept_index::Outcome taken = keeping.take_staged();
    EXPECT_EQ(taken.result, kept_index::PutBack::CHANGED);
    EXPECT_THAT(taken.detail, HasSubstr("changed while the goal's changes were being staged"));
    EXPECT_FALSE(fs::exists(root_ / ".git/index.lock"));
    EXPECT_EQ(keeping.put_back().result, kept_index::PutBack::CHANGED);
    ASSERT_EQ(fs::exists(index), had_index);
    if (had_index) {
      EXPECT_EQ(read_file(index), users_now);
      EXPECT_THAT(repo.git({"ls-files"}).output, Not(HasSubstr("g.txt")));
    }
  }
}

// git writes no checksum at the end of an index where index.skipHash is set (feature.manyFiles
// sets it): its last bytes are zeros whatever it holds. Two such indexes of one size that differ
// are still told apart, both when the staged copy takes the index's place and when the user's
// index is put back. The files here hold no real index: the keeping does not read one.
TEST_F(CheckpointsTest, IndexesWithoutGitsChecksumAreStillToldApart) {
  const fs::path index = root_ / ".git/index";
  auto without_checksum = [](char fill) { return std::string("DIRC") + std::string(60, fill) + std::string(32, '\0'); };
  const std::string users = without_checksum('u');
  const std::string staged = without_checksum('s');
  write_file(index, users);
  kept_index::Keeping keeping(root_, index, std::nullopt);
  ASSERT_EQ(read_file(keeping.staging()), users);
  EXPECT_TRUE(keeping.index_as_user_left());
  write_file(keeping.staging(), staged);
  ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
  EXPECT_EQ(read_file(index), staged);
  EXPECT_FALSE(keeping.index_as_user_left());
  ASSERT_EQ(keeping.put_back().result, kept_index::PutBack::DONE);
  EXPECT_EQ(read_file(index), users);
}

// What is kept for a later start (checkpoint seals, the kept index) is kept only in a folder no
// command run without approval can write, judged by identity: where ~/.local/state (or a folder
// below it) leads into the project, ~/.cache or a command's run folder in the temporary folder,
// Zembra's own folder in the temporary folder is used instead, nothing planted in the usual one is
// read, and the log says why once. The temporary folder itself is no such place.
TEST_F(CheckpointsTest, TheStateFolderIsTrustedOnlyWhereNoUnapprovedCommandCanWrite) {
  const fs::path home = base_ / "home";
  const fs::path state = home / ".local/state";
  const fs::path fallback = base_ / "tmp" / ("zembra-state-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes ~/.local/state (or a link below it)
    std::string why;                // what the log names; empty: the usual folder is used
  };
  // ~/.local/state as a link to the folder `target`, made first.
  const auto link_to = [&](fs::path target) {
    return [&state, target] {
      fs::create_directories(target);
      fs::create_symlink(target, state);
    };
  };
  const std::vector<Case> cases{
      {"a_folder", [&] { fs::create_directories(state); }, ""},
      {"a_link_to_a_folder_elsewhere", link_to(base_ / "elsewhere"), ""},
      {"a_link_into_the_temporary_folder", link_to(base_ / "tmp/state"), ""},
      {"a_link_into_the_cache", link_to(home / ".cache/state"), ".cache"},
      {"a_link_into_the_project", link_to(root_ / "state"), "inside the project"},
      {"a_link_into_a_commands_run_folder", link_to(base_ / "tmp/zembra-sandbox-0123456789abcdef/Ab12Cd/state"),
       "zembra-sandbox-0123456789abcdef"},
      {"a_chain_of_relative_links_into_the_cache",
       [&] {
         fs::create_directories(home / ".cache/deep");
         fs::create_symlink("hop", state);
         fs::create_symlink("../.cache/deep", home / ".local/hop");
       },
       ".cache"},
      {"a_dangling_link_into_the_cache",
       [&] {
         fs::create_directories(home / ".cache");
         fs::create_symlink(home / ".cache/not-yet", state);
       },
       "cannot be opened"},
      {"a_link_below_the_state_folder",
       [&] {
         fs::create_directories(state);
         fs::create_directories(home / ".cache/z");
         fs::create_symlink(home / ".cache/z", state / "zembra");
       },
       ".cache"},
      {"the_cache_itself_a_link",
       [&] {
         fs::create_directories(base_ / "cachebox/state");
         fs::create_symlink(base_ / "cachebox", home / ".cache");
         fs::create_symlink(base_ / "cachebox/state", state);
       },
       "cachebox"},
      {"the_project_inside_the_state_folder",
       [&] {
         fs::create_directories(state);
         fs::create_directories(root_);
         fs::create_symlink(root_, state / "zembra");
       },
       "inside the project"},
  };
  const std::string key = checkpoint_seal::digest(root_.native());
  const std::string planted = Json{{"line", "d"}, {"path", "planted.txt"}}.dump() + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(base_ / "elsewhere");
    fs::remove_all(base_ / "cachebox");
    fs::remove_all(base_ / "tmp");
    fs::create_directories(base_ / "tmp");
    fs::remove_all(root_ / "state");
    fs::create_directories(home / ".local");
    c.arrange();
    state_folder::forget_for_tests();
    const bool usual = c.why.empty();
    // A seal planted where the folder leads (a dangling link leads nowhere yet): only a safe
    // folder's is read.
    const fs::path seals = home / ".local/state/zembra/checkpoint-seals" / key;
    const bool dangling = fs::is_symlink(state) && !fs::exists(state);
    if (!dangling) write_file(seals / "20240101-000000-planted.jsonl", planted);
    sink_->clear();
    EXPECT_EQ(checkpoint_seal::folder_for(root_),
              (usual ? home / ".local/state/zembra" : fallback) / "checkpoint-seals" / key);
    EXPECT_EQ(checkpoint_seal::stored(root_, "20240101-000000-planted").lines.size(), usual ? 1u : 0u);
    checkpoint_seal::note_line(root_, "20240101-000000-mine", "{}", "mine.txt");
    EXPECT_EQ(fs::exists(seals / "20240101-000000-mine.jsonl"), usual);
    EXPECT_EQ(fs::exists(fallback / "checkpoint-seals" / key / "20240101-000000-mine.jsonl"), !usual);
    if (dangling) EXPECT_FALSE(fs::exists(home / ".cache/not-yet"));
    EXPECT_EQ(checkpoint_seal::held(root_, "20240101-000000-mine").lines.size(), 1u);  // this run's memory
    EXPECT_EQ(checkpoint_seal::stored(root_, "20240101-000000-mine").lines.size(), 1u);
    checkpoint_seal::forget(root_, "20240101-000000-mine");
    std::size_t said = 0;
    for (const auto& line : logged(spdlog::level::warn))
      if (line.find("instead of") != std::string::npos) {
        ++said;
        EXPECT_THAT(line, HasSubstr(c.why));
      }
    EXPECT_EQ(said, usual ? 0u : 1u);  // once, however often the folder is asked for
  }
}

// Runs `body` in a child of this test with a mount namespace of its own (nothing of its mounts
// outlives it or reaches the rest of the machine), after `mounts` (source, target) are bound there
// in order. The child's exit status: 2 where no such namespace can be had.
int in_own_mounts(const std::vector<std::pair<fs::path, fs::path>>& mounts, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    for (const auto& [source, target] : mounts)
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
  return WEXITSTATUS(status);
}

// A bind mount shows a folder of ~/.cache or of the project under another name, at any depth, on
// the way to the state or log folder or as the folder itself: judged where each lies in its own
// file system, none is taken. Run as root only, each in a child's own mount namespace.
TEST_F(CheckpointsTest, AStateOrLogFolderBoundFromAPlaceCommandsWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const fs::path home = base_ / "home";
  const fs::path project = fs::canonical(root_);
  struct Case {
    const char* name;
    std::vector<fs::path> folders;                      // made first
    std::vector<std::pair<fs::path, fs::path>> binds;  // source, target
    std::function<void()> arrange;                      // in the child, after the binds
    bool log = false;                                   // the log folder judged, else the state folder
  };
  const std::vector<Case> cases{
      {"the_cache_itself_on_the_state_folder", {home / ".local/state", home / ".cache"},
       {{home / ".cache", home / ".local/state"}}, [] {}},
      {"the_project_on_the_state_folder", {home / ".local/state"}, {{root_, home / ".local/state"}}, [] {}},
      {"a_cache_subfolder_on_the_state_folder", {home / ".local/state", home / ".cache/lstate"},
       {{home / ".cache/lstate", home / ".local/state"}}, [] {}},
      {"a_link_to_a_bind_of_a_cache_subfolder", {home / ".local", home / ".cache/lstate", base_ / "bound"},
       {{home / ".cache/lstate", base_ / "bound"}},
       [&] { fs::create_symlink(base_ / "bound", home / ".local/state"); }},
      {"a_deep_cache_subfolder_bound_on_the_way", {home / ".local", home / ".cache/a/b/c"},
       {{home / ".cache/a/b", home / ".local"}}, [] {}},
      {"xdg_state_home_on_a_project_subfolder", {root_ / "sub", base_ / "xdg"}, {{root_ / "sub", base_ / "xdg"}},
       [&] { ::setenv("XDG_STATE_HOME", (base_ / "xdg").c_str(), 1); }},
      {"the_home_bound_inside_the_cache", {home / ".local/state", home / ".cache/h"}, {{home, home / ".cache/h"}},
       [] {}},
      {"a_log_folder_bound_from_the_cache", {home / ".local/state", home / ".cache/logs", base_ / "logs"},
       {{home / ".cache/logs", base_ / "logs"}}, [&] { logger::set_log_dir(base_ / "logs"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(base_ / "bound");
    fs::remove_all(base_ / "xdg");
    fs::remove_all(base_ / "logs");
    fs::remove_all(root_ / "sub");
    fs::remove_all(root_ / "zembra");
    for (const fs::path& folder : c.folders) fs::create_directories(folder);
    const int status = in_own_mounts(c.binds, [&] {
      c.arrange();
      state_folder::forget_for_tests();
      const state_folder::Held& held = c.log ? state_folder::log_folder(project) : state_folder::for_project(project);
      if (held.fallback && held.why_not_usual.find("lies inside") != std::string::npos) return true;
      std::fprintf(stderr, "taken: '%s' (%s)\n", held.shown.c_str(), held.why_not_usual.c_str());
      return false;
    });
    if (status == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0) << "the bound folder was judged safe";
  }
  logger::set_log_dir({});
}

// The usual folder, and Zembra's own in the temporary folder, must be the user's own: another
// user's, or one others may write, is refused with the reason (another user's only as root, who
// can give it away).
TEST_F(CheckpointsTest, AStateFolderOfAnotherUserOrWritableByOthersIsRefused) {
  const fs::path xdg = base_ / "xdg";
  const testkit::ScopedEnv state_home("XDG_STATE_HOME", xdg.string());
  const fs::path fallback = base_ / "tmp" / ("zembra-state-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    bool others_user;
    bool fallback_too;
    std::string why;
  };
  for (const Case& c : {Case{"writable_by_all", false, false, "others than its owner may write it (rights 0777)"},
                       Case{"another_users", true, false, "it belongs to another user (uid 65534)"},
                       Case{"another_users_and_the_fallback_too", true, true, "belongs to another user"}}) {
    SCOPED_TRACE(c.name);
    if (c.others_user && ::geteuid() != 0) {
      std::printf("[  SKIPPED ] %s: giving a folder away needs root\n", c.name);
      continue;
    }
    fs::remove_all(xdg);
    fs::remove_all(fallback);
    fs::create_directories(xdg / "zembra");
    ASSERT_EQ(::chmod((xdg / "zembra").c_str(), 0777), 0);
    if (c.others_user) ASSERT_EQ(::chown((xdg / "zembra").c_str(), 65534, 65534), 0);
    if (c.fallback_too) {
      fs::create_directories(fallback);
      ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
      ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    }
    state_folder::forget_for_tests();
    const state_folder::Held& held = state_folder::for_project(root_);
    EXPECT_THAT(held.why_not_usual, HasSubstr(c.why));
    EXPECT_EQ(held.fd >= 0, !c.fallback_too);
    if (c.fallback_too) {
      EXPECT_THAT(held.why_none, HasSubstr(fallback.string()));
      EXPECT_THAT(held.why_none, HasSubstr("belongs to another user"));
    } else {
      EXPECT_TRUE(held.fallback);
      EXPECT_EQ(held.shown, fallback);
    }
    EXPECT_TRUE(fs::is_empty(xdg / "zembra"));  // nothing kept in it
  }
}

// A link below the state folder is never followed: what is opened there is the folder's own.
TEST_F(CheckpointsTest, ALinkBelowTheStateFolderIsNotFollowed) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".local/state/zembra");
  fs::permissions(home / ".local/state/zembra", fs::perms::owner_all);
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", home / ".local/state/zembra/checkpoint-seals");
  fs::create_directory_symlink(base_ / "elsewhere", home / ".local/state/zembra/git-locks");
  state_folder::forget_for_tests();
  const state_folder::Held& held = state_folder::for_project(root_);
  ASSERT_GE(held.fd, 0) << held.why_not_usual;
  EXPECT_EQ(state_folder::open_subfolder(held.fd, "git-locks", true), -1);
  // A note that cannot be kept there is refused, never written where the link leads.
  EXPECT_THROW(checkpoint_seal::note_line(root_, "20240101-000000-mine", "{}", "mine.txt"), checkpoint_seal::NoteError);
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

// A relative XDG_STATE_HOME is ignored for the state and the log alike.
TEST_F(CheckpointsTest, ARelativeStateHomeIsIgnoredForTheStateAndTheLog) {
  const testkit::ScopedEnv state_home("XDG_STATE_HOME", "relative/state");
  const testkit::ScopedEnv no_log_dir("ZEMBRA_LOG_DIR", std::nullopt);
  state_folder::forget_for_tests();
  const fs::path usual = base_ / "home/.local/state/zembra";
  EXPECT_EQ(state_folder::usual_folder(), usual);
  EXPECT_EQ(logger::log_dir(), usual);
  EXPECT_EQ(state_folder::for_project(root_).shown, usual);
  EXPECT_EQ(&state_folder::log_folder(root_), &state_folder::for_project(root_));
}

// Why the state and the log are kept elsewhere is said before logging is set up: it still reaches
// the log file once that is open.
TEST_F(CheckpointsTest, TheLogSaysWhyTheStateMoved) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  const testkit::ScopedEnv no_log_dir("ZEMBRA_LOG_DIR", std::nullopt);
  logger::reset_for_tests();
  state_folder::forget_for_tests();
  const state_folder::Held& log = state_folder::log_folder(root_);
  ASSERT_TRUE(log.fallback) << log.why_not_usual;
  logger::use_log_folder(log.fd, log.shown);
  logger::setup_logging(spdlog::level::info);
  logger::root()->warn("logging set up");
  const std::string text = testkit::read_file(log.shown / "zembra.log");
  logger::reset_for_tests();
  EXPECT_THAT(text, HasSubstr("instead of '" + (home / ".local/state/zembra").string() + "'"));
  EXPECT_THAT(text, HasSubstr(".cache"));
  EXPECT_LT(text.find("instead of"), text.find("logging set up"));
}

// The test's home with ~/.local/state leading into ~/.cache, and ~/.cache/tmp made to be the
// temporary folder (so Zembra's own folder there is no safe place either).
fs::path home_with_state_in_cache(const fs::path& base) {
  const fs::path home = base / "home";
  fs::create_directories(home / ".cache/state");
  fs::create_directories(home / ".cache/tmp");
  fs::create_directories(home / ".local");
  fs::create_symlink(home / ".cache/state", home / ".local/state");
  return home;
}

// A folder on the way to the state folder may grant search alone (as /root does to the user a
// checkout under it was opened to): the state folder below it is still the one used.
TEST_F(CheckpointsTest, AStateFolderBelowAFolderThatGrantsSearchAloneIsUsed) {
  const fs::path home = base_ / "home";
  fs::create_directories(home / ".local/state");
  fs::permissions(home / ".local", fs::perms::owner_write | fs::perms::owner_exec);
  state_folder::forget_for_tests();
  const state_folder::Held& held = state_folder::for_project(root_);
  fs::permissions(home / ".local", fs::perms::owner_all);
  EXPECT_GE(held.fd, 0);
  EXPECT_FALSE(held.fallback) << held.why_not_usual;
  EXPECT_EQ(held.shown, home / ".local/state/zembra");
}

// Where neither the usual folder nor Zembra's own in the temporary folder is safe (the temporary
// folder itself lies in ~/.cache), nothing is kept on disk; the start says so on screen once, and
// why.
TEST_F(CheckpointsTest, WithoutAnySafeFolderTheStartSaysSo) {
  const fs::path home = home_with_state_in_cache(base_);
  const testkit::ScopedEnv temp("TMPDIR", (home / ".cache/tmp").string());
  state_folder::forget_for_tests();
  EXPECT_TRUE(checkpoint_seal::folder_for(root_).empty());
  EXPECT_THAT(checkpoint_seal::kept_in_memory_because(root_), HasSubstr(".cache"));
  checkpoint_seal::note_line(root_, "20240101-000000-mine", "{}", "mine.txt");
  for (const auto& entry : fs::recursive_directory_iterator(home))
    EXPECT_EQ(entry.path().filename().string().find(".jsonl"), std::string::npos) << entry.path();
  testkit::RecordingUi ui;
  start_up_with(ui);
  EXPECT_THAT(ui.all_text(), HasSubstr("a goal interrupted by a crash cannot be put back after it"));
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Keeping nothing for a later start"));
  // Nothing made and left where it was refused.
  EXPECT_FALSE(fs::exists(home / ".cache/tmp" / ("zembra-state-" + std::to_string(::geteuid()))));
  EXPECT_FALSE(fs::exists(home / ".cache/state/zembra"));
}

// Where the log can be written nowhere, the start says so on screen.
TEST_F(CheckpointsTest, WithoutAnySafeLogFolderTheStartSaysSo) {
  const fs::path home = home_with_state_in_cache(base_);
  const testkit::ScopedEnv temp("TMPDIR", (home / ".cache/tmp").string());
  const testkit::ScopedEnv no_log_dir("ZEMBRA_LOG_DIR", std::nullopt);
  state_folder::forget_for_tests();
  EXPECT_LT(state_folder::log_folder(root_).fd, 0);
  testkit::RecordingUi ui;
  start_up_with(ui);
  EXPECT_THAT(ui.all_text(), HasSubstr("Zembra writes no log in this run (not in '"));
}

// Where the state folder is not trusted, the auto-commit's keeping of the index lives in memory:
// the staging still goes through and the index still comes back in the same run, and nothing is
// written where a command could have planted a record.
TEST_F(CheckpointsTest, WithoutATrustedStateFolderTheIndexIsKeptInMemory) {
  const fs::path home = home_with_state_in_cache(base_);
  // No folder of Zembra's own in the temporary folder either: it lies in ~/.cache.
  const testkit::ScopedEnv temp("TMPDIR", (home / ".cache/tmp").string());
  state_folder::forget_for_tests();
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  repo.init_with_users_staged_change();
  const std::string users = read_file(index);
  const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
  {
    kept_index::Keeping keeping(root_, index, head);
    repo.stage_for_goal(keeping, "b.txt", "goal b\n");
    ASSERT_EQ(keeping.take_staged().result, kept_index::PutBack::DONE);
    EXPECT_NE(read_file(index), users);
    // Nothing of it anywhere in the home folder.
    for (const auto& entry : fs::recursive_directory_iterator(home))
      EXPECT_EQ(entry.path().string().find(".index-"), std::string::npos) << entry.path();
    ASSERT_EQ(keeping.put_back().result, kept_index::PutBack::DONE);
  }
  EXPECT_EQ(read_file(index), users);
  EXPECT_TRUE(any_logged(spdlog::level::warn, "Keeping nothing for a later start"));
}

// A record only vouches for the index it was made for: the index put back is the project's own
// repository's, and a record whose "index" names any other file is ignored and logged. The file
// it names, and a copy beside it that the old staging would have named, are left as they were.
TEST_F(CheckpointsTest, ARecordNamingAnotherFileThanTheRepositorysIndexIsIgnored) {
  const OfferRepo repo{root_, root_};
  const fs::path index = root_ / ".git/index";
  write_file(root_ / ".gitignore", ".zembra/\n");
  write_file(root_ / "a.txt", "a0\n");
  ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
  repo.git({"add", "-A"});
  repo.commit("init");
  const std::string head = repo.git({"rev-parse", "HEAD"}).output.substr(0, 40);
  const fs::path seals = checkpoint_seal::folder_for(root_);
  ASSERT_FALSE(seals.empty());
  struct Case {
    const char* name;
    fs::path target;
  };
  const std::vector<Case> cases{
      {"a_file_of_the_users_outside_the_project", base_ / "home/.bashrc"},
      {"another_index_in_the_repository", root_ / ".git/other-index"},
      {"the_index_by_another_spelling", root_ / ".git/../.git/index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string safe = "echo safe\n";
    const std::string planted = "echo planted\n";
    if (c.target != root_ / ".git/../.git/index") write_file(c.target, safe);
    const std::string target_before = read_file(c.target);
    const std::string index_before = read_file(index);
    const fs::path beside = c.target.string() + ".zembra-1-dead";
    write_file(beside, "not Zembra's\n");
    fs::create_directories(seals);
    write_file(seals / "1-dead.index-kept", planted);
    write_file(seals / "1-dead.index-record",
               Json{{"index", c.target.string()}, {"user", checkpoint_seal::digest(planted)}, {"head", head}}.dump() +
                   "\n" + Json{{"staged", checkpoint_seal::digest(target_before)}}.dump() + "\n");
    sink_->clear();
    rt::run_until_complete(cleanup_checkpoints_on_startup());
    EXPECT_EQ(read_file(c.target), target_before);
    EXPECT_EQ(read_file(index), index_before);
    // Beside the project's own index that name is a dead instance's staging copy, which the start
    // removes by its name alone; anywhere else nothing touches it.
    if (fs::weakly_canonical(beside) != fs::weakly_canonical(index.string() + ".zembra-1-dead"))
      EXPECT_EQ(read_file(beside), "not Zembra's\n");
    EXPECT_TRUE(any_logged(spdlog::level::warn, "not the index of the project's repository")) << c.name;
    EXPECT_FALSE(fs::exists(seals / "1-dead.index-record"));
    fs::remove(beside);
  }
}

// An instance that kept the index in memory only leaves no record naming the copy git staged
// into; the next start removes such a copy of an instance that no longer runs, and only that.
TEST_F(CheckpointsTest, TheStagingCopyOfAnInstanceThatNoLongerRunsIsRemoved) {
  const OfferRepo repo{root_, root_};
  write_file(root_ / ".gitignore", ".zembra/\n");
  write_file(root_ / "a.txt", "a0\n");
  ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
  repo.git({"add", "-A"});
  repo.commit("init");
  const fs::path git = root_ / ".git";
  const std::string own = "index.zembra-" + checkpoint_owner_token();
  for (const std::string name : {"index.zembra-1-dead", own.c_str(), "index.zembra-Not_A_Token", "index.other"})
    write_file(git / name, "copy\n");
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_FALSE(fs::exists(git / "index.zembra-1-dead"));
  for (const std::string name : {own.c_str(), "index.zembra-Not_A_Token", "index.other"})
    EXPECT_TRUE(fs::exists(git / name)) << name;
  EXPECT_EQ(repo.git({"status", "--porcelain"}).status, 0);
}

// A kept copy of the index half-made by an instance killed while it wrote it is removed at the next
// start; one of this instance's, and anything not named after an owner, is left.
TEST_F(CheckpointsTest, TheHalfMadeKeptCopyOfAnInstanceThatNoLongerRunsIsRemoved) {
  const OfferRepo repo{root_, root_};
  write_file(root_ / ".gitignore", ".zembra/\n");
  write_file(root_ / "a.txt", "a0\n");
  ASSERT_EQ(repo.git({"init", "-q", "-b", "main"}).status, 0);
  repo.git({"add", "-A"});
  repo.commit("init");
  const fs::path seals = checkpoint_seal::folder_for(root_);
  ASSERT_FALSE(seals.empty());
  fs::create_directories(seals);
  const std::string own = checkpoint_owner_token() + ".index-kept.tmp";
  for (const std::string name : {"1-dead.index-kept.tmp", "1-dead.index-record.tmp", own.c_str(), "Not_A_Token.index-kept.tmp"})
    write_file(seals / name, "half\n");
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_FALSE(fs::exists(seals / "1-dead.index-kept.tmp"));
  EXPECT_FALSE(fs::exists(seals / "1-dead.index-record.tmp"));
  EXPECT_TRUE(fs::exists(seals / own));
  EXPECT_TRUE(fs::exists(seals / "Not_A_Token.index-kept.tmp"));
}

// A goal that ended marks its checkpoints closed: they are not offered after the instance ends.
TEST_F(CheckpointsTest, AClosedGoalsCheckpointsAreNotOfferedBack) {
  write_file(root_ / "a.txt", "a\n");
  const std::string id = create({"a.txt"});
  close_goal_checkpoints();
  orphan(folder(id));
  EXPECT_TRUE(fs::exists(folder(id) / CHECKPOINT_CLOSED_FILE));
  EXPECT_TRUE(sweep_checkpoint_store(root_).ids.empty());
  EXPECT_FALSE(fs::exists(folder(id)));
}

// A failed attempt is undone to where it began, however many automatic checkpoints it took.
TEST_F(CheckpointsTest, RevertUndoesEveryAutomaticCheckpointOfTheAttempt) {
  write_file(root_ / "a.txt", "a\n");
  const std::string base = create({"a.txt"});
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  goal_write("big.txt", big);
  record("big.txt", "", big);
  ASSERT_NE(issue()[CHECKPOINT_ID_KEY], base) << "the write crossed the threshold";
  goal_write("a.txt", "changed\n");
  record("a.txt", "a\n", "changed\n");
  goal_write("c.txt", "c\n");
  record("c.txt", "", "c\n");
  revert();
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));
  EXPECT_FALSE(fs::exists(root_ / "c.txt"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_EQ(issue()[CHECKPOINT_ID_KEY], base);
  EXPECT_EQ(issue()[LINE_CHANGE_COUNT_KEY], 0);
  // The next attempt starts from the same place.
  write_file(root_ / "c.txt", "again\n");
  add("c.txt");
  revert();
  EXPECT_EQ(read_file(root_ / "c.txt"), "again\n") << "recorded after the first revert, so kept";
}

// After a failed attempt's revert, the next attempt records into the first checkpoint of the chain:
// killed then, R puts back what the second attempt's file tools changed, not only the first's, for
// the newer checkpoints of the first attempt are gone with its revert.
TEST_F(CheckpointsTest, AnInterruptedAttemptAfterARevertIsPutBackWhole) {
  write_file(root_ / "a.txt", "a\n");
  const std::string base = create({"a.txt"});
  std::string big;
  for (int i = 0; i < 150; ++i) big += "line " + std::to_string(i) + "\n";
  goal_write("big.txt", big);
  record("big.txt", "", big);
  const std::string newer = issue()[CHECKPOINT_ID_KEY].get<std::string>();
  ASSERT_NE(newer, base) << "the write crossed the threshold";
  goal_write("a.txt", "first attempt\n");
  revert();
  ASSERT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(folder(newer))) << "what the reverted attempt cut is done with";

  goal_write("a.txt", "second attempt\n");
  goal_write("c.txt", "made by the second attempt\n");
  goal_command("echo by a command > a.txt");
  orphan(folder(base));
  const auto ui = start_up_answering("r");
  EXPECT_EQ(read_file(root_ / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(root_ / "c.txt"));
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));
}

// The newest checkpoint of a chain lost its folder: what an older checkpoint of the chain puts back
// is restored all the same, and only what no checkpoint restores is reported, each path under the
// checkpoint that could not put it back.
TEST_F(CheckpointsTest, AChainWhoseNewestFolderIsGoneReportsOnlyThePathsLeftChanged) {
  enum class Older { Usable, ManifestGone, ManifestTooLarge };
  struct Case {
    const char* name;
    Older older;
    std::vector<std::string> kept;  // the paths still holding the attempt's change
  };
  const std::vector<Case> cases{
      {"older_checkpoint_restores", Older::Usable, {"c.txt"}},
      {"older_checkpoint_lost_its_records", Older::ManifestGone, {"a.txt", "big.txt", "c.txt"}},
      {"older_checkpoint_unusable", Older::ManifestTooLarge, {"a.txt", "big.txt", "c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = base_ / c.name;
    fs::create_directories(project);
    get_project_state().project_root = project;
    issue() = Json{{"goal", "test"}, {"modified_files", Json::array()}};
    const fs::path checkpoints = project / ".zembra" / "checkpoints";

    write_file(project / "a.txt", "a\n");
    const std::string base = create({"a.txt"});
    goal_write("big.txt", lines(150));
    record("big.txt", "", lines(150));
    const std::string automatic = issue()[CHECKPOINT_ID_KEY];
    ASSERT_NE(automatic, base) << "the write crossed the threshold";
    // Both checkpoints record a.txt and big.txt; only the newest records c.txt.
    goal_write("a.txt", "changed\n");
    record("a.txt", "a\n", "changed\n");
    goal_write("c.txt", "c\n");
    record("c.txt", "", "c\n");
    fs::remove_all(checkpoints / automatic);
    const fs::path older_manifest = checkpoints / base / "checkpoint_manifest.jsonl";
    if (c.older == Older::ManifestGone) fs::remove(older_manifest);
    if (c.older == Older::ManifestTooLarge) ASSERT_EQ(::truncate(older_manifest.c_str(), off_t{1} << 40), 0);

    std::vector<std::string> named;
    try {
      revert();
      ADD_FAILURE() << "the revert reported success";
    } catch (const CheckpointRevertError& e) {
      for (const auto& failure : e.failures()) named.push_back(failure.path);
      const std::string newest_part =
          "Could not restore 1 path from checkpoint " + automatic + ": c.txt (the checkpoint's folder is missing)";
      switch (c.older) {
        case Older::Usable:
          EXPECT_EQ(std::string(e.what()), newest_part);
          break;
        case Older::ManifestGone:
          EXPECT_THAT(e.what(), ::testing::StartsWith(newest_part + ". Could not restore 2 paths from checkpoint " +
                                                      base + ": "));
          for (const char* path : {"a.txt", "big.txt"})
            EXPECT_THAT(e.what(), HasSubstr(std::string(path) + " (the checkpoint's record of it is missing)"));
          break;
        case Older::ManifestTooLarge:
          EXPECT_THAT(e.what(), HasSubstr("Could not revert to checkpoint " + base + ": its manifest cannot be read"));
          EXPECT_THAT(e.what(), HasSubstr("These keep their changes: a.txt, big.txt, c.txt."));
          break;
      }
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, c.kept);
    const bool older_restored = c.older == Older::Usable;
    EXPECT_EQ(read_file(project / "a.txt"), older_restored ? "a\n" : "changed\n");
    EXPECT_EQ(fs::exists(project / "big.txt"), !older_restored);
    EXPECT_EQ(read_file(project / "c.txt"), "c\n");
    close_goal_checkpoints();
  }
}

TEST_F(CheckpointsTest, StartupCleanupFallsBackToTheWorkingFolderAndNeverRaises) {
  const fs::path previous = fs::current_path();
  write_file(base_ / "cwd/.zembra/checkpoints/x/y", "old");
  fs::current_path(base_ / "cwd");
  get_project_state().project_root.clear();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(base_ / "cwd/.zembra/checkpoints/x"));

  auto session = reset_state_for_tests();
  rt::run_until_complete(cleanup_checkpoints_on_startup());
  EXPECT_TRUE(any_logged(
      spdlog::level::err,
      "Unexpected error during checkpoint cleanup: Session state has not been initialized."));
  init_state(std::move(session));
}

}  // namespace
}  // namespace zembra
