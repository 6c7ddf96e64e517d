#pragma once

// Shared test helpers of the core area: a temporary folder, a recording headless Ui, and a fixture
// that installs a fresh session (and a temporary HOME, project root and log folder).

#include <deque>
#include <mutex>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "foundation/session_store.hpp"
#include "foundation/ui.hpp"

namespace zembra::testkit {

// Whether this program was built with the sanitizers (AddressSanitizer and UndefinedBehaviorSanitizer
// come together here): they run unoptimised, keep memory of their own and report faults themselves.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizedBuild = __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

  // Writes (creating parent folders) and reads whole files as bytes.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// A folder the sandbox shows as the host has it, as a user's home folder would be: outside /tmp,
// /var/tmp and /run (which it replaces with private ones, so a test there would pass for the wrong
// reason), /dev and /proc; removed with everything in it. Made in the first of these that this
// user may write: the folder ZEMBRA_TEST_OUTSIDE_DIR names (one prepared for a user who can write
// nowhere else), /root, /srv, /var/lib, the temporary folder when TMPDIR puts it outside those, and
// the build tree. Never in the real HOME. `path()` is empty when none can be made, and `why_none()`
// says why (a test skips with it). What a test mounted in it (in a mount namespace of its own) is
// detached before anything is removed: removing through a bind would empty the folder it shows, and
// the mount point, which removal cannot take, would stay behind once the namespace goes.
class FolderOutsideTemp {
 public:
  FolderOutsideTemp();
  ~FolderOutsideTemp();
  FolderOutsideTemp(const FolderOutsideTemp&) = delete;
  FolderOutsideTemp& operator=(const FolderOutsideTemp&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string why_none() const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes (throws when it cannot be opened).
std::string read_file(const std::filesystem::path& path);
// What a file of /proc holds, or nothing where it cannot be read (its process ended meanwhile).
std::string read_process_file(const std::filesystem::path& path);
// Whether `text` (a command line, an environment) holds `mark` with no digit right before or after
// it: a mark made of this program's number is then never found in another run's longer number.
bool holds_mark(std::string_view text, std::string_view mark);
// Writes a whole file as bytes, making the folders on its way.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a file of /proc (another process's stat, environ, ...): what could be read, empty when the
// process has gone. Never throws: a process that ends between the open and the read fails the
// read (ESRCH), which a stream reading through an istreambuf_iterator throws, and a helper called
// from a destructor must not.
std::string read_proc_file(const std::filesystem::path& file);

// Where the running test's logs are kept should it fail: a folder named after it ("Suite.Case") in
// the test program's log folder, made by whoever copies logs in (a session's, as it ends) and
// removed when the test passes. Empty outside a test, or when the program has no log folder.
std::filesystem::path test_log_folder();

// Waits (a minute at the most) until the coarse clock, which stamps the files' change times, has
// passed the moment of the call: a file changed after it then shows a later change time than one
// changed before.
void wait_past_coarse_clock();

// Whether a process of the process group `group` is alive (a zombie does not count).
bool process_group_alive(int group);
// Whether a process of the session `session` is alive (a zombie does not count).
bool session_alive(long session);

// Sets an environment variable for the lifetime of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);  // nullopt: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A log sink that keeps the records it receives: of every logger, or of the one named. Install it
// with logger::add_sink (after SessionFixture::SetUp, which resets the logging).
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  explicit RecordingSink(std::string logger_name = {}) : logger_name_(std::move(logger_name)) {}

  std::vector<Line> lines();
  // The texts recorded at `level`, oldest first.
  std::vector<std::string> lines(spdlog::level::level_enum level);
  // Every record as a "level|message" line ("warning|Failed to ...").
  std::string text();
  // Every record as "level: message", oldest first ("warning: Failed to ...").
  std::vector<std::string> level_lines();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::string logger_name_;
  std::vector<Line> lines_;
};

// A headless Ui that records everything and answers prompts from a script.
class RecordingUi : public Ui {
 public:
  struct Printed {
    std::string text;
    std::string style;
    bool operator==(const Printed&) const = default;
  };

  std::vector<Printed> printed;
  std::vector<std::string> events;  // "disable_input:<msg>", "enable_input:<placeholder>", "spinner:<action|->"
  bool input_disabled = false;
  std::string placeholder;
  std::string busy_message;
  std::optional<std::string> spinner_action;
  std::vector<std::vector<std::string>> choice_requests;  // the keys of each get_choice call

  // Answers for wait_for_input / get_choice, used in order. An empty script fails the call with
  // std::runtime_error, unless a responder is set: it is then asked (and may return nullopt to fail).
  std::deque<std::string> input_script;
  std::deque<std::string> choice_script;
  std::function<std::optional<std::string>()> input_responder;
  std::function<std::optional<std::string>(const std::vector<std::string>&)> choice_responder;

  void print(std::string_view text, std::string_view style = "default") override;
  void disable_input(std::string_view custom_message = "Working") override;
  void enable_input(std::string_view placeholder = "") override;
  asio::awaitable<std::string> wait_for_input() override;
  asio::awaitable<std::string> get_choice(std::vector<std::string> keys = {}) override;
  void set_spinner_action(std::optional<std::string> action) override;

  // All printed texts joined with "\n" (handy for EXPECT_THAT(..., HasSubstr(...))).
  std::string all_text() const;
  // Texts printed in the given style, in order.
  std::vector<std::string> texts_in(std::string_view style) const;
  // Whether exactly `text` was printed in `style`.
  bool was_printed(std::string_view text, std::string_view style) const;
  void clear() {
    printed.clear();
    events.clear();
  }
};

// Installs a fresh SessionStore for each test: HOME and the log folder point into a temp folder,
// the project root is a temp folder (the process's working folder is left alone), and the session's
// tui is a RecordingUi. The slot is emptied again after the test.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SessionStore& session();
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& root() const { return root_.path(); }

  TempDir home_;
  TempDir root_;
  TempDir logs_;
  RecordingUi ui;

 private:
  std::unique_ptr<ScopedEnv> home_env_;
  std::unique_ptr<ScopedEnv> log_env_;
};

// A SessionFixture that also records every log record of the test in `sink`.
class LoggingSessionFixture : public SessionFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every record as a "level|message" line.
  std::string log_text() { return sink->text(); }

  std::shared_ptr<RecordingSink> sink;
};

}  // namespace zembra::testkit
