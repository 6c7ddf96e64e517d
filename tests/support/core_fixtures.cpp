#include "support/core_fixtures.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "foundation/build_info.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/files/mount_table.hpp"
#include "support/fault_report.hpp"
#include "support/leftover_watch.hpp"

#include <spdlog/sinks/base_sink.h>

namespace zembra::testkit {

namespace fs = std::filesystem;

namespace {

// First of all, before the helpers below make anything: the watch that removes what the program
// still has should it be stopped before it can (see leftover_watch.hpp).
const bool kLeftoverWatch = leftovers::watching();

// A relative TMPDIR would name another folder once the program works in a folder of its own (below):
// its folders would be made in one place and looked for, and removed, in another. Made absolute
// before anything is made in it; the programs the tests start inherit it so.
const bool kAbsoluteTempFolder = [] {
  const char* given = std::getenv("TMPDIR");
  if (given == nullptr || *given == '\0' || *given == '/') return true;
  std::error_code ec;
  const fs::path whole = fs::absolute(given, ec);
  return !ec && ::setenv("TMPDIR", whole.c_str(), 1) == 0;
}();

// The folders a developer's own XDG variables name (state, settings, data, cache) are theirs: a
// test, and every program it starts (a tmux server's panes included), uses the home it sets up or
// a folder it names itself, never one of those.
const bool kNoUsersXdgFolders = [] {
  for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  return true;
}();

// A program that dies of a fault says where each of its threads was (see fault_report.hpp).
const bool kFaultReport = [] {
  fault_report::install();
  return true;
}();

// Each test program (each case, as ctest runs them) logs to a folder of its own, made for this user
// alone in the temporary folder, so neither another user's run nor a second suite at the same time
// shares it, and nothing is written into the user's real home even when a test sets up logging
// without SessionFixture. Every record the program logs goes to its file there (kTestsLogFile),
// whatever the test set up; a program under test that it starts (in tmux) logs there too unless the
// test gives it a folder of its own, which is then copied in when its session ends. The folder goes
// when the program ends, unless a test failed: then it stays, with a folder per failed test holding
// the logs of that test's sessions, and its path is printed. A program stopped by a signal (Ctrl+C,
// a time-out) removes nothing itself: its watch removes the folder with the rest.
constexpr const char* kTestsLogFile = "tests.log";

std::string& program_log_folder() {
  static std::string folder;
  return folder;
}

std::string test_folder_name(const ::testing::TestInfo& info) {
  std::string name = std::string(info.test_suite_name()) + "." + info.name();
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised names
  return name;
}

// Each record reaches the file as it is written: a test that crashes or hangs until its time-out
// keeps what it logged up to then. A test that fills a log on purpose fills this one only up to
// the cap of the program's own log file.
class TestsLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Closed on exec: no child of a test holds the file.
  explicit TestsLogSink(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  bool opened() const { return fd_ >= 0; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0 || written_ > logger::MAX_LOG_FILE_BYTES) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    written_ += line.size();
    if (written_ > logger::MAX_LOG_FILE_BYTES) {
      line.clear();
      const std::string_view full = "(the test log is full: later records are left out)\n";
      line.append(full.data(), full.data() + full.size());
    }
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;  // never closed: records may come until the program's last moment
  std::size_t written_ = 0;
};

// A passing test keeps nothing: the logs copied in for it go at its end.
class DropLogsOfPassedTests : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (program_log_folder().empty() || info.result() == nullptr || info.result()->Failed()) return;
    std::error_code ignored;
    fs::remove_all(fs::path(program_log_folder()) / test_folder_name(info), ignored);
  }
};

void log_every_record_to(const fs::path& folder) {
  auto sink = std::make_shared<TestsLogSink>(folder / kTestsLogFile);
  if (!sink->opened()) return;
  sink->set_pattern("%Y-%m-%d %H:%M:%S.%e - %n - %l - %v");
  logger::add_sink(sink);
}

