/*
 * Matches outgoing JSON-RPC requests with their answers. request() registers an entry in pending_
 * under a fresh id, sends from a side task and waits on the entry's event; the reader task
 * receives messages, and dispatch() takes the matching entry out, stores a result or an error and
 * sets the event. A refused message fails the request it can be tied to, and the end of the
 * connection fails those still waiting. initialize() must come before the other calls, since it
 * starts the reader and settles the protocol revision that dispatch() consults for batches.
 */
#include "mcp/client_session.hpp"

#include <charconv>

#include "foundation/logger.hpp"
#include "foundation/version.hpp"

namespace zembra::mcp {

const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

constexpr int METHOD_NOT_FOUND = -32601;
constexpr int CONNECTION_CLOSED = -32000;

std::shared_ptr<spdlog::logger> session_log() { return logger::get("zembra.mcp_link"); }

std::exception_ptr session_connection_closed() {
  return std::make_exception_ptr(McpError(CONNECTION_CLOSED, "Connection closed"));
}

// The shape a result must have before callers see it.
void require_result_array(const Json& result, const char* member) {
  // contains() goes first because operator[] on a const Json must not be given a missing key.
  if (!result.contains(member) || !result[member].is_array())
    throw ProtocolError(std::string("result without a '") + member + "' list");
}

// Null for the first page makes request() leave "params" out of the message altogether.
Json page_cursor_params(const std::optional<std::string>& cursor) {
  if (!cursor) return nullptr;
  return Json{{"cursor", *cursor}};
}

}  // namespace

// The outcome of one request, shared by the waiting request(), its sender task and pending_.
// Whoever sets `done` first stores a result or an error here, or a send error beside it, so the
// woken request() finds at least one of them.
struct ClientSession::Pending {
  rt::Event done;
  std::optional<Json> result;
  std::exception_ptr error;
};

