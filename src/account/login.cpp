/*
 * Keeps the session credentials in the shared state and a Fernet-encrypted copy of the refresh
 * token in the user settings, so that a later start can sign in without the browser. At start-up
 * attempt_auto_login decrypts that copy, exchanges it for new tokens, looks up the account's email
 * and hands the record to complete_login, which commits it and saves the new refresh token. Saving
 * and reading choose their key separately: saving may create a key file, reading does not. A saved
 * token that cannot be decrypted is removed, while one whose exchange fails stays in the settings
 * for the next start.
 */
#include "account/login.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "account/analytics.hpp"
#include "account/firebase.hpp"
#include "common/utils.hpp"
#include "config/settings_store.hpp"
#include "foundation/deployment.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/crypto/fernet.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using crypto::fernet::Fernet;

std::shared_ptr<spdlog::logger> log() { return logger::get("login"); }

constexpr std::string_view RETRY_TEXT = "\nUnable to complete login. Please try logging in again.";
constexpr std::string_view INCOMPLETE_CREDENTIALS = "Browser authentication returned incomplete credentials";

// The configured key, or none when the deployment leaves it empty.
std::optional<std::string> configured_key() {
  // Stripped first, so a setting of blanks alone counts as not configured.
  std::string key = pytext::py_strip(deployment().FERNET_KEY);
  if (key.empty()) return std::nullopt;
  return key;
}

// None for a missing or blank file. The error_code overload keeps the existence test from
// throwing; both callers treat a failed read like a missing key.
std::optional<std::string> read_key_file() {
  std::error_code ec;
  if (!fs::exists(login_key_path(), ec)) return std::nullopt;
  std::string key = pytext::py_strip(pytext::read_file(login_key_path()));
  if (key.empty()) return std::nullopt;
  return key;
}

// The Fernet constructor does the validation; only its InvalidKey becomes false, other exceptions
// pass through.
bool usable_key(const std::string& key) {
  try {
    Fernet probe(key);
    return true;
  } catch (const crypto::fernet::InvalidKey&) {
    return false;
  }
}

}  // namespace

