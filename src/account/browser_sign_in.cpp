/*
 * Signs a user in through the system browser: a small HTTP server on the loopback address serves a
 * sign-in page, and the page posts the credentials back to it as JSON. Control starts in
 * authenticate_via_browser, which starts the server thread, probes it, opens the browser and then
 * waits on a SignInFuture. The server thread passes outcomes to that future by posting them to the
 * event loop, where the waiting coroutine resumes. A random state string, written into the page
 * and expected back in the callback, ties the two requests together. Stopping the server joins its
 * thread, so that work is handed to a background task.
 */
#include "account/browser_sign_in.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "account/cloud_settings.hpp"
#include "common/utils.hpp"
#include "foundation/deployment.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "platform/desktop/browser.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/http.hpp"

namespace zembra {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger::root(); }

// Binding to loopback keeps the server reachable only from this machine.
constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1";
constexpr auto READY_WAIT = std::chrono::seconds(30);
constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(100);
constexpr auto PROBE_REQUEST_TIMEOUT = std::chrono::seconds(5);
// A start failure reaches the future through the event loop, so the flow waits this long for it to
// be delivered.
constexpr auto START_FAILURE_WAIT = std::chrono::milliseconds(100);
// A refused body announced with at most this many bytes is still read and dropped; a larger one is
// refused unread.
constexpr std::size_t MAX_DRAINED_BYTES = 1024 * 1024;

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "[a, b, c]": member names only, never values (they hold tokens).
std::string member_names(const Json& value) {
  // Anything but an object has no member names, so its type name is given instead.
  if (!value.is_object()) return pyjson::py_type_name(value);
  std::string out = "[";
  bool first = true;
  for (const auto& item : value.items()) {
    if (!first) out += ", ";
    first = false;
    out += pytext::py_repr(item.key());
  }
  return out + "]";
}

// Single quotes are left as they are, so an escaped value placed in an attribute must stand
// between double quotes.
std::string html_attribute_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty match would be found at each step and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Seconds as Python prints them: 300 for a whole number given as an int, else the float text.
std::string timeout_text(const std::optional<double>& timeout) {
  if (!timeout) return "None";
  double t = *timeout;
  // The 1e15 bound keeps the cast to an integer in range. So 300.0 gives "300", while 2.5,
  // infinity and very large values take the float text.
  if (std::isfinite(t) && t == std::floor(t) && std::fabs(t) < 1e15) return std::to_string(static_cast<long long>(t));
  return pytext::py_float_str(t);
}

}  // namespace

// ---- The loop future ------------------------------------------------------------------------

void SignInFuture::set_result(Json value) {
  // The first outcome wins: once the future is done, later results, errors and cancellations are
  // ignored. wake() comes last so that a resumed waiter finds the outcome already stored.
  if (done()) return;
  value_ = std::move(value);
  done_ = true;
  wake();
}

void SignInFuture::set_exception(std::exception_ptr error) {
  if (done()) return;
  error_ = std::move(error);
  done_ = true;
  wake();
}

void SignInFuture::cancel() {
  if (done()) return;
  cancelled_ = true;
  done_ = true;
  wake();
}

void SignInFuture::wake() {
  // The list is emptied before anything fires, so a change to waiters_ caused by a resumed waiter
  // cannot disturb this loop.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters)
    if (!w->fired) w->fire();
}

// For use from the server thread: the value is set later, on the loop, and `self` keeps the future
// alive until then. True means only that the value was queued; set_result checks again, so an
// outcome that gets there first still wins.
bool SignInFuture::post_result(Json value) {
  if (done()) return false;
  auto self = shared_from_this();
  rt::post_to_loop([self, value = std::move(value)]() mutable { self->set_result(std::move(value)); });
  return true;
}

bool SignInFuture::post_exception(std::exception_ptr error) {
  if (done()) return false;
  auto self = shared_from_this();
  rt::post_to_loop([self, error = std::move(error)]() mutable { self->set_exception(std::move(error)); });
  return true;
}

