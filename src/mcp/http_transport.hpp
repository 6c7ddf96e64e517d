#pragma once

// The streamable HTTP transport: every message is POSTed to the server's one endpoint, accepting
// JSON or an event stream in answer (told apart by Content-Type; anything else, or a stream that
// ends before the response, fails that request at once); the session id the server assigns is kept and sent, the
// agreed protocol revision goes in a header, redirects are never followed and TLS is always
// verified. Configured headers go only to https or loopback addresses.

#include <chrono>
#include <memory>
#include <string>

#include "mcp/transport.hpp"

namespace zembra::mcp {

// The server no longer knows our session (404, or the 400 some servers send, to a request that
// carried its id): a new session must be started.
class SessionExpired : public std::runtime_error {
 public:
  SessionExpired() : std::runtime_error("session expired") {}
};

struct HttpTimeouts {
  std::chrono::milliseconds general{30'000};  // connecting and sending
  std::chrono::milliseconds read{300'000};    // each wait for answer data
};

// Whether configured headers may be sent to this URL: https, or a loopback host.
bool headers_allowed(const std::string& url);

std::shared_ptr<Transport> open_http_transport(std::string url, Json headers, HttpTimeouts timeouts = {});

}  // namespace zembra::mcp
