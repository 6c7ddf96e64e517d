#include "account/firebase.hpp"

#include <cmath>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exceptions.hpp"
#include "foundation/state.hpp"
#include "platform/crypto/sealed_box.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/standin_server.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using firebase::Json;
using testkit::header_names;
using testkit::header_value;
using testkit::make_jwt;
using testkit::RecordingUi;
using testkit::ScopedEnv;
using testkit::StandinServer;
using ::testing::ElementsAre;

// The seeded account and the default session both use this, while the expected identity request
// bodies spell the same text out literally, so a change here has to be made there as well.
constexpr const char* kEmail = "ada@example.com";

long long now() { return static_cast<long long>(std::time(nullptr)); }

// The exp claim is in seconds since the epoch, so a negative argument gives a token that has
// already expired. The refresh tests pick values on either side of the client's 300-second margin.
std::string token_expiring_in(long long seconds) { return make_jwt({{"sub", "u1"}, {"exp", now() + seconds}}); }

// Lets a plain test body call a coroutine as if it were a blocking function. An exception thrown
// in the coroutine comes out of this call, which is what the try blocks and EXPECT_THROW checks
// rely on.
template <class T>
T run(asio::awaitable<T> op) {
  return rt::run_until_complete(std::move(op));
}

class FirebaseTest : public testkit::StandinSessionFixture {
 protected:
  // Runs once for the whole suite. The seed supplies the account u1 with its password and refresh
  // token, and one billing document; tests that refresh, sign in or read that document depend on
  // these exact values.
  static void SetUpTestSuite() {
    start_standin(Json{
        {"users", {{{"uid", "u1"}, {"email", kEmail}, {"password", "secret1"}, {"refresh_token", "rt-seed-u1"}}}},
        {"documents", {{"billing/u1", {{"balance_musd", {{"integerValue", "2500000"}}}}}}}});
  }
  // Replaces the whole AuthState, so nothing from an earlier case survives. Leaving out the last
  // two arguments gives a complete session for u1; the tokens have no defaults because their
  // presence or absence is usually what a test is about.
  void sign_in(std::optional<std::string> id_token, std::optional<std::string> refresh_token,
               std::optional<std::string> uid = "u1", std::optional<std::string> email = kEmail) {
    session().auth = AuthState{std::move(id_token), std::move(refresh_token), std::move(uid), std::move(email)};
  }

  // Gives the recorded requests in arrival order as "METHOD path". The path has no query string,
  // unlike the target field, so a token refresh appears as "POST /v1/token" without its key
  // parameter.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : server().requests()) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
    return out;
  }

};

// ---- Cloud-function call ---------------------------------------------------------------------

TEST_F(FirebaseTest, AnalyticsCallIsSealedWithClientKeyAndNoBearerEvenWhenSignedIn) {
  // A session whose token is near expiry: the analytics call must neither read nor refresh it.
  const std::string old_token = token_expiring_in(10);
  // Ten seconds is well inside the refresh margin, so if the call did consult the session, a
  // request to the token service would appear in the record and the stored token would change.
  sign_in(old_token, "rt-seed-u1");
  // The keys are deliberately not in alphabetical order and the text holds a two-byte UTF-8
  // character, so the check on the unsealed text covers both key order and escaping.
  Json payload = {{"b", 1}, {"a", "caf\xc3\xa9"}, {"n", nullptr}};
  Json reply = run(firebase::trigger_function(FirebaseFunction::ANALYTICS, payload));
  EXPECT_EQ(reply, (Json{{"success", true}}));

  Json record = server().requests();
  ASSERT_EQ(record.size(), 1u);
  const Json& e = record[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["target"], "/v1_19_analytics");
  // The exact list also proves absences: no Authorization header although the user is signed in,
  // and no Content-Type, which only plain calls carry.
  EXPECT_THAT(header_names(e), ElementsAre("Host", "Accept", "X-Zembra-Auth-Key", "X-Zembra-Encrypted", "Content-Length"));
  EXPECT_EQ(header_value(e, "X-Zembra-Auth-Key"), server().env("ZEMBRA_ENCRYPTED_AUTH_KEY"));
  EXPECT_EQ(header_value(e, "X-Zembra-Encrypted"), "true");
  // This is a raw string, so the backslash escape is six literal characters: the payload is
  // serialised as pure ASCII, in insertion order and without spaces.
  const std::string json_text = R"({"b":1,"a":"caf\u00e9","n":null})";
  EXPECT_EQ(e["sealed_text"], json_text);
  const std::size_t n = json_text.size();
  // A sealed box adds 48 bytes, a 32-byte ephemeral public key and a 16-byte tag, and padded
  // base64 turns every started group of three bytes into four characters. Here n is 32, so 80
  // bytes are encoded: (80 + 2) / 3 is 27 groups, giving 108 characters.
  EXPECT_EQ(e["body"].get<std::string>().size(), 4 * ((n + 48 + 2) / 3));
  EXPECT_EQ(session().auth.firebase_id_token, old_token);
}

