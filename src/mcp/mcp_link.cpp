/*
 * Keeps one current connection entry per server name and shares it between callers, whose errors
 * are reworded into short messages. get_session passes the trust gate, then finds or starts an
 * entry under a per-server lock; an owner task opens the transport, runs the handshake, settles
 * the entry's StartupFuture and holds the connection until it ends or is cancelled. Stopping takes
 * the entry out of _sessions first, then cancels the owner and, if that is not enough, signals the
 * process tree, all under one deadline. McpSession runs each request on the connection and comes
 * back to the manager to discard or renew a lost one.
 */
#include "mcp/mcp_link.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>

#include "foundation/logger.hpp"
#include "mcp/client_session.hpp"
#include "mcp/stdio_transport.hpp"
#include "platform/process/proc_stat.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/http.hpp"

namespace zembra::mcp {

namespace {

std::shared_ptr<spdlog::logger> link_log() { return logger::get("zembra.mcp_link"); }

std::string describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Negative seconds become zero, so a budget that is used up gives an immediate deadline.
rt::Duration to_duration(double s) { return rt::from_seconds(std::max(0.0, s)); }

double seconds_left(rt::Clock::time_point deadline) {
  return std::max(0.0, std::chrono::duration<double>(deadline - rt::now()).count());
}

// Runs `op` under a deadline: TimeoutError when it expires (the operation is cancelled first).
// `keep` holds what the operation needs until its task has ended.
template <class T>
rt::awaitable<T> with_timeout(rt::awaitable<T> op, double limit, std::shared_ptr<void> keep) {
  // Shared with the task rather than kept in this frame: after a timeout this coroutine can end
  // while the task is still unwinding, and the task must not write into a dead frame.
  auto slot = std::make_shared<std::optional<T>>();
  // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
  // the coroutine's own frame, while captures would stay in the temporary lambda object, which is
  // destroyed at the end of this statement.
  rt::Task task = rt::spawn(
      [](rt::awaitable<T> op, std::shared_ptr<std::optional<T>> slot, std::shared_ptr<void>) -> rt::awaitable<void> {
        slot->emplace(co_await std::move(op));
      }(std::move(op), slot, std::move(keep)),
      "mcp deadline");
  bool finished = false;
  try {
    finished = co_await rt::wait_done(task, to_duration(limit));
  } catch (...) {
    // The spawned task does not end with its waiter, so a cancelled caller has to cancel it here
    // or the operation would run on with nobody waiting.
    task.cancel();
    throw;
  }
  if (!finished) {
    task.cancel();
    // Gives the cancelled operation up to one second to unwind. The timeout is reported either
    // way, and `keep` stays with the task if it needs longer.
    co_await rt::wait_done(task, std::chrono::seconds(1));
    throw TimeoutError("deadline expired");
  }
  // Passes on a failure of the operation, so the slot is dereferenced only after it was filled.
  co_await rt::join(task);
  co_return std::move(**slot);
}

// Tells a missing program from other start failures by its error code, whether it surfaces as a
// spawn error or a filesystem error. A permission error, for instance, gives false.
bool is_file_not_found(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const proc::SpawnError& e) {
    return e.code() == std::errc::no_such_file_or_directory;
  } catch (const std::filesystem::filesystem_error& e) {
    return e.code() == std::errc::no_such_file_or_directory;
  } catch (...) {
  }
  return false;
}

// These errors already carry the final wording for the caller, so the owner task passes them on
// instead of rewording them.
bool is_server_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const McpServerError&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::optional<long> response_status(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const http::StatusError& e) {
    return e.status();
  } catch (...) {
  }
  return std::nullopt;
}