const bool kLogDirForTests = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DropLogsOfPassedTests);
  if (const char* given = std::getenv("ZEMBRA_LOG_DIR"); given != nullptr && *given != '\0') {
    program_log_folder() = given;  // the developer's choice: left as it is afterwards
    return true;
  }
  std::error_code ec;
  std::string pattern =
      (fs::temp_directory_path(ec) / ("zembra-test-logs-" + std::string(program_invocation_short_name) + "-XXXXXX"))
          .string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    // No log file at all rather than one in the user's home.
    ::setenv("ZEMBRA_LOG_DIR", "/dev/null/zembra-test-logs", 1);
    return false;
  }
  leftovers::own_folder(pattern);
  program_log_folder() = pattern;
  ::setenv("ZEMBRA_LOG_DIR", pattern.c_str(), 1);
  log_every_record_to(pattern);
  static pid_t owner = ::getpid();
  // Made before the exit handler is registered, so it is still there when the handler runs.
  ::testing::UnitTest::GetInstance();
  std::atexit([] {
    if (::getpid() != owner) return;  // a forked child that exits
    std::error_code ignored;
    const fs::path folder = program_log_folder();
    if (::testing::UnitTest::GetInstance()->Failed()) {
      leftovers::forget_folder(folder);
      std::fprintf(stderr, "Test logs kept in %s\n", folder.c_str());
      return;
    }
    fs::remove_all(folder, ignored);
    leftovers::forget_folder(folder);
  });
  return true;
}();

// A failed test's own log folder, copied into the program's before it goes.
void keep_logs_of_failed_test(const fs::path& logs) {
  std::error_code ec;
  const fs::path kept = test_log_folder();
  if (!::testing::Test::HasFailure() || kept.empty() || fs::is_empty(logs, ec)) return;
  fs::copy(logs, kept, fs::copy_options::recursive, ec);
}

// Each test program works in an empty folder of its own, not in the folder it was started from:
// Zembra distrusts its working folder (no program found there ever runs), and started from "/", or
// from a folder that holds TMPDIR, that folder would hold every program the tests plant or rely
// on. A test that needs another working folder sets it itself. The folder goes when the program
// ends (not when a child it forked does). A test program that a test starts again as a child (and
// may kill) makes its folder inside its parent's where it can, so that the parent's removal takes
// it along.
const bool kOwnWorkingFolder = [] {
  static std::string folder;
  static pid_t owner = 0;
  constexpr const char* kParentFolderVar = "ZEMBRA_TEST_WORKING_FOLDER";
  std::error_code ec;
  std::string pattern;
  if (const char* parent = std::getenv(kParentFolderVar); parent != nullptr && ::access(parent, W_OK | X_OK) == 0)
    pattern = (fs::path(parent) / "zembra-test-cwd-XXXXXX").string();
  if (pattern.empty() || ::mkdtemp(pattern.data()) == nullptr) {
    pattern = (fs::temp_directory_path(ec) / "zembra-test-cwd-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return false;
  }
  if (::chdir(pattern.c_str()) != 0) {
    ::rmdir(pattern.c_str());
    return false;
  }
  folder = pattern;
  owner = ::getpid();
  leftovers::own_folder(folder);
  ::setenv(kParentFolderVar, folder.c_str(), 1);
  // Nor does a repository that holds TMPDIR (a checkout the tests run in) hold the tests' folders:
  // git looks for one no higher than the temporary folder, as it would below /tmp.
  const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (!ec) {
    const char* ceilings = std::getenv("GIT_CEILING_DIRECTORIES");
    const std::string value = temp.string() + (ceilings != nullptr && *ceilings != '\0' ? ":" + std::string(ceilings) : "");
    ::setenv("GIT_CEILING_DIRECTORIES", value.c_str(), 1);
  }
  // A test program the tests started again may still be removing its folder inside this one (or
  // its watch may, should it have been killed): the removal goes on past what vanished beneath it.
  // What cannot be removed here is left to the watch, which tries again once the program has ended.
  std::atexit([] {
    if (::getpid() != owner || ::chdir("/") != 0) return;
    leftovers::remove_folder(folder);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) leftovers::forget_folder(folder);
  });
  return true;
}();

