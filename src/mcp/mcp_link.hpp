#pragma once

// The MCP client manager: at most one live client session per configured MCP server, started on
// first demand by an owner task that all concurrent callers share, connected within a bounded
// number of attempts, and stopped with its child process tree within deadlines. Every failure
// reaches callers as McpServerError, one fixed sentence that names only the server.
//
// All of it runs on the program's one event loop (platform/rt).

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/session_store.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/transport.hpp"
#include "platform/rt.hpp"

namespace zembra::mcp {

using Json = nlohmann::ordered_json;

// The one error type of MCP server failures: "MCP server '" + name + a fixed ending. Callers show
// the message unchanged; it never holds a configured value, and what the server sent only as a
// short escaped excerpt of a reply that was not one.
class McpServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds "MCP server '" + server_name + ending.
McpServerError server_error(const std::string& server_name, const std::string& ending);

class ClientSession;
class McpLinkManager;

// The one gate every start of, or contact with, a server passes: given the server's name and the
// definition a caller asks for, it returns the definition to start (its ${VAR} values expanded,
// its "env" holding the PATH a stdio server gets) or throws McpServerError when the definition is
// not trusted. Without a gate nothing starts.
using TrustGate = std::function<rt::awaitable<Json>(std::string server_name, Json definition)>;

}  // namespace zembra::mcp

namespace zembra {

// The safe session wrapper that McpLinkManager::get_session hands out. Every operation runs once
// on the live protocol session; an ordinary failure becomes mcp::McpServerError (phase
// "operation"), cancellation passes through unchanged, and a failure that means the connection
// is lost drops the server's record first so the next get_session connects afresh.
//
// All callers served by one connection get the very same object: compare by pointer to notice a
// reconnect. Results are the JSON-RPC "result" objects as the server sent them.
class McpSession : public std::enable_shared_from_this<McpSession> {
 public:
  McpSession(std::string server_name, std::shared_ptr<mcp::ClientSession> session,
             std::weak_ptr<mcp::McpLinkManager> manager);
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  const std::string& server_name() const { return _server_name; }

  // tools/list; one page. The result holds "tools" and, when more follow, "nextCursor".
  rt::awaitable<nlohmann::ordered_json> list_tools(std::optional<std::string> cursor = std::nullopt);
  // tools/call with the tool's arguments (an object). The result holds "content" and maybe
  // "isError", "structuredContent".
  rt::awaitable<nlohmann::ordered_json> call_tool(std::string name,
                                                  nlohmann::ordered_json arguments = nlohmann::ordered_json::object());
  // resources/list; one page ("resources", maybe "nextCursor").
  rt::awaitable<nlohmann::ordered_json> list_resources(std::optional<std::string> cursor = std::nullopt);
  // resources/read by URI ("contents").
  rt::awaitable<nlohmann::ordered_json> read_resource(std::string uri);
  // ping; the result is empty.
  rt::awaitable<nlohmann::ordered_json> send_ping();

  // What the server answered to initialize (plain fields, not wrapped).
  const nlohmann::ordered_json& server_capabilities() const;
  const nlohmann::ordered_json& server_info() const;
  const std::string& protocol_version() const;

  // The raw protocol session (for tests).
  const std::shared_ptr<mcp::ClientSession>& raw_session() const { return _session; }
  // Whether the connection under this session has ended (a new get_session connects afresh).
  bool ended() const;

 private:
  using Operation = std::function<rt::awaitable<nlohmann::ordered_json>(std::shared_ptr<mcp::ClientSession>)>;
  // Runs the operation; when the server has forgotten the session, starts one fresh session and
  // runs it there once more (`may_renew` false for that second run).
  rt::awaitable<nlohmann::ordered_json> call(Operation operation, bool may_renew = true);

  std::string _server_name;
  std::shared_ptr<mcp::ClientSession> _session;
  std::weak_ptr<mcp::McpLinkManager> _manager;
};

}  // namespace zembra

namespace zembra::mcp {

// The start-up future shared by all callers of one start: settled once, with the session or with
// an McpServerError.
class StartupFuture {
 public:
  bool done() const { return session_ != nullptr || error_ != nullptr; }
  bool has_error() const { return error_ != nullptr; }
  const std::shared_ptr<McpSession>& session() const { return session_; }
  void set_result(std::shared_ptr<McpSession> session);
  void set_error(std::exception_ptr error);
  // Waits for the outcome; a cancelled waiter leaves the future alone.
  rt::awaitable<std::shared_ptr<McpSession>> wait();

 private:
  std::shared_ptr<McpSession> session_;
  std::exception_ptr error_;
  rt::Event settled_;
};

// One start of one server.
struct SessionEntry {
  std::shared_ptr<StartupFuture> ready = std::make_shared<StartupFuture>();
  rt::Task task;
  std::shared_ptr<McpSession> session;
  int waiters = 0;
  // The definition as the caller asked for it (before the gate), for a fresh session.
  Json definition;
  // The live connection ended (the owner task may still be cleaning up).
  bool ended() const;
};

// A failure of the initialize exchange, wrapped so the failure rules know its phase.
class InitializationFailure : public std::runtime_error {
 public:
  explicit InitializationFailure(std::exception_ptr cause)
      : std::runtime_error("initialization failed"), cause(std::move(cause)) {}
  const std::exception_ptr cause;
};

// One failed attempt's classification (see McpLinkManager::_failure_details).
struct FailureDetails {
  std::exception_ptr error;
  std::string phase;  // "connect" or "initialize"
};

class McpLinkManager : public ::zembra::McpLinkManager, public std::enable_shared_from_this<McpLinkManager> {
 public:
  static constexpr int MAX_CONNECTION_ATTEMPTS = 3;
  static constexpr double INITIAL_BACKOFF_SECONDS = 0.25;
  static constexpr double MAX_BACKOFF_SECONDS = 1.0;
  static constexpr double CONNECTION_TIMEOUT_SECONDS = 10;
  static constexpr double INITIALIZATION_TIMEOUT_SECONDS = 10;
  static constexpr double SHUTDOWN_TIMEOUT_SECONDS = 5.0;
  static constexpr double SHUTDOWN_GRACE_SECONDS = 0.5;

