// The backend client: versioned cloud functions with sealed bodies, the ID-token life cycle, the
// identity service and the document database. Every address and key comes from the deployment
// settings. Requests raise http::StatusError (carrying the response) for a status outside
// 200..299, http::TimeoutError / http::TransportError for transport failures, and the JSON parse
// error for a success body that is not JSON; nothing is retried, logged or printed by a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/web/http.hpp"

namespace zembra::firebase {

using Json = nlohmann::ordered_json;

inline constexpr double DEFAULT_FUNCTION_TIMEOUT_SECONDS = 30.0;
// A session ID token with less life left than this is refreshed before use.
inline constexpr long long TOKEN_EXPIRY_MARGIN_SECONDS = 300;

// Base URLs without a trailing slash, built from the deployment settings at every call.
std::string get_functions_base_url();
std::string get_firestore_base_url();

// ---- Cloud functions -------------------------------------------------------------------------

struct TriggerOptions {
  // Send "Authorization: Bearer <token>": the explicit id_token when given (an empty text is used
  // as is), else the session's ID token after ensure_valid_token().
  bool use_auth_token = false;
  std::optional<std::string> id_token;
  // Merged after the client-key and bearer headers; a name already present replaces that value.
  http::Headers additional_headers;
  double timeout_seconds = DEFAULT_FUNCTION_TIMEOUT_SECONDS;
  // Seal the body for the backend's public key (raw base64 body, no content type); else plain JSON.
  bool encrypt = true;
};

// POSTs `payload` to the cloud function `firebase_function` (the wire name, e.g. "analytics") and
// returns the parsed JSON reply unread. Throws ZembraError "Authentication token requested but not
// available." when a bearer token is wanted and the session has none, and "Failed to encrypt
// request payload: ..." when sealing fails; nothing is sent in either case.
asio::awaitable<Json> trigger_function(std::string firebase_function, Json payload,
                                       TriggerOptions options = {});
asio::awaitable<Json> trigger_function(FirebaseFunction firebase_function, Json payload,
                                       TriggerOptions options = {});

// A payload already serialised as compact JSON with non-ASCII escaped (nlohmann's
// dump(-1, ' ', true)), for callers that keep the serialised form of a large, growing part.
struct PayloadText {
  std::string json;
};
asio::awaitable<Json> trigger_function(std::string firebase_function, PayloadText payload,
                                       TriggerOptions options = {});

// ---- ID-token life cycle ---------------------------------------------------------------------

// The "exp" claim of a JWT as an integer, or 0 when it cannot be read. Never throws.
long long get_token_expiry(std::string_view token);
// Exchanges a refresh token at the token service; returns the parsed reply ("id_token",
// "refresh_token", "user_id", ...). Throws on failure.
asio::awaitable<Json> refresh_id_token(std::string refresh_token);
// Refreshes the session's tokens when the ID token has less than TOKEN_EXPIRY_MARGIN_SECONDS left.
// Never throws an ordinary error: a failed refresh prints its red line and clears the session's
// ID token, user id and refresh token. Cancellation passes through.
asio::awaitable<void> ensure_valid_token();

// ---- Identity service ------------------------------------------------------------------------

asio::awaitable<Json> auth_sign_in(std::string email, std::string password);
asio::awaitable<Json> auth_sign_up(std::string email, std::string password);
asio::awaitable<Json> verify_email(std::string id_token);
asio::awaitable<Json> send_password_reset_email(std::string email);
// The first account record of the lookup; throws std::invalid_argument
// "No user data found for the provided idToken." when the reply holds none.
asio::awaitable<Json> get_auth_user_data(std::string id_token);

// ---- Document database -----------------------------------------------------------------------
// `data` maps field names to values already in the database's typed encoding
// ({"stringValue": ...}, {"integerValue": "12"}, ...). Paths are relative to the document root
// ("billing/<uid>"); every segment and query value is percent-encoded, and empty, "." and ".."
// segments are refused with std::invalid_argument before anything is sent.

asio::awaitable<Json> create_document(std::string collection, std::optional<std::string> document_id,
                                      Json data, std::string id_token);
asio::awaitable<Json> get_document(std::string document_path, std::string id_token);
asio::awaitable<Json> overwrite_document(std::string document_path, Json data, std::string id_token);
// PATCH with one "updateMask.fieldPaths" per key of `data`, in order.
asio::awaitable<Json> update_document(std::string document_path, Json data, std::string id_token);
asio::awaitable<Json> delete_document(std::string document_path, std::string id_token);

namespace detail {
// The base64 text of a libsodium sealed box of the payload's compact JSON, for the deployment's
// server public key. Exposed for tests; callers use trigger_function.
std::string sealed_box_encrypt(const Json& payload);
std::string sealed_box_encrypt_text(std::string_view payload_json);
}  // namespace detail

}  // namespace zembra::firebase
