/*
 * Exercises sign-in from the session credentials down to the encrypted refresh token in the
 * settings file. Each fixture test works on the live session, so it sets up session state, runs
 * the sign-in code, then compares memory, disk, recorded screen output, log text and events sent.
 * Automatic sign-in also talks to a scripted backend whose replies must be queued before the
 * attempt starts. Events can arrive after the call that caused them, so tests drive the event loop
 * before they check for an event or for its absence. Two kinds of failure are kept apart: an
 * unreadable saved token is deleted, while a backend failure leaves it in place.
 */
#include "account/login.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings_store.hpp"
#include "foundation/state.hpp"
#include "platform/crypto/fernet.hpp"
#include "support/signin_standin.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::drive_loop_briefly;
using testkit::drive_loop_until;
using testkit::file_mode;
using testkit::ScopedEnv;

// Compared as the whole red message, so the leading newline counts. It is turned into a
// std::string at each use to match the element type of the recorded texts.
constexpr std::string_view RETRY = "\nUnable to complete login. Please try logging in again.";

class LoginTest : public testkit::SignInStandinFixture {
 protected:
  // Both accessors return references into the session, so an assignment in a test changes the
  // state that the sign-in code reads, and later checks see what that code wrote.
  AuthState& auth() { return session().auth; }
  Json& settings() { return session().user_settings; }
  // Runs the automatic sign-in to its end.
  void auto_login() { rt::run_until_complete(attempt_auto_login()); }
  // Looks at the last UI event only, so any event recorded after the prompt came back makes this
  // false. Searching backwards from position 0 can match only at the start, which makes it a
  // prefix test.
  bool prompt_handed_back() const { return !ui.events.empty() && ui.events.back().rfind("enable_input:", 0) == 0; }
};

// ---- Session credentials and the saved refresh token ----

TEST_F(LoginTest, IsLoggedInNeedsTheIdTokenAndTheUserId) {
  struct Case {
    std::optional<std::string> id_token, user_id;
    bool expected;
  };
  // The last row shows that presence decides, not content: two empty strings still count as logged
  // in, while one missing value does not.
  const Case cases[] = {{std::nullopt, std::nullopt, false}, {"t", std::nullopt, false}, {std::nullopt, "u", false},
                        {"t", "u", true},                    {"", "", true}};
  for (const auto& c : cases) {
    clear_authentication_state();
    auth().firebase_id_token = c.id_token;
    auth().user_id = c.user_id;
    EXPECT_EQ(is_logged_in(), c.expected) << c.id_token.value_or("none") << "/" << c.user_id.value_or("none");
  }
  // Fills all four fields, because is_logged_in() says nothing about the refresh token or the
  // email; the last check looks at those two directly.
  commit_authentication_state("t", "r", "u", "e");
  clear_authentication_state();
  EXPECT_FALSE(is_logged_in());
  EXPECT_FALSE(auth().firebase_refresh_token || auth().user_email);
}