std::string lower_ascii_link(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

McpServerError missing_executable(const std::string& name) { return server_error(name, "' executable was not found."); }
McpServerError startup_cancelled(const std::string& name) { return server_error(name, "' startup was cancelled."); }

// The descendants of `pid`, children before grandchildren, from /proc.
std::vector<int> process_descendants(int pid) {
  // One pass over /proc turns the parent links into a parent-to-children map, which is then walked
  // breadth first. If 10 started 11 and 12, and 11 started 13, the result for 10 is 11 and 12 in
  // either order, then 13; 10 itself is not included.
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int child = std::stoi(name);
    proc_stat::Fields stat;
    // A process can exit between the listing and this read. It is left out instead of failing the
    // whole walk.
    if (proc_stat::read(child, stat) != 1) continue;
    children[static_cast<int>(stat.parent)].push_back(child);
  }
  std::vector<int> out;
  std::vector<int> frontier{pid};
  // The entries are read one after another while processes come and go, so reused pids could make
  // the links form a loop. Visiting each pid once guarantees that the walk ends.
  std::set<int> seen{pid};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (int p : frontier)
      for (int c : children[p])
        if (seen.insert(c).second) {
          out.push_back(c);
          next.push_back(c);
        }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace

// The ending begins with the quote that closes the name: for server x, "' is not configured."
// gives "MCP server 'x' is not configured."
McpServerError server_error(const std::string& server_name, const std::string& ending) {
  return McpServerError("MCP server '" + server_name + ending);
}

// --- the start-up future ---------------------------------------------------------------------------

void StartupFuture::set_result(std::shared_ptr<McpSession> session) {
  // The first outcome wins and later ones are ignored, so the cancellation path and the task's
  // done callback can both try to settle without overwriting a result. The value is stored before
  // the event is set, so a woken waiter finds it in place.
  if (done()) return;
  session_ = std::move(session);
  settled_.set();
}

void StartupFuture::set_error(std::exception_ptr error) {
  if (done()) return;
  error_ = std::move(error);
  settled_.set();
}

rt::awaitable<std::shared_ptr<McpSession>> StartupFuture::wait() {
  // Only this waiter's wait ends when it is cancelled; the future stays as it is.
  co_await settled_.wait();
  // The stored error stays, so every waiter receives the same failure, including one that arrives
  // after it was settled.
  if (error_) std::rethrow_exception(error_);
  co_return session_;
}

// --- failure classification ------------------------------------------------------------------------

FailureDetails McpLinkManager::_failure_details(std::exception_ptr error) {
  // Finds the one error worth reporting, descending into nested groups. The first member that
  // comes from the handshake or is retryable wins, otherwise the first member. A lost connection
  // grouped with a clean-up error therefore reports the lost connection, which keeps the start
  // eligible for a retry. An empty group is reported as itself.
  try {
    std::rethrow_exception(error);
  } catch (const InitializationFailure& e) {
    return {e.cause, "initialize"};
  } catch (const ErrorGroup& group) {
    std::optional<FailureDetails> fallback;
    for (const auto& member : group.errors()) {
      auto details = _failure_details(member);
      if (details.phase == "initialize" || _is_retryable(details.error)) return details;
      if (!fallback) fallback = details;
    }
    if (fallback) return *fallback;
  } catch (...) {
  }
  return {error, "connect"};
}

bool McpLinkManager::_is_retryable(std::exception_ptr error) {
  // An HTTP status decides alone: 429 and 503 are retryable, 404 is not, and the checks below are
  // not consulted.
  if (auto code = response_status(error)) return *code == 408 || *code == 425 || *code == 429 || *code >= 500;
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    return true;
  } catch (const http::TimeoutError&) {
    return true;
  } catch (const http::TransportError&) {
    return true;  // the network family and the remote-protocol error
  } catch (const std::system_error& e) {
    // Other system errors, such as a missing file, would fail the same way again; they fall
    // through and end up false.
    const auto& c = e.code();
    if (c == std::errc::connection_refused || c == std::errc::connection_reset ||
        c == std::errc::connection_aborted || c == std::errc::broken_pipe)
      return true;
  } catch (...) {
  }
  return _is_lost_session_error(error);
}

bool McpLinkManager::_is_lost_session_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const EndOfStream&) {
    return true;
  } catch (const ClosedResourceError&) {
    return true;
  } catch (const BrokenResourceError&) {
    return true;
  } catch (const SessionExpired&) {
    return true;  // the server forgot our session: a new one must be started
  } catch (const McpError& e) {
    // McpError is one type for many failures, so only its text tells that the connection is gone.
    // Lower case makes the match independent of capitals.
    auto text = lower_ascii_link(e.what());
    return text.find("connection closed") != std::string::npos || text.find("end of stream") != std::string::npos;
  } catch (...) {
  }
  return false;
}

// The standard exceptions are included because converting or looking up parts of a reply can throw
// them. They are broad, so _safe_failure consults this only for the handshake and for operations;
// in the connect phase a bad argument is not blamed on the server's reply.
bool McpLinkManager::_malformed_response(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProtocolError&) {
    return true;
  } catch (const nlohmann::json::exception&) {
    return true;  // parse, type and missing-key errors of a decoded message
  } catch (const pyjson::ParseError&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  } catch (const std::domain_error&) {
    return true;
  } catch (const std::out_of_range&) {
    return true;
  } catch (...) {
  }
  return false;
}

