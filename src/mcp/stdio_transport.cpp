#include "mcp/stdio_transport.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "platform/process.hpp"
#include "platform/pyjson.hpp"

extern char** environ;

namespace zembra::mcp {

namespace {

// A fixed table of server process groups that a crash handler can read without allocating.
constexpr std::size_t kMaxTracked = 256;
std::atomic<int> g_groups[kMaxTracked];

void track_group(int pid) {
  for (auto& slot : g_groups) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}
void untrack_group(int pid) {
  for (auto& slot : g_groups) {
    int expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

class StdioChild : public ChildProcess {
 public:
  explicit StdioChild(std::shared_ptr<proc::Process> p) : p_(std::move(p)), pid_(p_->pid()) {}
  int pid() const override { return pid_; }
  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }
  std::optional<int> returncode() const override { return p_->returncode(); }
  rt::awaitable<bool> wait_for(rt::Duration limit) override {
    auto rc = co_await p_->wait_for(limit);
    co_return rc.has_value();
  }

 private:
  void signal(int sig) {
    if (p_->returncode()) throw std::system_error(ESRCH, std::generic_category(), "process has exited");
    p_->send_signal(sig);
  }
  std::shared_ptr<proc::Process> p_;
  int pid_;
};

// Follows the bytes of one JSON message without keeping them, to learn the top-level "id" of an
// answer too large to keep: a key string at depth one, then its value. A message with a "method"
// is the server's own, never an answer.
class TopLevelIdScanner {
 public:
  void feed(std::string_view bytes) {
    for (char c : bytes) step(c);
  }
  // A notification or request of the server's: no request of ours waits for it.
  bool servers_own() const { return saw_method_; }
  std::optional<std::int64_t> id() const {
    if (saw_method_ || !id_text_complete_) return std::nullopt;
    try {
      std::size_t used = 0;
      long long v = std::stoll(id_text_, &used);
      if (used == id_text_.size()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

 private:
  void end_string() {
    in_string_ = false;
    if (depth_ != 1) return;
    if (expect_value_) {
      expect_value_ = false;
    } else {
      key_ = string_;
      if (key_ == "method") saw_method_ = true;
    }
  }
  void step(char c) {
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        end_string();
      } else if (depth_ == 1 && string_.size() < 8) {
        string_ += c;
      }
      return;
    }
    if (reading_id_) {
      if ((c >= '0' && c <= '9') || c == '-') {
        if (id_text_.size() < 24) id_text_ += c;
        return;
      }
      reading_id_ = false;
      id_text_complete_ = true;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        string_.clear();
        return;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 2) expect_value_ = false;
        return;
      case '}':
      case ']':
        --depth_;
        return;
      case ':':
        if (depth_ == 1) expect_value_ = true;
        return;
      case ',':
        if (depth_ == 1) expect_value_ = false;
        return;
      case ' ':
      case '\t':
      case '\r':
        return;
      default:
        if (depth_ == 1 && expect_value_) {
          if (key_ == "id" && ((c >= '0' && c <= '9') || c == '-')) {
            reading_id_ = true;
            id_text_.assign(1, c);
            id_text_complete_ = false;
          }
          expect_value_ = false;
        }
    }
  }

  int depth_ = 0;
  bool in_string_ = false, escape_ = false, expect_value_ = false, reading_id_ = false;
  bool saw_method_ = false, id_text_complete_ = false;
  std::string string_, key_, id_text_;
};

class StdioTransport : public Transport {
 public:
  explicit StdioTransport(std::shared_ptr<proc::Process> p)
      : p_(std::move(p)), child_(std::make_shared<StdioChild>(p_)) {
    track_group(p_->pid());
  }
  ~StdioTransport() override {
    // Whatever still runs in the server's group (a stop that gave up, children left behind) ends
    // with the transport.
    signal_group(SIGKILL);
    untrack_group(child_->pid());
  }

  rt::awaitable<void> send(Json message) override {
    if (closed_) throw ClosedResourceError();
    std::string line = pyjson::dumps_compact(message);
    line += '\n';
    auto guard = co_await write_lock_.lock();
    auto* in = p_->stdin_pipe();
    if (!in) throw BrokenResourceError();
    std::error_code ec;
    co_await asio::async_write(*in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
    if (ec) throw BrokenResourceError();
  }

  rt::awaitable<Json> receive() override {
    for (;;) {
      if (closed_) throw ClosedResourceError();
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos && nl > MAX_MESSAGE_BYTES) {
        // A whole line over the cap arrived in one read: refused all the same.
        TopLevelIdScanner scanner;
        scanner.feed(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (scanner.servers_own()) continue;  // dropped: it fails nothing of ours
        throw OversizedMessage(scanner.id());
      }
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        try {
          co_return pyjson::loads(line);
        } catch (const std::exception&) {
          // Not a message (a banner, a stray print): skipped, as servers are known to write them.
          continue;
        }
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > MAX_MESSAGE_BYTES) {
        // Too large to keep: read on to the end of the line without keeping it, and fail only
        // the request it answers; a message of the server's own is dropped.
        TopLevelIdScanner scanner = co_await skip_oversized_line();
        if (scanner.servers_own()) continue;
        throw OversizedMessage(scanner.id());
      }
      if (eof_) throw EndOfStream();
      auto* out = p_->stdout_pipe();
      if (!out) throw EndOfStream();
      char chunk[65536];
      std::error_code ec;
      std::size_t n = co_await out->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      buffer_.append(chunk, n);
      if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
      if (ec) eof_ = true;
    }
  }

  rt::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    p_->close_stdin();
    // A server that ends on end of input gets a moment; then the group is terminated, then killed.
    try {
      if (!co_await p_->wait_for(std::chrono::milliseconds(500))) {
        signal_group(SIGTERM);
        if (!co_await p_->wait_for(std::chrono::milliseconds(500))) {
          signal_group(SIGKILL);
          co_await p_->wait_for(std::chrono::seconds(1));
        }
      }
    } catch (...) {
      signal_group(SIGKILL);
      throw;
    }
    // Children the server left behind in its group end with it. Those that left the group live on,
    // as with any command the user runs: an orphan cannot be told apart from one of another origin.
    signal_group(SIGKILL);
  }

  std::shared_ptr<ChildProcess> process() const override { return child_; }

 private:
  // Consumes the rest of the current line (the buffer holds its start); keeps what follows it.
  rt::awaitable<TopLevelIdScanner> skip_oversized_line() {
    TopLevelIdScanner scanner;
    scanner.feed(buffer_);
    buffer_.clear();
    scanned_ = 0;
    for (;;) {
      if (eof_) co_return scanner;
      auto* out = p_->stdout_pipe();
      if (!out) co_return scanner;
      char chunk[65536];
      std::error_code ec;
      std::size_t n = co_await out->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
      if (ec) eof_ = true;
      std::string_view piece(chunk, n);
      auto nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        scanner.feed(piece);
        continue;
      }
      scanner.feed(piece.substr(0, nl));
      buffer_.assign(piece.substr(nl + 1));
      co_return scanner;
    }
  }