// Suspends until an outcome is set or `limit` runs out; without a limit it waits as long as
// needed. A future that is already done skips the suspension and yields its outcome at once.
// Several coroutines may wait, each with its own waiter.
rt::awaitable<Json> SignInFuture::wait(std::optional<rt::Duration> limit) {
  auto self = shared_from_this();  // the frame keeps the future alive
  if (!done()) {
    auto w = rt::detail::make_waiter();
    waiters_.push_back(w);
    bool fired = false;
    try {
      if (limit)
        fired = co_await rt::detail::wait_on(w, *limit);
      else
        fired = co_await rt::detail::wait_on(w);
    } catch (...) {
      // A wait that ends by an exception, such as cancellation, must take its waiter off the list,
      // or wake() would later fire one that nobody waits on.
      std::erase(waiters_, w);
      throw;
    }
    if (!fired) std::erase(waiters_, w);
    // This tests done() and not `fired`, so an outcome that arrives just as the limit expires is
    // still returned and not reported as a timeout.
    if (!done()) throw SignInTimeout();
  }
  if (cancelled_) throw std::runtime_error("The sign-in was cancelled.");
  if (error_) std::rethrow_exception(error_);
  // Returns a copy, so the stored value remains for other waiters.
  co_return *value_;
}

// ---- The page and the request handler ---------------------------------------------------------

std::string render_sign_in_page(const Json& cloud_settings, std::string_view state, std::string_view script_cdn) {
  // Null or empty settings are written into the page as an empty object, so the placeholder is
  // always replaced by valid JSON.
  const Json& config = (cloud_settings.is_null() || cloud_settings.empty()) ? Json::object() : cloud_settings;
  std::string page(HTML_TEMPLATE);
  replace_all(page, "{cloud_settings_placeholder}", pyjson::dumps_default(config));
  replace_all(page, "{sign_in_state_placeholder}", state);
  // Trailing slashes are dropped, so "host/lib//" becomes "host/lib".
  std::string cdn(script_cdn);
  while (!cdn.empty() && cdn.back() == '/') cdn.pop_back();
  replace_all(page, "{script_cdn_placeholder}", html_attribute_escape(cdn));
  return page;
}

// Turns 32 random bytes into 64 lowercase hex characters, high half first: the byte 0x2f gives
// "2f". Hex digits need no escaping when render_sign_in_page puts them into the page. Without
// random bytes it throws, and the server does not start.
std::string new_sign_in_state() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Random bytes are not available");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// A callback that fails the checks of origin, content type, size or state.
class CallbackRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers the requests of one sign-in on the server's worker thread. pre_route sees each request
// first and lets only a POST to /callback through to do_POST; the outcome leaves through the
// future.
class AuthHandler {
 public:
  AuthHandler(SignInFuturePtr future, std::string state, int port)
      : future_(std::move(future)), state_(std::move(state)), port_(port) {}

  // Host check and everything but the body-carrying callback. Returns true when answered.
  bool pre_route(const httplib::Request& req, httplib::Response& res) {
    // The host check comes before any routing, so a page loaded under another host name that
    // resolves to this machine gets 403 and never sees the state.
    if (!host_allowed(req)) {
      send_error(res, 403, "Request for an unexpected host");
      return true;
    }
    if (req.method == "GET") {
      do_GET(req, res);
      return true;
    }
    if (req.method == "POST") {
      // The target is compared whole, query included, so "/callback?x=1" is answered with 404.
      if (req.target != "/callback") {
        send_error(res, 404, "File not found: " + req.target);
        return true;
      }
      return false;  // the callback handlers read the body
    }
    // OPTIONS ends here too, which is how a browser's preflight for a cross-origin JSON post is
    // denied.
    send_error(res, 501, "Unsupported method (" + pytext::py_repr(req.method) + ")");
    return true;
  }

