#include "mcp/stdio_transport.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/logger.hpp"
#include "mcp/answer_id.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pyjson.hpp"

extern char** environ;

namespace zembra::mcp {

namespace {

// A fixed table of server process groups that a crash handler can read without allocating. Each
// entry holds the leader's pid and a pidfd naming that very process: a pid alone may by then be
// another process's, one of ours included.
constexpr std::size_t kMaxTracked = 256;
std::atomic<std::uint64_t> g_groups[kMaxTracked];  // pid << 32 | pidfd; 0 when free

std::uint64_t tracked(int pid, int pidfd) {
  return (std::uint64_t{static_cast<std::uint32_t>(pid)} << 32) | static_cast<std::uint32_t>(pidfd);
}
int tracked_pid(std::uint64_t entry) { return static_cast<int>(entry >> 32); }
int tracked_pidfd(std::uint64_t entry) { return static_cast<int>(entry & 0xffffffffu); }

void track_group(std::uint64_t entry) {
  for (auto& slot : g_groups) {
    std::uint64_t expected = 0;
    if (slot.compare_exchange_strong(expected, entry)) return;
  }
}
void untrack_group(std::uint64_t entry) {
  for (auto& slot : g_groups) {
    std::uint64_t expected = entry;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// A group's id names our server's group only while the server is our child, not yet reaped: its
// zombie holds the id. Once reaped, the id may be another group's. Async-signal-safe.
bool leader_unreaped(std::uint64_t entry) {
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(tracked_pidfd(entry)), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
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

class StdioTransport : public Transport, public std::enable_shared_from_this<StdioTransport> {
 public:
  explicit StdioTransport(std::shared_ptr<proc::Process> p)
      : p_(std::move(p)), child_(std::make_shared<StdioChild>(p_)) {
    // Just started, so the pid is still our child's.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, p_->pid(), 0));
    if (pidfd_ >= 0) track_group(tracked(p_->pid(), pidfd_));
  }
  ~StdioTransport() override {
    if (exit_watch_) exit_watch_.cancel();
    // Whatever still runs in the server's group (a stop that gave up, children left behind) ends
    // with the transport; once the server is reaped, that has been done.
    signal_group(SIGKILL);
    if (pidfd_ >= 0) {
      untrack_group(tracked(child_->pid(), pidfd_));
      ::close(pidfd_);
    }
  }

  // Ends the stream as soon as the server process exits. The pipes alone cannot tell: a process
  // the server started may hold them open for as long as it runs.
  void watch_exit() {
    std::weak_ptr<StdioTransport> weak = shared_from_this();
    exit_watch_ = rt::spawn(
        [](std::weak_ptr<StdioTransport> weak, rt::awaitable<int> exit) -> rt::awaitable<void> {
          co_await std::move(exit);
          if (auto self = weak.lock()) self->server_exited();
        }(weak, p_->exited()),
        "mcp server exit watch");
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
    if (ec == asio::error::operation_aborted) {
      co_await rt::checkpoint();
      // Not our cancellation: the server exited and its input was closed under the write.
      if (!exited_) co_await rt::raise_cancelled();
    }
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
        }
        // Not a message. A banner or a stray print is skipped, as servers are known to write
        // them; what looks like a message the parser refused (invalid UTF-8, nesting too deep)
        // fails the request it answers at once, when its id can be read.
        const auto first = line.find_first_not_of(" \t");
        if (line[first] != '{' && line[first] != '[') continue;
        TopLevelIdScanner scanner;
        scanner.feed(line);
        if (auto id = scanner.id()) throw RefusedMessage(*id);
        logger::get("zembra.mcp_link")
            ->warn("An MCP message that does not parse was skipped; it answered no request that could be told.");
        continue;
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
      char chunk[65536];
      buffer_.append(chunk, co_await read_chunk(chunk, sizeof chunk));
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
    // Children the server left behind in its group end with it (at its reap, while its zombie still
    // held the group's id, or here if it has not been reaped). Those that left the group live on,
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
      char chunk[65536];
      std::string_view piece(chunk, co_await read_chunk(chunk, sizeof chunk));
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

  // Reads the next bytes from the server; sets eof_ at the end of its output. Once the server has
  // exited, what it left in the pipe is still read, without waiting and no more than the pipe can
  // hold (the rest would be another writer's); then our end is closed.
  rt::awaitable<std::size_t> read_chunk(char* chunk, std::size_t size) {
    auto* out = p_->stdout_pipe();
    if (!out) {
      eof_ = true;
      co_return 0;
    }
    std::error_code ec;
    if (!exited_) {
      std::size_t n = co_await out->async_read_some(asio::buffer(chunk, size), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) {
        co_await rt::checkpoint();
        // Not our cancellation: the exit watch woke the read.
        if (!exited_) co_await rt::raise_cancelled();
      } else {
        if (ec) eof_ = true;
        co_return n;
      }
    }
    std::size_t n = 0;
    if (left_behind_ > 0) {
      out->non_blocking(true, ec);
      if (!ec) n = out->read_some(asio::buffer(chunk, std::min(size, left_behind_)), ec);
      left_behind_ -= n;
    }
    if (left_behind_ == 0 || ec) {
      eof_ = true;
      out->close(ec);
    }
    co_return n;
  }

  void server_exited() {
    if (exited_) return;
    exited_ = true;
    if (auto* out = p_->stdout_pipe()) {
      const int size = ::fcntl(out->native_handle(), F_GETPIPE_SZ);
      left_behind_ = size > 0 ? static_cast<std::size_t>(size) : std::size_t{65536};
      std::error_code ignored;
      out->cancel(ignored);  // a waiting read goes on to what the server left
    }
    // Nothing will read what we would write; a write waiting for room ends.
    p_->close_stdin();
  }

  // Reaches the group only while the server is unreaped; its group was killed before the reap.
  void signal_group(int sig) { p_->send_signal(sig); }

  std::shared_ptr<proc::Process> p_;
  std::shared_ptr<StdioChild> child_;
  int pidfd_ = -1;  // for the crash clean-up
  rt::AsyncMutex write_lock_;
  rt::Task exit_watch_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  bool exited_ = false;
  // How much more may still be read of what the exited server left in the pipe.
  std::size_t left_behind_ = 0;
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
  o.end_group_with_leader = true;
  o.kill_grace = std::chrono::milliseconds(500);
  auto p = std::make_shared<proc::Process>(proc::Process::start(o));
  auto transport = std::make_shared<StdioTransport>(std::move(p));
  transport->watch_exit();
  return transport;
}

void kill_stdio_server_groups() noexcept {
  for (auto& slot : g_groups)
    if (const std::uint64_t entry = slot.load(); entry && leader_unreaped(entry)) ::kill(-tracked_pid(entry), SIGKILL);
}

std::vector<int> live_stdio_server_pids() {
  std::vector<int> pids;
  for (auto& slot : g_groups)
    if (const std::uint64_t entry = slot.load()) pids.push_back(tracked_pid(entry));
  return pids;
}

}  // namespace zembra::mcp