TEST_F(FirebaseTest, EverySealedBodyUsesAFreshEphemeralKey) {
  Json payload = {{"same", "payload"}};
  run(firebase::trigger_function("analytics", payload));
  run(firebase::trigger_function("analytics", payload));
  Json record = server().requests();
  ASSERT_EQ(record.size(), 2u);
  // Equal payloads must give different bodies, yet both must open to the same JSON. A fixed
  // ephemeral key would make the two bodies identical and reveal that the payloads match.
  EXPECT_NE(record[0]["body"], record[1]["body"]);
  EXPECT_EQ(record[0]["sealed_json"], payload);
  EXPECT_EQ(record[1]["sealed_json"], payload);
}

TEST_F(FirebaseTest, ExplicitIdTokenIsUsedUnchangedWithoutTouchingTheSession) {
  // The scripted reply has to serve both passes of the loop, hence times -1.
  server().script({{"path", "/v1_19_take_payment"}, {"times", -1}, {"json", {{"success", true}}}});
  // The empty string is a case of its own: an explicit token counts as given even when empty and
  // is sent as "Bearer " with nothing after it. An empty token in the session, by contrast, counts
  // as missing.
  for (const std::string token : {"explicit-token", ""}) {
    SCOPED_TRACE(token);
    server().clear_requests();
    firebase::TriggerOptions options;
    options.use_auth_token = true;
    options.id_token = token;
    // No session credentials at all: reading them would raise.
    run(firebase::trigger_function(FirebaseFunction::TAKE_PAYMENT, Json{{"amount", 10}}, options));
    Json record = server().requests();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(header_value(record[0], "Authorization"), "Bearer " + token);
    EXPECT_THAT(header_names(record[0]),
                ElementsAre("Host", "Accept", "X-Zembra-Auth-Key", "Authorization", "X-Zembra-Encrypted", "Content-Length"));
  }
}

TEST_F(FirebaseTest, SessionTokenIsRefreshedBeforeUseWhenNearExpiry) {
  server().script({{"path", "/v1_19_get_payment_details"}, {"times", -1}, {"json", {{"success", true}}}});
  // The refresh needs a refresh token the server accepts, so one is minted here; the ID tokens in
  // the cases are built locally just to control their expiry.
  const Json minted = server().mint_tokens({{"uid", "u1"}});
  struct Case {
    const char* name;
    long long expires_in;
    bool refresh;
  };
  // With a margin of 300 seconds, 3600 leaves the token alone and 60 forces a refresh.
  for (const Case c : {Case{"current", 3600, false}, Case{"near expiry", 60, true}}) {
    SCOPED_TRACE(c.name);
    server().clear_requests();
    const std::string old_token = token_expiring_in(c.expires_in);
    sign_in(old_token, minted["refresh_token"].get<std::string>());
    firebase::TriggerOptions options;
    options.use_auth_token = true;
    run(firebase::trigger_function(FirebaseFunction::GET_PAYMENT_DETAILS, Json{{"user_id", "u1"}}, options));

    // Read after the call, because a refresh replaces the token in the session. Comparing it with
    // old_token shows whether one took place.
    const std::string used = *session().auth.firebase_id_token;
    EXPECT_EQ(used != old_token, c.refresh);
    if (c.refresh) {
      EXPECT_THAT(paths(), ElementsAre("POST /v1/token", "POST /v1_19_get_payment_details"));
    } else {
      EXPECT_THAT(paths(), ElementsAre("POST /v1_19_get_payment_details"));
    }
    // The last request is the function call itself. It must carry the token the session holds now,
    // so a refresh has to finish before the Authorization header is built.
    EXPECT_EQ(header_value(server().requests().back(), "Authorization"), "Bearer " + used);
  }
}

