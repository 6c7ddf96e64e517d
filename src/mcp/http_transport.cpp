#include "mcp/http_transport.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <variant>

#include "foundation/logger.hpp"
#include "mcp/answer_id.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/prompt_text.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/http.hpp"

namespace zembra::mcp {

namespace {

std::string lower_http(std::string s) {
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

// What came back for one POST, read by its Content-Type.
struct PostReply {
  enum class Kind { Unknown, Json, Events, Other };
  Kind kind = Kind::Unknown;
  std::string content_type;
  std::string body;     // a JSON body
  std::string excerpt;  // the first bytes, whatever the kind
  std::size_t size = 0;
  bool oversized = false;
  bool answered = false;          // the response to the POSTed request was seen
  std::string malformed_excerpt;  // the start of the first event data that did not parse
  EventStream events;
};

constexpr std::size_t kExcerptBytes = 160;

std::string media_type(const std::string& content_type) {
  std::string type = lower_http(content_type.substr(0, content_type.find(';')));
  auto first = type.find_first_not_of(" \t");
  auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
}

PostReply::Kind kind_of(const std::string& content_type) {
  const std::string type = media_type(content_type);
  if (type == "application/json") return PostReply::Kind::Json;
  if (type == "text/event-stream") return PostReply::Kind::Events;
  return PostReply::Kind::Other;
}

// The start of what a server sent, escaped on one line, for the log.
std::string logged_excerpt(const std::string& bytes) {
  std::string cut = pytext::first_code_points(bytes, 80);
  std::string shown = "\"" + one_line(cut) + "\"";
  if (cut.size() < bytes.size()) shown += "...";
  return shown;
}

// The content type as a failure text names it: the media type alone, and only when it is made of
// the characters a media type may hold, so the server cannot put words of its own there.
std::string shown_content_type(const std::string& content_type) {
  if (content_type.empty()) return "none";
  const std::string type = media_type(content_type);
  const bool token = !type.empty() && type.size() <= 64 && std::all_of(type.begin(), type.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&-^_.+/").find(c) != std::string_view::npos;
  });
  return token ? "'" + type + "'" : "unrecognised";
}

std::string reply_summary(long status, const PostReply& reply) {
  std::string text = "HTTP " + std::to_string(status) + ", content type " + shown_content_type(reply.content_type);
  if (reply.size == 0) text += ", empty body";
  return text;
}

// A message (or a refusal) for the session, with the bytes of the stream it stands for: they are
// released to the transfer's flow control once the session has taken the item.
struct HttpItem {
  std::variant<Json, std::exception_ptr> value;
  std::size_t bytes = 0;
};

// The most bytes of a server's stream that wait for the session before the transfer pauses.
constexpr std::size_t kQueuedStreamBytes = std::size_t{4} << 20;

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

    // The answer is JSON or an event stream, as its Content-Type says; events are handed on as
    // they arrive, so a server's own requests in the stream are answered before its response.
    std::optional<std::int64_t> request_id;
    if (message.is_object() && message.contains("method") && message.contains("id") && message["id"].is_number_integer())
      request_id = message["id"].get<std::int64_t>();
    auto reply = std::make_shared<PostReply>();
    std::weak_ptr<HttpTransport> weak = shared_from_this();
    request.on_headers = [reply, weak, is_initialize](const http::Headers& headers) {
      reply->content_type = http::find_header(headers, "content-type").value_or("");
      reply->kind = kind_of(reply->content_type);
      // Taken now: the session may have its answer, and stop reading, before the stream ends.
      if (auto self = weak.lock(); self && is_initialize)
        if (auto sid = http::find_header(headers, "mcp-session-id")) self->session_id_ = *sid;
    };
    request.credit = credit_;
    request.on_chunk = [reply, weak, request_id](std::string_view chunk) {
      auto self = weak.lock();
      if (!self) return;
      // The chunk's bytes are free once read; each message handed to the session holds its own
      // size until the session takes it. The unfinished event the parser keeps is bounded by the
      // message cap, and counting it would stall a stream whose one message outgrows the credit.
      struct Release {
        HttpTransport& t;
        std::size_t size;
        ~Release() { t.credit_->release(size); }
      } release{*self, chunk.size()};
      if (reply->excerpt.size() < kExcerptBytes)
        reply->excerpt.append(chunk.substr(0, kExcerptBytes - reply->excerpt.size()));
      reply->size += chunk.size();
      switch (reply->kind) {
        case PostReply::Kind::Json:
          if (reply->oversized) return;
          if (reply->body.size() + chunk.size() > MAX_MESSAGE_BYTES) {
            reply->oversized = true;
            reply->body.clear();
            return;
          }
          reply->body.append(chunk);
          return;
        case PostReply::Kind::Events:
          reply->events.feed(chunk, [&](const std::string& data) { self->deliver_event(data, *reply, request_id); });
          return;
        default:
          return;  // read by nobody: only its excerpt is shown
      }
    };

