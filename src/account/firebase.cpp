/*
 * Talks to the backend over HTTP: it calls cloud functions, keeps the user's ID token fresh, runs
 * account operations on the identity service and reads or writes documents. The public calls build
 * an http::Request, with addresses taken from the deployment settings, and pass it to
 * request_json, which fetches and parses the reply. The stored tokens live in get_state().auth;
 * ensure_valid_token replaces or clears them, and a cloud function call that needs a token goes
 * through it unless the caller supplies one. Identity and document calls take their credentials as
 * arguments and leave that state alone.
 */
#include "account/firebase.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "common/utils.hpp"
#include "foundation/deployment.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/crypto/sealed_box.hpp"

namespace zembra::firebase {

namespace {

// Shared by both checks in function_request: no token at the start, and none left after the
// refresh.
constexpr std::string_view NO_TOKEN_MESSAGE = "Authentication token requested but not available.";

// Strips every trailing slash, so callers can append "/" and a path without doubling it; a text of
// slashes alone becomes empty.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Rounds up so that a tiny positive limit never becomes zero: 0.0004 s is 0.4 ms and gives 1 ms,
// 1.5 s gives 1500 ms.
std::chrono::milliseconds to_timeout(double seconds) {
  // NaN, infinity, zero and negative values all mean the default timeout, so infinity does not
  // switch the limit off.
  if (!std::isfinite(seconds) || seconds <= 0) return http::DEFAULT_TIMEOUT;
  const double ms = std::ceil(seconds * 1000.0);
  // The cap keeps the cast to an integer in range, even when the multiplication has overflowed to
  // infinity.
  if (ms > 1e12) return std::chrono::milliseconds(static_cast<long long>(1e12));
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

// Takes the request by value, so the coroutine frame owns it while the fetch is suspended.
asio::awaitable<Json> request_json(http::Request request) {
  http::Response response = co_await http::fetch(std::move(request));
  co_return response.json();
}

http::Request bearer_request(http::Method method, std::string url, const std::string& id_token) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + id_token);
  return request;
}

// Reads an optional member as text: absent, null or a reply that is no object gives none, an empty
// string stays an empty string, and another type gives its JSON text, such as 42 as "42".
std::optional<std::string> text_or_none(const Json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Drops both tokens and the user id together, so no user id remains without its tokens.
void clear_credentials(AuthState& auth) {
  auth.firebase_id_token.reset();
  auth.user_id.reset();
  auth.firebase_refresh_token.reset();
}

// Python's int() of an "exp" claim: numbers truncate toward zero, texts of decimal digits parse.
std::optional<long long> claim_to_integer(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<unsigned long long>();
      // An unsigned value above the signed maximum has no long long form, so it counts as
      // unreadable instead of wrapping to a negative number.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The bound lies just under 2^63 (about 9.22e18), beyond which the cast would be undefined. A
    // value such as 1700000000.9 passes and has already been truncated to 1700000000.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string_view t(text.data() + b, e - b);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    // Eighteen digits stay below the long long maximum, so the loop needs no overflow check. A
    // sign without digits is refused here too. For example " -42 " is trimmed to "-42", loses its
    // sign, accumulates 4 and then 42, and returns -42.
    if (t.empty() || t.size() > 18) return std::nullopt;
    long long n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
  }
  return std::nullopt;
}

// Turns the decoder's std::invalid_argument into none; other exceptions pass on to the caller.
std::optional<std::string> base64url_decode(std::string_view padded) {
  try {
    return crypto::sealed_box::from_base64url(padded);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// The operation path goes in as it stands, because its colon is part of the service's address
// form; the key is encoded, being a query value.
std::string identity_url(std::string_view operation_path) {
  const Deployment d = deployment();
  return without_trailing_slash(d.IDENTITY_SERVICE_URL) + "/" + std::string(operation_path) +
         "?key=" + http::encode_query_value(d.FIREBASE_API_KEY);
}

// The path and the body are held by view and reference across suspension, so they must outlive the
// call. The callers here ensure that by awaiting at once with a body in their own frame.
asio::awaitable<Json> identity_call(std::string_view operation_path, const Json& body) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = identity_url(operation_path);
  http::set_json_body(request, body);
  co_return co_await request_json(std::move(request));
}

std::string document_url(std::string_view document_path) {
  return get_firestore_base_url() + "/" + http::encode_path(document_path);
}

// Wraps the data in the envelope the document service expects. Nothing converts the values, so
// callers pass them already typed, for example {"name": {"stringValue": "A"}}.
Json fields_body(Json data) {
  Json body = Json::object();
  body["fields"] = std::move(data);
  return body;
}

}  // namespace

// ---- Base URLs -------------------------------------------------------------------------------

std::string get_functions_base_url() { return without_trailing_slash(deployment().FUNCTIONS_BASE_URL); }

std::string get_firestore_base_url() { return without_trailing_slash(deployment().DOCUMENT_ROOT_URL); }

// ---- Cloud functions -------------------------------------------------------------------------

namespace detail {

namespace {

// Decodes the server's public key on each call and checks its length before sealing. Both callers
// turn a failure here into a ZembraError.
std::string seal_text(std::string_view message) {
  const std::string key = crypto::sealed_box::from_base64(deployment().SEALED_BOX_SERVER_PUBLIC_KEY_B64);
  if (key.size() != crypto::sealed_box::PUBLIC_KEY_BYTES) {
    throw std::invalid_argument("Invalid server public key length; expected 32 bytes");
  }
  return crypto::sealed_box::seal_to_base64(message, key);
}

// Must be called from inside a catch block, since std::current_exception() keeps the active
// exception as the cause. Being noreturn, it lets the callers end without a return value.
[[noreturn]] void throw_encrypt_failure(const std::exception& e) {
  throw ZembraError(std::string("Failed to encrypt request payload: ") + e.what(), std::current_exception());
}

}  // namespace

std::string sealed_box_encrypt(const Json& payload) {
  try {
    return seal_text(payload.dump(-1, ' ', true));
  } catch (const std::exception& e) {
    throw_encrypt_failure(e);
  }
}

// Seals the caller's text byte for byte, with no parsing or reformatting.
std::string sealed_box_encrypt_text(std::string_view payload_json) {
  try {
    return seal_text(payload_json);
  } catch (const std::exception& e) {
    throw_encrypt_failure(e);
  }
}

}  // namespace detail

namespace {

// The request to a cloud function, headers and address set, body not yet.
asio::awaitable<http::Request> function_request(std::string firebase_function, const TriggerOptions& options) {
  const Deployment d = deployment();
  http::Headers headers;
  headers.emplace_back(std::string(env::AUTH_HEADER_NAME), d.ENCRYPTED_AUTH_KEY);

  if (options.use_auth_token) {
    // A token supplied by the caller is used as it is, without an expiry check or a refresh; the
    // stored token takes the longer path below.
    std::optional<std::string> token = options.id_token;
    if (!token) {
      const auto& before = get_state().auth.firebase_id_token;
      if (!before || before->empty()) throw ZembraError(std::string(NO_TOKEN_MESSAGE));
      co_await ensure_valid_token();
      // Read again after the wait, because the refresh may have replaced the token that was
      // checked before.
      token = get_state().auth.firebase_id_token;
      // A refresh that failed has cleared the token (and told the user): send nothing.
      if (!token || token->empty()) throw ZembraError(std::string(NO_TOKEN_MESSAGE));
    }
    headers.emplace_back("Authorization", "Bearer " + *token);
  }

  http::Request request;
  request.method = http::Method::Post;
  request.url = get_functions_base_url() + "/" +
                http::encode_path_segment(std::string(env::API_VERSION) + "_" + firebase_function);
  for (const auto& [name, value] : options.additional_headers) http::set_header(headers, name, value);
  request.timeout = to_timeout(options.timeout_seconds);
  // The header announces a sealed body, but the body is set by the trigger_function overloads.
  // They must decide by the same encrypt option, or header and body would disagree.
  if (options.encrypt) http::set_header(headers, env::ENCRYPTION_HEADER_NAME, "true");
  request.headers = std::move(headers);
  co_return request;
}

}  // namespace

// Builds the request first, so a missing token fails before the payload is serialised or sealed.
// The options stay in this frame, which keeps the reference held by function_request valid.
asio::awaitable<Json> trigger_function(std::string firebase_function, Json payload, TriggerOptions options) {
  http::Request request = co_await function_request(std::move(firebase_function), options);
  if (options.encrypt)
    http::set_raw_body(request, detail::sealed_box_encrypt(payload));
  else
    http::set_json_body(request, payload);
  co_return co_await request_json(std::move(request));
}

asio::awaitable<Json> trigger_function(std::string firebase_function, PayloadText payload, TriggerOptions options) {
  http::Request request = co_await function_request(std::move(firebase_function), options);
  if (options.encrypt) {
    http::set_raw_body(request, detail::sealed_box_encrypt_text(payload.json));
  } else {
    // The text is sent as written, so the JSON content type is set by hand on the next line.
    http::set_raw_body(request, std::move(payload.json));
    http::set_header(request.headers, "Content-Type", "application/json");
  }
  co_return co_await request_json(std::move(request));
}

// Not a coroutine itself: it turns the enum into an owned string and returns the awaitable of the
// overload above, whose frame takes the moved arguments.
asio::awaitable<Json> trigger_function(FirebaseFunction firebase_function, Json payload, TriggerOptions options) {
  return trigger_function(std::string(enum_value(firebase_function)), std::move(payload), std::move(options));
}

// ---- ID-token life cycle ---------------------------------------------------------------------

long long get_token_expiry(std::string_view token) {
  // Finds the expiry in the claims, the middle of the token's three dot-separated parts; the
  // signature is not checked. Every failure gives 0, which ensure_valid_token treats as long
  // expired.
  try {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
      // "a.b.c" gives three parts and "a.b" two. An empty token gives one empty part and so ends
      // in 0.
      std::size_t dot = token.find('.', start);
      parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts.size() != 3) return 0;
    std::string claims(parts[1]);
    // JWT parts come without base64 padding, so it is restored to a multiple of four: length 22
    // leaves 2 and gets two "=", length 23 leaves 3 and gets one.
    if (std::size_t r = claims.size() % 4; r != 0) claims.append(4 - r, '=');
    std::optional<std::string> decoded = base64url_decode(std::move(claims));
    if (!decoded) return 0;
    Json parsed = Json::parse(*decoded);
    if (!parsed.is_object()) return 0;
    auto it = parsed.find("exp");
    if (it == parsed.end()) return 0;
    return claim_to_integer(*it).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

asio::awaitable<Json> refresh_id_token(std::string refresh_token) {
  const Deployment d = deployment();
  http::Request request;
  request.method = http::Method::Post;
  request.url = without_trailing_slash(d.TOKEN_SERVICE_URL) + "/v1/token?key=" + http::encode_query_value(d.FIREBASE_API_KEY);
  // The token service takes form fields here, unlike the JSON bodies of the identity calls.
  http::set_form_body(request, {{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}});
  co_return co_await request_json(std::move(request));
}

// Without both tokens it returns and changes nothing. Otherwise it refreshes a token that is close
// to expiry, and standard exceptions end in cleared credentials and a message, not in a throw.
// Callers must therefore look at the stored token afterwards.
asio::awaitable<void> ensure_valid_token() {
  {
    const AuthState& auth = get_state().auth;
    if (!auth.firebase_id_token || auth.firebase_id_token->empty() || !auth.firebase_refresh_token ||
        auth.firebase_refresh_token->empty()) {
      co_return;
    }
  }
  try {
    // Copies, not references, because the stored state may change while the refresh is suspended.
    const std::string id_token = *get_state().auth.firebase_id_token;
    const std::string refresh_token = *get_state().auth.firebase_refresh_token;
    const long long expiry = get_token_expiry(id_token);
    const long long current_time = static_cast<long long>(std::time(nullptr));
    // An unreadable token has expiry 0, which makes the difference a large negative number and
    // leads to a refresh. An expiry already past does the same.
    if (expiry - current_time < TOKEN_EXPIRY_MARGIN_SECONDS) {
      bool refresh_failed = false;
      try {
        Json reply = co_await refresh_id_token(refresh_token);
        // The state is fetched anew after the wait. Both tokens come from the reply, and one that
        // is missing or null there becomes unset.
        AuthState& auth = get_state().auth;
        auth.firebase_id_token = text_or_none(reply, "id_token");
        auth.firebase_refresh_token = text_or_none(reply, "refresh_token");
      } catch (const std::exception&) {
        refresh_failed = true;
      }
      if (refresh_failed) {
        cout("\nToken refresh failed. Please log in again.", "red");
        clear_credentials(get_state().auth);
      }
    }
  } catch (const std::exception& e) {
    logger::get("firebase")->error("Error checking token expiry: {}. Assuming token is invalid. ({})", e.what(),
                                   describe_error_chain(std::current_exception()));
    cout("\nError validating session. Please log in again.", "red");
    clear_credentials(get_state().auth);
  }
}

// ---- Identity service ------------------------------------------------------------------------

asio::awaitable<Json> auth_sign_in(std::string email, std::string password) {
  // returnSecureToken asks the service to include an ID token and a refresh token in its reply.
  Json body = {{"email", std::move(email)}, {"password", std::move(password)}, {"returnSecureToken", true}};
  co_return co_await identity_call("v1/accounts:signInWithPassword", body);
}

asio::awaitable<Json> auth_sign_up(std::string email, std::string password) {
  Json body = {{"email", std::move(email)}, {"password", std::move(password)}, {"returnSecureToken", true}};
  co_return co_await identity_call("v1/accounts:signUp", body);
}

asio::awaitable<Json> verify_email(std::string id_token) {
  // Shares its endpoint with the password reset; requestType selects the mail. This one identifies
  // the account by ID token.
  Json body = {{"requestType", "VERIFY_EMAIL"}, {"idToken", std::move(id_token)}};
  co_return co_await identity_call("v1/accounts:sendOobCode", body);
}

asio::awaitable<Json> send_password_reset_email(std::string email) {
  // Identifies the account by address, so it works for a user who is not signed in.
  Json body = {{"requestType", "PASSWORD_RESET"}, {"email", std::move(email)}};
  co_return co_await identity_call("v1/accounts:sendOobCode", body);
}

asio::awaitable<Json> get_auth_user_data(std::string id_token) {
  Json body = {{"idToken", std::move(id_token)}};
  Json reply = co_await identity_call("v1/accounts:lookup", body);
  const Json* users = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("users"); it != reply.end()) users = &*it;
  }
  // A missing list, a value that is no array and an empty array all count as no user, which also
  // keeps the [0] below in range.
  if (users == nullptr || !users->is_array() || users->empty()) {
    throw std::invalid_argument("No user data found for the provided idToken.");
  }
  co_return (*users)[0];
}