  // The group keeps the leader's id while any member lives, so the id cannot name anyone else.
  void signal_group(int sig) { ::kill(-child_->pid(), sig); }

  std::shared_ptr<proc::Process> p_;
  std::shared_ptr<StdioChild> child_;
  rt::AsyncMutex write_lock_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  bool closed_ = false;
};

bool inherited_name(const std::string& name) {
  static const char* names[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "LANG", "TMPDIR"};
  if (std::find(std::begin(names), std::end(names), name) != std::end(names)) return true;
  return name.rfind("LC_", 0) == 0;
}

}  // namespace

std::map<std::string, std::string> server_environment(const Json& configured_env) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (inherited_name(name)) env[name] = entry.substr(eq + 1);
  }
  if (configured_env.is_object())
    for (const auto& [name, value] : configured_env.items())
      if (value.is_string()) env[name] = value.get<std::string>();
  return env;
}

std::shared_ptr<Transport> open_stdio_transport(const StdioParameters& parameters) {
  proc::Options o;
  o.argv.push_back(parameters.command);
  o.argv.insert(o.argv.end(), parameters.args.begin(), parameters.args.end());
  o.env = parameters.env;
  o.stdin_mode = proc::Stdio::Pipe;
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Null;
  o.new_process_group = true;
  o.kill_grace = std::chrono::milliseconds(500);
  auto p = std::make_shared<proc::Process>(proc::Process::start(o));
  return std::make_shared<StdioTransport>(std::move(p));
}

void kill_stdio_server_groups() noexcept {
  for (auto& slot : g_groups)
    if (int pid = slot.load()) ::kill(-pid, SIGKILL);
}

std::vector<int> live_stdio_server_pids() {
  std::vector<int> pids;
  for (auto& slot : g_groups)
    if (int pid = slot.load()) pids.push_back(pid);
  return pids;
}

}  // namespace zembra::mcp