McpServerError McpLinkManager::_safe_failure(const std::string& server_name, std::exception_ptr error,
                                             const std::string& phase) {
  // Has to come before the status and timeout checks. Once a request is under way, a lost
  // connection or timeout leaves open whether the server carried it out, and the caller must learn
  // that. A 503 during an operation thus gives this message, while a 503 during start-up gives
  // "returned an HTTP error".
  if (phase == "operation" && _is_retryable(error))
    return server_error(server_name, "' disconnected during an operation; completion is unknown.");
  if (auto code = response_status(error)) {
    if (*code == 401 || *code == 403) return server_error(server_name, "' rejected authentication.");
    return server_error(server_name, "' returned an HTTP error.");
  }
  try {
    std::rethrow_exception(error);
  } catch (const UnexpectedReply& e) {
    // Described by status and content type only: the text reaches the model, so it holds nothing
    // the server wrote. The start of what came back goes to the log for whoever debugs the server.
    if (!e.excerpt.empty())
      link_log()->warn("MCP server {} returned {}; it began {}", pytext::py_repr(server_name), e.what(), e.excerpt);
    return server_error(server_name, "' returned " + std::string(e.what()) + ".");
  } catch (const OversizedMessage&) {
    // The shift turns bytes into MiB: 16777216 >> 20 is 16.
    return server_error(server_name, "' sent a message over the " + std::to_string(MAX_MESSAGE_BYTES >> 20) +
                                         " MiB limit.");
  } catch (const TimeoutError&) {
    return server_error(server_name, "' connection timed out.");
  } catch (const http::TimeoutError&) {
    return server_error(server_name, "' connection timed out.");
  } catch (const http::Error&) {
    return server_error(server_name, "' could not be reached.");
  } catch (...) {
  }
  if ((phase == "initialize" || phase == "operation") && _malformed_response(error))
    return server_error(server_name, "' returned a malformed response.");
  std::string action = phase == "initialize" ? "initialize" : phase == "operation" ? "complete an operation" : "start";
  return server_error(server_name, "' failed to " + action + ".");
}

// Doubles the initial delay once per earlier attempt and caps it: attempt 0 waits the initial
// delay, attempt 2 four times that, unless the maximum is lower. The loop stops at the cap, so a
// large attempt number cannot run the product up.
double McpLinkManager::_backoff_seconds(int attempt) {
  double product = INITIAL_BACKOFF_SECONDS;
  for (int i = 0; i < attempt && product < MAX_BACKOFF_SECONDS; ++i) product *= 2;
  return std::min(MAX_BACKOFF_SECONDS, product);
}

// --- session acquisition ---------------------------------------------------------------------------

McpLinkManager::~McpLinkManager() {
  // A destructor cannot wait, so this only requests cancellation; aclose is the path that waits
  // for the clean-up.
  for (auto& [_, entry] : _sessions)
    if (entry->task && !entry->task.done()) entry->task.cancel();
}

// Creates the lock on first use. Nothing here removes one again, so close_server and
// _discard_session can take a missing lock to mean that get_session never got as far as starting
// this server.
std::shared_ptr<rt::AsyncMutex> McpLinkManager::lock_for(const std::string& server_name) {
  for (auto& [name, lock] : _locks)
    if (name == server_name) return lock;
  _locks.emplace_back(server_name, std::make_shared<rt::AsyncMutex>());
  return _locks.back().second;
}

// True once the owner task has finished, or as soon as the connection has closed while the owner
// is still cleaning up. A failed start does not count as ended until its task finishes; a caller
// arriving in that gap receives the stored error.
bool SessionEntry::ended() const {
  if (task.done()) return true;
  if (!ready->done() || ready->has_error()) return false;
  return ready->session() && ready->session()->ended();
}

rt::awaitable<std::shared_ptr<McpSession>> McpLinkManager::get_session(std::string server_name, Json definition) {
  if (_closed) throw server_error(server_name, "' manager is closed.");
  if (definition.is_null()) throw server_error(server_name, "' is not configured.");
  // Every path to a server passes here: what the gate refuses is never started nor contacted, and
  // a live session of a definition no longer trusted is not handed out.
  if (!_trust_gate) throw server_error(server_name, "' is not trusted for this project.");
  // Start-up works from the definition the gate returns, not from the one passed in.
  const Json admitted = co_await _trust_gate(server_name, definition);
  auto self = shared_from_this();
  auto lock = lock_for(server_name);
  std::shared_ptr<SessionEntry> entry;
  {
    auto guard = co_await lock->lock();
    // Both the gate and the lock can suspend, so aclose may have run since the first check.
    // Without this second look a server could start after shutdown had collected the entries.
    if (_closed) throw server_error(server_name, "' manager is closed.");
    auto it = _sessions.find(server_name);
    // A connection that has ended is replaced at once; its owner task finishes its own clean-up.
    if (it != _sessions.end() && it->second->ended()) {
      _sessions.erase(it);
      it = _sessions.end();
    }
    if (it == _sessions.end()) {
      const Json& accepted = _server_definition(server_name, admitted);
      entry = _start_server(server_name, accepted);
      // Keeps the definition as the caller gave it, because _renew_session hands it to
      // get_session, where it goes through the gate again.
      entry->definition = definition;
      _sessions[server_name] = entry;
    } else {
      entry = it->second;
    }
    // Counted before the lock is released, so another waiter that is cancelled meanwhile sees this
    // one and leaves the start running.
    entry->waiters += 1;
  }
  co_return co_await _await_session(server_name, entry, lock);
}

