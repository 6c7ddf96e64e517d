/*
 * Accepts TCP connections on one thread and serves each on its own detached thread, one request
 * per connection. A connection is read up to the blank line, parsed, completed with its body and
 * given to the handler; the reply is then held back if asked, written whole or in chunks, and its
 * outcome reported to the completion callback. Blocking waits are cut into short polls that look
 * at a shared stop flag. A count of active connections under a mutex lets stop() wait until the
 * last detached thread has finished with the server.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace standin {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values, so bytes go through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

namespace {

// Checked before each read, so the buffer can pass this limit by up to one 16 KiB chunk.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t MAX_BODY = 64 * 1024 * 1024;
// Limits the silence between two arrivals, not the whole request: each read_more() call starts
// counting from zero.
constexpr int IO_TIMEOUT_MS = 30'000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads more bytes into `buffer`; false on close, error or time-out.
bool read_more(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  // Waits in slices of 100 ms so that a stop is noticed quickly. An interrupted poll counts as a
  // full slice, which makes the time-out approximate.
  int waited = 0;
  while (waited < IO_TIMEOUT_MS) {
    if (stopping.load()) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) {
      waited += 100;
      continue;
    }
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// send() may take only part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into an error return instead of a SIGPIPE, which would end the
// process by default.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Borrows the descriptor and the stop flag; both must outlive it, and closing the descriptor stays
// with the connection's thread.
class SocketConnection : public Connection {
 public:
  SocketConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool wait_while_open(std::chrono::milliseconds d) override {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_.load()) return false;
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Clamped to 0..50 ms: with 120 ms to go it polls for about 50, 50 and 20. The lower bound
      // matters because a negative time-out makes poll() wait without limit.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(50, std::max<long long>(left.count(), 0))));
      if (r > 0) {
        // POLLRDHUP also fires when the client shuts down just its sending side, so such a client
        // counts as gone while a reply is held back.
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
        char c;
        // Peeking leaves the data in the socket; a result of 0 means the client closed in an
        // orderly way.
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) {
          // The client sent more (pipelining); not a close. Avoid spinning on it.
          ::usleep(10'000);
        }
      }
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

// The first match wins when a header is repeated. A header sent with an empty value gives an empty
// string, distinct from nullopt.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Broken escapes are copied unchanged: "%zz" and a trailing "%4" stay as they are. With
// `plus_as_space`, "%41+b" becomes "A b".
std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (plus_as_space && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so %26 or %3D inside a value does not act as a separator. Only the first
// "=" divides: "x=1=2&&y" gives ("x", "1=2") and ("y", ""), with the empty item dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(item, true), "");
      } else {
        out.emplace_back(url_decode(item.substr(0, eq), true), url_decode(item.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Gives codes outside the list a phrase too, so the status line is still complete.
    default: return "Status";
  }
}

HttpServer::HttpServer(Handler handler, Completion completion)
    : handler_(std::move(handler)), completion_(std::move(completion)) {}

// Connection threads use this object's members, so destruction must wait for them.
HttpServer::~HttpServer() { stop(); }

// On failure it throws and leaves the socket in listen_fd_, where stop() closes it. A stopped
// server cannot be started again, because the stop flag is not reset.
int HttpServer::start(const std::string& host, int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton() takes only a numeric IPv4 address; a name such as "localhost" throws here.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("invalid host address: " + host);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  // With port 0 the system picks the port, so the bound address is read back to learn it.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  acceptor_ = std::thread([this] { accept_loop(); });
  return ntohs(addr.sin_port);
}

// The order matters: raise the flag, join the acceptor so that no further connection is counted,
// wait for the active ones, then close the listening socket. A handler must not call this, since
// it would wait for its own connection to end.
void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void HttpServer::accept_loop() {
  while (!stopping_.load()) {
    // The time-out brings the loop back to the stop flag when nobody connects.
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted before the thread starts; otherwise stop() could see zero while an accepted
      // connection is about to run.
      std::lock_guard lock(mutex_);
      ++active_;
    }
    // Detached: each connection is short; stop() waits for the count to drop to zero.
    std::thread([this, fd] {
      serve(fd);
      ::close(fd);
      // The socket is closed before the count drops, so none is open once stop() returns.
      // Notifying under the lock keeps the server alive until this detached thread has finished
      // touching it.
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
}

// Runs one connection from first byte to last. Returns before the handler is called, whether
// silent or with an error status, skip the completion callback.
void HttpServer::serve(int fd) {
  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > MAX_HEAD || !read_more(fd, buffer, stopping_)) return;
  }
  HttpRequest request;
  // A view into `buffer`, so whatever is needed from the head must be copied out before the erase
  // below.
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  {
    // The target lies between the first and last blank: in "GET /a HTTP/1.1" these are at 3 and 6,
    // which leaves "/a". A line with fewer than two blanks is refused.
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
  }
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // The value as sent, leading blanks removed (trailing blanks kept: "Bearer " must stay).
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      request.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(value));
    }
    pos = end + 2;
  }
  // Bytes of the body that arrived together with the head remain at the front of the buffer.
  buffer.erase(0, head_end + 4);

  // Chunked request bodies are not read; the client is told to send a length instead.
  if (auto te = request.header("Transfer-Encoding"); te && !iequals(trim(*te), "identity")) {
    write_all(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::size_t length = 0;
  if (auto cl = request.header("Content-Length")) {
    try {
      // stoull() throws both for text that is no number and for one too large for its type; either
      // gets a 400.
      length = std::stoull(std::string(trim(*cl)));
    } catch (const std::exception&) {
      write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (length > MAX_BODY) {
      write_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }
  // Such a client may hold its body back until it sees this interim reply, so it goes out before
  // the read loop.
  if (auto expect = request.header("Expect"); expect && iequals(trim(*expect), "100-continue")) {
    if (!write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  while (buffer.size() < length) {
    if (!read_more(fd, buffer, stopping_)) return;
  }
  // Bytes past the declared length are ignored, as the connection carries just one request.
  request.body = buffer.substr(0, length);

  SocketConnection connection(fd, stopping_);
  HttpReply reply;
  try {
    reply = handler_(request);
  } catch (const std::exception& e) {
    // A handler that throws still gets a reply and a completion call; the exception's text is not
    // passed to the client.
    reply = HttpReply{};
    reply.status = 500;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::string("{\"error\":\"stand-in handler failed\"}");
  }

  bool stayed = true;
  // The fixed delay comes first, then `held` is asked on this connection's thread. Once the client
  // has left, nothing is written.
  if (reply.delay.count() > 0) stayed = connection.wait_while_open(reply.delay);
  while (stayed && reply.held && reply.held()) stayed = connection.wait_while_open(std::chrono::milliseconds(50));
  if (stayed) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    out += "Connection: close\r\n";
    // When there are chunks, `body` is not sent.
    if (reply.chunks.empty()) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out += reply.body;
      stayed = write_all(fd, out);
    } else {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      stayed = write_all(fd, out);
      for (std::size_t i = 0; stayed && i < reply.chunks.size(); ++i) {
        // The first piece follows the headers at once: three pieces 100 ms apart take two waits,
        // about 200 ms.
        if (i > 0 && reply.chunk_delay.count() > 0) stayed = connection.wait_while_open(reply.chunk_delay);
        const std::string& c = reply.chunks[i];
        // A chunk of size zero would end the body early, so an empty piece adds only its delay.
        if (stayed && !c.empty()) {
          char size[32];
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", c.size());
          stayed = write_all(fd, std::string(size) + c + "\r\n");
        }
      }
      // Sent only after every piece went out, so a reply cut short is recognisable as incomplete.
      if (stayed) stayed = write_all(fd, "0\r\n\r\n");
    }
    ::shutdown(fd, SHUT_WR);
  }
  // `stayed` means the writes succeeded, not that the client read them. This runs before the
  // connection is counted off, so stop() waits for it as well.
  if (completion_) completion_(request, stayed);
}

}  // namespace standin
