// A small HTTP/1.1 server for the stand-in backend: one connection per request (the reply closes
// it), raw header order kept, replies that can be delayed or streamed in pieces, and a way to see
// whether the client went away while the reply was held back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // raw (still percent-encoded) path
  std::string query;   // raw query without "?"
  HeaderList headers;  // in the order received
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When not empty, the body is sent chunked, one piece per entry, `chunk_delay` apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Held back this long before anything is written (time-out and cancellation tests).
  std::chrono::milliseconds delay{0};
  // When set, then held back for as long as it answers true (looked at every 50 ms), or until the
  // client leaves: a reply that waits for a test to release it.
  std::function<bool()> held;
};

// What a handler learns about the connection while it holds a reply back.
class Connection {
 public:
  virtual ~Connection() = default;
  // Waits up to `d`; false when the client closed the connection (or the server stops) first.
  virtual bool wait_while_open(std::chrono::milliseconds d) = 0;
};

using Handler = std::function<HttpReply(const HttpRequest&)>;
// Called after the reply went out (or failed): whether the client stayed until the end.
using Completion = std::function<void(const HttpRequest&, bool client_stayed)>;

class HttpServer {
 public:
  HttpServer(Handler handler, Completion completion);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port) and starts serving; returns the bound port.
  int start(const std::string& host, int port);
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  Completion completion_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

// Percent-decoding; `plus_as_space` for form and query values.
std::string url_decode(std::string_view text, bool plus_as_space);
// "a=1&b=2" into pairs, in order, decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

std::string reason_phrase(int status);

// ASCII case-insensitive equality (header names, tokens such as "Bearer").
bool iequals(std::string_view a, std::string_view b);

}  // namespace standin
