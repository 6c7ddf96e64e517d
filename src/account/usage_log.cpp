#include "account/usage_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/logger.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {
namespace usage_log_detail {
namespace {

using Json = nlohmann::ordered_json;

std::string trim_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// float(text): decimal forms, "inf"/"nan"; no hexadecimal.
double text_to_double(const std::string& raw) {
  std::string t = trim_ascii(raw);
  std::string cleaned;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_' && i > 0 && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
      continue;
    }
    cleaned += t[i];
  }
  const bool hex = cleaned.find_first_of("xX") != std::string::npos;
  char* end = nullptr;
  errno = 0;
  double v = cleaned.empty() || hex ? 0.0 : std::strtod(cleaned.c_str(), &end);
  if (cleaned.empty() || hex || end != cleaned.c_str() + cleaned.size()) {
    throw std::invalid_argument("could not convert string to float: " + pytext::py_repr(raw));
  }
  return v;
}

std::int64_t to_count(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + pytext::py_float_str(d) + " to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t = trim_ascii(v.get<std::string>());
    if (t.empty()) return 0;  // an empty text tests false
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    bool digits = i < t.size();
    for (std::size_t k = i; k < t.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(t[k]));
    if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: " + pytext::py_repr(v.get<std::string>()));
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  if ((v.is_array() || v.is_object()) && v.empty()) return 0;
  throw std::invalid_argument("int() argument must be a string or a number");
}

double to_amount(const Json& v) {
  double d = 0.0;
  if (v.is_null()) return 0.0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    if (v.get<std::string>().empty()) return 0.0;
    d = text_to_double(v.get<std::string>());
  } else if ((v.is_array() || v.is_object()) && v.empty()) {
    return 0.0;
  } else {
    throw std::invalid_argument("float() argument must be a string or a number");
  }
  if (!std::isfinite(d)) return d;
  // round(x, 2): correctly rounded from the double's exact value, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", d);
  return std::strtod(buffer, nullptr);
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return pytext::py_float_str(v);
}

std::string home_of(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return home;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return {};
  }
  if (passwd* pw = getpwnam(std::string(user).c_str())) return pw->pw_dir;
  return {};
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string errno_text(std::string_view what, const std::filesystem::path& path, int err) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "' (" + std::string(what) + ")";
}

// The line is written after the screen is gone, where nothing may hold the program: the open
// does not wait (a FIFO no one reads refuses at once, with ENXIO), nor does a write (a pipe that is
// full refuses). Whatever opens takes the line: a regular file, a pipe (`--usage >(cat)`), a
// terminal, a FIFO someone reads.
int open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) throw WriteFailure(errno_text("open", path, errno), 0);
  return fd;
}

// A write to a pipe whose reader has gone (a `--usage >(...)` that ended) raises SIGPIPE at the
// writing thread, and its default action, in force until a program is started, ends the program.
// While the line is written it is held blocked on this thread, and the one such a write raised is
// taken back, so the write fails with EPIPE and the program ends as it would have. One that was
// pending already is left for whoever holds it.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &before_) == 0;
  }
  ~SigpipeHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  // After a write that failed with EPIPE.
  void take_back_raised() {
    if (!held_ || was_pending_) return;
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_only_{};
  sigset_t before_{};
  bool was_pending_ = false;
  bool held_ = false;
};

// Writes every byte, continuing after short writes; reports how far it got on failure.
void write_all(int fd, const std::filesystem::path& path, std::string_view data, std::size_t& written) {
  SigpipeHeld sigpipe;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) sigpipe.take_back_raised();
      throw WriteFailure(errno_text("write", path, err), written);
    }
    written += static_cast<std::size_t>(n);
  }
}

// Only a regular file keeps what it holds: a pipe or a terminal has nothing to sync (and says so
// with EINVAL).
void sync(int fd, const std::filesystem::path& path, std::size_t written) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return;
  if (::fsync(fd) != 0) throw WriteFailure(errno_text("fsync", path, errno), written);
}

// Another run holds a file's lock only while it appends and syncs its own line. One that holds it
// longer (a stopped process, a program that keeps it) must not hold this run's end for good: after
// these tries the writer fails, and the next one appends without the lock. Lines stay whole even
// so: each is one write to a file opened for appending, which the kernel places at the file's end
// in one piece.
constexpr int kLockTries = 40;
constexpr auto kLockRetryPause = std::chrono::milliseconds(50);

void take_lock(int fd, const std::filesystem::path& path) {
  for (int tries = 1;; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) throw WriteFailure(errno_text("flock", path, err), 0);
    if (tries == kLockTries) {
      logger::root()->warn("Usage file {} stayed locked by another process; appending the line without the lock.",
                              path.string());
      throw WriteFailure(errno_text("flock", path, err), 0);
    }
    const timespec pause{0, std::chrono::nanoseconds(kLockRetryPause).count()};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

Json build_metrics(const UsageCounters& counters) { return build_metrics_at(counters, std::chrono::system_clock::now()); }

Json build_metrics_at(const UsageCounters& counters, std::chrono::system_clock::time_point now) {
  const auto input_tokens = to_count(counters.input_tokens);
  const auto output_tokens = to_count(counters.output_tokens);
  const double cost = to_amount(counters.cost);
  const double dev_time = to_amount(counters.dev_time);
  // Cut to the whole second (floor also for times before the epoch).
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  Json metrics = Json::object();
  metrics["timestamp"] = stamp;
  metrics["input_tokens"] = input_tokens;
  metrics["output_tokens"] = output_tokens;
  metrics["cost"] = cost;
  metrics["dev_time"] = dev_time;
  return metrics;
}

std::string serialize_metrics(const Json& metrics) {
  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : metrics.items()) {
    if (!first) line += ",";
    first = false;
    line += Json(key).dump(-1, ' ', true) + ":";
    if (value.is_number_float()) {
      line += float_text(value.get<double>());
    } else {
      line += value.dump(-1, ' ', true);
    }
  }
  line += "}\n";
  return line;
}