rt::awaitable<std::shared_ptr<McpSession>> McpLinkManager::_await_session(std::string server_name,
                                                                          std::shared_ptr<SessionEntry> entry,
                                                                          std::shared_ptr<rt::AsyncMutex> lock) {
  // The handlers only record what happened: co_await is not allowed inside a catch block, and both
  // the removal and the release below must wait for the lock. The error is rethrown after the
  // waiter has been released.
  bool cancelled = false;
  bool server_failure = false;
  std::exception_ptr error;
  std::shared_ptr<McpSession> result;
  try {
    entry->session = co_await entry->ready->wait();
    // The future may hold a session whose owner ended before this waiter resumed; that session is
    // of no use, so the caller gets an error instead.
    if (entry->task.done()) throw server_error(server_name, "' disconnected.");
    result = entry->session;
  } catch (const rt::Cancelled&) {
    cancelled = true;
    error = std::current_exception();
  } catch (const McpServerError&) {
    server_failure = true;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (server_failure) {
    auto guard = co_await lock->lock();
    auto it = _sessions.find(server_name);
    // While this waited for the lock another caller may have put a new entry under the same name.
    // Only the failed one may be removed.
    if (it != _sessions.end() && it->second == entry) _sessions.erase(it);
  }
  co_await _release_waiter(server_name, entry, lock, cancelled);
  if (error) std::rethrow_exception(error);
  co_return result;
}

rt::awaitable<void> McpLinkManager::_release_waiter(std::string server_name, std::shared_ptr<SessionEntry> entry,
                                                    std::shared_ptr<rt::AsyncMutex> lock, bool cancelled) {
  bool cancel_task = false;
  {
    auto guard = co_await lock->lock();
    entry->waiters -= 1;
    // A start is stopped only by its last waiter and only before it settles. With two waiters, the
    // first to be cancelled takes the count from 2 to 1 and the start goes on; the second takes it
    // to 0 and stops it. A connection that is already up stays for later callers.
    cancel_task = cancelled && entry->waiters == 0 && !entry->ready->done();
    if (cancel_task) {
      auto it = _sessions.find(server_name);
      if (it != _sessions.end() && it->second == entry) _sessions.erase(it);
      entry->task.cancel();
    }
  }
  // Runs after the lock is released, since stopping can take until the shutdown deadline and a new
  // get_session for this server should not have to wait for it.
  if (cancel_task) co_await _stop_entry(server_name, entry, SHUTDOWN_TIMEOUT_SECONDS);
}

std::shared_ptr<SessionEntry> McpLinkManager::_start_server(const std::string& server_name, const Json& definition) {
  auto entry = std::make_shared<SessionEntry>();
  // Only the pointer matters: it marks which start recorded a process, so that an old task ending
  // late does not erase the record of its successor.
  auto owner = std::make_shared<int>(0);
  entry->task = rt::spawn(_serve_server(server_name, definition, entry->ready, owner));
  // The callback holds a weak reference so that a task does not keep the manager alive through it.
  std::weak_ptr<McpLinkManager> weak = weak_from_this();
  // The process entry goes with the task that recorded it, never with an older one.
  auto ready = entry->ready;
  entry->task.add_done_callback([weak, server_name, owner, ready] {
    // A task cancelled before its body ran settled nothing: its waiters must not wait forever.
    if (!ready->done()) ready->set_error(std::make_exception_ptr(startup_cancelled(server_name)));
    auto self = weak.lock();
    if (!self) return;
    auto it = self->_processes.find(server_name);
    if (it != self->_processes.end() && it->second.owner == owner) self->_processes.erase(it);
  });
  return entry;
}

// Accepts stdio with a string command, or http with a string url and, if present, an object of
// string headers; anything else throws. The argument is returned by reference, so it must outlive
// the result. The args and env of a stdio server are not checked here but when _serve_server reads
// them.
const Json& McpLinkManager::_server_definition(const std::string& server_name, const Json& definition) {
  if (definition.is_null()) throw server_error(server_name, "' is not configured.");
  if (definition.is_object() && definition.contains("type")) {
    const auto& type = definition["type"];
    if (type == "stdio" && definition.contains("command") && definition["command"].is_string()) return definition;
    if (type == "http" && definition.contains("url") && definition["url"].is_string()) {
      Json headers = definition.contains("headers") ? definition["headers"] : Json::object();
      if (headers.is_object() &&
          std::all_of(headers.begin(), headers.end(), [](const Json& v) { return v.is_string(); }))
        return definition;
    }
  }
  throw server_error(server_name, "' has an invalid configuration.");
}

std::string McpLinkManager::get_server_status(const std::string& server_name) {
  auto it = _sessions.find(server_name);
  if (it == _sessions.end()) return "not connected";
  const auto& entry = *it->second;
  // Asked before the future: a connection that has closed still has a future settled without an
  // error, which would read as "connected".
  if (entry.ended()) return "disconnected";
  if (!entry.ready->done()) return "connecting";
  return entry.ready->has_error() ? "disconnected" : "connected";
}

std::vector<int> McpLinkManager::tracked_pids() const {
  std::vector<int> pids;
  for (const auto& [_, tracked] : _processes) pids.push_back(tracked.process->pid());
  return pids;
}

// --- the owner task ---------------------------------------------------------------------------------

rt::awaitable<void> McpLinkManager::_serve_server(std::string server_name, Json definition,
                                                  std::shared_ptr<StartupFuture> ready, std::shared_ptr<int> owner) {
  // Keeps the manager alive while the body runs, since its members are used after each suspension.
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    // The transport's arguments, built once per start: every attempt uses the same snapshot of the
    // environment.
    std::function<rt::awaitable<std::shared_ptr<Transport>>()> open;
    // An opener set on the manager takes the place of both built-in transports.
    if (_opener) {
      auto opener = _opener;
      open = [opener, server_name, definition]() { return opener(server_name, definition); };
    } else if (definition["type"] == "http") {
      auto url = definition["url"].get<std::string>();
      Json headers = definition.contains("headers") ? definition["headers"] : Json::object();
      auto timeouts = http_timeouts;
      open = [url, headers, timeouts]() -> rt::awaitable<std::shared_ptr<Transport>> {
        co_return open_http_transport(url, headers, timeouts);
      };
    } else {
      StdioParameters parameters;
      try {
        parameters.command = definition.at("command").get<std::string>();
        for (const auto& a : definition.value("args", Json::array())) parameters.args.push_back(a.get<std::string>());
        parameters.env = server_environment(definition.value("env", Json::object()));
      } catch (const std::exception&) {
        // Thrown outside the retry loop, so the outer handler settles the future at once:
        // arguments of the wrong type would fail on each attempt.
        throw server_error(server_name, "' has invalid configuration.");
      }
      open = [parameters]() -> rt::awaitable<std::shared_ptr<Transport>> {
        co_return open_stdio_transport(parameters);
      };
    }

    for (int attempt = 0; attempt < MAX_CONNECTION_ATTEMPTS; ++attempt) {
      std::exception_ptr failed;
      try {
        co_await _serve_transport(server_name, open, ready, owner);
        co_return;
      } catch (const rt::Cancelled&) {
        throw;
      } catch (...) {
        failed = std::current_exception();
      }
      if (ready->done()) co_return;  // the connection was lost while serving: no retry, no message
      // Chooses the message from the innermost cause. Whether to try again is decided separately,
      // from the cause and not from the message.
      auto details = _failure_details(failed);
      std::exception_ptr failure;
      if (is_file_not_found(details.error))
        failure = std::make_exception_ptr(missing_executable(server_name));
      else if (is_server_error(details.error))
        failure = details.error;
      else
        failure = std::make_exception_ptr(_safe_failure(server_name, details.error, details.phase));
      // Waiters hear only of the failure that ends the start; earlier ones are dropped. The last
      // attempt settles the future right away instead of sleeping first.
      if (!_is_retryable(details.error) || attempt + 1 == MAX_CONNECTION_ATTEMPTS) {
        ready->set_error(failure);
        co_return;
      }
      co_await rt::sleep(to_duration(_backoff_seconds(attempt)));
    }
    co_return;
  } catch (const rt::Cancelled&) {
    // Waiters get an ordinary server error, while the rethrow lets the task itself end as
    // cancelled.
    if (!ready->done()) ready->set_error(std::make_exception_ptr(startup_cancelled(server_name)));
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  // Errors from preparing the transport's arguments arrive here, since the loop above deals with
  // those of the attempts.
  if (is_file_not_found(error))
    ready->set_error(std::make_exception_ptr(missing_executable(server_name)));
  else if (is_server_error(error))
    ready->set_error(error);
  else
    ready->set_error(std::make_exception_ptr(_safe_failure(server_name, error, "connect")));
}

// Runs one attempt from opening the transport to cleaning it up. It ends by throwing in every
// case, even when the server simply closes the connection; the caller tells a lost connection from
// a failed start by whether `ready` has settled.
rt::awaitable<void> McpLinkManager::_serve_transport(std::string server_name,
                                                     std::function<rt::awaitable<std::shared_ptr<Transport>>()> open,
                                                     std::shared_ptr<StartupFuture> ready, std::shared_ptr<int> owner) {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<ClientSession> session;
  std::exception_ptr error;
  try {
    // Connect: the transport (for stdio, the server process).
    auto keep = std::make_shared<std::function<rt::awaitable<std::shared_ptr<Transport>>()>>(open);
    transport = co_await with_timeout((*keep)(), connection_timeout, keep);
    // Known to the stop paths before anything else can fail or stall.
    if (auto process = transport->process()) _processes[server_name] = TrackedProcess{process, owner};
    session = std::make_shared<ClientSession>(transport);
    session->start();
    try {
      co_await with_timeout(session->initialize(), initialization_timeout, session);
    } catch (const rt::Cancelled&) {
      throw;
    } catch (...) {
      // The wrapper lets _failure_details report the phase as "initialize". Cancellation is passed
      // on unwrapped above, otherwise it would look like a failed handshake and be handled as one.
      throw InitializationFailure(std::current_exception());
    }
    // Wakes the waiters, and only after the handshake has succeeded, so they never receive a
    // session that is not initialized.
    ready->set_result(std::make_shared<McpSession>(server_name, session, weak_from_this()));
    // Hold the connection until the task is cancelled or the connection ends.
    co_await session->wait_closed();
    throw EndOfStream();
  } catch (...) {
    // Cancellation lands here as well, so the clean-up below runs however the connection ended.
    error = std::current_exception();
  }
  // Exit: the session first, then the transport (closing the session closes its transport).
  std::exception_ptr cleanup_error;
  try {
    if (session)
      co_await session->close();
    else if (transport)
      co_await transport->close();
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    cleanup_error = std::current_exception();
  }
  // A clean-up error joins the original one in a group, which _failure_details can search. After a
  // cancellation it is dropped, because the owner task has to end as cancelled.
  if (cleanup_error && !rt::is_cancellation(error))
    std::rethrow_exception(std::make_exception_ptr(ErrorGroup({error, cleanup_error})));
  std::rethrow_exception(error);
}

// --- stopping one server ---------------------------------------------------------------------------

rt::awaitable<void> McpLinkManager::_stop_entry(std::string server_name, std::shared_ptr<SessionEntry> entry,
                                                double timeout) {
  auto self = shared_from_this();
  const double budget = std::max(0.0, timeout);
  const auto deadline = rt::now() + to_duration(budget);
  entry->task.cancel();
  const double grace = std::min(budget, SHUTDOWN_GRACE_SECONDS);
  // With a budget of zero there is no wait, and a task that is still running goes straight to the
  // forced clean-up.
  bool finished = entry->task.done() || (grace > 0 && co_await rt::wait_done(entry->task, to_duration(grace)));
  if (!finished) co_await _force_process_cleanup(server_name, deadline);
  const double remaining = seconds_left(deadline);
  finished = entry->task.done() || (remaining > 0 && co_await rt::wait_done(entry->task, to_duration(remaining)));
  if (finished) {
    _consume_task_result(entry->task);
  } else {
    link_log()->warn("MCP server {} cleanup exceeded its deadline.", pytext::py_repr(server_name));
  }
}

rt::awaitable<void> McpLinkManager::_force_process_cleanup(std::string server_name, rt::Clock::time_point deadline) {
  auto it = _processes.find(server_name);
  if (it == _processes.end()) co_return;
  // Copied out of the map, because the owner's done callback may erase the record during the waits
  // below.
  auto process = it->second.process;
  _signal_process_tree(*process, "terminate");
  double remaining = seconds_left(deadline);
  // With no time left the wait is skipped and the kill follows the terminate signal directly.
  bool exited = remaining > 0 && co_await process->wait_for(to_duration(std::min(remaining, SHUTDOWN_GRACE_SECONDS)));
  if (exited) co_return;
  _signal_process_tree(*process, "kill");
  remaining = seconds_left(deadline);
  if (remaining > 0) co_await process->wait_for(to_duration(remaining));
}

void McpLinkManager::_signal_process_tree(ChildProcess& process, const std::string& signal_name) {
  const int sig = signal_name == "kill" ? SIGKILL : SIGTERM;
  std::vector<int> tree;
  try {
    // The whole tree is collected before the first signal: once a parent dies its children are
    // given another parent and could no longer be found from this pid.
    tree = process_descendants(process.pid());
  } catch (const std::exception&) {
    // If /proc cannot be walked, the server process itself is still signalled below.
    tree.clear();
  }
  // Backwards through the list, so the deepest descendants are signalled before their parents and
  // the server process comes last.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (::kill(*it, sig) != 0) link_log()->debug("Unable to {} an MCP child process.", signal_name);
  }
  try {
    if (sig == SIGKILL)
      process.kill();
    else
      process.terminate();
  } catch (const std::exception& e) {
    link_log()->debug("Unable to {} an MCP subprocess.\n{}", signal_name, e.what());
  }
}