ClientSession::ClientSession(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

ClientSession::~ClientSession() {
  if (reader_ && !reader_.done()) reader_.cancel();
  if (reply_writer_ && !reply_writer_.done()) reply_writer_.cancel();
}

void ClientSession::start() {
  // A second call is a no-op, so initialize() can call this even when the owner already has.
  if (reader_) return;
  // The reader holds only a weak reference, so a dropped session is not kept alive by its task.
  std::weak_ptr<ClientSession> weak = shared_from_this();
  reader_ = rt::spawn(
      [](std::weak_ptr<ClientSession> weak) -> rt::awaitable<void> {
        if (auto self = weak.lock()) co_await self->read_loop();
      }(weak),
      "mcp session reader");
}

// Receives until the transport throws something other than an oversized or refused message. Those
// two concern a single message, so the inner handlers note them and the loop goes on; anything
// else becomes end_error_, which wait_closed() rethrows.
rt::awaitable<void> ClientSession::read_loop() {
  auto keep = shared_from_this();
  try {
    for (;;) {
      std::exception_ptr oversized;
      std::optional<std::int64_t> refused;
      try {
        dispatch(co_await transport_->receive());
      } catch (const OversizedMessage&) {
        oversized = std::current_exception();
      } catch (const RefusedMessage& e) {
        refused = e.request_id;
      }
      if (oversized) fail_oversized(oversized);
      if (refused && !fail_refused(*refused, "an answer that does not parse"))
        session_log()->warn("An MCP message that does not parse was refused; no request waits under its id.");
    }
  } catch (const rt::Cancelled&) {
    // Cancellation still has to release the waiting requests and set ended_ before it is passed
    // on, or their callers would wait for a reader that no longer runs.
    if (!end_error_) end_error_ = std::make_exception_ptr(ClosedResourceError());
    fail_all(session_connection_closed());
    ended_.set();
    throw;
  } catch (...) {
    end_error_ = std::current_exception();
  }
  // A malformed stream is reported as such to the requests it broke; any other end is a lost
  // connection.
  bool malformed = false;
  // Rethrowing is how the type behind an exception_ptr is found out; nothing leaves this block.
  try {
    std::rethrow_exception(end_error_);
  } catch (const ProtocolError&) {
    malformed = true;
  } catch (...) {
  }
  fail_all(malformed ? end_error_ : session_connection_closed());
  ended_.set();
}

// Routes one message: batches are unpacked or refused, the server's requests are answered, its
// notifications dropped, and answers matched to pending_ by id.
void ClientSession::dispatch(Json message) {
  if (message.is_array()) {
    // A batch: the 2025-03-26 revision allows them; under any other, the answers in it are refused
    // (each failing its own request at once) and the server's own messages in it dropped.
    if (protocol_version_ == "2025-03-26") {
      // Arrays nested inside a batch are skipped, so the recursion goes one level deep at most.
      for (auto& m : message)
        if (!m.is_array()) dispatch(std::move(m));
      return;
    }
    // fail_refused() stands left of the || so that it runs for each answer even once `told` is
    // true; the other way round, only the first waiting request would fail and the rest would keep
    // waiting.
    bool told = false;
    for (const auto& m : message)
      if (auto id = answer_id(m)) told = fail_refused(*id, "a batch, which the agreed revision does not allow") || told;
    if (!told) session_log()->warn("An MCP batch was refused: the agreed protocol revision does not allow batches.");
    return;
  }
  if (!message.is_object()) return;
  const bool has_method = message.contains("method") && message["method"].is_string();
  // A null id does not count: a message with a method and "id": null falls through to the
  // notification case and gets no reply.
  const bool has_id = message.contains("id") && (message["id"].is_number_integer() || message["id"].is_string());
  if (has_method && has_id) {
    answer_server_request(message);
    return;
  }
  if (has_method) return;  // a notification (progress, log messages, list changes): tolerated
  if (!message.contains("id")) return;
  if (!message["id"].is_number_integer()) {
    // Our ids are integers: an answer under another id is refused, failing the request it names.
    auto id = answer_id(message);
    if (!id || !fail_refused(*id, "an answer under a string id"))
      session_log()->warn("An MCP answer under an id that is not a number was refused; no request waits under it.");
    return;
  }
  auto it = pending_.find(message["id"].get<std::int64_t>());
  if (it == pending_.end()) {
    session_log()->debug("MCP answer for an unknown request id ignored.");
    return;
  }
  auto pending = it->second;
  // Removed before it is completed, so a duplicate answer finds no entry and is ignored as
  // unknown.
  pending_.erase(it);
  if (message.contains("error")) {
    const auto& e = message["error"];
    // A malformed error still fails the request: without an integer code it gets 0, and without a
    // string message an empty text.
    int code = e.is_object() && e.contains("code") && e["code"].is_number_integer() ? e["code"].get<int>() : 0;
    std::string text = e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    pending->error = std::make_exception_ptr(McpError(code, text, e.is_object() ? e.value("data", Json()) : Json()));
  } else if (message.contains("result") && message["result"].is_object()) {
    pending->result = message["result"];
  } else {
    pending->error = std::make_exception_ptr(ProtocolError("answer without a result object"));
  }
  pending->done.set();
}

// A string id must be a whole decimal integer that fits 64 bits: "17" gives 17, while "17a",
// "+17", an empty string and an overflowing number give nothing. Messages with a "method" key are
// left out because their ids were chosen by the server and could coincide with one of ours.
std::optional<std::int64_t> ClientSession::answer_id(const Json& message) {
  if (!message.is_object() || message.contains("method") || !message.contains("id")) return std::nullopt;
  const Json& id = message["id"];
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (!id.is_string()) return std::nullopt;
  const std::string& text = id.get_ref<const std::string&>();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ClientSession::fail_refused(std::int64_t id, const std::string& what) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  auto pending = it->second;
  // As in dispatch(), the entry leaves the map first, so each request is completed from there
  // once.
  pending_.erase(it);
  pending->error = std::make_exception_ptr(ProtocolError("the server sent " + what));
  pending->done.set();
  return true;
}

void ClientSession::answer_server_request(const Json& message) {
  // The server's own request: we answer ping and refuse what we do not offer. The answers go out
  // one at a time from a short queue, so our own requests never wait behind more than one of
  // them; beyond the queue they are dropped (a server can send requests faster than it reads).
  if (server_replies_.size() >= MAX_QUEUED_SERVER_REQUESTS) {
    // The count covers the whole session, so the warning appears once however often the queue
    // fills up again.
    ++dropped_server_requests_;
    if (dropped_server_requests_ == 1)
      session_log()->warn("An MCP server sends requests faster than they are answered; the excess is dropped.");
    return;
  }
  const std::string method = message["method"];
  // The id goes back exactly as it came, string or integer, since the server matches the reply by
  // it.
  Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (method == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = Json{{"code", METHOD_NOT_FOUND}, {"message", "Method not found"}};
  }
  server_replies_.push_back(std::move(reply));
  // A running writer will reach the new reply by itself; a second one would break the
  // one-at-a-time order. The writer returns when the queue is empty, and the next request from the
  // server spawns another.
  if (reply_writer_ && !reply_writer_.done()) return;
  std::weak_ptr<ClientSession> weak = shared_from_this();
  reply_writer_ = rt::spawn(
      [](std::weak_ptr<ClientSession> weak) -> rt::awaitable<void> {
        for (;;) {
          std::shared_ptr<Transport> transport;
          Json reply;
          {
            // The strong reference lasts only for this block, so a slow send does not keep the
            // session alive; the transport is held separately for the send.
            auto self = weak.lock();
            if (!self || self->server_replies_.empty()) co_return;
            reply = std::move(self->server_replies_.front());
            self->server_replies_.pop_front();
            transport = self->transport_;
          }
          try {
            co_await transport->send(std::move(reply));
          } catch (const std::exception&) {
            // The connection is going; the reader reports that.
          }
        }
      }(weak),
      "mcp replies");
}

void ClientSession::fail_oversized(std::exception_ptr error) {
  std::optional<std::int64_t> id;
  try {
    std::rethrow_exception(error);
  } catch (const OversizedMessage& e) {
    id = e.request_id;
  }
  // The answer's request fails; when it cannot be told which one, every waiting request does
  // (none would ever get its answer otherwise). The session goes on.
  if (id) {
    auto it = pending_.find(*id);
    // The id is known but nobody waits under it, for example after the caller gave up: the other
    // requests are unaffected and must not be failed.
    if (it == pending_.end()) return;
    auto pending = it->second;
    pending_.erase(it);
    pending->error = error;
    pending->done.set();
    return;
  }
  session_log()->warn("An MCP message over the size limit was skipped; it answered no request that could be told.");
  fail_all(error);
}

void ClientSession::fail_all(std::exception_ptr error) {
  // The map is emptied before any event is set, so changes to pending_ by woken callers cannot
  // disturb the loop. The clear() is needed because a moved-from map has no guaranteed content.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [_, p] : pending) {
    p->error = error;
    p->done.set();
  }
}

