#include "foundation/logger.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"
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

}  // namespace