TEST_F(LoginTest, CommitSetsTheSessionAndSavesTheTokenEncryptedUnderAPrivateKey) {
  // Starts without a login section, so the commit has to create one. The unrelated balance section
  // must survive, as the file is later compared with the whole map.
  settings() = Json{{"balance", {{"auto_charge", true}}}};
  commit_authentication_state("id-1", "refresh-1", "user-1", "a@example.com");
  EXPECT_EQ(auth().firebase_id_token, "id-1");
  EXPECT_EQ(auth().firebase_refresh_token, "refresh-1");
  EXPECT_EQ(auth().user_id, "user-1");
  EXPECT_EQ(auth().user_email, "a@example.com");

  // A new login section holds the token and auto true, in the map and in the file.
  ASSERT_TRUE(settings()["login"].is_object());
  EXPECT_EQ(settings()["login"]["auto"], true);
  std::string token = settings()["login"]["token"];
  EXPECT_EQ(decrypt_saved_refresh_token(token), "refresh-1");
  auto disk = settings_on_disk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, settings());
  EXPECT_THAT(testkit::read_file(settings_file()), Not(HasSubstr("refresh-1")));
  EXPECT_EQ(file_mode(settings_file()), 0600u);
  EXPECT_EQ(file_mode(login_key_path()), 0600u);
  EXPECT_EQ(login_key_path(), home() / ".zembra.key");

  // The key is reused; each save makes a new token text.
  std::string key = testkit::read_file(login_key_path());
  // Changes only the map in memory, then commits the same refresh token again. Since the input is
  // the same, a different token text can come only from the encryption, which uses fresh random
  // bytes each time.
  settings()["login"]["auto"] = false;
  commit_authentication_state("id-2", "refresh-1", "user-1", "a@example.com");
  std::string second = settings()["login"]["token"];
  EXPECT_NE(second, token);
  EXPECT_EQ(decrypt_saved_refresh_token(second), "refresh-1");
  EXPECT_EQ(testkit::read_file(login_key_path()), key);
  EXPECT_EQ(settings()["login"]["auto"], false);  // a user's false stays
  // A Fernet key is 32 bytes in base64, which is 44 characters, so the cut drops whatever follows
  // the key, such as a line end. Decrypting with it proves the file holds the key really used.
  crypto::fernet::Fernet with_file_key(testkit::read_file(login_key_path()).substr(0, 44));
  EXPECT_EQ(with_file_key.decrypt(second), "refresh-1");
}

TEST_F(LoginTest, AKeyFileAnotherSignInCreatedFirstIsReadNotOverwritten) {
  const std::string theirs = crypto::fernet::generate_key();
  // The temporary stream is destroyed at the end of its statement, so the key is flushed and
  // closed before the callback returns. The file has a trailing newline that must not become part
  // of the key.
  const std::string used = saving_key([&] { std::ofstream(login_key_path()) << theirs << "\n"; });
  EXPECT_EQ(used, theirs);
  EXPECT_EQ(testkit::read_file(login_key_path()), theirs + "\n");
  // Without the callback the key comes from the file left by the first save, so both saves must
  // agree.
  EXPECT_EQ(saving_key(), theirs);
}

TEST_F(LoginTest, AConfiguredKeyIsUsedInsteadOfAKeyFile) {
  std::string key = crypto::fernet::generate_key();
  ScopedEnv configured{"ZEMBRA_FERNET_KEY", key};
  use_default_settings();
  save_login_details("refresh-x");
  EXPECT_EQ(crypto::fernet::Fernet(key).decrypt(settings()["login"]["token"].get<std::string>()), "refresh-x");
  EXPECT_FALSE(std::filesystem::exists(login_key_path()));
}

// Covers three obstacles in turn: a token that is not text, a login entry that is not a map, and a
// configured key that cannot be used. Each must leave the settings as they were, without throwing.
TEST_F(LoginTest, SaveLoginDetailsLeavesEverythingAloneWhenItCannotSave) {
  for (Json bad_token : {Json(nullptr), Json(12)}) {
    use_default_settings();
    Json before = settings();
    save_login_details(bad_token);
    EXPECT_EQ(settings(), before);
  }
  settings() = Json{{"login", "not a map"}};
  save_login_details("secret-value-1");
  EXPECT_EQ(settings(), (Json{{"login", "not a map"}}));
  {
    ScopedEnv broken{"ZEMBRA_FERNET_KEY", "not a key"};
    use_default_settings();
    Json before = settings();
    save_login_details("secret-value-1");
    EXPECT_EQ(settings(), before);
  }
  // Checked once at the end, so it holds for all the attempts above: no file written, nothing
  // shown to the user, and no token text in the log.
  EXPECT_FALSE(settings_on_disk());
  EXPECT_TRUE(ui.printed.empty());
  EXPECT_THAT(logs_->all(), Not(HasSubstr("secret-value")));
}