// Registers the request, sends it and waits for the entry's event; there is no deadline here, so a
// caller that wants one must cancel. Ids count up from 1 and are not reused within a session.
rt::awaitable<Json> ClientSession::request(std::string method, Json params) {
  if (closed_ || ended_.is_set()) throw McpError(CONNECTION_CLOSED, "Connection closed");
  const std::int64_t id = ++next_id_;
  auto pending = std::make_shared<Pending>();
  // Registered before the send starts, because the answer can arrive while the send is still
  // running.
  pending_[id] = pending;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  // The send runs beside the wait for the answer: over HTTP it lasts as long as the POST's reply
  // stream, and the answer (or a refusal of it) may come before that stream ends.
  auto send_error = std::make_shared<std::exception_ptr>();
  rt::Task sender = rt::spawn(
      [](std::shared_ptr<Transport> transport, Json message, std::shared_ptr<Pending> pending,
         std::shared_ptr<std::exception_ptr> send_error) -> rt::awaitable<void> {
        try {
          co_await transport->send(std::move(message));
        } catch (...) {
          auto error = std::current_exception();
          // A cancelled sender is not a failed send: request() cancels it itself once the answer
          // is in.
          if (rt::is_cancellation(error)) throw;
          *send_error = error;
          // Wakes the caller, which would otherwise wait for an answer to a message that never
          // went out.
          pending->done.set();
        }
      }(transport_, std::move(message), pending, send_error),
      "mcp request");
  try {
    co_await pending->done.wait();
  } catch (const rt::Cancelled&) {
    sender.cancel();
    // An answer that still arrives later is then ignored as unknown.
    pending_.erase(id);
    // Abandoned: tell the server, which may drop the work (never for initialize).
    if (method != "initialize" && !closed_) {
      // The notice runs on its own because this coroutine is being cancelled; the weak reference
      // lets the transport go if it is dropped before the notice starts.
      std::weak_ptr<Transport> weak = transport_;
      rt::spawn(
          [](std::weak_ptr<Transport> weak, std::int64_t id) -> rt::awaitable<void> {
            auto t = weak.lock();
            if (!t) co_return;
            try {
              co_await t->send(Json{{"jsonrpc", "2.0"},
                                    {"method", "notifications/cancelled"},
                                    {"params", {{"requestId", id}, {"reason", "The request was abandoned."}}}});
            } catch (const std::exception&) {
            }
          }(weak, id),
          "mcp cancel notice");
    }
    throw;
  } catch (...) {
    sender.cancel();
    pending_.erase(id);
    throw;
  }
  // What is left of the reply stream after the answer is not waited for.
  if (!sender.done()) sender.cancel();
  // An answer outranks a send error: if the reply stream breaks after the result came, the result
  // is still returned. Without an answer the entry is still in pending_ and must be erased here.
  if (*send_error && !pending->result && !pending->error) {
    pending_.erase(id);
    std::rethrow_exception(*send_error);
  }
  if (pending->error) std::rethrow_exception(pending->error);
  // With both kinds of error ruled out, the event can only have been set for a result, so the
  // optional holds a value.
  co_return std::move(*pending->result);
}

