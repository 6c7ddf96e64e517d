#pragma once

// Our MCP protocol client over one transport: JSON-RPC 2.0 requests with their ids, the server's
// notifications (progress and the like, tolerated) and its own requests (ping is answered; what we
// do not offer is refused with "Method not found"), the initialize handshake, and cancellation of
// an abandoned request with notifications/cancelled.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/transport.hpp"
#include "platform/rt.hpp"

namespace zembra::mcp {

inline constexpr const char* LATEST_PROTOCOL_VERSION = "2025-06-18";
// The most answers to a server's own requests that wait to be written; more are dropped.
inline constexpr std::size_t MAX_QUEUED_SERVER_REQUESTS = 64;
// The revisions we can speak, newest first; a server may answer initialize with any of them.
extern const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS;

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  explicit ClientSession(std::shared_ptr<Transport> transport);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Starts the reader task. Called once before the first request.
  void start();
  // initialize + notifications/initialized. Throws McpError for an error answer, ProtocolError
  // for an answer without a supported protocol version or capabilities.
  rt::awaitable<Json> initialize();

  rt::awaitable<Json> list_tools(std::optional<std::string> cursor = std::nullopt);
  rt::awaitable<Json> call_tool(std::string name, Json arguments);
  rt::awaitable<Json> list_resources(std::optional<std::string> cursor = std::nullopt);
  rt::awaitable<Json> read_resource(std::string uri);
  rt::awaitable<Json> send_ping();

  // One request; the answer's "result". A cancelled caller sends notifications/cancelled.
  rt::awaitable<Json> request(std::string method, Json params);
  rt::awaitable<void> notify(std::string method, Json params);

  // Ends the reader and closes the transport; pending requests fail with McpError
  // "Connection closed". Idempotent.
  rt::awaitable<void> close();
  // Completes with the error that ended the connection (EndOfStream when the peer left).
  rt::awaitable<void> wait_closed();
  bool is_closed() const { return closed_; }
  // Closed, or the reader has ended: no request can be answered any more.
  bool has_ended() const { return closed_ || ended_.is_set(); }

  const Json& server_capabilities() const { return server_capabilities_; }
  const Json& server_info() const { return server_info_; }
  const std::string& protocol_version() const { return protocol_version_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  struct Pending;
  rt::awaitable<void> read_loop();
  void dispatch(Json message);
  void fail_all(std::exception_ptr error);
  void fail_oversized(std::exception_ptr error);
  // Fails the waiting request `id` with a protocol error naming `what`; false when no request
  // waits under that id.
  bool fail_refused(std::int64_t id, const std::string& what);
  void answer_server_request(const Json& message);
  // The id of an answer (not the server's own message), also when written as a string of digits.
  static std::optional<std::int64_t> answer_id(const Json& message);

  std::shared_ptr<Transport> transport_;
  rt::Task reader_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // Our answers to the server's own requests, written one at a time by reply_writer_.
  std::deque<Json> server_replies_;
  rt::Task reply_writer_;
  std::size_t dropped_server_requests_ = 0;
  bool closed_ = false;
  std::exception_ptr end_error_;
  rt::Event ended_;
  Json server_capabilities_ = Json::object();
  Json server_info_ = Json::object();
  std::string protocol_version_;
};

}  // namespace zembra::mcp
