#include "foundation/logger.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "foundation/log_file.hpp"
#include "platform/files/user_home.hpp"

namespace zembra::logger {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e - %n - %l - %v";

// Warnings said before the log file is open (where the state or the log is kept, and why) wait
// here, a few at most, and are written to it when it opens.
constexpr std::size_t kEarlyWarnings = 32;

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> early_sink() {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kEarlyWarnings);
  sink->set_level(spdlog::level::warn);
  return sink;
}

struct Registry {
  Registry() { main->add_sink(early); }
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> main = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Until the first log file opens (null after).
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> early = early_sink();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> tool = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<LogFileSink> main_file;
  std::shared_ptr<LogFileSink> tool_file;
  std::shared_ptr<const LogFolder> main_file_folder;  // the folder main_file was opened in
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::logger> tool_logger;
  spdlog::level::level_enum level = env::LOGGING_LEVEL;
  fs::path dir_override;
  // The folder given by use_log_folder() (null: no log file), which then is the only one used.
  bool folder_given = false;
  std::shared_ptr<const LogFolder> given;
  // Otherwise log_dir(), opened once and then used only through its descriptor.
  std::shared_ptr<const LogFolder> opened;
  bool tool_enabled = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}

// How long a line may wait in the file's buffer before it reaches the disk.
constexpr std::chrono::milliseconds kFlushDelay{500};

// Lines reach the disk within kFlushDelay of being written, without a write per line and without
// waking up while nothing is logged: the first line after a flush wakes the flusher thread, which
// waits kFlushDelay and then flushes every line written meanwhile. Warnings and worse are still
// flushed at once by the loggers themselves.
class DelayedFlush final : public spdlog::sinks::sink {
 public:
  explicit DelayedFlush(std::shared_ptr<spdlog::sinks::sink> target) : target_(std::move(target)) {
    // Never joined: the flusher lives as long as the process, like the registry it flushes.
    std::thread([this] { run(); }).detach();
  }
  void log(const spdlog::details::log_msg&) override {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    // Taking the flusher's lock orders this wake-up after its check, so none is lost. The flusher
    // never holds it while flushing, so the sink that called us cannot wait on it for long.
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_.load(std::memory_order_acquire); });
      }
      std::this_thread::sleep_for(kFlushDelay);
      pending_.store(false, std::memory_order_release);
      target_->flush();
    }
  }

  std::shared_ptr<spdlog::sinks::sink> target_;
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

// Installed once, with the first log file; it flushes whatever files the main log has by then.
void start_delayed_flush(Registry& r) {
  static bool started = false;
  if (started) return;
  started = true;
  r.main->add_sink(std::make_shared<DelayedFlush>(r.main));
}

// Why log files stopped, until taken, and who is woken. Its own lock: a sink reports with its lock
// held, sometimes while the registry's lock is held too (the early lines written as the file opens).
struct StopReport {
  std::mutex mutex;
  std::function<void()> wake;
  std::vector<std::string> pending;
};

StopReport& stop_report() {
  static StopReport* s = new StopReport();  // never destroyed, like the registry
  return *s;
}

void report_stop(const std::string& why) {
  auto& s = stop_report();
  std::function<void()> wake;
  {
    std::lock_guard lock(s.mutex);
    s.pending.push_back(why);
    wake = s.wake;
  }
  if (wake) wake();
}

// The main log is capped (a storm of failures cannot fill the disk; the older part is kept in one
// rotated file beside it, "<name>.1.<ext>"). The tool-call log is not, and is the user's alone: it
// may hold file contents and command output.
std::shared_ptr<LogFileSink> open_file_sink(std::shared_ptr<const LogFolder> folder, std::string_view name,
                                            bool capped) {
  auto sink = LogFileSink::open(std::move(folder), std::string(name), capped ? MAX_LOG_FILE_BYTES : 0,
                                /*private_to_user=*/!capped, report_stop);
  if (sink) sink->set_pattern(kPattern);
  return sink;
}

// The log folder every file is opened in: the one given, else `dir` (log_dir() as the environment
// has it) opened once, made where missing, and kept while `dir` stays the same. Null: no log file.
std::shared_ptr<const LogFolder> held_folder(Registry& r, const fs::path& dir) {
  if (r.folder_given) return r.given;
  if (dir.empty()) return nullptr;
  if (r.opened && r.opened->shown == dir) return r.opened;
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::platform::rooted_fs::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  r.opened = std::make_shared<const LogFolder>(LogFolder{std::move(fd), dir});
  return r.opened;
}