// Completes when the transport has sent the message, as no answer follows. After close() it throws
// ClosedResourceError, where request() throws McpError.
rt::awaitable<void> ClientSession::notify(std::string method, Json params) {
  if (closed_) throw ClosedResourceError();
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  co_await transport_->send(std::move(message));
}

rt::awaitable<Json> ClientSession::initialize() {
  start();
  Json params = {{"protocolVersion", LATEST_PROTOCOL_VERSION},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "zembra"}, {"version", std::string(zembra::version())}}}};
  Json result = co_await request("initialize", std::move(params));
  if (!result.contains("protocolVersion") || !result["protocolVersion"].is_string())
    throw ProtocolError("initialize answer without a protocol version");
  std::string version = result["protocolVersion"];
  if (std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), version) ==
      SUPPORTED_PROTOCOL_VERSIONS.end())
    throw ProtocolError("unsupported protocol version");
  if (!result.contains("capabilities") || !result["capabilities"].is_object())
    throw ProtocolError("initialize answer without capabilities");
  // Stored only after both checks, so a failed handshake leaves the version empty. Until this
  // point dispatch() refuses batches, including one that carries the initialize answer.
  protocol_version_ = version;
  server_capabilities_ = result["capabilities"];
  if (result.contains("serverInfo") && result["serverInfo"].is_object()) server_info_ = result["serverInfo"];
  // The transport learns the revision before the next message goes out, so
  // "notifications/initialized" is already sent under it.
  transport_->set_protocol_version(version);
  co_await notify("notifications/initialized", nullptr);
  co_return result;
}

// Fetches a single page and returns the result whole; following cursors is left to the caller.
rt::awaitable<Json> ClientSession::list_tools(std::optional<std::string> cursor) {
  Json result = co_await request("tools/list", page_cursor_params(cursor));
  require_result_array(result, "tools");
  co_return result;
}

rt::awaitable<Json> ClientSession::call_tool(std::string name, Json arguments) {
  Json params = {{"name", std::move(name)}};
  // Null arguments are left out of the message, while an empty object is sent as it is.
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  Json result = co_await request("tools/call", std::move(params));
  require_result_array(result, "content");
  co_return result;
}

rt::awaitable<Json> ClientSession::list_resources(std::optional<std::string> cursor) {
  Json result = co_await request("resources/list", page_cursor_params(cursor));
  require_result_array(result, "resources");
  co_return result;
}

rt::awaitable<Json> ClientSession::read_resource(std::string uri) {
  Json result = co_await request("resources/read", Json{{"uri", std::move(uri)}});
  require_result_array(result, "contents");
  co_return result;
}

rt::awaitable<Json> ClientSession::send_ping() { co_return co_await request("ping", nullptr); }

rt::awaitable<void> ClientSession::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second close() returns at once, without waiting for the
  // first to finish.
  closed_ = true;
  if (reader_ && !reader_.done()) reader_.cancel();
  // Waiting requests fail before the transport is closed, so a slow close does not hold them up.
  fail_all(session_connection_closed());
  co_await transport_->close();
  // Needed for a session whose reader was never started, where nothing else would release
  // wait_closed().
  ended_.set();
}

rt::awaitable<void> ClientSession::wait_closed() {
  co_await ended_.wait();
  // Without a recorded error, as after closing a session that never started its reader, this
  // returns normally.
  if (end_error_) std::rethrow_exception(end_error_);
}

}  // namespace zembra::mcp