// Python run by the tests writes no bytecode: a test that changes a module within the second it
// was first imported, to a text of the same length (a fix of one character), would otherwise run
// the old bytecode, which Python takes as current by the source's modification second and size.
const bool kNoPythonBytecode = [] { return ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1) == 0; }();

}  // namespace

fs::path test_log_folder() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr || program_log_folder().empty()) return {};
  return fs::path(program_log_folder()) / test_folder_name(*info);
}

void wait_past_coarse_clock() {
  struct timespec made {}, now {};
  ::clock_gettime(CLOCK_REALTIME, &made);
  for (int i = 0; i < 60000; ++i) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > made.tv_sec || (now.tv_sec == made.tv_sec && now.tv_nsec > made.tv_nsec)) break;
    ::usleep(1000);
  }
}

namespace {

// Whether a live process (not a zombie) has the process group and session `in` takes for its.
bool live_process_in(const std::function<bool(long group, long session)>& in) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(it->path() / "stat");
    // After "(comm)": state ppid pgrp session.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (fields >> state >> parent >> group >> session && state != 'Z' && state != 'X' && in(group, session))
      return true;
  }
  return false;
}

}  // namespace

bool process_group_alive(int group) {
  return live_process_in([group](long process_group, long) { return process_group == group; });
}

bool session_alive(long session) {
  return live_process_in([session](long, long sid) { return sid == session; });
}

TempDir::TempDir() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("zembra-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = fs::canonical(candidate);
      leftovers::own_folder(path_);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  leftovers::remove_folder(path_);
  leftovers::forget_folder(path_);
}

namespace {

// Whether the sandbox shows `folder` (resolved) as the host has it.
bool sandbox_shows_as_is(const fs::path& folder) {
  const std::string& text = folder.native();
  for (const std::string top : {"/tmp", "/var/tmp", "/run", "/dev", "/proc"}) {
    if (text == top || text.starts_with(top + "/")) return false;
  }
  return true;
}

}  // namespace

FolderOutsideTemp::FolderOutsideTemp() {
  std::vector<fs::path> places;
  if (const char* prepared = std::getenv("ZEMBRA_TEST_OUTSIDE_DIR"); prepared != nullptr && *prepared != '\0')
    places.emplace_back(prepared);
  for (const char* base : {"/root", "/srv", "/var/lib"}) places.emplace_back(base);
  std::error_code ec;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') places.emplace_back(tmp);
  places.push_back(fs::path(ZEMBRA_BUILD_DATA_DIR).parent_path());
  for (const auto& place : places) {
    const fs::path resolved = fs::canonical(place, ec);
    if (ec || !sandbox_shows_as_is(resolved)) continue;
    std::string pattern = (resolved / "zembra-outside-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
      leftovers::own_folder(path_);
      return;
    }
  }
}

std::string FolderOutsideTemp::why_none() const {
  return "no folder outside the temporary folder that this user may write (not /root, /srv, /var/lib, "
         "TMPDIR or the build tree): set ZEMBRA_TEST_OUTSIDE_DIR to a folder of this user's outside /tmp, "
         "/var/tmp and /run";
}

FolderOutsideTemp::~FolderOutsideTemp() {
  if (path_.empty()) return;
  // The table lists a mount after the one it lies on: detached from the last, the deepest go first.
  const std::vector<mount_table::Mount> mounts = mount_table::read();
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m)
    if (mount_table::names_below(m->mount_point, path_)) ::umount2(m->mount_point.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // Left to the watch, and said: a folder outside the temporary folder is no one's to sweep.
    std::fprintf(stderr, "Could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
    return;
  }
  leftovers::forget_folder(path_);
}