void McpLinkManager::_consume_task_result(const rt::Task& task) {
  // Cancellation is the expected end of a stopped task and is not worth a log line.
  if (task.cancelled()) return;
  if (auto error = task.error()) link_log()->debug("MCP owner task ended with a cleanup error.\n{}", describe_failure(error));
}

// --- closing ----------------------------------------------------------------------------------------

rt::awaitable<void> McpLinkManager::close_server(std::string server_name, std::optional<double>) {
  std::shared_ptr<rt::AsyncMutex> lock;
  for (auto& [name, l] : _locks)
    if (name == server_name) lock = l;
  if (!lock) co_return;
  auto self = shared_from_this();
  try {
    std::shared_ptr<SessionEntry> entry;
    {
      auto guard = co_await lock->lock();
      auto it = _sessions.find(server_name);
      if (it != _sessions.end()) {
        entry = it->second;
        _sessions.erase(it);
      }
    }
    if (entry) {
      co_await _stop_entry(server_name, entry, SHUTDOWN_TIMEOUT_SECONDS);
    } else if (_processes.count(server_name)) {
      // The entry can be gone while its process is still recorded, as after an earlier stop that
      // ran out of time.
      co_await _force_process_cleanup(server_name, rt::now() + to_duration(SHUTDOWN_TIMEOUT_SECONDS));
    }
  } catch (const std::exception& e) {
    link_log()->error("Failed to clean up MCP server {}.\n{}", pytext::py_repr(server_name), e.what());
  }
}