    http::Response response = co_await http::send(std::move(request));
    if ((response.status == 404 || response.status == 400) && !sent_session.empty()) {
      // A 400 that is an answer to this very request is that answer; otherwise the server no
      // longer knows the session (some servers say so with 400, the protocol with 404).
      bool answers_request = false;
      try {
        Json parsed = pyjson::loads(response.body);
        answers_request = request_id && parsed.is_object() && parsed.contains("id") && parsed["id"] == *request_id;
        if (answers_request) deliver(std::move(parsed));
      } catch (const std::exception&) {
      }
      if (answers_request) co_return;
      throw SessionExpired();
    }
    if (!response.ok()) throw http::StatusError(http::Method::Post, url_, std::move(response));
    if (auto sid = response.header("mcp-session-id"); sid && is_initialize) session_id_ = *sid;
    if (reply->content_type.empty()) {
      reply->content_type = response.header("content-type").value_or("");
      if (reply->size > 0) reply->kind = kind_of(reply->content_type);
    }
    if (reply->kind == PostReply::Kind::Json) {
      if (reply->oversized) throw OversizedMessage(request_id);
      Json parsed;
      try {
        parsed = pyjson::loads(reply->body);
      } catch (const std::exception&) {
        throw UnexpectedReply("a JSON body that does not parse (" + reply_summary(response.status, *reply) + ")",
                              logged_excerpt(reply->excerpt));
      }
      reply->answered = answers(parsed, request_id);
      deliver(std::move(parsed));
    }
    if (!request_id || reply->answered) co_return;
    // A request whose answer did not come: fail it now rather than wait for a time-out.
    if (reply->oversized || reply->events.overflowed()) throw OversizedMessage(request_id);
    if (reply->kind == PostReply::Kind::Events) {
      if (!reply->malformed_excerpt.empty())
        throw UnexpectedReply("an event that is not JSON (" + reply_summary(response.status, *reply) + ")",
                              logged_excerpt(reply->malformed_excerpt));
      throw UnexpectedReply("an event stream that ended before the response (" +
                                reply_summary(response.status, *reply) + ")",
                            logged_excerpt(reply->excerpt));
    }
    if (reply->kind == PostReply::Kind::Json)
      throw UnexpectedReply("JSON without the response (" + reply_summary(response.status, *reply) + ")",
                            logged_excerpt(reply->excerpt));
    if (reply->size == 0) throw UnexpectedReply("no reply (" + reply_summary(response.status, *reply) + ")");
    throw UnexpectedReply("neither JSON nor an event stream (" + reply_summary(response.status, *reply) + ")",
                          logged_excerpt(reply->excerpt));
  }

  rt::awaitable<Json> receive() override {
    auto item = co_await incoming_.pop();
    credit_->release(item.bytes);
    if (auto* error = std::get_if<std::exception_ptr>(&item.value)) std::rethrow_exception(*error);
    co_return std::get<Json>(std::move(item.value));
  }

  ~HttpTransport() override { credit_->open(); }

  rt::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    // Nobody reads on: streams still running never pause for the session again.
    credit_->open();
    incoming_.push(HttpItem{std::make_exception_ptr(ClosedResourceError())});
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
  static bool answers(const Json& parsed, const std::optional<std::int64_t>& request_id) {
    if (!request_id) return false;
    auto one = [&](const Json& m) {
      return m.is_object() && m.contains("id") && m["id"] == *request_id && !m.contains("method");
    };
    if (parsed.is_array()) return std::any_of(parsed.begin(), parsed.end(), one);
    return one(parsed);
  }

  // A message, or a batch whole: the session decides whether the agreed revision allows batches.
  // The message holds `bytes` of the stream's flow control until the session takes it.
  void deliver(Json parsed, std::size_t bytes = 0) {
    if (closed_) return;
    credit_->hold(bytes);
    incoming_.push(HttpItem{std::move(parsed), bytes});
  }

  // One event's data: a message (or a batch) for the session; what does not parse is noted for
  // the request's error and skipped.
  void deliver_event(const std::string& data, PostReply& reply, const std::optional<std::int64_t>& request_id) {
    Json parsed;
    try {
      parsed = pyjson::loads(data);
    } catch (const std::exception&) {
      // Refused by the parser (invalid UTF-8, nesting too deep): the request it answers fails at
      // once when its id can be read; otherwise the stream's end says the answer is missing.
      TopLevelIdScanner scanner;
      scanner.feed(data);
      if (auto id = scanner.id()) {
        if (request_id && *id == *request_id) reply.answered = true;
        incoming_.push(HttpItem{std::make_exception_ptr(RefusedMessage(*id))});
        return;
      }
      if (reply.malformed_excerpt.empty()) reply.malformed_excerpt = data.substr(0, kExcerptBytes);
      return;
    }
    if (answers(parsed, request_id)) reply.answered = true;
    deliver(std::move(parsed), data.size());
  }

  std::string url_;
  http::Headers headers_;
  HttpTimeouts timeouts_;
  std::string session_id_;
  std::string protocol_version_;
  rt::Queue<HttpItem> incoming_;
  std::shared_ptr<http::ReadCredit> credit_ = std::make_shared<http::ReadCredit>(kQueuedStreamBytes);
  bool closed_ = false;
};

}  // namespace

bool headers_allowed(const std::string& url) {
  if (lower_http(url.substr(0, 8)) == "https://") return true;
  std::string host = lower_http(url_host(url));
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
