// The usage metrics file: the line's exact form, path expansion, the failure paths, and appends by
// real child processes (this test program re-invoked) that share one file.
#include "account/usage_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/process/process.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"
#include "support/core_fixtures.hpp"
#include "support/signin_fixtures.hpp"

namespace zembra {
namespace {

using Json = nlohmann::ordered_json;
using namespace usage_log_detail;
using std::chrono::sys_days;

// The parent tests pass the file path and the number of lines to their child processes through
// these two variables.
constexpr const char* CHILD_FILE_ENV = "ZEMBRA_USAGE_TEST_CHILD_FILE";
constexpr const char* CHILD_COUNT_ENV = "ZEMBRA_USAGE_TEST_CHILD_COUNT";

// Builds a UTC time from calendar fields. The milliseconds are there to show that the printed
// timestamp drops the fraction and does not round it: 14:05:09.800 prints as 14:05:09Z.
std::chrono::system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// Chains building and serializing at a fixed time, which makes the whole line comparable,
// timestamp included.
std::string line_at(const UsageCounters& c, std::chrono::system_clock::time_point t) {
  return serialize_metrics(build_metrics_at(c, t));
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  return pytext::splitlines(testkit::read_file(p));
}

// Runs the coroutine to its end, so the line is written or the failure logged by the time this
// returns. The held-lock test looks for the 1200 input tokens of the default counters.
void log_usage(const std::string& path, UsageCounters c = {1200, 345, 0.4249, 1.5}) {
  rt::run_until_complete(usage_log(path, std::move(c)));
}

// Not a test of its own: the body that the child processes run.
TEST(UsageLogChild, Append) {
  const char* file = std::getenv(CHILD_FILE_ENV);
  // In an ordinary run of the whole program the variable is not set, and the test must not write
  // anywhere.
  if (file == nullptr) GTEST_SKIP() << "runs only as a child of the tests below";
  const int count = std::atoi(std::getenv(CHILD_COUNT_ENV) ? std::getenv(CHILD_COUNT_ENV) : "1");
  // The process id goes into the output token field so that the parent can count the lines of each
  // writer.
  for (int i = 0; i < count; ++i) log_usage(file, {i, static_cast<long long>(getpid()), 0.5, 1.25});
}

// Runs this same test program again, filtered down to the one child test, so that the appends come
// from a separate process with its own descriptors. The child's exit status is that of its test
// run, zero when the test passed.
proc::Process start_child(const std::filesystem::path& file, int count) {
  proc::Options options;
  options.argv = {"/proc/self/exe", "--gtest_filter=UsageLogChild.Append"};
  options.env_overrides[CHILD_FILE_ENV] = file.string();
  options.env_overrides[CHILD_COUNT_ENV] = std::to_string(count);
  options.stdout_mode = proc::Stdio::Null;
  options.stderr_mode = proc::Stdio::Null;
  return proc::Process::start(options);
}

TEST(UsageLog, LineHasTheExactCompactForm) {
  EXPECT_EQ(line_at({1200, 345, 0.4249, 1.5}, at(2025, 1, 31, 14, 5, 9, 800)),
            "{\"timestamp\":\"2025-01-31T14:05:09Z\",\"input_tokens\":1200,\"output_tokens\":345,\"cost\":0.42,\"dev_time\":1.5}\n");
  // At 999 milliseconds past 23:59:59 the line still says 2025, because the fraction is cut off.
  // Default counters print whole zeros for the tokens but 0.0 for cost and time.
  EXPECT_EQ(line_at({}, at(2025, 12, 31, 23, 59, 59, 999)),
            "{\"timestamp\":\"2025-12-31T23:59:59Z\",\"input_tokens\":0,\"output_tokens\":0,\"cost\":0.0,\"dev_time\":0.0}\n");
}

TEST(UsageLog, CountersAreConvertedAndRounded) {
  struct Case {
    UsageCounters counters;
    std::string tail;  // everything after the timestamp
  };
  // Tokens are cut toward zero (3.9 gives 3, -3.9 gives -3), numeric text is parsed and null
  // counts as 0. Cost and time are rounded to two places from the stored binary value. 0.125 and
  // 0.375 are exact ties and go to the even digit, 0.12 and 0.38. 2.675 is stored slightly below
  // its decimal form and gives 2.67, while 12.345 is stored slightly above and gives 12.35.
  // Infinity and NaN are written as bare words, which strict JSON does not have.
  const std::vector<Case> cases = {
      {{3.9, -3.9, 3, 0}, R"("input_tokens":3,"output_tokens":-3,"cost":3.0,"dev_time":0.0})"},
      {{"12", nullptr, 0.125, 0.375}, R"("input_tokens":12,"output_tokens":0,"cost":0.12,"dev_time":0.38})"},
      {{0, 0, 2.675, 12.345}, R"("input_tokens":0,"output_tokens":0,"cost":2.67,"dev_time":12.35})"},
      {{0, 0, "1.5", 1e16}, R"("input_tokens":0,"output_tokens":0,"cost":1.5,"dev_time":1e+16})"},
      {{0, 0, INFINITY, NAN}, R"("input_tokens":0,"output_tokens":0,"cost":Infinity,"dev_time":NaN})"},
  };
  for (const auto& c : cases) {
    const std::string line = line_at(c.counters, at(2025, 1, 1, 0, 0, 0, 0));
    // Cut at the first counter, so that the cases need not repeat the fixed timestamp.
    EXPECT_EQ(line.substr(line.find("\"input_tokens\"")), c.tail + "\n");
  }
  // Text that is no number is refused in a token field as well as in the cost. Infinity is refused
  // as a token count, since no integer stands for it, although the cost takes it above.
  EXPECT_THROW(build_metrics({"abc", 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(build_metrics({0, 0, "abc", 0}), std::invalid_argument);
  EXPECT_THROW(build_metrics({INFINITY, 0, 0, 0}), std::invalid_argument);
}

TEST(UsageLog, PathsExpandTildeAndKnownVariablesOnly) {
  testkit::TempDir home;
  testkit::ScopedEnv h("HOME", home.path().string());
  testkit::ScopedEnv set("ZEMBRA_USAGE_DIR", "metrics");
  testkit::ScopedEnv unset("ZEMBRA_USAGE_UNSET", std::nullopt);
  // The value itself begins with a tilde, which shows whether substituted text is looked at a
  // second time.
  testkit::ScopedEnv tilde("ZEMBRA_USAGE_TILDE", "~/x");
  EXPECT_EQ(prepare_path("~/m/u.jsonl"), home.path() / "m/u.jsonl");
  // The bare name ends at the slash. The second use needs its braces, because "_b" would otherwise
  // be read as part of the name.
  EXPECT_EQ(prepare_path("/a/$ZEMBRA_USAGE_DIR/${ZEMBRA_USAGE_DIR}_b"), "/a/metrics/metrics_b");
  EXPECT_EQ(prepare_path("/a/$ZEMBRA_USAGE_UNSET/u"), "/a/$ZEMBRA_USAGE_UNSET/u");
  EXPECT_EQ(prepare_path("$ZEMBRA_USAGE_TILDE/u"), "~/x/u") << "a value is not expanded again";
  // A tilde that is not at the start, a lone dollar sign and empty braces all stay as they are.
  EXPECT_EQ(prepare_path("a~/$/${}"), "a~/$/${}");
  // The empty path turns into the current folder, which is why the failure test below finds "." in
  // the log message.
  EXPECT_EQ(prepare_path(""), ".");
}

TEST(UsageLog, AppendsOneLinePerCallCreatingFolders) {
  testkit::TempDir home;
  testkit::ScopedEnv h("HOME", home.path().string());
  log_usage("~/m/n/u.jsonl");
  log_usage("~/m/n/u.jsonl", {1, 2, 3, 4});
  auto lines = lines_of(home.path() / "m/n/u.jsonl");
  // Two lines show that the second call added to the file and did not replace it. The folders m
  // and n did not exist before the first call.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("input_tokens":1,"output_tokens":2,"cost":3.0,"dev_time":4.0})"));
  // An unset variable names a folder of that literal name.
  testkit::ScopedEnv unset("ZEMBRA_USAGE_UNSET", std::nullopt);
  log_usage((home.path() / "$ZEMBRA_USAGE_UNSET/u.jsonl").string());
  EXPECT_EQ(lines_of(home.path() / "$ZEMBRA_USAGE_UNSET/u.jsonl").size(), 1u);
}

TEST(UsageLog, FileFailuresAreLoggedAndTheCallReturns) {
  testkit::TempDir dir;
  // A regular file stands where the path needs a folder, so the folder cannot be created.
  dir.write("file", "x");
  {
    testkit::LogCapture logs;
    const std::string path = (dir.path() / "file/u.jsonl").string();
    log_usage(path);
    EXPECT_TRUE(logs.contains("error: Failed to append usage metrics to " + path));
    // No writer is mentioned, so the failure came before the first write method was tried.
    EXPECT_FALSE(logs.contains("usage file write method"));
    EXPECT_EQ(testkit::read_file(dir.path() / "file"), "x");
  }
  {
    testkit::LogCapture logs;
    // The empty path becomes ".", whose folder exists, so this call gets as far as the writers.
    // Each of them then fails, because a folder cannot be opened for writing.
    log_usage("");
    auto lines = logs.lines();
    // Each message is cut at " failed", so the names and the order of the methods are compared but
    // not the reasons that follow.
    std::vector<std::string> writer_lines;
    for (const auto& l : lines)
      if (l.find("usage file write method") != std::string::npos) writer_lines.push_back(l.substr(0, l.find(" failed")));
    EXPECT_THAT(writer_lines, ::testing::ElementsAre("debug: usage file write method _write_with_fcntl",
                                                     "debug: usage file write method _write_with_msvcrt",
                                                     "debug: usage file write method _write_with_os_open"));
    EXPECT_TRUE(logs.contains("error: All write methods failed for usage file ."));
  }
}

// The line is written after the screen is gone, where nothing may make the call wait: whatever
// opens without waiting takes it (a pipe as a shell's `>(cat)` names it, a FIFO someone reads, a
// device); a FIFO no one reads, whose open would wait for ever, and a full pipe, whose write
// would, are left at once and said in the log.
TEST(UsageLog, WhateverOpensWithoutWaitingTakesTheLineAndNoneIsWaitedFor) {
  testkit::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  enum class Reader { NONE, FIFO, PIPE, FULL_PIPE };
  struct Case {
    const char* name;
    Reader reader;
    bool takes;
  };
  for (const Case& c : {Case{"a FIFO no one reads", Reader::NONE, false}, Case{"a FIFO someone reads", Reader::FIFO, true},
                        Case{"a pipe named by /proc/self/fd", Reader::PIPE, true},
                        Case{"a pipe that is full", Reader::FULL_PIPE, false}}) {
    SCOPED_TRACE(c.name);
    // -1 marks an end that was not opened, and the closing loop at the bottom skips it. The case
    // with no reader opens neither end, the FIFO case only the first.
    int ends[2] = {-1, -1};
    std::string path = fifo.string();
    // A non-blocking open for reading succeeds at once even without a writer. The descriptor has
    // to stay open during the call, because a non-blocking open for writing fails while a FIFO has
    // no reader.
    if (c.reader == Reader::FIFO) ends[0] = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (c.reader == Reader::PIPE || c.reader == Reader::FULL_PIPE) {
      // The write end must be non-blocking too, or the loop that fills the pipe would hang on its
      // last write and never see a failure.
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      path = "/proc/self/fd/" + std::to_string(ends[1]);
      // Writes single bytes until one is refused, which leaves no room for the line.
      if (c.reader == Reader::FULL_PIPE)
        while (::write(ends[1], "x", 1) == 1) {
        }
    }
    testkit::LogCapture logs;
    log_usage(path);
    // One comparison covers both directions: a case that takes the line must not log the final
    // error, and one that does not take it must.
    EXPECT_EQ(logs.contains("error: All write methods failed for usage file " + path), !c.takes)
        << ::testing::PrintToString(logs.lines());
    // The line is far shorter than PIPE_BUF, so a pipe takes it whole or not at all, and no case
    // may report a partial write.
    EXPECT_FALSE(logs.contains("may be incomplete")) << ::testing::PrintToString(logs.lines());
    if (c.takes) {
      char text[512] = {};
      // One byte of the zeroed buffer is held back, so the text stays terminated for the failure
      // message.
      const ssize_t n = ::read(ends[0], text, sizeof text - 1);
      ASSERT_GT(n, 0) << "the line did not go into the reader's end";
      EXPECT_TRUE(Json::parse(std::string(text, static_cast<std::size_t>(n))).contains("input_tokens")) << text;
    }
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  // A device takes it too, and has nothing to sync.
  testkit::LogCapture logs;
  log_usage("/dev/null");
  EXPECT_FALSE(logs.contains("error:")) << ::testing::PrintToString(logs.lines());
}

// A lock another holder keeps (a stopped run, a program that keeps it) holds the line back only
// briefly: it is appended without the lock, whole, and the log says so.
TEST(UsageLog, ALockHeldForGoodIsNotWaitedFor) {
  testkit::TempDir dir;
  const auto file = dir.path() / "shared.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so it also blocks a second open of the
  // same file within this process. No child process is needed here.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // An earlier line, to show that the append without the lock goes after existing content and not
  // over it.
  ASSERT_EQ(::write(fd, "held\n", 5), 5);
  testkit::LogCapture logs;
  log_usage(file.string());
  EXPECT_TRUE(logs.contains("stayed locked by another process; appending the line without the lock"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains("All write methods failed")) << ::testing::PrintToString(logs.lines());
  ::close(fd);
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "held");
  EXPECT_EQ(Json::parse(lines[1])["input_tokens"], 1200);
}

TEST(UsageLog, TwoProcessesWritingAtOnceEachGiveWholeLines) {
  testkit::TempDir dir;
  const auto file = dir.path() / "shared.jsonl";
  constexpr int per_child = 150;
  // Both children are started before either is waited for, so that their writes can overlap.
  auto a = start_child(file, per_child);
  auto b = start_child(file, per_child);
  EXPECT_EQ(rt::run_until_complete(a.wait()), 0);
  EXPECT_EQ(rt::run_until_complete(b.wait()), 0);
  const std::string text = testkit::read_file(file);
  ASSERT_FALSE(text.empty());
  // Checked on the raw text, because splitting into lines would hide a missing final newline.
  EXPECT_EQ(text.back(), '\n');
  std::map<long long, int> per_writer;
  for (const auto& line : pytext::splitlines(text)) {
    const Json record = Json::parse(line);  // throws on a torn or interleaved line
    // Five fields: the timestamp and the four counters.
    ASSERT_EQ(record.size(), 5u) << line;
    per_writer[record["output_tokens"].get<long long>()]++;
  }
  // Two process ids with 150 records each make 300 lines, so no line was lost or overwritten.
  ASSERT_EQ(per_writer.size(), 2u);
  for (const auto& [pid, count] : per_writer) EXPECT_EQ(count, per_child) << pid;
}

}  // namespace
}  // namespace zembra
