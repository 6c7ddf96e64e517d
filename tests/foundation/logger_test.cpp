#include "foundation/logger.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "support/confinement_modes.hpp"
#include "support/core_fixtures.hpp"
#include "support/test_rerun.hpp"
#include "support/waits.hpp"

namespace {

using namespace zembra;
using zembra::testkit::TempDir;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::reset_for_tests();
    logger::set_log_dir(dir.path());
  }
  void TearDown() override { logger::reset_for_tests(); }
  TempDir dir;
};

TEST_F(LoggerTest, WithoutHomeTheAccountHomeIsUsedNeverTheWorkingFolder) {
  logger::set_log_dir({});
  zembra::testkit::ScopedEnv no_home("HOME", std::nullopt);
  zembra::testkit::ScopedEnv no_dir("ZEMBRA_LOG_DIR", std::nullopt);
  zembra::testkit::ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  const std::filesystem::path dir = logger::log_dir();
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    EXPECT_EQ(dir, std::filesystem::path(pw->pw_dir) / ".local" / "state" / "zembra");
  } else {
    EXPECT_TRUE(dir.empty());
  }
  EXPECT_TRUE(dir.empty() || dir.is_absolute()) << dir;
}

// A relative folder in the environment would be the working folder's (the user's project): it is
// ignored, and the next choice taken.
TEST_F(LoggerTest, RelativeFoldersInTheEnvironmentAreIgnored) {
  logger::set_log_dir({});
  const std::filesystem::path home = dir / "home";
  zembra::testkit::ScopedEnv home_env("HOME", home.string());
  struct Case {
    std::string log_dir;
    std::optional<std::string> state_home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"logs", std::nullopt, home / ".local/state/zembra"},
      {"./logs", (dir / "state").string(), dir / "state/zembra"},
      {"logs", "state", home / ".local/state/zembra"},
      {(dir / "logs").string(), "state", dir / "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_dir + ", " + c.state_home.value_or("no XDG_STATE_HOME"));
    zembra::testkit::ScopedEnv log_env("ZEMBRA_LOG_DIR", c.log_dir);
    zembra::testkit::ScopedEnv state_env("XDG_STATE_HOME", c.state_home);
    EXPECT_EQ(logger::log_dir(), c.expected);
  }
}

TEST_F(LoggerTest, NothingIsWrittenBeforeSetup) {
  logger::get("quiet")->error("before setup");
  EXPECT_FALSE(std::filesystem::exists(dir / "zembra.log"));
}

TEST_F(LoggerTest, ModuleLoggersShareTheLogFileAndItsLevel) {
  logger::setup_logging(spdlog::level::info);
  EXPECT_EQ(logger::get("alpha"), logger::get("alpha"));
  logger::get("alpha")->info("hello {}", 1);
  logger::get("beta")->debug("hidden");
  logger::root()->warn("careful");
  spdlog::info("stray");  // the default logger is the root logger: never the terminal
  logger::get("alpha")->flush();
  const std::string text = zembra::testkit::read_file(dir / "zembra.log");
  EXPECT_NE(text.find(" - alpha - info - hello 1"), std::string::npos) << text;
  EXPECT_NE(text.find(" - root - warning - careful"), std::string::npos) << text;
  EXPECT_NE(text.find(" - root - info - stray"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LoggerTest, TheLogFileIsCappedWithOneRotatedFile) {
  logger::setup_logging(spdlog::level::info);
  const std::string line(1000, 'x');
  const std::size_t lines = 3 * logger::MAX_LOG_FILE_BYTES / line.size();
  for (std::size_t i = 0; i < lines; ++i) logger::root()->info("{} {}", i, line);
  logger::root()->info("last line");
  logger::root()->flush();
  std::size_t files = 0;
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("zembra", 0) != 0) continue;
    ++files;
    total += entry.file_size();
    EXPECT_LE(entry.file_size(), logger::MAX_LOG_FILE_BYTES) << entry.path();
  }
  EXPECT_EQ(files, 2u);
  EXPECT_LE(total, 2 * logger::MAX_LOG_FILE_BYTES);
  EXPECT_NE(zembra::testkit::read_file(dir / "zembra.log").find("last line"), std::string::npos);
}