fs::path environment_log_dir() {
  // A relative folder is ignored, here as in XDG_STATE_HOME (the XDG rules say so; the state folder
  // does the same): it would name a folder in the working folder, the user's project.
  if (const char* d = std::getenv("ZEMBRA_LOG_DIR"); d && *d == '/') return d;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return fs::path(x) / "zembra";
  // Without an absolute HOME the account's home folder; without that, no log file at all (never
  // the current folder, which is the user's project).
  const fs::path home = user_home::home_folder();
  if (home.empty()) return {};
  return home / ".local" / "state" / "zembra";
}

// The folder log files go to as log_dir() names it, the registry's lock held; `from_environment`
// is environment_log_dir(), looked up before the lock was taken.
fs::path chosen_dir(const Registry& r, const fs::path& from_environment) {
  if (r.folder_given) return r.given ? r.given->shown : fs::path();
  if (!r.dir_override.empty()) return r.dir_override;
  return from_environment;
}

}  // namespace

void set_log_dir(fs::path dir) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.dir_override = std::move(dir);
  // A folder named now replaces the descriptor given earlier (the next app judges it again).
  r.folder_given = false;
  r.given.reset();
}

void use_log_folder(int dirfd, fs::path shown) {
  std::shared_ptr<const LogFolder> folder;
  if (dirfd >= 0) {
    ::platform::rooted_fs::OwnedFd fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (fd) folder = std::make_shared<const LogFolder>(LogFolder{std::move(fd), std::move(shown)});
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.folder_given = true;
  r.given = std::move(folder);
}

fs::path log_dir() {
  const fs::path from_environment = environment_log_dir();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return chosen_dir(r, from_environment);
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name), r.main);
  lg->set_level(r.level);
  lg->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(name), lg);
  return lg;
}

std::shared_ptr<spdlog::logger> root() { return get("root"); }

void setup_logging(spdlog::level::level_enum level) {
  const fs::path from_environment = environment_log_dir();
  // Stray spdlog::info() calls would otherwise print to the terminal the application owns.
  spdlog::set_default_logger(root());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, lg] : r.loggers) lg->set_level(level);
  auto folder = held_folder(r, chosen_dir(r, from_environment));
  if (!r.main_file || r.main_file_folder != folder) {
    if (r.main_file) r.main->remove_sink(r.main_file);
    r.main_file = open_file_sink(folder, env::LOG_FILE, true);
    r.main_file_folder = std::move(folder);
    if (r.main_file) {
      if (r.early) {
        r.main->remove_sink(r.early);
        for (const auto& line : r.early->last_raw()) r.main_file->log(line);
        r.main_file->flush();
        r.early.reset();
      }
      r.main->add_sink(r.main_file);
    }
  }
  if (r.main_file) start_delayed_flush(r);
}

std::shared_ptr<spdlog::logger> tool_calls() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.tool_logger) {
    r.tool_logger = std::make_shared<spdlog::logger>("tool_calls", r.tool);
    r.tool_logger->set_level(spdlog::level::info);
    r.tool_logger->flush_on(spdlog::level::info);
  }
  return r.tool_logger;
}

void setup_tool_call_logging() {
  const fs::path from_environment = environment_log_dir();
  tool_calls();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.tool_file) r.tool->remove_sink(r.tool_file);
  r.tool_file = open_file_sink(held_folder(r, chosen_dir(r, from_environment)), env::TOOL_CALL_LOG_FILE, false);
  if (r.tool_file) r.tool->add_sink(r.tool_file);
  r.tool_enabled = r.tool_file != nullptr;
}

void stop_tool_call_logging() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.tool_file) r.tool->remove_sink(r.tool_file);
  r.tool_file.reset();
  r.tool_enabled = false;
}

bool tool_call_logging_enabled() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tool_enabled;
}

void when_a_log_stops(std::function<void()> wake) {
  auto& s = stop_report();
  std::lock_guard lock(s.mutex);
  s.wake = std::move(wake);
}

std::vector<std::string> take_log_stops() {
  auto& s = stop_report();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.pending, {});
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().main->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().main->remove_sink(sink); }

void reset_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.main_file) r.main->remove_sink(r.main_file);
  if (r.tool_file) r.tool->remove_sink(r.tool_file);
  r.main_file.reset();
  r.tool_file.reset();
  r.main_file_folder.reset();
  if (r.early) r.main->remove_sink(r.early);
  r.early = early_sink();
  r.main->add_sink(r.early);
  r.folder_given = false;
  r.given.reset();
  r.opened.reset();
  r.tool_enabled = false;
  r.level = env::LOGGING_LEVEL;
  for (auto& [name, lg] : r.loggers) lg->set_level(r.level);
  r.dir_override.clear();
  // Last: a file dropped above may have failed its last write.
  when_a_log_stops({});
  take_log_stops();
}

}  // namespace zembra::logger
