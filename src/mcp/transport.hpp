#pragma once

// The message transports of the MCP client and the errors they raise. A transport carries whole
// JSON-RPC messages: stdio as one line of JSON per message on the server's standard streams,
// streamable HTTP as POSTed messages answered by JSON or an event stream.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::mcp {

using Json = nlohmann::ordered_json;

// The largest message either transport accepts from a server.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{16} << 20;

// --- errors the failure rules recognise ---

// A deadline of ours expired (connect, initialise, a request's own time-out).
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The peer closed its side: no further message will arrive.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream() : std::runtime_error("end of stream") {}
};
// The transport was closed by us and is used again.
class ClosedResourceError : public std::runtime_error {
 public:
  ClosedResourceError() : std::runtime_error("closed resource") {}
};
// Writing to the peer failed (a broken pipe, a dead child).
class BrokenResourceError : public std::runtime_error {
 public:
  BrokenResourceError() : std::runtime_error("broken resource") {}
};
// A JSON-RPC error answer, or the session ending under a pending request ("Connection closed").
class McpError : public std::runtime_error {
 public:
  McpError(int code, const std::string& message, Json data = nullptr)
      : std::runtime_error(message), code_(code), data_(std::move(data)) {}
  int code() const { return code_; }
  const Json& data() const { return data_; }

 private:
  int code_;
  Json data_;
};
// The peer sent something that is not a well-formed message of the protocol.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A server answered a request with something that is not a reply of the protocol: a body that is
// neither JSON nor an event stream, one that does not parse, an empty one, or an event stream that
// ended before the response. The text says what came back by the HTTP status and the content type
// alone, never by the server's bytes (it reaches the model); `excerpt` holds the start of what was
// sent, escaped, for the log. It fails only that request.
class UnexpectedReply : public ProtocolError {
 public:
  explicit UnexpectedReply(const std::string& text, std::string excerpt = {})
      : ProtocolError(text), excerpt(std::move(excerpt)) {}
  std::string excerpt;
};
// One message over MAX_MESSAGE_BYTES: refused, failing only the request it answers.
class OversizedMessage : public ProtocolError {
 public:
  explicit OversizedMessage(std::optional<std::int64_t> request_id = std::nullopt)
      : ProtocolError("message too large"), request_id(request_id) {}
  // The request the message answers, when it could be told.
  std::optional<std::int64_t> request_id;
};
// A message the parser refuses (invalid UTF-8, nesting past the depth limit): it fails only the
// request it answers, at once; the stream goes on.
class RefusedMessage : public ProtocolError {
 public:
  explicit RefusedMessage(std::int64_t request_id) : ProtocolError("refused message"), request_id(request_id) {}
  std::int64_t request_id;
};
// Several errors raised together (a scope whose clean-up also failed).
class ErrorGroup : public std::runtime_error {
 public:
  explicit ErrorGroup(std::vector<std::exception_ptr> errors)
      : std::runtime_error("several errors"), errors_(std::move(errors)) {}
  const std::vector<std::exception_ptr>& errors() const { return errors_; }

 private:
  std::vector<std::exception_ptr> errors_;
};

// The handle of a stdio server's child process (the leader of its own process group).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  virtual void terminate() = 0;                       // SIGTERM
  virtual void kill() = 0;                            // SIGKILL
  virtual std::optional<int> returncode() const = 0;  // unset while it runs
  // Waits at most `limit` for the exit; true when it has exited.
  virtual rt::awaitable<bool> wait_for(rt::Duration limit) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message. Throws BrokenResourceError / ClosedResourceError, HTTP errors, TimeoutError.
  virtual rt::awaitable<void> send(Json message) = 0;
  // The next message from the server. Throws EndOfStream once the peer is gone, or the error that
  // broke the stream (an HTTP error of a POST is delivered here too when no request awaits it).
  // OversizedMessage and RefusedMessage are thrown for one message only: the stream goes on.
  virtual rt::awaitable<Json> receive() = 0;
  // Ends the connection (stdio: closes stdin and ends the process; HTTP: DELETEs the session).
  // Never throws an ordinary error.
  virtual rt::awaitable<void> close() = 0;
  // The child process of a stdio transport, else null.
  virtual std::shared_ptr<ChildProcess> process() const { return nullptr; }
  // The protocol revision agreed at initialize (HTTP sends it as a header on later requests).
  virtual void set_protocol_version(const std::string& version) {}
};

// Opens one connection to a configured server (the normalised record of the settings file).
using TransportOpener =
    std::function<rt::awaitable<std::shared_ptr<Transport>>(const std::string& server_name, const Json& definition)>;

}  // namespace zembra::mcp