// Info lines are not flushed one by one, yet a crash or kill -9 must not lose them: each reaches
// the file soon after it was written, also when lines come in separate bursts.
TEST_F(LoggerTest, InfoLinesReachTheFileWhileTheProgramRuns) {
  logger::setup_logging(spdlog::level::info);
  const auto on_disk_soon = [&](const std::string& line) {
    return zembra::testkit::wait_until(
        [&] { return zembra::testkit::read_file(dir / "zembra.log").find(line) != std::string::npos; });
  };
  logger::get("alpha")->info("first burst");
  logger::get("beta")->info("same burst");
  EXPECT_TRUE(on_disk_soon("first burst"));
  EXPECT_TRUE(on_disk_soon("same burst"));
  logger::get("alpha")->info("second burst");
  EXPECT_TRUE(on_disk_soon("second burst"));
}

TEST_F(LoggerTest, ToolCallLogIsSeparateAndStartsOnRequest) {
  logger::setup_logging();
  EXPECT_FALSE(logger::tool_call_logging_enabled());
  logger::tool_calls()->info("dropped");
  logger::setup_tool_call_logging();
  EXPECT_TRUE(logger::tool_call_logging_enabled());
  logger::tool_calls()->info("call read_file");
  const std::string text = zembra::testkit::read_file(dir / "tool_call.log");
  EXPECT_NE(text.find("call read_file"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LoggerTest, ExtraSinksCaptureRecords) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  logger::add_sink(sink);
  logger::get("gamma")->warn("seen");
  logger::remove_sink(sink);
  logger::get("gamma")->warn("not seen");
  EXPECT_EQ(out.str(), "gamma|warning|seen\n");
}

// What a command that may write in the log folder can put at a log file's name, and what must hold
// after: the thing it points at or shares its inode with is untouched, nothing hangs, and the
// thing itself is still what it was.
namespace fs = std::filesystem;

struct Planted {
  const char* what;
  // Puts something at `at` that leads to (or is) `user_file`, a file of the user's outside the
  // log folder.
  std::function<void(const fs::path& at, const fs::path& user_file)> plant;
};

// A file of the user's: a marker at the start and end, `size` bytes in all (sparse in between).
void make_user_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "the user's own data\n";
  fs::resize_file(path, size);
}

struct Look {
  std::uintmax_t size = 0;
  std::string head;
  bool operator==(const Look&) const = default;
  friend void PrintTo(const Look& look, std::ostream* out) {
    *out << look.size << " bytes starting " << ::testing::PrintToString(look.head);
  }
};

Look look_at(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return {fs::file_size(path), head};
}

const std::vector<Planted>& planted_things() {
  static const std::vector<Planted> things = {
      {"a link to a file outside", [](const fs::path& at, const fs::path& user) { fs::create_symlink(user, at); }},
      {"a link to a file outside that does not exist yet",
       [](const fs::path& at, const fs::path& user) { fs::create_symlink(user.string() + ".new", at); }},
      {"a hard link to another file", [](const fs::path& at, const fs::path& user) { fs::create_hard_link(user, at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at, const fs::path&) {
         fs::create_directories(at / "inside");
         std::ofstream(at / "inside/kept", std::ios::binary) << "kept";
       }},
  };
  return things;
}

class PlantedLogFile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    logger::reset_for_tests();
    fs::create_directories(logs());
    logger::set_log_dir(logs());
  }
  void TearDown() override { logger::reset_for_tests(); }
  fs::path logs() const { return base / "logs"; }
  fs::path user_file() const { return base / "work/big.db"; }
  // Starts the log named by the test's parameter and writes a few lines to it.
  void start_and_write() {
    if (GetParam() == "zembra.log") {
      logger::setup_logging(spdlog::level::info);
      for (int i = 0; i < 50; ++i) logger::root()->info("line {}", i);
      logger::root()->warn("flushed at once");
      logger::root()->flush();
    } else {
      logger::setup_logging(spdlog::level::info);
      logger::setup_tool_call_logging();
      for (int i = 0; i < 50; ++i) logger::tool_calls()->info("call {}", i);
      logger::tool_calls()->flush();
    }
  }
  TempDir base;
};