  void do_GET(const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/") {
      std::string page;
      try {
        page = render_sign_in_page(CLOUD_SETTINGS(), state_, deployment().SCRIPT_CDN_URL);
      } catch (const std::exception& e) {
        log()->error("Error encoding HTML or replacing config: {}\nTraceback: {}", e.what(),
                     describe_error_chain(std::current_exception()));
        send_error(res, 500, "Server Error: Failed to generate login page.");
        // Without a page there can be no callback, so the future is failed now and the waiting
        // flow ends without using up its time limit.
        if (!future_->done())
          future_->post_exception(
              std::make_exception_ptr(std::runtime_error(std::string("Failed to generate login page: ") + e.what())));
        return;
      }
      res.status = 200;
      res.set_content(page, "text/html; charset=utf-8");
      return;
    }
    if (req.target == "/favicon.ico") {
      // Answers the browser's automatic icon request with an empty reply, which keeps it out of
      // the error log that send_error writes.
      res.status = 204;
      return;
    }
    send_error(res, 404, "File not found: " + req.target);
  }

  // The callback; `reader` is null when the request announced no body at all.
  void do_POST(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    try {
      // The announced length is checked before anything is stored, so an oversized body is refused
      // without being buffered.
      std::size_t length = content_length(req, reader);
      std::string body;
      if (length > 0 && reader) {
        (*reader)([&](const char* data, std::size_t n) {
          // Stops the reader once more than the announced length would be stored. With a length of
          // 10 and chunks of 8 and 5 bytes, the second chunk is dropped whole, the body stays at 8
          // and the size check below throws.
          if (body.size() + n > length) return false;
          body.append(data, n);
          return true;
        });
      }
      // A length of 0 passes this check with an empty body; if the sender checks pass too, it then
      // fails in the JSON parser and is answered with 400.
      if (body.size() != length) throw std::runtime_error("The request body ended early");
      check_sender(req);
      // Checked before parsing, so invalid UTF-8 is answered by the general handler with 500 and
      // not by the syntax-error handler with 400.
      if (!pytext::is_valid_utf8(body)) throw std::invalid_argument("The request body is not valid UTF-8");
      Json data = Json::parse(body);
      log()->debug("Received auth data from browser: {}", member_names(data));
      if (!data.is_object()) throw std::invalid_argument("The callback body must be a JSON object");
      check_state(data);
      // The state has served its purpose once it matches, so it is removed and does not travel on
      // with the credentials.
      data.erase("state");
      // Incomplete data is only warned about here and still posted; wait_for_callback makes the
      // same test and then leaves the credentials empty.
      if (!data.contains("user_id") || !data.contains("email") || !data.contains("id_token"))
        log()->warn(
            "Warning: Received incomplete auth data structure from browser. Missing one of 'user_id', 'email', "
            "'id_token'.");
      // The future may be done already, for example after a timeout cancelled it. The data is then
      // dropped, and the browser still gets its normal answer.
      if (!future_->post_result(std::move(data))) log()->warn("Future was already done when POST callback received.");
      res.status = 200;
      res.set_content(pyjson::dumps_default(Json{{"status", "success"}}), "application/json");
    } catch (const Json::parse_error& e) {
      // The parser's own text quotes the text it read last, which may be part of a token.
      std::string description = "syntax error at byte " + std::to_string(e.byte);
      log()->error("Error decoding JSON from POST data: {}\nTraceback: json parse_error {}", description, e.id);
      if (!future_->done())
        future_->post_exception(std::make_exception_ptr(std::invalid_argument("Invalid JSON received: " + description)));
      res.status = 400;
      res.set_content(pyjson::dumps_default(Json{{"status", "error"}, {"message", "Invalid JSON format"}}),
                      "application/json");
    } catch (const std::exception& e) {
      log()->error("Error processing POST data: {}\nTraceback: {}", e.what(),
                   describe_error_chain(std::current_exception()));
      // Passes on the original exception, so the waiting coroutine logs the same cause as this
      // thread.
      if (!future_->done()) future_->post_exception(std::current_exception());
      res.status = 500;
      res.set_content(pyjson::dumps_default(Json{{"status", "error"}, {"message", e.what()}}), "application/json");
    }
  }

  // One access line per answered request.
  void log_message(const httplib::Request& req, const httplib::Response& res) {
    log()->debug("HTTP Server: \"{} {} {}\" {} -", req.method, req.path, req.version, res.status);
  }

 private:
  void send_error(httplib::Response& res, int code, const std::string& message) {
    log()->error("HTTP Server Error: code {}, message {}", code, message);
    res.status = code;
    // The message can contain the request's own target or method, so it is escaped before it goes
    // into the HTML.
    std::string escaped = html_attribute_escape(message);
    res.set_content("<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
                    "<body>\n<h1>Error response</h1>\n<p>Error code: " + std::to_string(code) +
                        "</p>\n<p>Message: " + escaped + ".</p>\n</body>\n</html>\n",
                    "text/html;charset=utf-8");
  }

  bool host_allowed(const httplib::Request& req) const {
    std::string host = ascii_lower(req.get_header_value("Host"));
    std::string port = ":" + std::to_string(port_);
    return host == "localhost" + port || host == "127.0.0.1" + port;
  }

  // Only the page itself may post: a JSON content type (which a cross-site form or simple request
  // cannot send without a preflight that this server never grants) and, when present, its origin.
  void check_sender(const httplib::Request& req) const {
    // A missing Origin is accepted, but one that is present must name this server; the "null" that
    // browsers send for opaque origins is refused.
    if (req.has_header("Origin")) {
      std::string origin = ascii_lower(req.get_header_value("Origin"));
      std::string port = ":" + std::to_string(port_);
      if (origin != "http://localhost" + port && origin != "http://127.0.0.1" + port)
        throw CallbackRefused("Callback refused: unexpected origin");
    }
    std::string type = ascii_lower(req.get_header_value("Content-Type"));
    // Parameters are cut off before comparing, so "application/json; charset=utf-8" counts as
    // "application/json".
    std::string media = pytext::py_strip(type.substr(0, type.find(';')));
    if (media != "application/json") throw CallbackRefused("Callback refused: the content type must be application/json");
  }

  // Returns the announced body size. The whole header must be decimal digits that fit the type: an
  // empty text, "-1", "12a" and an overflowing number all throw.
  static std::size_t content_length(const httplib::Request& req, const httplib::ContentReader* reader) {
    if (!req.has_header("Content-Length")) throw std::runtime_error("Missing Content-Length header");
    std::string text = pytext::py_strip(req.get_header_value("Content-Length"));
    std::size_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
      throw std::invalid_argument("Invalid Content-Length header");
    if (value > MAX_CALLBACK_BODY_BYTES) {
      // Take in a bounded amount of it, so the refusal is not lost to a reset connection.
      if (reader && value <= MAX_DRAINED_BYTES) (*reader)([](const char*, std::size_t) { return true; });
      throw CallbackRefused("Callback refused: the request body is too large");
    }
    return value;
  }

  void check_state(const Json& data) const {
    auto it = data.find("state");
    // The sizes are compared first because CRYPTO_memcmp reads state_.size() bytes from both
    // sides. It takes the same time wherever the first difference lies, so timing does not tell
    // how much of the state matched.
    bool ok = it != data.end() && it->is_string() && it->get_ref<const std::string&>().size() == state_.size() &&
              CRYPTO_memcmp(it->get_ref<const std::string&>().data(), state_.data(), state_.size()) == 0;
    if (!ok) throw CallbackRefused("Callback refused: the sign-in state does not match");
  }

  SignInFuturePtr future_;
  std::string state_;
  // Must be the port actually bound, never the 0 that asks for any port, because the host and
  // origin checks compare against it.
  int port_;
};