fs::path TempDir::write(std::string_view rel, std::string_view bytes) const {
  fs::path p = path_ / std::string(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::string TempDir::read(std::string_view rel) const { return read_file(path_ / std::string(rel)); }

std::string read_process_file(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

bool holds_mark(std::string_view text, std::string_view mark) {
  if (mark.empty()) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (auto at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
    const auto after = at + mark.size();
    if ((at == 0 || !digit(text[at - 1])) && (after == text.size() || !digit(text[after]))) return true;
  }
  return false;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_proc_file(const fs::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void RecordingUi::print(std::string_view text, std::string_view style) {
  printed.push_back({std::string(text), std::string(style)});
}

void RecordingUi::disable_input(std::string_view custom_message) {
  input_disabled = true;
  busy_message = std::string(custom_message);
  events.push_back("disable_input:" + busy_message);
}

void RecordingUi::enable_input(std::string_view ph) {
  input_disabled = false;
  placeholder = std::string(ph);
  events.push_back("enable_input:" + placeholder);
}

asio::awaitable<std::string> RecordingUi::wait_for_input() {
  events.push_back("wait_for_input");
  if (!input_script.empty()) {
    std::string answer = std::move(input_script.front());
    input_script.pop_front();
    co_return answer;
  }
  if (input_responder)
    if (auto answer = input_responder()) co_return *answer;
  throw std::runtime_error("RecordingUi: no scripted input left");
}

asio::awaitable<std::string> RecordingUi::get_choice(std::vector<std::string> keys) {
  if (keys.empty()) keys = {"y", "n"};
  for (auto& k : keys)
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  choice_requests.push_back(keys);
  events.push_back("get_choice");
  if (!choice_script.empty()) {
    std::string answer = std::move(choice_script.front());
    choice_script.pop_front();
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    co_return answer;
  }
  if (choice_responder)
    if (auto answer = choice_responder(keys)) co_return *answer;
  throw std::runtime_error("RecordingUi: no scripted choice left");
}

void RecordingUi::set_spinner_action(std::optional<std::string> action) {
  spinner_action = std::move(action);
  events.push_back("spinner:" + spinner_action.value_or("-"));
}

std::string RecordingUi::all_text() const {
  std::string out;
  for (const auto& p : printed) {
    if (!out.empty()) out += "\n";
    out += p.text;
  }
  return out;
}

std::vector<std::string> RecordingUi::texts_in(std::string_view style) const {
  std::vector<std::string> out;
  for (const auto& p : printed)
    if (p.style == style) out.push_back(p.text);
  return out;
}

bool RecordingUi::was_printed(std::string_view text, std::string_view style) const {
  for (const auto& p : printed)
    if (p.text == text && p.style == style) return true;
  return false;
}

void SessionFixture::SetUp() {
  home_env_ = std::make_unique<ScopedEnv>("HOME", home_.path().string());
  log_env_ = std::make_unique<ScopedEnv>("ZEMBRA_LOG_DIR", logs_.path().string());
  logger::reset_for_tests();
  reset_state_for_tests();
  auto store = std::make_unique<SessionStore>();
  store->project.project_root = root_.path();
  store->tui = &ui;
  init_state(std::move(store));
}

void SessionFixture::TearDown() {
  reset_state_for_tests();
  logger::reset_for_tests();
  log_env_.reset();
  home_env_.reset();
  keep_logs_of_failed_test(logs_.path());
}

SessionStore& SessionFixture::session() { return get_state(); }

void LoggingSessionFixture::SetUp() {
  SessionFixture::SetUp();  // resets the logging first
  sink = std::make_shared<RecordingSink>();
  logger::add_sink(sink);
}

void LoggingSessionFixture::TearDown() {
  logger::remove_sink(sink);
  SessionFixture::TearDown();
}

std::vector<RecordingSink::Line> RecordingSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> RecordingSink::lines(spdlog::level::level_enum level) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

std::string RecordingSink::text() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) {
    auto level = spdlog::level::to_string_view(line.level);
    out.append(level.data(), level.size()).append("|").append(line.text).append("\n");
  }
  return out;
}

std::vector<std::string> RecordingSink::level_lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    auto level = spdlog::level::to_string_view(line.level);
    out.push_back(std::string(level.data(), level.size()) + ": " + line.text);
  }
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void RecordingSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!logger_name_.empty() && std::string_view(msg.logger_name.data(), msg.logger_name.size()) != logger_name_) return;
  lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
}

}  // namespace zembra::testkit