TEST_F(FirebaseTest, BearerWantedWithoutSessionTokenFailsBeforeSending) {
  // No token and an empty token are both treated as missing. The valid refresh token beside them
  // makes no difference: it is not used to obtain a first ID token.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    sign_in(token, "rt-seed-u1");
    firebase::TriggerOptions options;
    options.use_auth_token = true;
    try {
      run(firebase::trigger_function("take_payment", Json::object(), options));
      // FAIL returns from the test at once, so a call that wrongly succeeds is reported here and
      // the checks after the loop do not run.
      FAIL() << "no error";
    } catch (const ZembraError& e) {
      EXPECT_STREQ(e.what(), "Authentication token requested but not available.");
    }
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(FirebaseTest, FailedRefreshInsideACallClearsTheSessionAndSendsNothing) {
  // Five seconds left triggers a refresh, and the server refuses this refresh token. The refresh
  // swallows that error and clears the credentials, so the call then finds no token and raises the
  // same error as a session that never had one.
  sign_in(token_expiring_in(5), "rt-revoked");
  firebase::TriggerOptions options;
  options.use_auth_token = true;
  try {
    run(firebase::trigger_function("take_payment", Json::object(), options));
    FAIL() << "no error";
  } catch (const ZembraError& e) {
    EXPECT_STREQ(e.what(), "Authentication token requested but not available.");
  }
  // Only the attempt at the token service is recorded; the payment function must not be reached
  // without a bearer token.
  EXPECT_THAT(paths(), ElementsAre("POST /v1/token"));
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nToken refresh failed. Please log in again."));
  EXPECT_EQ(session().auth.firebase_id_token, std::nullopt);
}

// Headers are built in a fixed order: client key, bearer, then the additional ones, which replace
// a header of the same name where it stands or are appended. The encryption marker is set after
// that, so a caller's "false" becomes "true" on a sealed call. A plain call does not set the
// marker and adds Content-Type instead.
TEST_F(FirebaseTest, AdditionalHeadersReplaceInPlaceButNeverUnsealAnEncryptedCall) {
  server().script({{"path", "/v1_19_analytics"}, {"times", -1}, {"json", {{"success", true}}}});
  struct Case {
    const char* name;
    http::Headers extra;
    bool encrypt;
    std::vector<std::pair<std::string, std::string>> expected;  // our headers, in order
  };
  const std::string key = server().env("ZEMBRA_ENCRYPTED_AUTH_KEY");
  const std::vector<Case> cases = {
      {"none", {}, true, {{"X-Zembra-Auth-Key", key}, {"Authorization", "Bearer t"}, {"X-Zembra-Encrypted", "true"}}},
      {"bearer replaced",
       {{"Authorization", "Bearer other"}, {"X-Extra", "1"}},
       true,
       {{"X-Zembra-Auth-Key", key}, {"Authorization", "Bearer other"}, {"X-Extra", "1"}, {"X-Zembra-Encrypted", "true"}}},
      {"client key replaced",
       {{"X-Zembra-Auth-Key", "override"}},
       true,
       {{"X-Zembra-Auth-Key", "override"}, {"Authorization", "Bearer t"}, {"X-Zembra-Encrypted", "true"}}},
      {"encryption header overwritten",
       {{"X-Zembra-Encrypted", "false"}},
       true,
       {{"X-Zembra-Auth-Key", key}, {"Authorization", "Bearer t"}, {"X-Zembra-Encrypted", "true"}}},
      {"plain call keeps it",
       {{"X-Zembra-Encrypted", "false"}},
       false,
       {{"X-Zembra-Auth-Key", key}, {"Authorization", "Bearer t"}, {"X-Zembra-Encrypted", "false"}, {"Content-Type", "application/json"}}},
      {"plain call", {}, false, {{"X-Zembra-Auth-Key", key}, {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}},
  };
  const Json payload = {{"k", "v"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear_requests();
    firebase::TriggerOptions options;
    options.use_auth_token = true;
    // An explicit token keeps the session and its refresh out of this test, so request 0 is the
    // function call.
    options.id_token = "t";
    options.additional_headers = c.extra;
    options.encrypt = c.encrypt;
    run(firebase::trigger_function("analytics", payload, options));
    Json e = server().requests().at(0);
    // Kept as an ordered list of pairs rather than a map, so that a replaced header that moved to
    // another position, or one sent twice, fails the comparison.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : e["headers"]) {
      std::string name = h[0];
      // These three are left out because they do not depend on the options under test.
      if (name != "Host" && name != "Accept" && name != "Content-Length") ours.emplace_back(name, h[1]);
    }
    EXPECT_EQ(ours, c.expected);
    if (c.encrypt) {
      EXPECT_EQ(e["sealed_json"], payload);
    } else {
      EXPECT_EQ(e["body"], R"({"k":"v"})");
    }
  }
}

// A caller can hand over JSON text it has already serialised, wrapped in PayloadText, instead of a
// Json value. Whether sealed or plain, the server must end up with the same document.
TEST_F(FirebaseTest, PreSerialisedPayloadsTravelLikeTheirJson) {
  server().script({{"path", "/v1_19_analytics"}, {"times", -1}, {"json", {{"success", true}}}});
  // Sizes around the encoder's block of 3 MiB and its groups of three bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3 * 1024 * 1024 - 13},
                           std::size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    // The text around the filler is 21 bytes long. Sizes 0, 1 and 2 therefore give 21, 22 and 23
    // bytes, or 69, 70 and 71 once sealed, which covers base64 endings with no, two and one
    // padding characters. The two large sizes push the text just past 3 MiB.
    const Json payload = {{"k", std::string(size, 'v')}, {"u", "\u00e9"}};
    for (bool encrypt : {true, false}) {
      server().clear_requests();
      firebase::TriggerOptions options;
      options.encrypt = encrypt;
      // The last argument of dump escapes everything outside ASCII. The text is built anew in each
      // pass because the call below moves it away.
      firebase::PayloadText text{payload.dump(-1, ' ', true)};
      run(firebase::trigger_function("analytics", std::move(text), options));
      Json e = server().requests().at(0);
      if (encrypt)
        EXPECT_EQ(e["sealed_json"], payload);
      else
        EXPECT_EQ(Json::parse(e["body"].get<std::string>()), payload);
    }
  }
}

// The server's public key is needed just for sealing. A malformed key must therefore stop a sealed
// call before anything is sent, while a plain call with the same key in place still succeeds.
TEST_F(FirebaseTest, BadServerKeyFailsSealedCallsBeforeSendingButNotPlainOnes) {
  struct Case {
    const char* name;
    std::string key;
    std::string message;
  };
  const std::string length_message =
      "Failed to encrypt request payload: Invalid server public key length; expected 32 bytes";
  // The keys of 31 and 33 bytes are valid base64 and fall on either side of the required 32, so
  // they reach the length check. The asterisk in the last one fails earlier, in decoding, and
  // gives a different message.
  const std::vector<Case> cases = {
      {"31 bytes", crypto::sealed_box::to_base64(std::string(31, 'k')), length_message},
      {"33 bytes", crypto::sealed_box::to_base64(std::string(33, 'k')), length_message},
      {"not base64", "not*base64", "Failed to encrypt request payload: Invalid base64 text"},
  };
  server().script({{"path", "/v1_19_analytics"}, {"times", -1}, {"json", {{"success", true}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear_requests();
    // Stays in force to the end of this pass, so the plain call below runs with the bad key too.
    // Setting it per case works because the client reads the variable when it makes the call.
    ScopedEnv key("ZEMBRA_SEALED_BOX_SERVER_PUBLIC_KEY_B64", c.key);
    try {
      run(firebase::trigger_function("analytics", Json::object()));
      FAIL() << "no error";
    } catch (const ZembraError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(server().requests().empty());
    firebase::TriggerOptions plain;
    plain.encrypt = false;
    EXPECT_EQ(run(firebase::trigger_function("analytics", Json::object(), plain)), (Json{{"success", true}}));
  }
}

TEST_F(FirebaseTest, RepliesAndTheirFailures) {
  // An error status carries the response, whose JSON the payment callers read.
  server().script({{"path", "/v1_19_take_payment"},
                   {"status", 402},
                   {"json", {{"payload", {{"response_code", "card_error"}, {"balance", 1.5}}}}}});
  firebase::TriggerOptions auth;
  // An explicit token lets these calls run without a session, so that each failure below comes
  // from the function's reply and not from token handling.
  auth.use_auth_token = true;
  auth.id_token = "t";
  try {
    run(firebase::trigger_function("take_payment", Json::object(), auth));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 402);
    EXPECT_EQ(e.response().json()["payload"]["response_code"], "card_error");
  }
  // A success without a JSON body is the parse error.
  server().script({{"path", "/v1_19_take_payment"}, {"status", 200}, {"body", ""}});
  EXPECT_THROW(run(firebase::trigger_function("take_payment", Json::object(), auth)), nlohmann::json::parse_error);
  // The call's own time-out.
  server().script({{"path", "/v1_19_take_payment"}, {"delay_ms", 30000}, {"json", Json::object()}});
  // The limit is in seconds and the scripted delay in milliseconds: the client gives up after 0.3
  // s on a reply held back for 30 s.
  auth.timeout_seconds = 0.3;
  EXPECT_THROW(run(firebase::trigger_function("take_payment", Json::object(), auth)), http::TimeoutError);
  // The real function refuses a wrong client key.
  ScopedEnv key("ZEMBRA_ENCRYPTED_AUTH_KEY", "wrong");
  try {
    run(firebase::trigger_function("analytics", Json::object()));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

// ---- ID-token life cycle ---------------------------------------------------------------------

TEST(TokenExpiry, ReadsTheExpClaimOrGivesZero) {
  const auto b64url = [](std::string_view text) { return crypto::sealed_box::to_base64url(text); };
  struct Case {
    const char* name;
    std::string token;
    long long expected;
  };
  const std::vector<Case> cases = {
      {"integer", make_jwt({{"exp", 1700000000}}), 1700000000},
      {"float truncates", make_jwt({{"exp", 1700000000.9}}), 1700000000},
      {"negative float truncates toward zero", make_jwt({{"exp", -2.7}}), -2},
      {"digit text", make_jwt({{"exp", "1700000001"}}), 1700000001},
      {"no exp", make_jwt({{"sub", "x"}}), 0},
      {"exp not a number", make_jwt({{"exp", "soon"}}), 0},
      {"exp null", make_jwt({{"exp", nullptr}}), 0},
      {"claims not an object", "h." + b64url("[1,2]") + ".s", 0},
      {"claims not JSON", "h." + b64url("{nope") + ".s", 0},
      {"two parts", "h." + b64url(R"({"exp":5})"), 0},
      {"four parts", "h." + b64url(R"({"exp":5})") + ".s.x", 0},
      // Unpadded claims: length 4k+2 gets "==", 4k+3 gets "=", 4k none, 4k+1 cannot be base64.
      {"18 characters", "h." + b64url(R"({"exp":12345})") + ".s", 12345},
      {"19 characters", "h." + b64url(R"({"exp":123456})") + ".s", 123456},
      {"12 characters", "h." + b64url(R"({"exp":1})") + ".s", 1},
      {"9 characters", "h.eyJleHAiO.s", 0},
      {"not base64url", "h.e+J/.s", 0},
      {"empty", "", 0},
  };
  // Guards the length cases above: if the encoder or the claims text changed, they would silently
  // stop covering their padding forms. 18 is 4*4+2, 19 is 4*4+3 and 12 is 4*3.
  ASSERT_EQ(b64url(R"({"exp":12345})").size(), 18u);
  ASSERT_EQ(b64url(R"({"exp":123456})").size(), 19u);
  ASSERT_EQ(b64url(R"({"exp":1})").size(), 12u);
  for (const auto& c : cases) EXPECT_EQ(firebase::get_token_expiry(c.token), c.expected) << c.name;
}

// A token with less than about 300 seconds left is renewed, and so is one whose expiry cannot be
// read, since that counts as 0. A refresh replaces the ID token but keeps the user id and email
// already in the session.
TEST_F(FirebaseTest, EnsureValidTokenRefreshesOnlyInsideTheMargin) {
  const Json minted = server().mint_tokens({{"uid", "u1"}});
  const std::string refresh = minted["refresh_token"];
  struct Case {
    const char* name;
    std::string id_token;
    bool refresh;
  };
  // The exact 300/299 boundary depends on the second the check runs in; stay clear of it.
  const std::vector<Case> cases = {
      {"well inside the margin", token_expiring_in(290), true},
      {"outside the margin", token_expiring_in(330), false},
      {"long expired", token_expiring_in(-3600), true},
      {"no exp claim", make_jwt({{"sub", "u1"}}), true},
      {"unreadable", "garbage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear_requests();
    // The reply's user id (u1) must not replace the session's.
    sign_in(c.id_token, refresh, "session-user");
    run(firebase::ensure_valid_token());
    const AuthState& auth = session().auth;
    // Exactly one request when a refresh is due, and none otherwise.
    EXPECT_EQ(server().requests().size(), c.refresh ? 1u : 0u);
    EXPECT_EQ(auth.firebase_id_token != c.id_token, c.refresh);
    EXPECT_EQ(auth.firebase_refresh_token, refresh);
    EXPECT_EQ(auth.user_id, "session-user");
    EXPECT_EQ(auth.user_email, kEmail);
    if (c.refresh) {
      // The new token must itself lie outside the margin, or every later call would refresh again.
      EXPECT_GT(firebase::get_token_expiry(*auth.firebase_id_token), now() + 300);
    }
  }
  EXPECT_TRUE(ui.printed.empty());
}

TEST_F(FirebaseTest, EnsureValidTokenDoesNothingWithoutBothTokens) {
  const std::string expired = token_expiring_in(-100);
  // Covers each of the two tokens as missing and as empty. The ID token has expired in the first
  // two pairs, so only the lack of a refresh token holds the refresh back.
  for (const auto& [id, refresh] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {expired, std::nullopt}, {expired, ""}, {std::nullopt, "rt-seed-u1"}, {"", "rt-seed-u1"}}) {
    sign_in(id, refresh);
    run(firebase::ensure_valid_token());
    // The stored values must stay exactly as they were: an empty string is not turned into
    // nullopt.
    EXPECT_EQ(session().auth.firebase_id_token, id);
    EXPECT_EQ(session().auth.firebase_refresh_token, refresh);
  }
  EXPECT_TRUE(server().requests().empty());
  EXPECT_TRUE(ui.printed.empty());
}

// A refusal, an unreadable reply and a server error all end the same way: one red message, and
// both tokens and the user id gone. The email survives. The function itself returns normally, so a
// caller has to look at the session to learn that the refresh failed.
TEST_F(FirebaseTest, FailedRefreshTellsTheUserAndClearsTheCredentialsButNotTheEmail) {
  struct Case {
    const char* name;
    Json script;  // null: the token service refuses the unknown refresh token itself
  };
  const std::vector<Case> cases = {
      {"refused", nullptr},
      {"not JSON", Json{{"path", "/v1/token"}, {"body", "<html>"}}},
      {"server error", Json{{"path", "/v1/token"}, {"status", 503}, {"body", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each pass because the check below expects exactly one red message.
    ui.clear();
    if (!c.script.is_null()) server().script(c.script);
    sign_in(token_expiring_in(10), "rt-unknown");
    run(firebase::ensure_valid_token());  // never raises
    EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nToken refresh failed. Please log in again."));
    const AuthState& auth = session().auth;
    EXPECT_EQ(auth.firebase_id_token, std::nullopt);
    EXPECT_EQ(auth.firebase_refresh_token, std::nullopt);
    EXPECT_EQ(auth.user_id, std::nullopt);
    EXPECT_EQ(auth.user_email, kEmail);
  }
}

// A readable reply without tokens does not count as a failed refresh: nothing is printed and the
// user id stays. Both tokens are still overwritten with what the reply holds, which is nothing, so
// the old ones do not linger.
TEST_F(FirebaseTest, ReplyWithoutTokensLeavesNone) {
  server().script({{"path", "/v1/token"}, {"json", {{"user_id", "u1"}}}});
  sign_in(token_expiring_in(10), "rt-seed-u1");
  run(firebase::ensure_valid_token());
  EXPECT_EQ(session().auth.firebase_id_token, std::nullopt);
  EXPECT_EQ(session().auth.firebase_refresh_token, std::nullopt);
  EXPECT_EQ(session().auth.user_id, "u1");
  EXPECT_TRUE(ui.printed.empty());
}

TEST_F(FirebaseTest, RefreshRequestIsAFormWithTheApiKeyInTheQuery) {
  // Called directly, refresh_id_token only returns the reply or throws. Updating the session and
  // turning errors into a message is the work of ensure_valid_token.
  Json reply = run(firebase::refresh_id_token("rt-seed-u1"));
  EXPECT_EQ(reply["user_id"], "u1");
  EXPECT_EQ(reply["refresh_token"], "rt-seed-u1");
  EXPECT_GT(firebase::get_token_expiry(reply["id_token"].get<std::string>()), now());

  Json e = server().requests().at(0);
  EXPECT_EQ(e["method"], "POST");
  // The API key travels in the query and the refresh token in the form body. The key must not be
  // repeated in the exception text, which is checked at the end of this test.
  EXPECT_EQ(e["target"], "/v1/token?key=" + server().env("ZEMBRA_FIREBASE_API_KEY"));
  EXPECT_EQ(e["body"], "grant_type=refresh_token&refresh_token=rt-seed-u1");
  EXPECT_THAT(header_names(e), ElementsAre("Host", "Accept", "Content-Type", "Content-Length"));
  EXPECT_EQ(header_value(e, "Content-Type"), "application/x-www-form-urlencoded");

  // A refusal raises the status error carrying the response.
  try {
    run(firebase::refresh_id_token("rt-unknown"));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_THAT(e.response().body, ::testing::HasSubstr("INVALID_REFRESH_TOKEN"));
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("key=")));
  }
}

// Cancellation must not be mistaken for a failed refresh: the user stays signed in with the old
// token and sees no message. Code that catches errors around the refresh has to let rt::Cancelled
// through.
TEST_F(FirebaseTest, CancelledRefreshLeavesTheCredentialsAlone) {
  server().script({{"path", "/v1/token"}, {"delay_ms", 60000}, {"json", Json::object()}});
  const std::string token = token_expiring_in(10);
  sign_in(token, "rt-seed-u1");
  bool cancelled = false;
  // The lambda has no captures and takes pointers as parameters, because parameters are copied
  // into the coroutine frame while captures would live in the lambda object.
  run([](StandinServer* s, bool* out) -> asio::awaitable<void> {
    rt::Task task = rt::spawn(firebase::ensure_valid_token(), "refresh");
    // Waits until the request has reached the server, so the cancel lands in the middle of the
    // refresh. The reply is held back for 60 seconds and cannot arrive first.
    co_await testkit::co_wait_until([s] { return !s->requests().empty(); });
    task.cancel();
    try {
      // Joining waits for the task to finish unwinding before the session is checked, and it is
      // here that the cancellation surfaces as an exception.
      co_await rt::join(task);
    } catch (const rt::Cancelled&) {
      *out = true;
    }
  }(&server(), &cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(session().auth.firebase_id_token, token);
  EXPECT_EQ(session().auth.user_id, "u1");
  EXPECT_TRUE(ui.printed.empty());
}

// ---- Identity service ------------------------------------------------------------------------

TEST_F(FirebaseTest, IdentityCallsPostJsonWithTheKeyInTheQueryOnly) {
  const std::string api_key = server().env("ZEMBRA_FIREBASE_API_KEY");
  Json signed_in = run(firebase::auth_sign_in(kEmail, "secret1"));
  EXPECT_EQ(signed_in["localId"], "u1");
  Json signed_up = run(firebase::auth_sign_up("new@example.com", "secret2"));
  // The verification mail is requested with the token that sign-up just returned, so the order of
  // these two calls matters.
  const std::string new_token = signed_up["idToken"];
  run(firebase::verify_email(new_token));
  run(firebase::send_password_reset_email(kEmail));

  Json record = server().requests();
  // A fatal check, because the loop below indexes the record by position.
  ASSERT_EQ(record.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/v1/accounts:signInWithPassword", R"({"email":"ada@example.com","password":"secret1","returnSecureToken":true})"},
      {"/v1/accounts:signUp", R"({"email":"new@example.com","password":"secret2","returnSecureToken":true})"},
      {"/v1/accounts:sendOobCode", R"({"requestType":"VERIFY_EMAIL","idToken":")" + new_token + "\"}"},
      {"/v1/accounts:sendOobCode", R"({"requestType":"PASSWORD_RESET","email":"ada@example.com"})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(record[i]["method"], "POST");
    EXPECT_EQ(record[i]["target"], expected[i].first + "?key=" + api_key);
    // Compared as text, not as parsed JSON, so the order of the keys in the body is fixed as well.
    EXPECT_EQ(record[i]["body"], expected[i].second);
    EXPECT_THAT(header_names(record[i]), ElementsAre("Host", "Accept", "Content-Type", "Content-Length"));
    EXPECT_EQ(header_value(record[i], "Content-Type"), "application/json");
  }

  try {
    run(firebase::auth_sign_in(kEmail, "wrong"));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.response().json()["error"]["message"], "INVALID_PASSWORD");
  }
}

TEST_F(FirebaseTest, LookupReturnsTheFirstAccountOrRefusesAnEmptyReply) {
  const Json minted = server().mint_tokens({{"uid", "u1"}});
  Json account = run(firebase::get_auth_user_data(minted["id_token"]));
  EXPECT_EQ(account["email"], kEmail);
  EXPECT_EQ(server().requests().at(0)["body"], Json({{"idToken", minted["id_token"]}}).dump());

  // A missing list, an empty list and a null in its place all mean that no account was found, and
  // must give the same error rather than a JSON type error.
  for (const Json& reply : {Json::object(), Json{{"users", Json::array()}}, Json{{"users", nullptr}}}) {
    server().script({{"path", "/v1/accounts:lookup"}, {"json", reply}});
    try {
      run(firebase::get_auth_user_data("t"));
      FAIL() << "no error for " << reply.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No user data found for the provided idToken.");
    }
  }
  server().script({{"path", "/v1/accounts:lookup"}, {"json", {{"users", {{{"email", "first"}}, {{"email", "second"}}}}}}});
  EXPECT_EQ(run(firebase::get_auth_user_data("t"))["email"], "first");
  // An error status is the status error, not the empty-reply error.
  EXPECT_THROW(run(firebase::get_auth_user_data("not-a-token")), http::StatusError);
}

// ---- Document database -----------------------------------------------------------------------

TEST_F(FirebaseTest, DocumentOperationsSendTheirMethodsUrlsAndBodies) {
  const std::string token = server().mint_tokens({{"uid", "u1"}})["id_token"];
  const std::string root = "/v1/projects/" + server().env("ZEMBRA_FIREBASE_PROJECT_ID") + "/databases/(default)/documents";
  // Field values are wrapped in an object naming their type, and the caller does the wrapping. The
  // client only puts the whole map under "fields".
  const Json data = {{"feedback", {{"stringValue", "nice"}}}, {"read", {{"booleanValue", false}}}};
  const Json fields_body = Json{{"fields", data}};

  Json created = run(firebase::create_document("feedback", std::nullopt, data, token));
  // An empty document id is treated like none at all: the request carries no documentId parameter.
  run(firebase::create_document("feedback", "", data, token));
  run(firebase::create_document("feedback", "abc", data, token));
  Json billing = run(firebase::get_document("billing/u1", token));
  run(firebase::overwrite_document("feedback/abc", Json{{"read", {{"booleanValue", true}}}}, token));
  // An update names each field it sends in its own updateMask.fieldPaths parameter, in payload
  // order, so read comes before follow_up. The overwrite above uses PUT and sends no mask.
  run(firebase::update_document("feedback/abc",
                                Json{{"read", {{"booleanValue", false}}}, {"follow_up", {{"booleanValue", true}}}}, token));
  run(firebase::update_document("feedback/abc", Json::object(), token));
  Json deleted = run(firebase::delete_document("feedback/abc", token));

  EXPECT_EQ(created["fields"], data);
  EXPECT_EQ(billing["fields"]["balance_musd"]["integerValue"], "2500000");
  EXPECT_EQ(deleted, Json::object());

  struct Expected {
    std::string method, target;
    Json body;  // null: no body
  };
  const std::vector<Expected> expected = {
      {"POST", root + "/feedback", fields_body},
      {"POST", root + "/feedback", fields_body},
      {"POST", root + "/feedback?documentId=abc", fields_body},
      {"GET", root + "/billing/u1", nullptr},
      {"PUT", root + "/feedback/abc", Json{{"fields", {{"read", {{"booleanValue", true}}}}}}},
      {"PATCH", root + "/feedback/abc?updateMask.fieldPaths=read&updateMask.fieldPaths=follow_up",
       Json{{"fields", {{"read", {{"booleanValue", false}}}, {"follow_up", {{"booleanValue", true}}}}}}},
      {"PATCH", root + "/feedback/abc?", Json{{"fields", Json::object()}}},
      {"DELETE", root + "/feedback/abc", nullptr},
  };
  Json record = server().requests();
  ASSERT_EQ(record.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& e = record[i];
    EXPECT_EQ(e["method"], expected[i].method);
    EXPECT_EQ(e["target"], expected[i].target);
    EXPECT_EQ(header_value(e, "Authorization"), "Bearer " + token);
    // A null body marks GET and DELETE, which must send neither Content-Type nor Content-Length.
    if (expected[i].body.is_null()) {
      EXPECT_EQ(e["body"], "");
      EXPECT_THAT(header_names(e), ElementsAre("Host", "Accept", "Authorization"));
    } else {
      EXPECT_EQ(e["body"], expected[i].body.dump());
      EXPECT_THAT(header_names(e), ElementsAre("Host", "Accept", "Authorization", "Content-Type", "Content-Length"));
    }
  }

  // The document is gone now.
  try {
    run(firebase::get_document("feedback/abc", token));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

// Values placed in the query are percent-encoded in full, so a slash in a document id becomes %2F
// and cannot split the path. In a document path the slash remains a separator, and just the text
// between slashes is encoded.
TEST_F(FirebaseTest, DocumentUrlPiecesAreEncodedAndDotSegmentsRefused) {
  const std::string token = server().mint_tokens({{"uid", "u1"}})["id_token"];
  const std::string root = "/v1/projects/" + server().env("ZEMBRA_FIREBASE_PROJECT_ID") + "/databases/(default)/documents";
  run(firebase::create_document("feedback", "x/y?z&w", Json::object(), token));
  run(firebase::update_document("notes/n 1", Json{{"a&b=c d", {{"stringValue", "v"}}}}, token));
  Json record = server().requests();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["target"], root + "/feedback?documentId=x%2Fy%3Fz%26w");
  // A space becomes %20 and not a plus sign, in the path as well as in the query.
  EXPECT_EQ(record[1]["target"], root + "/notes/n%201?updateMask.fieldPaths=a%26b%3Dc%20d");
  // The stand-in decodes them back into the same names.
  Json docs = server().documents();
  EXPECT_TRUE(docs.contains("feedback/x/y?z&w"));
  EXPECT_EQ(docs["notes/n 1"]["fields"], (Json{{"a&b=c d", {{"stringValue", "v"}}}}));

  server().clear_requests();
  // A parent segment, a dot segment, an empty segment and an empty path. Such a path could resolve
  // to another document than the one named, so it is refused locally before a request is made.
  for (const char* bad : {"billing/../secrets", "billing/./u1", "billing//u1", ""}) {
    EXPECT_THROW(run(firebase::get_document(bad, token)), std::invalid_argument) << bad;
  }
  // The collection argument of create_document goes through the same check as a document path.
  EXPECT_THROW(run(firebase::create_document("..", "x", Json::object(), token)), std::invalid_argument);
  EXPECT_TRUE(server().requests().empty());

  // An invalid token is the service's business: the status error passes through.
  try {
    run(firebase::get_document("billing/u1", "not-a-token"));
    FAIL() << "no StatusError";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

// Both URLs are read from the environment at the time of the call. The first has a trailing slash
// that must be dropped, since callers append a path that starts with its own; the second has none
// and must come back unchanged.
TEST(FirebaseUrls, BaseUrlsComeFromTheDeploymentWithoutTrailingSlash) {
  ScopedEnv functions("ZEMBRA_FUNCTIONS_BASE_URL", "https://us-central1-proj.example.net/");
  ScopedEnv documents("ZEMBRA_DOCUMENT_ROOT_URL", "https://db.example.net/v1/projects/proj/databases/(default)/documents");
  EXPECT_EQ(firebase::get_functions_base_url(), "https://us-central1-proj.example.net");
  EXPECT_EQ(firebase::get_firestore_base_url(), "https://db.example.net/v1/projects/proj/databases/(default)/documents");
}

}  // namespace
}  // namespace zembra