std::shared_ptr<AuthHandler> create_auth_handler(SignInFuturePtr future, std::string state, int port) {
  return std::make_shared<AuthHandler>(std::move(future), std::move(state), port);
}

// ---- The server and its thread ------------------------------------------------------------------

struct LocalAuthServer::Impl {
  httplib::Server server;
  std::shared_ptr<AuthHandler> handler;
  // server_runner holds its own shared_ptr to this struct, so the server and handler stay alive
  // for as long as the thread serves.
  std::thread thread;
  // The port asked for, where 0 lets the system choose; `port` below holds the one really bound.
  int requested_port = 0;
  int port = 0;
  std::string state;
  std::mutex stop_mutex;
  bool stopped = false;
  // Set before the server is stopped, so server_runner can tell a requested stop from a failure.
  // It is atomic because that thread reads it without the mutex.
  std::atomic<bool> stop_requested{false};
  // Set as the thread's last step and polled by start_local_server_thread, which takes it as a
  // failed start if the server is not running.
  std::atomic<bool> runner_done{false};
};

LocalAuthServer::LocalAuthServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalAuthServer::~LocalAuthServer() { shutdown(); }
int LocalAuthServer::port() const { return impl_->port; }
const std::string& LocalAuthServer::state() const { return impl_->state; }

