// The identity service's account operations (/v1/accounts:<operation>).
#include "standin.hpp"

namespace standin {

namespace {

using Operation = HttpReply (*)(State&, const Json& body);

// Shared by sign-in and sign-up, which differ only in `kind`. Each call mints new tokens, and the
// ID token's lifetime is the same number that is reported as expiresIn, sent as a string.
Json session_reply(State& state, const User& user, const char* kind) {
  const long long lifetime = state.settings.token_lifetime_seconds;
  Json reply = Json::object();
  reply["kind"] = kind;
  reply["localId"] = user.uid;
  reply["email"] = user.email;
  reply["displayName"] = "";
  reply["idToken"] = state.mint_id_token(user, lifetime);
  reply["registered"] = true;
  reply["refreshToken"] = state.mint_refresh_token(user);
  reply["expiresIn"] = std::to_string(lifetime);
  return reply;
}

// A missing key and a value that is not a string both give an empty string, so the operations
// validate only the text and need no type checks.
std::string text(const Json& body, const char* key) {
  auto it = body.find(key);
  return (it != body.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// An unknown address and a wrong password get different error codes, so clients can be tested
// against both.
HttpReply sign_in(State& state, const Json& body) {
  User* user = state.user_by_email(text(body, "email"));
  if (user == nullptr) return google_error(400, "EMAIL_NOT_FOUND");
  if (user->password != text(body, "password")) return google_error(400, "INVALID_PASSWORD");
  return json_reply(200, session_reply(state, *user, "identitytoolkit#VerifyPasswordResponse"));
}

// The first failing check decides the error: a taken address with a short password answers
// EMAIL_EXISTS. The user is added only after all checks pass.
HttpReply sign_up(State& state, const Json& body) {
  const std::string email = text(body, "email");
  const std::string password = text(body, "password");
  if (email.empty() || email.find('@') == std::string::npos) return google_error(400, "INVALID_EMAIL");
  if (state.user_by_email(email) != nullptr) return google_error(400, "EMAIL_EXISTS");
  // Counts bytes, not characters: three accented letters of two UTF-8 bytes each reach 6.
  if (password.size() < 6) return google_error(400, "WEAK_PASSWORD : Password should be at least 6 characters");
  User& user = state.add_user(email, password);
  return json_reply(200, session_reply(state, user, "identitytoolkit#SignupNewUserResponse"));
}

// Answers with the address concerned; no code is generated or returned here.
HttpReply send_oob_code(State& state, const Json& body) {
  const std::string type = text(body, "requestType");
  Json reply = Json::object();
  reply["kind"] = "identitytoolkit#GetOobConfirmationCodeResponse";
  if (type == "VERIFY_EMAIL") {
    // Verification takes the user from the ID token, while a password reset goes by address, since
    // that caller may be unable to sign in.
    auto uid = state.uid_of_id_token(text(body, "idToken"));
    if (!uid) return google_error(400, "INVALID_ID_TOKEN");
    reply["email"] = state.users[*uid].email;
    return json_reply(200, reply);
  }
  if (type == "PASSWORD_RESET") {
    User* user = state.user_by_email(text(body, "email"));
    if (user == nullptr) return google_error(400, "EMAIL_NOT_FOUND");
    reply["email"] = user->email;
    return json_reply(200, reply);
  }
  return google_error(400, "INVALID_REQ_TYPE : " + type);
}

HttpReply lookup(State& state, const Json& body) {
  auto uid = state.uid_of_id_token(text(body, "idToken"));
  if (!uid) return google_error(400, "INVALID_ID_TOKEN");
  const User& user = state.users[*uid];
  Json account = Json::object();
  account["localId"] = user.uid;
  account["email"] = user.email;
  account["emailVerified"] = user.email_verified;
  // The time of this request, not a stored login. Seconds become milliseconds in a string:
  // 1700000000 gives "1700000000000".
  account["lastLoginAt"] = std::to_string(unix_now() * 1000);
  Json reply = Json::object();
  reply["kind"] = "identitytoolkit#GetAccountInfoResponse";
  // The account is wrapped in an array of one, because the reply format holds a list.
  reply["users"] = Json::array({account});
  return json_reply(200, reply);
}

// Names are matched with their case, so "signup" is unknown. A new operation needs only a row
// here, provided its name consists of letters, as the route pattern demands.
const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"signInWithPassword", &sign_in},
      {"signUp", &sign_up},
      {"sendOobCode", &send_oob_code},
      {"lookup", &lookup},
  };
  return table;
}

}  // namespace

void register_identity_service(Router& router, State&) {
  router.add("POST", R"(/v1/accounts:([A-Za-z]+))", [](State& state, Call& call) -> HttpReply {
    // The key comes first, so a caller with a wrong one gets the same reply whether or not the
    // operation exists.
    if (query_value(call.request, "key") != state.settings.api_key) {
      return google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT");
    }
    // In "/v1/accounts:signUp" the colon is at 12, so the name starts at 13.
    const std::string operation = call.request.path.substr(call.request.path.find(':') + 1);
    auto it = operations().find(operation);
    if (it == operations().end()) return google_error(404, "Unknown operation: " + operation, "NOT_FOUND");
    auto body = parse_json(call.request.body);
    // Operations look up keys in the body, so anything but an object is refused before they run.
    if (!body || !body->is_object()) return google_error(400, "INVALID_JSON", "INVALID_ARGUMENT");
    return it->second(state, *body);
  });
}

}  // namespace standin