TEST_P(PlantedLogFile, NothingIsWrittenThroughWhatACommandPutAtTheName) {
  const fs::path at = logs() / GetParam();
  for (const Planted& thing : planted_things()) {
    SCOPED_TRACE(thing.what);
    logger::reset_for_tests();
    logger::set_log_dir(logs());
    fs::remove_all(at);
    fs::remove(user_file().string() + ".new");
    make_user_file(user_file(), 1 << 20);
    const Look before = look_at(user_file());
    thing.plant(at, user_file());
    const auto kind = fs::symlink_status(at).type();
    // A reader on the FIFO, so that a writer would not block and its lines would show.
    const int reader = kind == fs::file_type::fifo ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;

    start_and_write();

    EXPECT_EQ(look_at(user_file()), before);
    EXPECT_FALSE(fs::exists(user_file().string() + ".new")) << "no file is made through a link";
    EXPECT_EQ(fs::symlink_status(at).type(), kind);
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a line reached the FIFO";
      ::close(reader);
    }
    if (kind == fs::file_type::directory) EXPECT_EQ(zembra::testkit::read_file(at / "inside/kept"), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, PlantedLogFile, ::testing::Values("zembra.log", "tool_call.log"),
                         [](const auto& info) { return info.param == "zembra.log" ? "Main" : "ToolCalls"; });

class LogRotation : public LoggerTest {
 protected:
  fs::path log() const { return dir / "zembra.log"; }
  fs::path rotated() const { return dir / "zembra.1.log"; }
  fs::path user_file() const { return outside / "big.db"; }
  // Our own log, a few lines short of the cap.
  void nearly_full_log() {
    std::ofstream(log(), std::ios::binary) << "our first line\n";
    fs::resize_file(log(), logger::MAX_LOG_FILE_BYTES - 100);
    fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write);
  }
  void non_empty_folder_at_rotated() {
    fs::create_directories(rotated() / "inside");
    std::ofstream(rotated() / "inside/kept", std::ios::binary) << "kept";
  }
  void write_past_the_cap() {
    for (int i = 0; i < 10; ++i) logger::root()->info("past the cap {}", i);
    logger::root()->flush();
  }
  TempDir outside;
};

// The attack: the log a link to a large file of the user's, the rotated name a folder that cannot
// be renamed over. The rotation used to fail and then empty the file through the link.
TEST_F(LogRotation, ALinkToALargeFileWithAFolderAtTheRotatedNameIsNeverTruncated) {
  make_user_file(user_file(), logger::MAX_LOG_FILE_BYTES + (2 << 20));
  const Look before = look_at(user_file());
  fs::create_symlink(user_file(), log());
  non_empty_folder_at_rotated();
  logger::setup_logging(spdlog::level::info);
  write_past_the_cap();
  EXPECT_EQ(look_at(user_file()), before);
  EXPECT_TRUE(fs::is_symlink(log()));
  EXPECT_EQ(zembra::testkit::read_file(rotated() / "inside/kept"), "kept");
}

// Our own log over the cap, and the rotation cannot rename it: it is kept as it is and no more is
// written to it (never emptied to make room).
TEST_F(LogRotation, OurLogThatCannotBeRenamedIsNotTruncated) {
  nearly_full_log();
  non_empty_folder_at_rotated();
  logger::setup_logging(spdlog::level::info);
  write_past_the_cap();
  EXPECT_GE(fs::file_size(log()), logger::MAX_LOG_FILE_BYTES - 100);
  EXPECT_EQ(look_at(log()).head.substr(0, 15), "our first line\n");
  EXPECT_EQ(zembra::testkit::read_file(rotated() / "inside/kept"), "kept");
}