// Blocks until the server thread has ended. The lock is held through the join, so a second caller
// waits for the first to finish and then returns at once.
void LocalAuthServer::shutdown() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop_requested = true;
  impl_->server.stop();  // ends the serving loop and closes the listening socket
  if (impl_->thread.joinable()) {
    // A thread cannot join itself, so when the shutdown runs on the server thread, that thread is
    // detached and left to finish.
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

namespace {

// The body of the server thread: serve until stopped.
void server_runner(std::shared_ptr<LocalAuthServer::Impl> impl, SignInFuturePtr future) {
  int port = impl->requested_port;
  try {
    bool ok = impl->server.listen_after_bind();
    // A false return after a requested stop is a normal end; without such a request it is raised
    // as an error and fails the future.
    if (!ok && !impl->stop_requested) throw std::runtime_error("The local server stopped serving unexpectedly");
    log()->debug("Local auth server thread finished serve_forever.");
  } catch (const std::exception& e) {
    log()->error("Error in server thread for port {}: {}\nTraceback: {}", port, e.what(),
                 describe_error_chain(std::current_exception()));
    if (!future->done()) future->post_exception(std::current_exception());
  }
  log()->debug("Server runner thread for port {} exiting.", port);
  // Comes after the failure is posted, so whoever sees this flag knows the future has been dealt
  // with.
  impl->runner_done = true;
}

void fail_start(const SignInFuturePtr& future, std::exception_ptr error) {
  if (!future->done()) future->post_exception(std::move(error));
}

}  // namespace

// Returns a server that is already serving, or null after failing the future with the reason. It
// blocks the calling thread while it waits, for at most READY_WAIT. The order matters: the handler
// needs the port that binding yields, and the handlers must be registered before the thread starts
// to serve.
LocalAuthServerPtr start_local_server_thread(int port, SignInFuturePtr future) {
  auto impl = std::make_shared<LocalAuthServer::Impl>();
  impl->requested_port = port;
  try {
    impl->state = new_sign_in_state();
    auto& server = impl->server;
    // One request at a time, each connection closed after its answer, bounded reads.
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    // There is a single worker, so an idle connection kept open would hold up the next request.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(CALLBACK_READ_TIMEOUT_SECONDS, 0);
    server.set_write_timeout(CALLBACK_READ_TIMEOUT_SECONDS, 0);
    // Address reuse is on for httplib's listening sockets by default.
    errno = 0;
    // Both ways of binding are brought to one form: the bound port, or a negative number on
    // failure.
    int bound = port == 0 ? server.bind_to_any_port(std::string(LISTEN_ADDRESS))
                          : (server.bind_to_port(std::string(LISTEN_ADDRESS), port) ? port : -1);
    if (bound < 0) {
      // errno was cleared before binding, so a nonzero value comes from this attempt. When none
      // was set, the failure is reported as a port in use.
      int err = errno != 0 ? errno : EADDRINUSE;
      throw std::system_error(err, std::generic_category(), "Could not bind the local sign-in server");
    }
    impl->port = bound;
    log()->debug("Local auth server thread attempting to bind to http://{}:{}", LISTEN_ADDRESS, port);
    impl->handler = create_auth_handler(future, impl->state, bound);
    // A plain pointer is enough for the callbacks below, because Impl owns both the server that
    // stores them and the handler.
    auto* handler = impl->handler.get();
    server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
      return handler->pre_route(req, res) ? httplib::Server::HandlerResponse::Handled
                                          : httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post("/callback", [handler](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { handler->do_POST(req, res, &reader); });
    // This overload has no reader, so do_POST gets null and reads nothing; a missing or nonzero
    // Content-Length then fails its length checks.
    server.Post("/callback",
                [handler](const httplib::Request& req, httplib::Response& res) { handler->do_POST(req, res, nullptr); });
    server.set_logger([handler](const httplib::Request& req, const httplib::Response& res) {
      handler->log_message(req, res);
    });
    // The thread gets its own copies of both pointers, so neither object depends on this
    // function's lifetime.
    impl->thread = std::thread(server_runner, impl, future);
  } catch (const std::system_error& e) {
    if (e.code().value() == EADDRINUSE || ascii_lower(e.what()).find("address already in use") != std::string::npos)
      log()->error("\nERROR: Port {} is already in use.", port);
    else
      log()->error("\nERROR: Could not start local server on port {}: {}", port, e.what());
    fail_start(future, std::current_exception());
    return nullptr;
  } catch (const std::exception& e) {
    log()->error("\nERROR: Could not start local server on port {}: {}", port, e.what());
    fail_start(future, std::current_exception());
    return nullptr;
  }

  // The ready signal: the serving loop runs. Stopping before that would be lost, so wait for it.
  auto deadline = std::chrono::steady_clock::now() + READY_WAIT;
  while (!impl->server.is_running()) {
    if (impl->runner_done) {
      // The thread failed before serving; it has logged and failed the future.
      impl->thread.join();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log()->error("ERROR: Local server thread failed to signal startup on port {} within timeout.", port);
      fail_start(future, std::make_exception_ptr(std::runtime_error("Server thread startup timeout on port " +
                                                                    std::to_string(port))));
      // The thread keeps the server; neither is stopped, and they live until the process ends.
      impl->thread.detach();
      new std::shared_ptr<LocalAuthServer::Impl>(impl);  // NOLINT: deliberately kept
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log()->debug("Local auth server thread started successfully on http://localhost:{}", impl->port);
  return std::make_shared<LocalAuthServer>(std::move(impl));
}

// Accepts null and logs ordinary failures without passing them on, as the background task has no
// caller to handle them.
void _shutdown_server_sync(LocalAuthServerPtr httpd) {
  if (!httpd) {
    log()->debug("No HTTP server instance to shut down.");
    return;
  }
  try {
    log()->debug("Initiating background shutdown of local auth server...");
    httpd->shutdown();
    log()->debug("Local auth server shutdown() and server_close() called.");
  } catch (const std::exception& e) {
    log()->error("Error during background server shutdown: {}\nTraceback: {}", e.what(),
                 describe_error_chain(std::current_exception()));
  }
}

// Shutdown joins the server thread and would stall the event loop, so it runs on a blocking worker
// while this function returns at once. The captured pointer keeps the server alive until then.
void stop_local_server_background(LocalAuthServerPtr httpd) {
  if (!httpd) {
    log()->debug("No server to schedule shutdown for.");
    return;
  }
  auto stop = [httpd]() mutable { _shutdown_server_sync(std::move(httpd)); };
  // The stop function is passed as a parameter and not captured: parameters are kept in the
  // coroutine's frame, while captures would die with `work` when this function returns.
  auto work = [](decltype(stop) fn) -> rt::awaitable<void> { co_await rt::run_blocking(std::move(fn)); };
  background_task(work(std::move(stop)), "sign-in server stop");
  log()->debug("Scheduled server shutdown in background executor.");
}

// ---- The flow -----------------------------------------------------------------------------------

namespace {

// Looks only at apiKey, which must be a non-empty string without either placeholder text anywhere
// in it; other settings are not examined.
bool cloud_settings_usable(const Json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("apiKey");
  if (it == settings.end() || !it->is_string()) return false;
  const auto& key = it->get_ref<const std::string&>();
  if (key.empty()) return false;
  if (key.find("YOUR_API_KEY") != std::string::npos) return false;
  if (key.find("TEST_KEY_REPLACE_ME") != std::string::npos) return false;
  return true;
}

// Asks for the login address until it answers 200 or the attempts run out. The result only affects
// logging, since the flow opens the browser either way. `login_url` is a reference, so the caller
// must keep the string alive until this coroutine ends.
rt::awaitable<void> probe_server(const std::string& login_url) {
  bool ready = false;
  try {
    for (int attempt = 0; attempt < PROBE_ATTEMPTS && !ready; ++attempt) {
      try {
        http::Request request;
        request.method = http::Method::Get;
        request.url = login_url;
        request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_REQUEST_TIMEOUT);
        http::Response response = co_await http::send(std::move(request));
        ready = response.status == 200;
      } catch (const std::exception&) {
        // Not ready yet.
      }
      if (!ready) co_await rt::sleep(PROBE_INTERVAL);
    }
    if (!ready) log()->warn("Login server did not respond within 2 seconds; proceeding to open the browser anyway.");
  } catch (const std::exception& e) {
    log()->debug("Server readiness probe failed: {}. Proceeding to open the browser anyway.", e.what());
  }
}

// Turns each outcome of the future into a plain result. Credentials are filled in only when all
// three members are present; timeout, cancellation and errors are logged and leave them empty. The
// port is set in each case.
rt::awaitable<BrowserSignInResult> wait_for_callback(SignInFuturePtr future, std::optional<double> timeout, int port) {
  BrowserSignInResult result{std::nullopt, port};
  std::optional<rt::Duration> limit;
  // A negative timeout counts as 0, and no timeout means waiting without a limit.
  if (timeout) limit = rt::from_seconds(std::max(0.0, *timeout));
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    Json value = co_await future->wait(limit);
    log()->info("Authentication successful!");
    if (value.is_object() && value.contains("user_id") && value.contains("email") && value.contains("id_token"))
      result.credentials = std::move(value);
    else
      log()->error("Authentication callback received invalid data: {}", member_names(value));
  } catch (const SignInTimeout&) {
    log()->warn("Authentication timed out. No login detected within the time limit.");
    // Marks the future as done, so a callback that arrives after the timeout is dropped by
    // post_result.
    future->cancel();
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (cancelled) {
    // A cancelled wait ends the sign-in without credentials; it is not passed on.
    log()->warn("Authentication task was cancelled.");
    future->cancel();
  } else if (failure) {
    log()->error("An error occurred during authentication waiting: {}\nTraceback: {}", error_message(failure),
                 describe_error_chain(failure));
  }
  co_return result;
}

// `started` only selects the log line; the server is stopped the same way in both cases, and null
// means there is nothing to stop.
void tear_down(const LocalAuthServerPtr& server, bool started) {
  if (!server) return;
  if (started)
    log()->debug("Initiating background server shutdown.");
  else
    log()->debug("Server may not have started fully, but attempting background shutdown anyway.");
  stop_local_server_background(server);
}

}  // namespace

// Runs the whole sign-in on the event loop. Unusable settings or a failed server start give an
// empty result, and a failed wait gives one that holds just the port. An exception that does
// escape is passed on after the server has been scheduled to stop.
rt::awaitable<BrowserSignInResult> authenticate_via_browser(std::optional<int> port, std::optional<double> timeout,
                                                            PortReadyCallback on_port_ready) {
  (void)port;  // kept for older callers; the operating system always picks the port
  if (!cloud_settings_usable(CLOUD_SETTINGS())) {
    log()->error("\n--- Firebase Configuration Error ---");
    log()->error("ERROR: Firebase configuration is not set correctly.");
    log()->error("Ensure cloud_settings exists and has valid values, or that CLOUD_SETTINGS is properly loaded.");
    log()->error("------------------------------------\n");
    co_return BrowserSignInResult{};
  }

  auto future = std::make_shared<SignInFuture>();
  LocalAuthServerPtr server;
  bool started = false;
  BrowserSignInResult result;
  try {
    server = start_local_server_thread(0, future);
    if (!server) {
      try {
        // The start failure was only posted to the loop. This short wait lets the loop deliver it
        // and rethrows it here, so its reason can be logged.
        co_await future->wait(START_FAILURE_WAIT);
      } catch (const std::exception& e) {
        log()->error("Caught exception from future after server start failure: {}", e.what());
      }
      co_return BrowserSignInResult{};
    }
    started = true;
    int assigned_port = server->port();
    std::string login_url = std::string(SIGN_IN_URL_PREFIX) + std::to_string(assigned_port);

    co_await probe_server(login_url);

    // Runs before the browser is opened, so the caller knows the address even if opening fails. An
    // exception from the callback is logged and does not stop the sign-in.
    if (on_port_ready) {
      try {
        on_port_ready(assigned_port, login_url);
      } catch (const std::exception& e) {
        log()->debug("on_port_ready callback raised an exception: {}", e.what());
      }
    }

    log()->info("Attempting to open browser to {} for authentication...", login_url);
    // A browser that does not open is not fatal: the address is logged, the server keeps running
    // and the user can go there by hand.
    try {
      bool browser_opened = co_await browser::open_url(login_url);
      if (!browser_opened)
        log()->warn("Warning: Could not automatically open browser. Please manually navigate to: {}", login_url);
      else
        log()->debug("Browser open call completed ({}).", browser::opener_program());
    } catch (const std::exception& e) {
      log()->error("Warning: Error calling browser::open_url ({}). Please manually navigate to: {}\nTraceback: {}",
                   e.what(), login_url, describe_error_chain(std::current_exception()));
    }

    log()->info("Waiting for user login in browser (Timeout: {} seconds)...", timeout_text(timeout));
    result = co_await wait_for_callback(future, timeout, assigned_port);
  } catch (...) {
    // Stopping is only scheduled here, which needs no co_await; C++ does not allow one inside a
    // catch handler.
    tear_down(server, started);
    throw;
  }
  tear_down(server, started);
  co_return result;
}

}  // namespace zembra