TEST_F(LoginTest, DecryptRefusesWhatItCannotRead) {
  use_default_settings();
  save_login_details("refresh-1");
  std::string token = settings()["login"]["token"];

  for (Json not_text : {Json(nullptr), Json(12), Json::object()}) {
    // Uses try and catch rather than EXPECT_THROW because the message matters too. The failure
    // line is reached only when the call returns normally.
    try {
      decrypt_saved_refresh_token(not_text);
      ADD_FAILURE() << not_text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Stored refresh token must be text");
    }
  }
  std::string altered = token;
  // Picks a letter that differs from the present one: 'A' becomes 'B', anything else becomes 'A'.
  // Always writing 'A' would leave the token intact whenever it already had one there. The text
  // stays valid base64, so the signature is what no longer matches.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  // A well-formed token that only the wrong key can open, unlike the altered one, which no key
  // opens.
  std::string other_key = crypto::fernet::Fernet(crypto::fernet::generate_key()).encrypt("refresh-1");
  for (const std::string& bad : {std::string(), altered, other_key, std::string("not a token")})
    EXPECT_THROW(decrypt_saved_refresh_token(bad), crypto::fernet::InvalidToken) << bad;

  // Plaintext that is not UTF-8.
  std::string key = testkit::read_file(login_key_path()).substr(0, 44);
  // The bytes ff and fe never occur in UTF-8. As the token is made with the right key, decryption
  // succeeds and the refusal comes from the text check, hence the different exception type.
  EXPECT_THROW(decrypt_saved_refresh_token(crypto::fernet::Fernet(key).encrypt("\xff\xfe")), std::invalid_argument);

  // A lost key file reads as a token made with another key.
  std::filesystem::remove(login_key_path());
  EXPECT_THROW(decrypt_saved_refresh_token(token), crypto::fernet::InvalidToken);
}

TEST_F(LoginTest, ClearSavedLoginTokenWritesOnlyWhenThereIsAToken) {
  // No login section, a login that is not a map, and a map without a token: each must pass through
  // unchanged and cause no write.
  for (Json nothing_saved : {Json::object(), Json{{"login", "text"}}, Json{{"login", {{"auto", true}}}}}) {
    settings() = nothing_saved;
    clear_saved_login_token();
    EXPECT_EQ(settings(), nothing_saved);
    EXPECT_FALSE(settings_on_disk()) << nothing_saved;
  }
  settings() = Json{{"login", {{"auto", false}, {"token", "x"}, {"other", 1}}}};
  clear_saved_login_token();
  // Only the token entry goes; the section and its other entries stay, including the user's choice
  // for auto.
  EXPECT_EQ(settings(), (Json{{"login", {{"auto", false}, {"other", 1}}}}));
  EXPECT_EQ(*settings_on_disk(), settings());
}