std::filesystem::path prepare_path(std::string_view path_str) {
  std::string text(path_str);
  if (!text.empty() && text[0] == '~') {
    const std::size_t slash = text.find('/');
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string home = home_of(user);
    if (!home.empty()) text = home + (slash == std::string::npos ? std::string() : text.substr(slash));
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    std::size_t name_start = i + 1;
    std::size_t name_end = name_start;
    std::size_t ref_end = 0;
    if (name_start < text.size() && text[name_start] == '{') {
      std::size_t close = text.find('}', name_start + 1);
      if (close != std::string::npos && close > name_start + 1) {
        name_start += 1;
        name_end = close;
        ref_end = close + 1;
      }
    } else {
      while (name_end < text.size() && name_char(text[name_end])) ++name_end;
      ref_end = name_end;
    }
    if (ref_end == 0 || name_end == name_start) {
      out += text[i++];
      continue;
    }
    const std::string name = text.substr(name_start, name_end - name_start);
    if (const char* value = std::getenv(name.c_str())) {
      out += value;
    } else {
      out += text.substr(i, ref_end - i);
    }
    i = ref_end;
  }
  if (out.empty()) out = ".";
  return std::filesystem::path(out);
}

void ensure_parent_dir(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::filesystem::create_directories(parent);
  if (!std::filesystem::is_directory(parent)) {
    throw std::filesystem::filesystem_error("Not a directory", parent, std::make_error_code(std::errc::not_a_directory));
  }
}

void write_with_fcntl(const std::filesystem::path& path, std::string_view data) {
  Fd fd(open_for_append(path));
  take_lock(fd.get(), path);
  std::size_t written = 0;
  std::exception_ptr failure;
  try {
    write_all(fd.get(), path, data, written);
    sync(fd.get(), path, written);
  } catch (...) {
    failure = std::current_exception();
  }
  const int unlock_error = ::flock(fd.get(), LOCK_UN) != 0 ? errno : 0;
  if (failure) std::rethrow_exception(failure);
  if (unlock_error) throw WriteFailure(errno_text("unlock", path, unlock_error), written);
  if (fd.close() != 0) throw WriteFailure(errno_text("close", path, errno), written);
}

void write_with_msvcrt(const std::filesystem::path&, std::string_view) {
  // The C runtime's byte-range locking exists only on Windows.
  throw WriteFailure("No module named 'msvcrt'", 0);
}

void write_with_os_open(const std::filesystem::path& path, std::string_view data) {
  Fd fd(open_for_append(path));
  std::size_t written = 0;
  std::exception_ptr failure;
  try {
    write_all(fd.get(), path, data, written);
    sync(fd.get(), path, written);
  } catch (...) {
    failure = std::current_exception();
  }
  const int close_rc = fd.close();
  const int close_errno = errno;
  if (failure) std::rethrow_exception(failure);
  if (close_rc != 0) throw WriteFailure(errno_text("close", path, close_errno), written);
}

void blocking_append_usage(std::string_view path_str, std::string_view data) {
  const std::filesystem::path path = prepare_path(path_str);
  ensure_parent_dir(path);
  using Writer = void (*)(const std::filesystem::path&, std::string_view);
  static constexpr std::pair<const char*, Writer> writers[] = {
      {"_write_with_fcntl", &write_with_fcntl},
      {"_write_with_msvcrt", &write_with_msvcrt},
      {"_write_with_os_open", &write_with_os_open},
  };
  auto log = logger::root();
  for (const auto& [name, writer] : writers) {
    try {
      writer(path, data);
      return;
    } catch (const WriteFailure& e) {
      log->debug("usage file write method {} failed: {}", name, e.what());
      // Once any byte of the line is in the file, another writer would append it a second time.
      if (e.written() > 0) {
        log->error("Usage metrics line for {} may be incomplete or unsynced: {}", path.string(), e.what());
        return;
      }
    } catch (const std::exception& e) {
      log->debug("usage file write method {} failed: {}", name, e.what());
    }
  }
  log->error("All write methods failed for usage file {}", path.string());
}

}  // namespace usage_log_detail

asio::awaitable<void> usage_log(std::string output_path, UsageCounters counters) {
  const auto metrics = usage_log_detail::build_metrics(counters);
  std::string line = usage_log_detail::serialize_metrics(metrics);
  std::exception_ptr failure;
  try {
    auto work = [path = output_path, data = std::move(line)] { usage_log_detail::blocking_append_usage(path, data); };
    co_await rt::run_blocking(std::move(work));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger::root()->error("Failed to append usage metrics to {}\nTraceback: {}", output_path, e.what());
    }
  }
}

}  // namespace zembra