rt::awaitable<void> McpLinkManager::aclose(std::optional<double> timeout) {
  // Set before the first suspension, so get_session refuses new starts while the entries are being
  // collected.
  _closed = true;
  auto self = shared_from_this();
  co_await _shutdown_all_sessions(timeout);
}

rt::awaitable<void> McpLinkManager::_shutdown_all_sessions(std::optional<double> timeout) {
  // A caller can shorten the limit but not extend it: no value gives the full limit and -1 gives
  // 0.
  const double budget = timeout ? std::min(SHUTDOWN_TIMEOUT_SECONDS, std::max(0.0, *timeout)) : SHUTDOWN_TIMEOUT_SECONDS;
  const auto deadline = rt::now() + to_duration(budget);
  auto entries = co_await _take_all_entries();
  if (entries.empty()) {
    // Processes can outlive their entries, so they are checked even when there is nothing to stop.
    _kill_unclosed_processes();
    co_return;
  }
  const double remaining = seconds_left(deadline);
  std::vector<rt::Task> stop_tasks;
  // The servers are stopped side by side, each with the same remaining time, so the total is
  // bounded by one budget and not by their sum.
  for (auto& [name, entry] : entries) stop_tasks.push_back(rt::spawn(_stop_entry(name, entry, remaining)));
  if (remaining > 0) co_await rt::wait_all_done(stop_tasks, to_duration(remaining));
  _finish_shutdown(entries, stop_tasks);
  _kill_unclosed_processes();
}