// ---- Document database -----------------------------------------------------------------------

asio::awaitable<Json> create_document(std::string collection, std::optional<std::string> document_id, Json data,
                                      std::string id_token) {
  std::string url = get_firestore_base_url() + "/" + http::encode_path(collection);
  // Without an id, or with an empty one, the parameter is left out and the service chooses the id
  // itself.
  if (document_id && !document_id->empty()) url += "?documentId=" + http::encode_query_value(*document_id);
  http::Request request = bearer_request(http::Method::Post, std::move(url), id_token);
  http::set_json_body(request, fields_body(std::move(data)));
  co_return co_await request_json(std::move(request));
}

asio::awaitable<Json> get_document(std::string document_path, std::string id_token) {
  co_return co_await request_json(bearer_request(http::Method::Get, document_url(document_path), id_token));
}

// Sends no field mask, unlike update_document, so nothing in the request limits it to single
// fields.
asio::awaitable<Json> overwrite_document(std::string document_path, Json data, std::string id_token) {
  http::Request request = bearer_request(http::Method::Put, document_url(document_path), id_token);
  http::set_json_body(request, fields_body(std::move(data)));
  co_return co_await request_json(std::move(request));
}

asio::awaitable<Json> update_document(std::string document_path, Json data, std::string id_token) {
  // The mask names the fields to change, so the document's other fields stay as they are. Data
  // with name and age gives "updateMask.fieldPaths=name&updateMask.fieldPaths=age". It must be
  // built before the data is moved into the body below.
  std::string mask;
  if (data.is_object()) {
    for (const auto& item : data.items()) {
      if (!mask.empty()) mask += '&';
      mask += "updateMask.fieldPaths=" + http::encode_query_value(item.key());
    }
  }
  http::Request request = bearer_request(http::Method::Patch, document_url(document_path) + "?" + mask, id_token);
  http::set_json_body(request, fields_body(std::move(data)));
  co_return co_await request_json(std::move(request));
}

asio::awaitable<Json> delete_document(std::string document_path, std::string id_token) {
  // Address and header are complete before the fetch starts, and request_json then owns the
  // request.
  co_return co_await request_json(bearer_request(http::Method::Delete, document_url(document_path), id_token));
}

}  // namespace zembra::firebase
