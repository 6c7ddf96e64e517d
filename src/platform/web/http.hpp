// Asynchronous HTTP requests awaited on the program's one event loop.
//
// Transfers run on libcurl's multi interface in one background thread; results and streamed body
// pieces are posted back to the awaiting coroutine's executor, so callers never touch curl and
// never block the loop. Every request has a time-out and a connection of its own, TLS is always
// verified, redirects are never followed. Error texts name the method, the path without its query, and the status only: never
// headers, query strings or bodies, which may hold secrets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace http {

// Header lists keep their order; names compare case-insensitively where it matters.
using Headers = std::vector<std::pair<std::string, std::string>>;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Replaces the value of the first header with this name (case-insensitive) in place, else appends.
void set_header(Headers& headers, std::string_view name, std::string_view value);
// The value of the first header with this name (case-insensitive), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method method);  // "GET", "POST", ...

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30'000};

struct Response {
  long status = 0;
  Headers headers;   // as received, in order (of the final response when there were interim ones)
  std::string body;  // empty when the body was streamed to Request::on_chunk
  bool ok() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // Parses the body as JSON (throws nlohmann::json::parse_error, also for an empty body).
  nlohmann::ordered_json json() const;
};

// Flow control of a streamed body, shared by the transfer thread and the reader: the transfer
// pauses while more than `limit` bytes handed to on_chunk have not been released by the reader,
// and resumes once the reader catches up, so a fast server cannot fill memory faster than its
// data is used. Thread-safe. One credit may be shared by several transfers (one reader's queue).
class ReadCredit {
 public:
  // `wake` resumes paused transfers; by default it wakes the transfer thread.
  explicit ReadCredit(std::size_t limit, std::function<void()> wake = {}) : limit_(limit), wake_(std::move(wake)) {}
  ReadCredit(const ReadCredit&) = delete;
  ReadCredit& operator=(const ReadCredit&) = delete;
  // The reader is done with `bytes` handed over earlier.
  void release(std::size_t bytes);
  // The reader has gone: transfers never pause for it again.
  void open();
  // Bytes handed over and not yet released.
  std::size_t queued() const { return queued_.load(); }

  // For the transfer: whether it must pause now, and the bytes it hands over.
  bool over() const { return !open_.load() && queued_.load() > limit_; }
  void hold(std::size_t bytes) { queued_.fetch_add(bytes); }
  // The transfer has paused for the reader; counted after it marked itself paused, so a reader
  // that sees the count knows its next release is what must resume it.
  void note_pause() { pauses_.fetch_add(1); }
  // How often a transfer paused for this reader (what a test waits for before it releases).
  std::size_t pauses() const { return pauses_.load(); }

  // A test's seam: runs inside release, once, after it has read the count and before it takes its
  // bytes off, where a transfer may go over the limit and pause.
  std::function<void()> between_look_and_take;

 private:
  void wake();

  const std::size_t limit_;
  const std::function<void()> wake_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> pauses_{0};
  std::atomic<bool> open_{false};
};

// Without a credit of the caller's, a streamed transfer pauses while this much of its body waits
// on the loop for on_chunk.
inline constexpr std::size_t DEFAULT_STREAM_QUEUE_BYTES = std::size_t{4} << 20;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;                  // sent after the ones curl adds itself (Host, Accept)
  std::optional<std::string> body;  // raw bytes; see the set_*_body helpers for content types
  // Bounds connecting, sending and each wait for reply data (an idle time-out, not a total one,
  // so long streams are not cut off while data keeps coming). Zero or less means the default.
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // Bounds connecting alone when positive (otherwise `timeout` does).
  std::chrono::milliseconds connect_timeout{0};
  // When set: each piece of a success (2xx) body is handed over on the awaiting coroutine's
  // executor, in order, before the request completes; Response::body then stays empty. An error
  // status body is still collected into the response of the StatusError.
  std::function<void(std::string_view chunk)> on_chunk;
  // With on_chunk: the final response's headers, handed over once just before its first chunk
  // (so a streamed body can be read by its Content-Type).
  std::function<void(const Headers& headers)> on_headers;
  // With on_chunk: the flow control the reader releases as it uses the pieces. Without one, a
  // piece counts as used once on_chunk has returned.
  std::shared_ptr<ReadCredit> credit;
};

// Body helpers. JSON: compact, ASCII escapes, Content-Type application/json.
void set_json_body(Request& request, const nlohmann::ordered_json& body);
// URL-encoded form in field order, Content-Type application/x-www-form-urlencoded.
void set_form_body(Request& request, const FormFields& fields);
// Raw bytes sent with no Content-Type at all.
void set_raw_body(Request& request, std::string bytes);

// Failures. All derive from Error (a std::runtime_error); cancellation is rt::Cancelled instead.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A status outside 200..299. Carries the whole response.
class StatusError : public Error {
 public:
  StatusError(Method method, std::string_view url, Response response);
  const Response& response() const { return response_; }
  long status() const { return response_.status; }

 private:
  Response response_;
};

// No progress within the request's time-out (connect, send or a wait for reply data).
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// Connection, TLS, protocol and other transport failures.
class TransportError : public Error {
 public:
  using Error::Error;
};

// Performs the request and returns the response whatever its status. Throws TimeoutError,
// TransportError, or rt::Cancelled when the awaiting task is cancelled (the transfer is aborted);
// std::invalid_argument before sending anything for a header name or value with a line break.
asio::awaitable<Response> send(Request request);
// As send, but a status outside 200..299 throws StatusError carrying the response.
asio::awaitable<Response> fetch(Request request);

// Test seam: `observer` (empty to remove) is called with the URL of each transfer as it is handed
// to the network, on the transfer thread. A request cancelled before that point never leaves.
void set_transfer_observer(std::function<void(const std::string& url)> observer);

// URL pieces. Everything outside RFC 3986's unreserved set is percent-encoded (UTF-8 bytes).
// A path segment that is empty, "." or ".." is refused with std::invalid_argument.
std::string encode_path_segment(std::string_view segment);
// Encodes each "/"-separated segment of a relative path; the separators stay.
std::string encode_path(std::string_view path);
std::string encode_query_value(std::string_view value);
// application/x-www-form-urlencoded (space as "+").
std::string form_encode(const FormFields& fields);
// The path of a URL without scheme, authority, query or fragment ("/" when empty).
std::string url_path(std::string_view url);

}  // namespace http