// A command swaps the log for a link after it was opened: the rotation renames only the file it
// holds, and the link is neither followed nor emptied.
TEST_F(LogRotation, ALogSwappedForALinkAfterItWasOpenedIsNotFollowed) {
  for (const bool folder_at_rotated : {false, true}) {
    SCOPED_TRACE(folder_at_rotated ? "with a folder at the rotated name" : "with the rotated name free");
    logger::reset_for_tests();
    logger::set_log_dir(dir.path());
    fs::remove_all(log());
    fs::remove_all(rotated());
    fs::remove_all(dir / "ours-moved-away");
    make_user_file(user_file(), 1 << 20);
    const Look before = look_at(user_file());
    nearly_full_log();
    if (folder_at_rotated) non_empty_folder_at_rotated();
    logger::setup_logging(spdlog::level::info);
    logger::root()->warn("opened");
    fs::rename(log(), dir / "ours-moved-away");
    fs::create_symlink(user_file(), log());
    write_past_the_cap();
    EXPECT_EQ(look_at(user_file()), before);
    EXPECT_TRUE(fs::is_symlink(log()));
  }
}

// Another instance rotated the log meanwhile: the name holds its fresh file, a log file of ours
// as any found at start-up, and the lines go there; the file held is not renamed again.
TEST_F(LogRotation, AFreshLogAnotherInstanceMadeIsWrittenTo) {
  nearly_full_log();
  logger::setup_logging(spdlog::level::info);
  logger::root()->warn("opened");
  fs::rename(log(), rotated());
  std::ofstream(log(), std::ios::binary) << "the other instance's line\n";
  write_past_the_cap();
  const std::string text = zembra::testkit::read_file(log());
  EXPECT_EQ(text.rfind("the other instance's line\n", 0), 0u) << text;
  EXPECT_NE(text.find("past the cap 9"), std::string::npos) << text;
  EXPECT_EQ(look_at(rotated()).head.substr(0, 15), "our first line\n");
}

TEST_F(LogRotation, AFullLogMovesToTheRotatedNameAndAFreshOneIsMade) {
  nearly_full_log();
  std::ofstream(rotated(), std::ios::binary) << "an older rotation";
  struct stat ours {};
  ASSERT_EQ(::stat(log().c_str(), &ours), 0);
  logger::setup_logging(spdlog::level::info);
  write_past_the_cap();
  struct stat moved {}, fresh {};
  ASSERT_EQ(::stat(rotated().c_str(), &moved), 0);
  ASSERT_EQ(::stat(log().c_str(), &fresh), 0);
  EXPECT_EQ(moved.st_ino, ours.st_ino);
  EXPECT_NE(fresh.st_ino, ours.st_ino);
  EXPECT_EQ(fresh.st_mode & 0777, 0600u);
  const std::string text = zembra::testkit::read_file(log());
  EXPECT_NE(text.find("past the cap 9"), std::string::npos) << text;
  EXPECT_LT(text.size(), 4096u);
}