  McpLinkManager() = default;
  ~McpLinkManager() override;

  // The server's safe session, starting the server only when needed. `definition` is the
  // normalised record of the settings file, or null when the name is not configured. Fails with
  // McpServerError or the caller's own cancellation.
  rt::awaitable<std::shared_ptr<McpSession>> get_session(std::string server_name, Json definition) override;
  // "not connected", "connecting", "connected" or "disconnected"; starts and waits for nothing.
  std::string get_server_status(const std::string& server_name) override;
  // Stops one server within SHUTDOWN_TIMEOUT_SECONDS (the timeout argument is ignored).
  rt::awaitable<void> close_server(std::string server_name, std::optional<double> timeout = std::nullopt) override;
  // Closes the manager for good and stops every server under one deadline (at most 5 s).
  rt::awaitable<void> aclose(std::optional<double> timeout = std::nullopt) override;

  bool closed() const { return _closed; }

  // The deadlines of one attempt, in seconds (the constants; tests shorten them).
  double connection_timeout = CONNECTION_TIMEOUT_SECONDS;
  double initialization_timeout = INITIALIZATION_TIMEOUT_SECONDS;
  // Time-outs of the HTTP requests of streamable HTTP servers.
  HttpTimeouts http_timeouts;
  // Pids of the tracked stdio server processes (for tests and the exit handler).
  std::vector<int> tracked_pids() const;

  // --- classification (pure) ---
  static FailureDetails _failure_details(std::exception_ptr error);
  static bool _is_retryable(std::exception_ptr error);
  static bool _is_lost_session_error(std::exception_ptr error);
  static bool _malformed_response(std::exception_ptr error);
  static McpServerError _safe_failure(const std::string& server_name, std::exception_ptr error,
                                      const std::string& phase);
  static double _backoff_seconds(int attempt);

  // Drops the record that still holds `session` and stops it (a lost connection).
  rt::awaitable<void> _discard_session(std::string server_name, std::shared_ptr<McpSession> session);

  // Installs the trust gate (see TrustGate).
  void set_trust_gate(TrustGate gate) { _trust_gate = std::move(gate); }

  // Replaces a session the server has forgotten by a fresh one of the same definition.
  rt::awaitable<std::shared_ptr<McpSession>> _renew_session(std::string server_name, std::shared_ptr<McpSession> session);

  // Test seam: replaces how one attempt opens its transport (the default opens stdio or
  // streamable HTTP from the definition).
  void set_transport_opener(TransportOpener opener) { _opener = std::move(opener); }

 private:
  friend class ::zembra::McpSession;
  rt::awaitable<std::shared_ptr<McpSession>> _await_session(std::string server_name, std::shared_ptr<SessionEntry> entry,
                                                            std::shared_ptr<rt::AsyncMutex> lock);
  rt::awaitable<void> _release_waiter(std::string server_name, std::shared_ptr<SessionEntry> entry,
                                      std::shared_ptr<rt::AsyncMutex> lock, bool cancelled);
  std::shared_ptr<SessionEntry> _start_server(const std::string& server_name, const Json& definition);
  static const Json& _server_definition(const std::string& server_name, const Json& definition);
  rt::awaitable<void> _serve_server(std::string server_name, Json definition, std::shared_ptr<StartupFuture> ready,
                                    std::shared_ptr<int> owner);
  rt::awaitable<void> _serve_transport(std::string server_name, std::function<rt::awaitable<std::shared_ptr<Transport>>()> open,
                                       std::shared_ptr<StartupFuture> ready, std::shared_ptr<int> owner);
  rt::awaitable<void> _stop_entry(std::string server_name, std::shared_ptr<SessionEntry> entry, double timeout);
  rt::awaitable<void> _force_process_cleanup(std::string server_name, rt::Clock::time_point deadline);
  static void _signal_process_tree(ChildProcess& process, const std::string& signal_name);
  static void _consume_task_result(const rt::Task& task);
  rt::awaitable<void> _shutdown_all_sessions(std::optional<double> timeout);
  rt::awaitable<std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>> _take_all_entries();
  void _finish_shutdown(const std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>& entries,
                        const std::vector<rt::Task>& stop_tasks);
  void _kill_unclosed_processes();
  std::shared_ptr<rt::AsyncMutex> lock_for(const std::string& server_name);

  std::map<std::string, std::shared_ptr<SessionEntry>> _sessions;
  // Insertion order matters for shut-down: names in the order they were first acquired.
  std::vector<std::pair<std::string, std::shared_ptr<rt::AsyncMutex>>> _locks;
  // Each process entry remembers which owner task recorded it, so an older task that ends late
  // never forgets a newer task's process.
  struct TrackedProcess {
    std::shared_ptr<ChildProcess> process;
    std::shared_ptr<int> owner;
  };
  std::map<std::string, TrackedProcess> _processes;
  bool _closed = false;
  TransportOpener _opener;
  TrustGate _trust_gate;
};

// Makes the process-wide factory of session_store.hpp produce this manager.
void install_mcp_link_manager();

}  // namespace zembra::mcp