rt::awaitable<std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>> McpLinkManager::_take_all_entries() {
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> entries;
  // Works on a copy, since waiting for a lock suspends and get_session may append to _locks
  // meanwhile, which would invalidate the iteration. Taking each lock also lets a get_session that
  // already holds it finish registering its entry, so that entry is collected too.
  auto locks = _locks;
  for (auto& [name, lock] : locks) {
    auto guard = co_await lock->lock();
    auto it = _sessions.find(name);
    if (it != _sessions.end()) {
      entries.emplace_back(name, it->second);
      _sessions.erase(it);
    }
  }
  co_return entries;
}

void McpLinkManager::_finish_shutdown(const std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>& entries,
                                      const std::vector<rt::Task>& stop_tasks) {
  for (const auto& [name, entry] : entries) {
    if (entry->task.done()) continue;
    // The budget is spent at this point, so nothing is awaited: the owner is cancelled once more
    // and its processes are killed without a terminate signal first.
    entry->task.cancel();
    auto it = _processes.find(name);
    if (it != _processes.end()) _signal_process_tree(*it->second.process, "kill");
  }
  bool pending = false;
  for (const auto& task : stop_tasks) {
    if (task.done()) {
      _consume_task_result(task);
    } else {
      task.cancel();
      pending = true;
    }
  }
  if (pending) link_log()->warn("MCP shutdown reached its overall cleanup deadline.");
}

void McpLinkManager::_kill_unclosed_processes() {
  std::vector<std::shared_ptr<ChildProcess>> processes;
  for (const auto& [_, tracked] : _processes) processes.push_back(tracked.process);
  // A process whose return code is known is skipped: once its exit has been collected, its pid may
  // belong to an unrelated process.
  for (const auto& process : processes)
    if (!process->returncode()) _signal_process_tree(*process, "kill");
}

rt::awaitable<void> McpLinkManager::_discard_session(std::string server_name, std::shared_ptr<McpSession> session) {
  std::shared_ptr<rt::AsyncMutex> lock;
  for (auto& [name, l] : _locks)
    if (name == server_name) lock = l;
  if (!lock) co_return;
  auto self = shared_from_this();
  std::shared_ptr<SessionEntry> entry;
  {
    auto guard = co_await lock->lock();
    auto it = _sessions.find(server_name);
    // Several requests can fail on the same lost session. The first one removes it; the others
    // find no entry or a newer session here and leave that alone.
    if (it == _sessions.end() || it->second->session != session) co_return;
    entry = it->second;
    _sessions.erase(it);
  }
  co_await _stop_entry(server_name, entry, SHUTDOWN_TIMEOUT_SECONDS);
}

