#pragma once

// The signed-in state of the session: the session credentials in memory, the refresh token saved
// encrypted (Fernet) in the user settings' "login" section, the completion of a sign-in and the
// automatic sign-in at start-up.
//
// The key of the saved token is the deployment setting FERNET_KEY (ZEMBRA_FERNET_KEY) when set;
// otherwise a random key of this user, created at the first save in a 0600 file beside the user
// settings and reused from then on. A missing or changed key makes the saved token unreadable,
// which the automatic sign-in handles like any other unreadable token.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/browser_sign_in.hpp"
#include "platform/rt.hpp"

namespace zembra {

// The per-user key file (beside the user settings file).
inline constexpr std::string_view LOGIN_KEY_FILE = ".zembra.key";
std::filesystem::path login_key_path();
// The key text new saved tokens are made with: the configured key, else the key file's, created
// (0600) when missing. When another sign-in creates the file first, its key is read and used.
// `before_create` runs just before a new key file is created (tests play the other sign-in there).
std::string saving_key(const std::function<void()>& before_create = {});

// ---- Session credentials and the saved refresh token ----

// Signed in: the session holds an ID token and a user id (empty texts count as set).
bool is_logged_in();
// Sets the four session credentials to none; the saved token stays.
void clear_authentication_state();
// Sets the four session credentials, then saves the refresh token.
void commit_authentication_state(std::string id_token, std::string refresh_token, std::string user_id,
                                 std::string user_email);
// Encrypts and saves the refresh token in login.token (login.auto set to true when missing) and
// writes the settings file. Never fails: a refresh token that is not text, a "login" member that is
// not a map or an encryption failure leave the map and the file unchanged.
void save_login_details(const Json& refresh_token);
// The refresh token inside a saved token. Throws std::invalid_argument "Stored refresh token must be
// text" for a value that is not text, crypto::fernet::InvalidToken for a malformed or altered token
// or one made with another key (or no key), std::invalid_argument for a plaintext that is not UTF-8.
std::string decrypt_saved_refresh_token(const Json& stored_token);
// Removes login.token (and writes the file) only when the section is a map holding it. False when
// the file could not be written (the saver has said so in red): the token stays saved there.
bool clear_saved_login_token();
// (credentials, port) of a browser sign-in result.
std::pair<std::optional<Json>, std::optional<int>> extract_credentials(const BrowserSignInResult& result);
// The same for a result in map form ({"credentials", "port"}); (none, none) for anything else.
std::pair<std::optional<Json>, std::optional<Json>> extract_credentials(const Json& result);

// ---- Completion and automatic sign-in ----

// Tests the record (user_id, email, id_token, refresh_token all present and true), commits it,
// sends the success event and greets the user. Throws std::invalid_argument "Browser
// authentication returned incomplete credentials" and changes nothing when incomplete.
rt::awaitable<void> complete_login(Json credentials);
// The red text for a browser sign-in without credentials.
std::string login_failure_message(std::optional<int> chosen_port);
// Clears the session credentials, logs the reason (debug) and shows the red retry text.
void report_auto_login_failure(std::string_view reason);
// Exchanges the refresh token for a new record {id_token, refresh_token, user_id, email}; none when
// the token service answers with nothing. Throws std::invalid_argument for an incomplete reply;
// backend failures propagate.
rt::awaitable<std::optional<Json>> get_auto_login_credentials(std::string refresh_token);
// The start-up sign-in with the saved token. Hands the prompt back at its end on every path; never
// fails except by cancellation.
rt::awaitable<void> attempt_auto_login();

}  // namespace zembra
