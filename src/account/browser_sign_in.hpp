#pragma once

// Browser sign-in: a small local HTTP server (on a thread of its own) serves the sign-in page and
// receives the page's callback with the user's credentials; the sign-in flow on the loop opens the
// system browser on that page and waits for the callback through one loop future.
//
// The server listens on 127.0.0.1 only and answers only requests addressed to its own host and
// port. Each sign-in embeds a fresh random state in the page; a callback must carry it back, be
// sent as application/json, come from the page's own origin and stay within the body limit, or it
// is refused like a malformed callback.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/env.hpp"
#include "platform/rt.hpp"

namespace zembra {

using Json = nlohmann::ordered_json;

// The record the sign-in page posts: user_id, email, id_token, refresh_token (the last two may be
// null), as a map; further members pass through unchanged.
using SignInCredentials = Json;

struct BrowserSignInResult {
  std::optional<SignInCredentials> credentials;  // none on every failure
  std::optional<int> port;                       // none when no server was running
};

inline constexpr std::string_view SIGN_IN_URL_PREFIX = "http://localhost:";
inline constexpr std::size_t MAX_CALLBACK_BODY_BYTES = 64 * 1024;
inline constexpr int CALLBACK_READ_TIMEOUT_SECONDS = 10;
inline constexpr int PROBE_ATTEMPTS = 20;

// The expiry of a wait on the sign-in future (its text is empty, as the log lines expect).
class SignInTimeout : public std::runtime_error {
 public:
  SignInTimeout() : std::runtime_error("") {}
};

// The loop future through which the server thread hands the callback to the sign-in flow. It is
// completed at most once: the first completion that runs on the loop decides, later ones are
// dropped. Only done() and the post_* calls may be used off the loop.
class SignInFuture : public std::enable_shared_from_this<SignInFuture> {
 public:
  SignInFuture() = default;
  SignInFuture(const SignInFuture&) = delete;
  SignInFuture& operator=(const SignInFuture&) = delete;

  bool done() const { return done_.load(); }
  bool cancelled() const { return done_.load() && cancelled_; }

  // On the loop; no-ops when already done.
  void set_result(Json value);
  void set_exception(std::exception_ptr error);
  void cancel();

  // From any thread: schedules the completion on the loop. False (nothing scheduled) when the
  // future was already done at the time of the call.
  bool post_result(Json value);
  bool post_exception(std::exception_ptr error);

  // Waits for the completion (no limit when `limit` is none). Returns the value or throws the
  // failure; throws SignInTimeout when the limit passes first and rt::Cancelled when the waiting
  // task is cancelled. Neither of those two completes the future.
  rt::awaitable<Json> wait(std::optional<rt::Duration> limit = std::nullopt);

 private:
  void wake();
  std::atomic<bool> done_{false};
  bool cancelled_ = false;
  std::optional<Json> value_;
  std::exception_ptr error_;
  std::vector<rt::detail::WaiterPtr> waiters_;
};
using SignInFuturePtr = std::shared_ptr<SignInFuture>;

// The page template; "{cloud_settings_placeholder}" takes the JSON text of the backend's web
// configuration, "{sign_in_state_placeholder}" the sign-in's state and "{script_cdn_placeholder}"
// the script CDN's base address.
extern const std::string_view HTML_TEMPLATE;

// The page for one sign-in. Throws when the configuration cannot be written as JSON.
std::string render_sign_in_page(const Json& cloud_settings, std::string_view state, std::string_view script_cdn);

// A fresh random state of 256 bits, as 64 hexadecimal digits.
std::string new_sign_in_state();

// The request handler of one sign-in server: the page, the favicon and the callback. Its methods
// run on the server's thread; it reaches the flow only through the future's post_* calls.
class AuthHandler;
std::shared_ptr<AuthHandler> create_auth_handler(SignInFuturePtr future, std::string state, int port);

// The running local server ("the server object"). Not copyable; stopping it joins its thread.
class LocalAuthServer {
 public:
  ~LocalAuthServer();
  LocalAuthServer(const LocalAuthServer&) = delete;
  LocalAuthServer& operator=(const LocalAuthServer&) = delete;

  // The port the operating system assigned.
  int port() const;
  // The state embedded in this server's page.
  const std::string& state() const;
  // Stops serving (a request being answered is finished first), waits for the serving loop to
  // end and closes the socket. Idempotent; blocks, so never call it on the loop.
  void shutdown();

  struct Impl;
  explicit LocalAuthServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};
using LocalAuthServerPtr = std::shared_ptr<LocalAuthServer>;

// Starts the local server on 127.0.0.1 and `port` (0: the operating system picks one) on a thread
// of its own and waits until it serves (at most 30 s). Returns null when it could not start: the
// reason is logged and the future is made to fail with it unless already done.
LocalAuthServerPtr start_local_server_thread(int port, SignInFuturePtr future);

// Hands the blocking stop to the worker pool and returns at once.
void stop_local_server_background(LocalAuthServerPtr httpd);
// Stops the server on the calling (worker) thread; logs, never throws.
void _shutdown_server_sync(LocalAuthServerPtr httpd);

// Called with the port and the sign-in address once the server answers, before the browser opens.
using PortReadyCallback = std::function<void(int port, const std::string& url)>;

// Runs one browser sign-in from start to end (see the file comment). `port` is accepted and
// ignored; `timeout` is the longest wait for the callback in seconds (none: no limit).
rt::awaitable<BrowserSignInResult> authenticate_via_browser(
    std::optional<int> port = std::nullopt,
    std::optional<double> timeout = static_cast<double>(env::LOGIN_TIMEOUT_SECONDS),
    PortReadyCallback on_port_ready = {});

}  // namespace zembra