// The folder is taken as the descriptor given: whatever its path leads to later, lines go to the
// folder held, and a folder of none (-1) means no log file.
TEST_F(LoggerTest, TheLogFolderIsTheDescriptorGivenNotItsPath) {
  fs::create_directories(dir / "held");
  const int fd = ::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  logger::use_log_folder(fd, dir / "held");
  ::close(fd);  // the logger keeps its own
  EXPECT_EQ(logger::log_dir(), dir / "held");
  fs::rename(dir / "held", dir / "moved");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "held");
  logger::setup_logging(spdlog::level::info);
  logger::setup_tool_call_logging();
  logger::root()->warn("to the folder held");
  logger::tool_calls()->info("a call");
  EXPECT_NE(zembra::testkit::read_file(dir / "moved/zembra.log").find("to the folder held"), std::string::npos);
  EXPECT_NE(zembra::testkit::read_file(dir / "moved/tool_call.log").find("a call"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  logger::reset_for_tests();
  logger::use_log_folder(-1, {});
  logger::setup_logging(spdlog::level::info);
  logger::setup_tool_call_logging();
  EXPECT_FALSE(logger::tool_call_logging_enabled());
  EXPECT_TRUE(logger::log_dir().empty());
  logger::root()->warn("nowhere");
  EXPECT_EQ(zembra::testkit::read_file(dir / "moved/zembra.log").find("nowhere"), std::string::npos);
}

// A command run without approval, under each confinement, where the log folder lies in ~/.cache
// (which commands may write), with a home folder outside the temporary folder: it makes the logs
// links to a large file of the user's and the rotated name a folder. The next start of logging
// leaves the user's file as it was.
class PlantedByACommand : public zembra::testkit::LoggingSessionFixture,
                          public ::testing::WithParamInterface<SandboxConfinement> {
 protected:
  void SetUp() override {
    if (auto why = zembra::testkit::confinement_unavailable(GetParam())) GTEST_SKIP() << *why;
    zembra::testkit::LoggingSessionFixture::SetUp();
    if (home_out_.path().empty()) GTEST_SKIP() << home_out_.why_none();
    home_env_ = std::make_unique<zembra::testkit::ScopedEnv>("HOME", home_out_.path().string());
    force_sandbox_confinement(GetParam());
  }
  void TearDown() override {
    force_sandbox_confinement(std::nullopt);
    home_env_.reset();
    logger::stop_tool_call_logging();
    zembra::testkit::LoggingSessionFixture::TearDown();
  }
  zembra::testkit::FolderOutsideTemp home_out_;
  std::unique_ptr<zembra::testkit::ScopedEnv> home_env_;
};

TEST_P(PlantedByACommand, TheUsersFileIsUnchangedAtTheNextStartOfLogging) {
  const fs::path home = home_out_.path();
  const fs::path logs = home / ".cache/zembra-logs";
  const fs::path big = home / "work/big.db";
  make_user_file(big, logger::MAX_LOG_FILE_BYTES + (2 << 20));
  const Look before = look_at(big);
  const Json r = rt::run_until_complete(run_shell_command(
      "mkdir -p '" + (logs / "zembra.1.log/inside").string() + "' && echo kept > '" +
          (logs / "zembra.1.log/inside/kept").string() + "' && ln -s '" + big.string() + "' '" +
          (logs / "zembra.log").string() + "' && ln -s '" + big.string() + "' '" + (logs / "tool_call.log").string() + "'",
      120, /*sandboxed=*/true));
  // The confinement let the command write there: the attack is real.
  ASSERT_TRUE(fs::is_symlink(logs / "zembra.log")) << r.dump();
  ASSERT_TRUE(fs::is_symlink(logs / "tool_call.log")) << r.dump();
  ASSERT_TRUE(fs::exists(logs / "zembra.1.log/inside/kept")) << r.dump();

  logger::set_log_dir(logs);
  logger::setup_logging(spdlog::level::debug);
  logger::setup_tool_call_logging();
  for (int i = 0; i < 20; ++i) logger::root()->info("line {}", i);
  logger::tool_calls()->info("a call");
  logger::root()->flush();
  EXPECT_EQ(look_at(big), before);
  EXPECT_TRUE(fs::is_symlink(logs / "zembra.log"));
}

INSTANTIATE_TEST_SUITE_P(Modes, PlantedByACommand,
                         ::testing::Values(SandboxConfinement::Bubblewrap, SandboxConfinement::Landlock),
                         zembra::testkit::confinement_name);

// A log whose writes fail part way through a run: on a full file system (a small tmpfs, mounted in
// a mount namespace of the test's own, as root) and on a file grown to the process's size limit
// (anyone), where the process that writes it lives on with the signal dispositions the program
// gives itself. The file is written no more, and why is given once; space made again later does not
// start it again (its lines would follow a hole).
constexpr const char* kStopCaseVar = "ZEMBRA_TEST_LOG_STOP_CASE";
constexpr const char* kStopDirVar = "ZEMBRA_TEST_LOG_STOP_DIR";
constexpr std::size_t kRoom = 256 << 10;

TEST(LogStopsInner, WritesUntilTheLogStops) {
  const char* which = std::getenv(kStopCaseVar);
  const char* dir_text = std::getenv(kStopDirVar);
  if (!which || !dir_text) GTEST_SKIP() << "run by LogStops.AFailedWriteIsSaidOnceAndEndsTheFile";
  const fs::path dir = dir_text;
  const bool full_disk = std::string(which) == "full disk";
  // Most of the room is taken by another file, freed once the log has stopped.
  const fs::path ballast = dir / "ballast";
  if (full_disk) {
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(kRoom)).c_str()), 0)
        << std::strerror(errno);
    std::ofstream(ballast) << std::string(kRoom / 2, 'b');
  } else {
    // As the program does first thing: past the limit a write then fails with EFBIG instead of
    // ending this process.
    proc::ignore_stray_signals();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = kRoom / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  logger::reset_for_tests();
  std::atomic<int> woken{0};
  logger::when_a_log_stops([&] { ++woken; });
  logger::set_log_dir(dir);
  logger::setup_logging(spdlog::level::info);
  auto stopped = [&] { return woken > 0; };
  const std::string line(1000, 'x');
  for (std::size_t i = 0; i < 2 * kRoom / line.size() && !stopped(); ++i) {
    logger::root()->info("{} {}", i, line);
    logger::root()->flush();
  }
  ASSERT_TRUE(stopped()) << "the log never stopped";
  const auto size_at_stop = fs::file_size(dir / "zembra.log");
  // Room again: the log stays stopped, and nothing more is said.
  if (full_disk) {
    fs::remove(ballast);
  } else {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  for (int i = 0; i < 50; ++i) logger::root()->warn("after the stop {}", i);
  logger::root()->flush();
  EXPECT_EQ(fs::file_size(dir / "zembra.log"), size_at_stop);
  EXPECT_EQ(woken, 1);
  const std::vector<std::string> told = logger::take_log_stops();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "writing '" + (dir / "zembra.log").string() + "' failed: " +
                         std::strerror(full_disk ? ENOSPC : EFBIG));
  EXPECT_TRUE(logger::take_log_stops().empty());
  logger::reset_for_tests();
  if (full_disk) ::umount2(dir.c_str(), MNT_DETACH);
}

TEST(LogStops, AFailedWriteIsSaidOnceAndEndsTheFile) {
  for (const std::string which : {"full disk", "file size limit"}) {
    SCOPED_TRACE(which);
    TempDir dir;
    std::vector<std::string> argv = zembra::testkit::test_rerun_argv("LogStopsInner.WritesUntilTheLogStops");
    if (which == "full disk") {
      if (::geteuid() != 0) {
        std::cout << "[ SKIPPED  ] the full disk: mounting a small file system needs root\n";
        continue;
      }
      if (zembra::testkit::system_null_stdin("unshare --mount --propagation private true >/dev/null 2>&1") != 0) {
        std::cout << "[ SKIPPED  ] the full disk: no mount namespace of its own can be had here\n";
        continue;
      }
      argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private"});
    }
    proc::RunOptions o;
    o.env_overrides = {{kStopCaseVar, which}, {kStopDirVar, dir.path().string()}};
    o.merge_stderr = true;
    const proc::RunResult r = rt::run_until_complete(proc::run(argv, o));
    EXPECT_EQ(r.exit_code, 0) << (r.exit_code == -SIGXFSZ ? "the writer was ended by SIGXFSZ\n" : "") << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

}  // namespace