rt::awaitable<std::shared_ptr<McpSession>> McpLinkManager::_renew_session(std::string server_name,
                                                                          std::shared_ptr<McpSession> session) {
  auto self = shared_from_this();
  Json definition;
  // Read before _discard_session erases the entry that holds it. If another caller has already
  // renewed the session, this finds the newer entry, the discard leaves it in place and
  // get_session joins it. If there is no entry, nothing is known to start from and the server is
  // reported as disconnected.
  if (auto it = _sessions.find(server_name); it != _sessions.end()) definition = it->second->definition;
  if (definition.is_null()) throw server_error(server_name, "' disconnected.");
  co_await _discard_session(server_name, std::move(session));
  co_return co_await get_session(std::move(server_name), std::move(definition));
}

void install_mcp_link_manager() {
  // The manager has to be owned by a shared_ptr, because its methods rely on shared_from_this and
  // weak_from_this.
  set_mcp_link_manager_factory([] { return std::make_shared<McpLinkManager>(); });
}

}  // namespace zembra::mcp

// --- the safe session wrapper -------------------------------------------------------------------------

namespace zembra {

using mcp::Json;

// The weak reference keeps a session held by a caller from keeping the manager alive. Once the
// manager is gone, requests still run but nothing is renewed or discarded.
McpSession::McpSession(std::string server_name, std::shared_ptr<mcp::ClientSession> session,
                       std::weak_ptr<mcp::McpLinkManager> manager)
    : _server_name(std::move(server_name)), _session(std::move(session)), _manager(std::move(manager)) {}

bool McpSession::ended() const { return _session->has_ended(); }

rt::awaitable<Json> McpSession::call(Operation operation, bool may_renew) {
  // A connection that already ended is not used: the request goes to a fresh session instead of
  // failing as if it had been sent.
  if (may_renew && ended()) {
    if (auto manager = _manager.lock()) {
      auto fresh = co_await manager->_renew_session(_server_name, shared_from_this());
      // Passing false limits a request to one renewal; if the fresh session fails too, its error
      // goes to the caller.
      co_return co_await fresh->call(std::move(operation), false);
    }
  }
  std::exception_ptr error;
  try {
    co_return co_await operation(_session);
  } catch (const rt::Cancelled&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  auto details = mcp::McpLinkManager::_failure_details(error);
  bool expired = false;
  try {
    std::rethrow_exception(details.error);
  } catch (const mcp::SessionExpired&) {
    // Only an expired session leads to a second try. After other lost connections the server may
    // already have carried out the request, so it is not repeated.
    expired = true;
  } catch (...) {
  }
  // The server forgot the session (it restarted): one fresh session, one more try.
  if (expired && may_renew) {
    if (auto manager = _manager.lock()) {
      auto fresh = co_await manager->_renew_session(_server_name, shared_from_this());
      co_return co_await fresh->call(std::move(operation), false);
    }
  }
  // Any retryable failure drops the session, so the next get_session starts a new connection.
  // Other failures, such as a malformed reply, leave it in use.
  if (mcp::McpLinkManager::_is_retryable(details.error)) {
    if (auto manager = _manager.lock()) co_await manager->_discard_session(_server_name, shared_from_this());
  }
  throw mcp::McpLinkManager::_safe_failure(_server_name, details.error, "operation");
}

rt::awaitable<Json> McpSession::list_tools(std::optional<std::string> cursor) {
  // Here and in the methods below, the lambda receives the client session as a parameter and holds
  // copies of the arguments, so call can run the same request again on a fresh session.
  co_return co_await call([cursor](std::shared_ptr<mcp::ClientSession> s) { return s->list_tools(cursor); });
}

rt::awaitable<Json> McpSession::call_tool(std::string name, Json arguments) {
  co_return co_await call([name, arguments](std::shared_ptr<mcp::ClientSession> s) { return s->call_tool(name, arguments); });
}

rt::awaitable<Json> McpSession::list_resources(std::optional<std::string> cursor) {
  co_return co_await call([cursor](std::shared_ptr<mcp::ClientSession> s) { return s->list_resources(cursor); });
}

rt::awaitable<Json> McpSession::read_resource(std::string uri) {
  co_return co_await call([uri](std::shared_ptr<mcp::ClientSession> s) { return s->read_resource(uri); });
}

rt::awaitable<Json> McpSession::send_ping() {
  co_return co_await call([](std::shared_ptr<mcp::ClientSession> s) { return s->send_ping(); });
}

// These accessors return references into the client session, so a caller must not keep them longer
// than this object.
const Json& McpSession::server_capabilities() const { return _session->server_capabilities(); }
const Json& McpSession::server_info() const { return _session->server_info(); }
const std::string& McpSession::protocol_version() const { return _session->protocol_version(); }

}  // namespace zembra
