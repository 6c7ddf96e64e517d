// A blocking, streamed HTTP GET for worker threads: the caller sees the status and headers first
// and may decline the body, then gets the body piece by piece (content encodings undone) and may
// stop at any piece. TLS is verified, redirects are not followed, only http and https are spoken.
// The connection is the call's own and is closed when the call returns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/http.hpp"

namespace http {

// The whole transfer took longer than its deadline (the server was sending, only too slowly).
class DeadlineError : public TransportError {
 public:
  using TransportError::TransportError;
};

struct StreamGet {
  std::string url;
  // Sent as given. A header with an empty value removes the one curl would add itself
  // ({"Accept", ""} sends no Accept header at all).
  Headers headers;
  // Bounds connecting and each wait for data: an idle time-out, not a total one.
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // Bounds the whole transfer, from connecting to the last body byte, so a server that keeps
  // sending a byte now and then cannot hold the call forever; zero for none.
  std::chrono::milliseconds deadline{0};
};

struct StreamHead {
  long status = 0;
  Headers headers;  // of the final response, as received
  // Where a redirect answer points, resolved against the request URL (none for other answers).
  std::optional<std::string> redirect_url;
};

// Called once the final response's headers are in; false reads no body at all.
using OnHead = std::function<bool(const StreamHead& head)>;
// Called for each non-empty body piece; false stops reading (the rest is never read).
using OnBodyPiece = std::function<bool(std::string_view piece)>;

// Performs the GET on the calling thread. Throws TimeoutError when connecting or a wait for data
// exceeds the time-out, DeadlineError when the whole transfer outlasts the deadline,
// TransportError for every other failure (name resolution, connection,
// TLS, protocol, content decoding, a scheme other than http or https), std::invalid_argument for
// a URL that cannot be parsed. Stopping through either callback is not a failure.
StreamHead stream_get(const StreamGet& request, const OnHead& on_head, const OnBodyPiece& on_piece);

}  // namespace http
