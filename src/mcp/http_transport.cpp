#include "mcp/http_transport.hpp"

#include <arpa/inet.h>
#include <variant>

#include "logger.hpp"
#include "platform/http.hpp"
#include "platform/pyjson.hpp"

namespace zembra::mcp {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host part of an http(s) URL (brackets removed).
std::string url_host(const std::string& url) {
  auto start = url.find("//");
  if (start == std::string::npos) return {};
  auto authority = url.substr(start + 2, url.find_first_of("/?#", start + 2) - (start + 2));
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

// Incremental parser of a text/event-stream body: hands over the data of each "message" event.
class EventStream {
 public:
  template <class F>
  void feed(std::string_view chunk, F&& on_data) {
    buffer_.append(chunk);
    if (buffer_.size() + data_.size() > kMaxEvent) {  // refused: handed on as a malformed message
      buffer_.clear();
      data_.clear();
      on_data(std::string());
      return;
    }
    std::size_t pos;
    while ((pos = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        if (!data_.empty() && (event_.empty() || event_ == "message")) on_data(data_);
        data_.clear();
        event_.clear();
        continue;
      }
      if (line[0] == ':') continue;
      auto colon = line.find(':');
      std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "data") data_ += (data_.empty() ? "" : "\n") + value;
      else if (field == "event") event_ = value;
    }
  }

 private:
  std::string buffer_, data_, event_;
  static constexpr std::size_t kMaxEvent = std::size_t{16} << 20;
};

using Item = std::variant<Json, std::exception_ptr>;

class HttpTransport : public Transport, public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(std::string url, Json headers, HttpTimeouts timeouts)
      : url_(std::move(url)), timeouts_(timeouts) {
    if (headers_allowed(url_)) {
      for (const auto& [name, value] : headers.items())
        if (value.is_string()) headers_.emplace_back(name, value.get<std::string>());
    } else if (!headers.empty()) {
      zembra::logger::get("zembra.mcp_link")->warn("Configured MCP headers are not sent over plain HTTP to a remote host.");
    }
  }

  rt::awaitable<void> send(Json message) override {
    if (closed_) throw ClosedResourceError();
    const bool is_initialize = message.is_object() && message.value("method", "") == "initialize";
    http::Request request;
    request.method = http::Method::Post;
    request.url = url_;
    request.headers = headers_;
    http::set_json_body(request, message);
    http::set_header(request.headers, "Accept", "application/json, text/event-stream");
    const std::string sent_session = is_initialize ? std::string() : session_id_;
    if (!sent_session.empty()) http::set_header(request.headers, "Mcp-Session-Id", sent_session);
    if (!protocol_version_.empty() && !is_initialize)
      http::set_header(request.headers, "MCP-Protocol-Version", protocol_version_);
    request.timeout = timeouts_.read;
    request.connect_timeout = timeouts_.general;

    // The answer is JSON or an event stream; the first byte tells which, before the headers end.
    auto mode = std::make_shared<int>(0);  // 0 unknown, 1 JSON, 2 events
    auto body = std::make_shared<std::string>();
    auto events = std::make_shared<EventStream>();
    std::weak_ptr<HttpTransport> weak = shared_from_this();
    request.on_chunk = [mode, body, events, weak](std::string_view chunk) {
      auto self = weak.lock();
      if (!self) return;
      if (*mode == 0) {
        auto first = chunk.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) {
          body->append(chunk);
          return;
        }
        *mode = (chunk[first] == '{' || chunk[first] == '[') ? 1 : 2;
        if (*mode == 2 && !body->empty()) {
          events->feed(*body, [&](const std::string& d) { self->deliver_text(d); });
          body->clear();
        }
      }
      if (*mode == 3) return;
      if (*mode == 1) {
        if (body->size() + chunk.size() > kMaxBody) {
          *mode = 3;  // refused once the transfer ends
          body->clear();
          return;
        }
        body->append(chunk);
      } else {
        events->feed(chunk, [&](const std::string& d) { self->deliver_text(d); });
      }
    };

    http::Response response = co_await http::send(std::move(request));
    if (response.status == 404 && !sent_session.empty()) throw SessionExpired();
    if (!response.ok()) {
      response.body = std::move(*body);
      throw http::StatusError(http::Method::Post, url_, std::move(response));
    }
    if (*mode == 3) throw ProtocolError("message too large");
    if (auto sid = response.header("mcp-session-id"); sid && is_initialize) session_id_ = *sid;
    if (*mode == 1 && !body->empty()) deliver_text(*body);
  }

  rt::awaitable<Json> receive() override {
    auto item = co_await incoming_.pop();
    if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
    co_return std::get<Json>(std::move(item));
  }

  rt::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    incoming_.push(std::make_exception_ptr(ClosedResourceError()));
    if (session_id_.empty()) co_return;
    // Tell the server the session is over; a failure changes nothing.
    http::Request request;
    request.method = http::Method::Delete;
    request.url = url_;
    request.headers = headers_;
    http::set_header(request.headers, "Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) http::set_header(request.headers, "MCP-Protocol-Version", protocol_version_);
    request.timeout = std::chrono::seconds(2);
    try {
      co_await http::send(std::move(request));
    } catch (const std::exception&) {
    }
  }

  void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

 private:
  static constexpr std::size_t kMaxBody = std::size_t{16} << 20;

  void deliver_text(const std::string& text) {
    Json parsed;
    try {
      parsed = pyjson::loads(text);
    } catch (const std::exception&) {
      incoming_.push(std::make_exception_ptr(ProtocolError("malformed message")));
      return;
    }
    if (parsed.is_array()) {
      for (auto& m : parsed) incoming_.push(std::move(m));
    } else {
      incoming_.push(std::move(parsed));
    }
  }

  std::string url_;
  http::Headers headers_;
  HttpTimeouts timeouts_;
  std::string session_id_;
  std::string protocol_version_;
  rt::Queue<Item> incoming_;
  bool closed_ = false;
};

}  // namespace

bool headers_allowed(const std::string& url) {
  if (lower(url.substr(0, 8)) == "https://") return true;
  std::string host = lower(url_host(url));
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::shared_ptr<Transport> open_http_transport(std::string url, Json headers, HttpTimeouts timeouts) {
  return std::make_shared<HttpTransport>(std::move(url), std::move(headers), timeouts);
}

}  // namespace zembra::mcp