TEST_F(LoginTest, ExtractCredentialsTakesTheResultApart) {
  Json creds = {{"user_id", "u"}};
  auto [c1, p1] = extract_credentials(BrowserSignInResult{creds, 4242});
  EXPECT_EQ(c1, creds);
  EXPECT_EQ(p1, 4242);
  struct Case {
    Json result;
    // An empty optional means the result had no such entry, which keeps a missing port apart from
    // a port with some value.
    std::optional<Json> credentials, port;
  };
  const Case cases[] = {
      {Json{{"port", 9}}, std::nullopt, Json(9)},
      {Json{{"credentials", creds}, {"port", 9}}, creds, Json(9)},
      {Json(nullptr), std::nullopt, std::nullopt},
      {Json("text"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [credentials, port] = extract_credentials(c.result);
    EXPECT_EQ(credentials, c.credentials) << c.result;
    EXPECT_EQ(port, c.port) << c.result;
  }
}

// ---- Completion ----

TEST_F(LoginTest, CompleteLoginCommitsGreetsAndSendsTheSuccessEvent) {
  use_default_settings();
  Json creds = {{"user_id", "u1"}, {"email", "a@example.com"}, {"id_token", "id"}, {"refresh_token", "rt"},
                {"ignored", "x"}};
  rt::run_until_complete(complete_login(creds));
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(decrypt_saved_refresh_token(settings()["login"]["token"]), "rt");
  EXPECT_THAT(ui.printed, ElementsAre(testkit::RecordingUi::Printed{
                              "\nYou've been successfully logged in as a@example.com. Zem on! \U0001F918", "green"}));
  // The event may still be pending when complete_login() has returned, so the loop runs until it
  // shows up.
  EXPECT_TRUE(drive_loop_until([&] { return !event_names().empty(); }));
  EXPECT_THAT(event_names(), ElementsAre("zc_login_success"));
}

TEST_F(LoginTest, CompleteLoginRefusesAnIncompleteRecordAndChangesNothing) {
  use_default_settings();
  const Json full = {{"user_id", "u1"}, {"email", "a@example.com"}, {"id_token", "id"}, {"refresh_token", "rt"}};
  std::vector<Json> incomplete;
  for (const char* key : {"user_id", "email", "id_token", "refresh_token"}) {
    // "absent" is a marker, not a value under test: it makes the loop erase the key. Four keys
    // with three variants each give 12 records, and the null record added below makes 13.
    for (Json value : {Json(nullptr), Json(""), Json("absent")}) {
      Json c = full;
      if (value == "absent")
        c.erase(key);
      else
        c[key] = value;
      incomplete.push_back(c);
    }
  }
  incomplete.push_back(Json(nullptr));
  for (const Json& c : incomplete) {
    try {
      rt::run_until_complete(complete_login(c));
      ADD_FAILURE() << c;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Browser authentication returned incomplete credentials");
    }
  }
  EXPECT_FALSE(is_logged_in());
  // Indexing a missing login would insert null, and contains() on null is false, so this holds
  // with or without a login section.
  EXPECT_FALSE(settings()["login"].contains("token"));
  EXPECT_FALSE(settings_on_disk());
  EXPECT_TRUE(ui.printed.empty());
  // Gives a wrongly sent event time to arrive; without it the empty list would prove little.
  drive_loop_briefly();
  EXPECT_THAT(event_names(), IsEmpty());
}

TEST(LoginFailureMessage, NamesTheLocalServerOnlyWithoutAPort) {
  EXPECT_EQ(login_failure_message(std::nullopt),
            "\nUnable to login: failed to start local authentication server. Please try again later.");
  // Port 0 is included to show that having a port decides the wording, not whether its value is
  // nonzero.
  for (int port : {0, 8080}) EXPECT_EQ(login_failure_message(port), "\nUnable to login, please try again later.");
}

// ---- Automatic sign-in ----

TEST_F(LoginTest, AutoLoginSignsInWithTheSavedTokenAndSavesTheNewOne) {
  Json user = standin().mint_tokens({{"uid", "auto-user"}, {"email", "auto@example.com"}});
  use_default_settings();
  save_login_details(user["refresh_token"]);
  // The token service hands out a new refresh token with the new ID token.
  standin().script({{"method", "POST"},
                    {"path", "/v1/token"},
                    {"json", {{"id_token", user["id_token"]}, {"refresh_token", "rotated-refresh"}, {"user_id", "auto-user"}}}});
  auto_login();
  EXPECT_EQ(auth().firebase_id_token, user["id_token"].get<std::string>());
  EXPECT_EQ(auth().firebase_refresh_token, "rotated-refresh");
  EXPECT_EQ(auth().user_id, "auto-user");
  // The scripted token reply has no email, so the address has to come from the account lookup that
  // follows the refresh.
  EXPECT_EQ(auth().user_email, "auto@example.com");
  EXPECT_EQ(decrypt_saved_refresh_token(settings()["login"]["token"]), "rotated-refresh");
  EXPECT_EQ(decrypt_saved_refresh_token(settings_on_disk()->at("login")["token"]), "rotated-refresh");
  EXPECT_THAT(ui.texts_in("green"),
              ElementsAre("\nYou've been successfully logged in as auto@example.com. Zem on! \U0001F918"));
  EXPECT_TRUE(prompt_handed_back());
  EXPECT_TRUE(drive_loop_until([&] { return !event_names().empty(); }));
  EXPECT_THAT(event_names(), ElementsAre("zc_login_success"));
  EXPECT_THAT(logs_->all(), Not(HasSubstr("rotated-refresh")));
}

TEST_F(LoginTest, AutoLoginDoesNothingWithoutATokenOrWhenSwitchedOff) {
  struct Case {
    Json settings;
  };
  // An auto entry of false, null or an empty string switches the attempt off even though a token
  // is saved. A missing auto entry does not, as the undecryptable-token test shows.
  const Case cases[] = {{Json::object()}, {Json{{"login", {{"auto", true}}}}},
                        {Json{{"login", {{"auto", false}, {"token", "saved"}}}}},
                        {Json{{"login", {{"auto", nullptr}, {"token", "saved"}}}}},
                        {Json{{"login", {{"auto", ""}, {"token", "saved"}}}}}};
  for (const auto& c : cases) {
    settings() = c.settings;
    // Drops the events of the previous case, so that its returned prompt cannot satisfy the check
    // for this one.
    ui.clear();
    auto_login();
    EXPECT_EQ(settings(), c.settings);
    EXPECT_TRUE(ui.printed.empty()) << c.settings;
    EXPECT_TRUE(prompt_handed_back()) << c.settings;
  }
  drive_loop_briefly();
  EXPECT_EQ(token_requests(), 0);
  EXPECT_THAT(event_names(), IsEmpty());
  EXPECT_FALSE(settings_on_disk());
}

TEST_F(LoginTest, AutoLoginRemovesATokenItCannotDecrypt) {
  std::string other_key_token = crypto::fernet::Fernet(crypto::fernet::generate_key()).encrypt("refresh");
  for (Json saved : {Json(other_key_token), Json(42)}) {
    settings() = Json{{"login", {{"token", saved}}}};  // no "auto": the attempt is made
    // Planted so the test can see that a failed attempt also clears credentials already in the
    // session.
    auth().user_id = "stale";
    ui.clear();
    auto_login();
    // The login section stays as an empty map; only the token is removed, so the next start will
    // not try it again.
    EXPECT_EQ(settings(), (Json{{"login", Json::object()}})) << saved;
    EXPECT_EQ(*settings_on_disk(), settings());
    EXPECT_FALSE(auth().user_id);
    EXPECT_THAT(ui.texts_in("red"), ElementsAre(std::string(RETRY)));
    EXPECT_TRUE(prompt_handed_back());
  }
  // One failure event is expected per saved value, so the wait is for two, not just for the first.
  EXPECT_TRUE(drive_loop_until([&] { return login_failure_reasons().size() == 2; }));
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to decrypt token", "Unable to decrypt token"));
  EXPECT_TRUE(logs_->contains("debug: Auto-login failed: Stored refresh token must be text"));
  // Decryption fails before the backend is contacted, so neither value leads to a request.
  EXPECT_EQ(token_requests(), 0);
}

// Token-service and lookup failures keep the saved token for the next start.
struct BackendFailure {
  // Becomes the suffix of the test name, so it must be unique and limited to letters, digits and
  // underscores.
  std::string name;
  Json script;  // scripted replies, in order
  // Sent with the failure event and coarser than the log text: four of the five cases share one
  // reason and differ only in what is logged.
  std::string reason;
  // Expected after the fixed "Auto-login failed: " prefix; when empty, only the prefix is looked
  // for.
  std::string log_text;
};

class AutoLoginBackendFailureTest : public LoginTest, public ::testing::WithParamInterface<BackendFailure> {};

TEST_P(AutoLoginBackendFailureTest, IsReportedAndKeepsTheSavedToken) {
  const BackendFailure& c = GetParam();
  Json user = standin().mint_tokens({{"uid", "u-fail"}, {"email", "f@example.com"}});
  use_default_settings();
  save_login_details(user["refresh_token"]);
  // Includes the encrypted token text. Since encrypting again gives new text, the later comparison
  // would also notice the same token being saved a second time.
  Json saved = settings();
  // The parameter is const, so the replies are copied before they are edited.
  Json script = c.script;
  // The table is built before any token exists, so "minted" marks where this run's ID token goes.
  // The contains() checks come first because indexing a missing key would add it, and the
  // truncated reply has no json entry.
  for (auto& s : script)
    if (s.contains("json") && s["json"].contains("id_token") && s["json"]["id_token"] == "minted")
      s["json"]["id_token"] = user["id_token"];
  standin().script(script);
  auto_login();
  EXPECT_EQ(settings(), saved);
  EXPECT_FALSE(is_logged_in());
  EXPECT_THAT(ui.texts_in("red"), ElementsAre(std::string(RETRY)));
  EXPECT_TRUE(prompt_handed_back());
  EXPECT_TRUE(drive_loop_until([&] { return !login_failure_reasons().empty(); }));
  EXPECT_THAT(login_failure_reasons(), ElementsAre(c.reason));
  EXPECT_TRUE(logs_->contains("debug: Auto-login failed: " + c.log_text)) << logs_->all();
  EXPECT_THAT(logs_->all(), Not(HasSubstr(user["refresh_token"].get<std::string>())));
  // The truncated reply carries text starting with "secret-", so this shows that an unreadable
  // body is not copied into the log.
  EXPECT_THAT(logs_->all(), Not(HasSubstr("secret-")));
}

// The cases stop the sign-in at different points: a reply without tokens, an error status, a
// missing user ID, a lookup without an email, and a body cut off inside a string. Only the email
// case needs two replies, as it alone gets past the token step.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoLoginBackendFailureTest,
    ::testing::Values(
        BackendFailure{"empty_reply", Json::array({{{"path", "/v1/token"}, {"json", Json::object()}}}),
                       "Unable to refresh token", "Unable to refresh token"},
        BackendFailure{"status_400", Json::array({{{"path", "/v1/token"}, {"status", 400}, {"json", {{"error", "x"}}}}}),
                       "Unable to initialize user account", ""},
        BackendFailure{"no_user_id",
                       Json::array({{{"path", "/v1/token"}, {"json", {{"id_token", "minted"}, {"refresh_token", "r"}}}}}),
                       "Unable to initialize user account", "Refresh response did not contain complete credentials"},
        BackendFailure{"no_email",
                       Json::array({{{"path", "/v1/token"},
                                     {"json", {{"id_token", "minted"}, {"refresh_token", "r"}, {"user_id", "u-fail"}}}},
                                    {{"path", "/v1/accounts:lookup"}, {"json", {{"users", {{{"localId", "u-fail"}}}}}}}}),
                       "Unable to initialize user account", "Auth response did not contain an email"},
        BackendFailure{"truncated_reply",
                       Json::array({{{"path", "/v1/token"}, {"body", R"({"id_token": "secret-partial)"},
                                     {"headers", {{"Content-Type", "application/json"}}}}}),
                       "Unable to initialize user account", "A backend reply could not be read"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoginTest, CancellingAutoLoginHandsThePromptBackQuietly) {
  Json user = standin().mint_tokens({{"uid", "u-slow"}});
  use_default_settings();
  save_login_details(user["refresh_token"]);
  // The long delay keeps the request open, so the cancel arrives while the sign-in is waiting for
  // the reply.
  standin().script({{"path", "/v1/token"}, {"delay_ms", 5000}, {"json", Json::object()}});
  rt::Task task = rt::spawn(attempt_auto_login(), "auto login");
  // Also stops when the task ends early, which avoids waiting out the limit; the check on
  // cancelled() then tells the two outcomes apart.
  ASSERT_TRUE(drive_loop_until([&] { return token_requests() > 0 || task.done(); }));
  task.cancel();
  // The task needs the loop to run its clean-up after cancel(), and that is where the prompt is
  // handed back. The time limit keeps a stuck task from blocking the test.
  rt::run_until_complete(rt::wait_done(task, testkit::kConditionLimit));
  EXPECT_TRUE(task.cancelled());
  EXPECT_TRUE(prompt_handed_back());
  EXPECT_TRUE(ui.printed.empty());
  drive_loop_briefly();
  EXPECT_THAT(login_failure_reasons(), IsEmpty());
  // Cancelling is not a verdict on the token, so it must still be there for the next start.
  EXPECT_TRUE(settings()["login"].contains("token"));
}

}  // namespace
}  // namespace zembra