std::string saving_key(const std::function<void()>& before_create) {
  // A configured key is returned without a probe. If it is malformed, the Fernet constructor
  // throws in key_for_saving and save_login_details turns that into its warning; the key file is
  // not tried instead.
  if (auto key = configured_key()) return *key;
  // Folds a missing, blank, unreadable and malformed key file into one answer, none, so the steps
  // below need only ask whether a key can be used now.
  auto usable_file_key = []() -> std::optional<std::string> {
    try {
      if (auto key = read_key_file(); key && usable_key(*key)) return key;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  if (auto key = usable_file_key()) return *key;
  std::error_code ec;
  // Taken before the create attempt, to tell an old file without a usable key from one that
  // another sign-in creates after this point. The first is replaced, the second is waited for.
  const bool unusable_file = fs::exists(login_key_path(), ec);
  std::string fresh = crypto::fernet::generate_key();
  if (before_create) before_create();
  if (pytext::create_seed_file(login_key_path(), fresh + "\n", 0600)) return fresh;
  if (!unusable_file) {
    // Another sign-in created the key file in between: use its key, so the tokens both save stay
    // readable. Its writer may still be writing: give it a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // At most 20 looks with 10 ms between them, so about 200 ms in all; if the file is still
      // unusable then, it is replaced below.
      if (auto key = usable_file_key()) return *key;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else if (auto key = usable_file_key()) {
    // Another sign-in may have repaired the file since the first look. Overwriting its key would
    // make the token it saved unreadable.
    return *key;
  }
  // A key file that holds no usable key protects nothing: replace it.
  pytext::atomic_write_file(login_key_path(), fresh + "\n", 0600);
  return fresh;
}

namespace {

// The key for a new saved token.
Fernet key_for_saving() { return Fernet(saving_key()); }

// The key for reading a saved token; a missing or unusable key reads as a token made with another.
Fernet key_for_reading() {
  // No key is created here, since a new one could not open an existing token.
  std::optional<std::string> key = configured_key();
  if (!key) {
    try {
      key = read_key_file();
    } catch (const std::exception&) {
      key.reset();
    }
  }
  // Raised as InvalidToken, so that auto_login_steps takes its unreadable-token path for a bad key
  // too.
  if (!key || !usable_key(*key)) throw crypto::fernet::InvalidToken();
  return Fernet(*key);
}

// The member's value as text (texts as they are, anything else as its JSON text).
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// An absent key, a null value and a value that is not a map all give null, so callers need a
// single truth test.
Json member_or_null(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : *it;
}

}  // namespace

fs::path login_key_path() { return config::user_settings_path().parent_path() / std::string(LOGIN_KEY_FILE); }

// ---- Session credentials and the saved refresh token ----

bool is_logged_in() {
  // The refresh token and the email play no part in the answer.
  const AuthState& auth = get_state().auth;
  if (!auth.firebase_id_token) return false;
  return auth.user_id.has_value();
}

void clear_authentication_state() {
  AuthState& auth = get_state().auth;
  auth.firebase_id_token.reset();
  auth.firebase_refresh_token.reset();
  auth.user_id.reset();
  auth.user_email.reset();
}

void commit_authentication_state(std::string id_token, std::string refresh_token, std::string user_id,
                                 std::string user_email) {
  AuthState& auth = get_state().auth;
  auth.firebase_id_token = std::move(id_token);
  // Copied, not moved, because the same text is saved below. The session is set before the save,
  // so a failed save leaves the user signed in.
  auth.firebase_refresh_token = refresh_token;
  auth.user_id = std::move(user_id);
  auth.user_email = std::move(user_email);
  save_login_details(Json(std::move(refresh_token)));
}

void save_login_details(const Json& refresh_token) {
  try {
    if (!refresh_token.is_string()) throw std::invalid_argument("The refresh token must be text");
    Json& settings = get_state().user_settings;
    if (!settings.is_object()) throw std::invalid_argument("The user settings are not a map");
    if (settings.contains("login") && !settings["login"].is_object())
      throw std::invalid_argument("The login section of the user settings is not a map");
    // Encrypted before the map is touched, so a failure here leaves no empty login section behind.
    std::string token = key_for_saving().encrypt(refresh_token.get_ref<const std::string&>());
    // The subscript inserts null when the section is missing. An existing null was refused above,
    // so null here means just inserted.
    Json& login = settings["login"];
    if (login.is_null()) login = Json::object();
    login["token"] = token;
    // An existing value is kept, so a user who set it to false stays opted out after a new
    // sign-in.
    if (!login.contains("auto")) login["auto"] = true;
    config::save_user_settings(settings);
  } catch (const std::exception& e) {
    // The sign-in itself stands; only the next start-up will ask for the browser again.
    log()->warn("The sign-in could not be saved for the next start: {}", e.what());
  }
}

std::string decrypt_saved_refresh_token(const Json& stored_token) {
  if (!stored_token.is_string()) throw std::invalid_argument("Stored refresh token must be text");
  std::string plain = key_for_reading().decrypt(stored_token.get_ref<const std::string&>());
  // The test is whether an offset is present, so a bad byte at position 0 is caught as well.
  if (auto bad = pytext::utf8_error_offset(plain))
    throw std::invalid_argument("'utf-8' codec can't decode the saved token at position " + std::to_string(*bad));
  return plain;
}

bool clear_saved_login_token() {
  Json& settings = get_state().user_settings;
  if (!settings.is_object()) return true;
  auto it = settings.find("login");
  if (it == settings.end() || !it->is_object() || !it->contains("token")) return true;
  // Only the token goes; login.auto keeps its value for the next sign-in.
  it->erase("token");
  return config::save_user_settings(settings);
}

std::pair<std::optional<Json>, std::optional<int>> extract_credentials(const BrowserSignInResult& result) {
  return {result.credentials, result.port};
}

std::pair<std::optional<Json>, std::optional<Json>> extract_credentials(const Json& result) {
  if (!result.is_object()) return {std::nullopt, std::nullopt};
  std::optional<Json> credentials;
  std::optional<Json> port;
  // A null member counts as absent. The types of both values are left unchecked.
  if (auto it = result.find("credentials"); it != result.end() && !it->is_null()) credentials = *it;
  if (auto it = result.find("port"); it != result.end() && !it->is_null()) port = *it;
  return {credentials, port};
}

// ---- Completion and automatic sign-in ----

rt::awaitable<void> complete_login(Json credentials) {
  if (!credentials.is_object()) throw std::invalid_argument(std::string(INCOMPLETE_CREDENTIALS));
  // All four are tested before anything is committed. Python truth applies, so an empty text or 0
  // is refused like a missing member.
  for (const char* key : {"user_id", "email", "id_token", "refresh_token"})
    if (!pyjson::py_truthy(member_or_null(credentials, key))) throw std::invalid_argument(std::string(INCOMPLETE_CREDENTIALS));
  // A value that is not text is converted: a user_id of 42 becomes "42".
  std::string user_id = as_text(credentials["user_id"]);
  std::string email = as_text(credentials["email"]);
  commit_authentication_state(as_text(credentials["id_token"]), as_text(credentials["refresh_token"]), user_id, email);
  analytics::track_login_success(user_id);
  cout("\nYou've been successfully logged in as " + email + ". Zem on! \U0001F918", "green");
  co_return;
}

std::string login_failure_message(std::optional<int> chosen_port) {
  // No port is taken to mean that the local server never started; with any port the general text
  // is used.
  if (!chosen_port) return "\nUnable to login: failed to start local authentication server. Please try again later.";
  return "\nUnable to login, please try again later.";
}

void report_auto_login_failure(std::string_view reason) {
  clear_authentication_state();
  log()->debug("Auto-login failed: {}", reason);
  cout(RETRY_TEXT, "red");
}

rt::awaitable<std::optional<Json>> get_auto_login_credentials(std::string refresh_token) {
  Json reply = co_await firebase::refresh_id_token(std::move(refresh_token));
  // An empty reply gives none instead of an exception, so the caller can report it as a failed
  // refresh; a partly filled one throws below.
  if (!pyjson::py_truthy(reply)) co_return std::nullopt;
  Json id_token = member_or_null(reply, "id_token");
  Json new_refresh_token = member_or_null(reply, "refresh_token");
  Json user_id = member_or_null(reply, "user_id");
  if (!pyjson::py_truthy(id_token) || !pyjson::py_truthy(new_refresh_token) || !pyjson::py_truthy(user_id))
    throw std::invalid_argument("Refresh response did not contain complete credentials");
  // The record needs an email, which is not taken from the refresh reply, so the new ID token is
  // used to look it up.
  Json account = co_await firebase::get_auth_user_data(as_text(id_token));
  Json email = member_or_null(account, "email");
  if (!pyjson::py_truthy(email)) throw std::invalid_argument("Auth response did not contain an email");
  co_return Json{{"id_token", id_token}, {"refresh_token", new_refresh_token}, {"user_id", user_id}, {"email", email}};
}

namespace {

rt::awaitable<void> auto_login_steps() {
  SessionStore& session = get_state();
  std::optional<std::string> failure_reason;  // "Unable to initialize user account" with this text
  try {
    Json login = Json::object();
    if (session.user_settings.is_object() && session.user_settings.contains("login"))
      login = session.user_settings["login"];
    if (!login.is_object()) throw std::invalid_argument("The login section of the user settings is not a map");
    Json auto_login = login.contains("auto") ? login["auto"] : Json(true);
    // Opted out or nothing saved: ends silently, with no event and no message. A missing auto
    // counts as true.
    if (!pyjson::py_truthy(auto_login) || !login.contains("token")) co_return;

    std::string refresh_token;
    // Only the two failures caught below condemn the saved token; other exceptions go to the outer
    // handlers, which leave it in the settings.
    bool unreadable = false;
    std::string unreadable_reason;
    try {
      refresh_token = decrypt_saved_refresh_token(login["token"]);
    } catch (const crypto::fernet::InvalidToken& e) {
      unreadable = true;
      unreadable_reason = e.what();
    } catch (const std::invalid_argument& e) {
      unreadable = true;
      unreadable_reason = e.what();
    }
    if (unreadable) {
      analytics::track_login_failure("Unable to decrypt token");
      clear_saved_login_token();
      report_auto_login_failure(unreadable_reason);
      co_return;
    }

    std::optional<Json> credentials = co_await get_auto_login_credentials(std::move(refresh_token));
    if (!credentials) {
      analytics::track_login_failure("Unable to refresh token");
      report_auto_login_failure("Unable to refresh token");
      co_return;
    }
    co_await complete_login(std::move(*credentials));
  } catch (const nlohmann::json::exception& e) {
    // The parser's text quotes what it read last, which may be part of a token.
    failure_reason = "A backend reply could not be read (json error " + std::to_string(e.id) + ")";
  } catch (const std::exception& e) {
    // The JSON handler must stand before this one: nlohmann's exceptions derive from
    // std::exception, and their text would otherwise be logged from here.
    failure_reason = e.what();
  }
  if (failure_reason) {
    analytics::track_login_failure("Unable to initialize user account");
    report_auto_login_failure(*failure_reason);
  }
}

}  // namespace

rt::awaitable<void> attempt_auto_login() {
  get_state();
  try {
    co_await auto_login_steps();
  } catch (...) {
    receive_command();  // also when cancelled; the cancellation goes on to the task's owner
    throw;
  }
  // Outside the try, so an exception from this call cannot lead to a second one in the handler.
  receive_command();
}

}  // namespace zembra
