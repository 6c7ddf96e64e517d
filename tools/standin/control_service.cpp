// The control area for tests and local trials: the request record, scripted replies, token minting,
// documents and settings. Requests to /_standin/ are not recorded.
#include "standin.hpp"

#include "platform/crypto/sealed_box.hpp"

namespace standin {

namespace {

// Turns one script object into the reply to give and the number of times to give it. A missing
// path or a value of the wrong type throws, which the script route turns into a 400 with the
// exception's text.
ScriptedReply script_from_json(const Json& j) {
  if (!j.is_object() || !j.contains("path")) throw std::runtime_error("a script needs a \"path\"");
  ScriptedReply s;
  s.method = j.value("method", "");
  s.path = j["path"].get<std::string>();
  s.remaining = j.value("times", 1);
  HttpReply& r = s.reply;
  r.status = j.value("status", 200);
  // "json" wins when both are given, and brings its content type along; a "body" is sent as it
  // stands, so its type has to come from "headers".
  if (j.contains("json")) {
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    r.body = j["json"].dump();
  } else {
    r.body = j.value("body", "");
  }
  if (auto h = j.find("headers"); h != j.end()) {
    // Header values must be JSON strings: a number such as 5 throws instead of being converted.
    for (const auto& [k, v] : h->items()) r.headers.emplace_back(k, v.get<std::string>());
  }
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  if (auto c = j.find("chunks"); c != j.end()) {
    for (const auto& piece : *c) r.chunks.push_back(piece.get<std::string>());
  }
  r.chunk_delay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
  return s;
}

Json info(const State& state) {
  Json j = Json::object();
  j["base_url"] = state.base_url;
  j["document_root"] = state.base_url + state.document_root_path();
  j["public_key"] = crypto::sealed_box::to_base64(state.settings.public_key);
  j["api_key"] = state.settings.api_key;
  j["client_key"] = state.settings.client_key;
  j["project_id"] = state.settings.project_id;
  j["measurement_id"] = state.settings.measurement_id;
  j["token_lifetime_seconds"] = state.settings.token_lifetime_seconds;
  j["record_max_entries"] = state.record.max_entries();
  j["record_max_bytes"] = state.record.max_bytes();
  return j;
}

HttpReply bad_request(const std::string& message) {
  Json j = Json::object();
  j["error"] = message;
  return json_reply(400, j);
}

}  // namespace

// The handlers capture nothing; each gets the state as an argument when it is called.
void register_control_service(Router& router, State& state) {
  router.add("GET", "/_standin/info", [](State& state, Call&) { return json_reply(200, info(state)); });

  router.add("GET", "/_standin/requests", [](State& state, Call&) {
    Json j = Json::object();
    Json list = Json::array();
    for (const auto& entry : state.record.entries()) list.push_back(entry);
    j["requests"] = std::move(list);
    // Entries let go to keep the record within its budget since the last DELETE.
    j["dropped"] = state.record.dropped();
    return json_reply(200, j);
  });
  router.add("DELETE", "/_standin/requests", [](State& state, Call&) {
    state.record.clear();
    return json_reply(200, Json::object());
  });

  // One script object, or a list of them: {"method"?, "path", "status"?, "json"? | "body"?,
  // "headers"?, "delay_ms"?, "chunks"?, "chunk_delay_ms"?, "times"? (default 1, -1 for always)}.
  router.add("POST", "/_standin/script", [](State& state, Call& call) {
    auto body = parse_json(call.request.body);
    if (!body) return bad_request("invalid JSON");
    // Both the shape checks and the typed reads in script_from_json report by throwing, so one
    // handler here covers a single script and a list alike.
    try {
      if (body->is_array()) {
        for (const auto& item : *body) state.scripts.push_back(script_from_json(item));
      } else {
        state.scripts.push_back(script_from_json(*body));
      }
    } catch (const std::exception& e) {
      return bad_request(e.what());
    }
    return json_reply(200, Json::object());
  });
  router.add("DELETE", "/_standin/script", [](State& state, Call&) {
    state.scripts.clear();
    return json_reply(200, Json::object());
  });

  // {"uid"?, "email"?, "password"?, "expires_in"?}: a user (created when unknown) and fresh tokens.
  router.add("POST", "/_standin/tokens", [](State& state, Call& call) {
    // An empty body counts as {}, so a bare POST is enough to get a new user with tokens.
    auto body = parse_json(call.request.body.empty() ? "{}" : call.request.body);
    if (!body || !body->is_object()) return bad_request("invalid JSON");
    User* user = nullptr;
    // The uid is looked up first and the email only when that finds nobody. An unknown uid sent
    // with a known email therefore yields the email's user, whose own uid is the one in the reply;
    // a new user is added only when both lookups fail.
    if (body->contains("uid")) {
      auto it = state.users.find((*body)["uid"].get<std::string>());
      if (it != state.users.end()) user = &it->second;
    }
    if (user == nullptr && body->contains("email")) user = state.user_by_email((*body)["email"].get<std::string>());
    if (user == nullptr) {
      std::optional<std::string> uid;
      // A requested uid is handed on to the new user; nullopt tells add_user that none was asked
      // for.
      if (body->contains("uid")) uid = (*body)["uid"].get<std::string>();
      user = &state.add_user(body->value("email", ""), body->value("password", ""), uid);
    }
    // Applies to the ID token alone, so a test can ask for a short-lived one, watch it expire and
    // still hold a refresh token minted without this limit.
    const long long lifetime = body->value("expires_in", state.settings.token_lifetime_seconds);
    Json j = Json::object();
    j["uid"] = user->uid;
    j["email"] = user->email;
    j["id_token"] = state.mint_id_token(*user, lifetime);
    j["refresh_token"] = state.mint_refresh_token(*user);
    return json_reply(200, j);
  });

  // {"token_lifetime_seconds"?}
  router.add("POST", "/_standin/config", [](State& state, Call& call) {
    auto body = parse_json(call.request.body);
    if (!body || !body->is_object()) return bad_request("invalid JSON");
    // The present value is the default, so a body without the key changes nothing.
    state.settings.token_lifetime_seconds = body->value("token_lifetime_seconds", state.settings.token_lifetime_seconds);
    // The records' budget, smaller than the default for tests of the budget itself.
    const Json entries = body->value("record_max_entries", Json(state.record.max_entries()));
    // Read as Json rather than as a number, so a value of the wrong type reaches the check below
    // instead of throwing here.
    const Json bytes = body->value("record_max_bytes", Json(state.record.max_bytes()));
    // Parsed values such as -1, 2.5 or "10" are not unsigned numbers and are refused. The entry
    // count must also be above 0, while a byte budget of 0 is accepted.
    if (!entries.is_number_unsigned() || !bytes.is_number_unsigned() || entries.get<std::size_t>() == 0) {
      return bad_request("record_max_entries (at least 1) and record_max_bytes are counts");
    }
    state.set_record_limits(entries.get<std::size_t>(), bytes.get<std::size_t>());
    return json_reply(200, info(state));
  });

  router.add("GET", "/_standin/documents", [](State& state, Call&) {
    // Built as one object keyed by document path, the same keys the billing code uses, such as
    // "billing/" followed by a uid, so a test can look up a balance directly after a charge.
    Json docs = Json::object();
    for (const auto& [path, doc] : state.documents) docs[path] = doc;
    Json j = Json::object();
    j["documents"] = std::move(docs);
    return json_reply(200, j);
  });
  // The same shape as the seed file: {"users"?: [...], "documents"?: {path: fields}}.
  router.add("POST", "/_standin/seed", [](State& state, Call& call) {
    auto body = parse_json(call.request.body);
    if (!body) return bad_request("invalid JSON");
    // A seed that cannot be applied throws, and the text of the exception becomes the 400 reply's
    // message.
    try {
      apply_seed(state, *body);
    } catch (const std::exception& e) {
      return bad_request(e.what());
    }
    return json_reply(200, Json::object());
  });

  register_model_control(router, state);
}

}  // namespace standin
