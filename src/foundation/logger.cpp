#include "foundation/logger.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "platform/user_home.hpp"

namespace zembra::logger {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e - %n - %l - %v";

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> main = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> tool = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> main_file;
  std::shared_ptr<spdlog::sinks::sink> tool_file;
  fs::path main_file_path;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::logger> tool_logger;
  spdlog::level::level_enum level = env::LOGGING_LEVEL;
  fs::path dir_override;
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

// The main log is capped (a storm of failures cannot fill the disk; the older part is kept in one
// rotated file beside it, "<name>.1.<ext>"). The tool-call log is not: a file the rotation makes
// anew would not be the user's alone.
std::shared_ptr<spdlog::sinks::sink> open_file_sink(const fs::path& path, bool capped) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  try {
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (capped) sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), MAX_LOG_FILE_BYTES, 1);
    else sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    sink->set_pattern(kPattern);
    return sink;
  } catch (const spdlog::spdlog_ex&) {
    return nullptr;
  }
}

}  // namespace

void set_log_dir(fs::path dir) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.dir_override = std::move(dir);
}

fs::path log_dir() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (!r.dir_override.empty()) return r.dir_override;
  }
  if (const char* d = std::getenv("ZEMBRA_LOG_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return fs::path(x) / "zembra";
  // Without an absolute HOME the account's home folder; without that, no log file at all (never
  // the current folder, which is the user's project).
  const fs::path home = user_home::home_folder();
  if (home.empty()) return {};
  return home / ".local" / "state" / "zembra";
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
  const fs::path dir = log_dir();
  const fs::path path = dir.empty() ? fs::path() : dir / std::string(env::LOG_FILE);
  // Stray spdlog::info() calls would otherwise print to the terminal the application owns.
  spdlog::set_default_logger(root());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, lg] : r.loggers) lg->set_level(level);
  if (!r.main_file || r.main_file_path != path) {
    if (r.main_file) r.main->remove_sink(r.main_file);
    r.main_file = path.empty() ? nullptr : open_file_sink(path, true);
    r.main_file_path = path;
    if (r.main_file) r.main->add_sink(r.main_file);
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
  const fs::path dir = log_dir();
  const fs::path path = dir.empty() ? fs::path() : dir / std::string(env::TOOL_CALL_LOG_FILE);
  tool_calls();
  if (!path.empty()) {
    // Created for the user alone before the sink opens it (the sink would use the umask).
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.tool_file) r.tool->remove_sink(r.tool_file);
  r.tool_file = path.empty() ? nullptr : open_file_sink(path, false);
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

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().main->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().main->remove_sink(sink); }

void reset_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.main_file) r.main->remove_sink(r.main_file);
  if (r.tool_file) r.tool->remove_sink(r.tool_file);
  r.main_file.reset();
  r.tool_file.reset();
  r.main_file_path.clear();
  r.tool_enabled = false;
  r.level = env::LOGGING_LEVEL;
  for (auto& [name, lg] : r.loggers) lg->set_level(r.level);
  r.dir_override.clear();
}

}  // namespace zembra::logger
