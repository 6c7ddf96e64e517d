// The versioned cloud functions (/<api version>_<name>): client key, optional bearer token and
// sealed bodies checked here, then one handler per function from the table.
#include "standin.hpp"

#include "platform/crypto/sealed_box.hpp"

namespace standin {

namespace {

// `payload` refers to a local of the route handler below, so a function must not keep it beyond
// its own call.
struct FunctionCall {
  const Json& payload;
  std::optional<std::string> uid;  // owner of a valid bearer token
};

using FunctionHandler = HttpReply (*)(State&, Call&, const FunctionCall&);

// `requires_auth` decides only whether the Authorization header may be absent; a header that is
// sent must be valid for either setting.
struct FunctionEntry {
  bool requires_auth;
  FunctionHandler handler;
};

HttpReply analytics(State&, Call&, const FunctionCall&) {
  Json reply = Json::object();
  reply["success"] = true;
  return json_reply(200, reply);
}

// Functions whose behaviour the stand-in does not model yet: tests script their replies.
HttpReply unmodelled(State&, Call& call, const FunctionCall&) {
  // Answers 501 with the requested path in the payload, so a test that forgot to script a reply
  // shows which one it needs.
  Json reply = Json::object();
  reply["success"] = false;
  reply["payload"] = "No stand-in behaviour for " + call.request.path + "; script a reply";
  return json_reply(501, reply);
}

// The three relays differ only in the name they hand to answer_model_relay(), which builds the
// reply.
HttpReply openai_relay(State& state, Call& call, const FunctionCall& f) {
  return answer_model_relay(state, call, "openai_relay", f.payload);
}
HttpReply generic_relay(State& state, Call& call, const FunctionCall& f) {
  return answer_model_relay(state, call, "generic_relay", f.payload);
}
HttpReply gemini_relay(State& state, Call& call, const FunctionCall& f) {
  return answer_model_relay(state, call, "gemini_relay", f.payload);
}

// Keys are the part of the path after the version prefix. The table is built once, on the first
// call.
const std::map<std::string, FunctionEntry>& functions() {
  static const std::map<std::string, FunctionEntry> table = {
      {"analytics", {false, &analytics}},
      {"take_payment", {true, &unmodelled}},
      {"get_payment_details", {true, &unmodelled}},
      {"openai_relay", {true, &openai_relay}},
      {"gemini_relay", {true, &gemini_relay}},
      {"generic_relay", {true, &generic_relay}},
      {"stripe_webhook", {false, &unmodelled}},
  };
  return table;
}

HttpReply error_reply(int status, std::string message) {
  Json reply = Json::object();
  reply["success"] = false;
  reply["error"] = std::move(message);
  return json_reply(status, reply);
}

}  // namespace

void register_function_service(Router& router, State& state) {
  router.add("POST", "/" + state.settings.api_version + "_([a-z_]+)", [](State& state, Call& call) -> HttpReply {
    const HttpRequest& request = call.request;
    // The 2 covers the leading slash and the underscore: with version "v2", "/v2_analytics" is cut
    // at 4 and leaves "analytics".
    const std::string name = request.path.substr(state.settings.api_version.size() + 2);
    auto entry = functions().find(name);
    if (entry == functions().end()) return error_reply(404, "Unknown function " + name);
    // header() gives an optional, so a missing header compares unequal to the key and is refused
    // too.
    if (request.header("X-Zembra-Auth-Key") != state.settings.client_key) {
      return error_reply(401, "Unauthorized client");
    }
    std::optional<Json> payload;
    // Only the exact value "true" selects the sealed path; "True" or "1" leads to the body being
    // parsed as plain JSON.
    if (request.header("X-Zembra-Encrypted") == std::optional<std::string>("true")) {
      // The opened body must already be in the call's entry when this handler runs; its absence is
      // reported as a failed decryption.
      if (!call.entry.contains("sealed_json")) return error_reply(400, "Could not decrypt payload");
      payload = call.entry["sealed_json"];
    } else {
      payload = parse_json(request.body);
      if (!payload) return error_reply(400, "Invalid JSON body");
    }
    std::optional<std::string> uid;
    // A bad token gets a 401 even where none is needed, rather than being treated as an anonymous
    // call.
    if (request.header("Authorization")) {
      auto token = bearer_token(request);
      if (token) uid = state.uid_of_id_token(*token);
      if (!uid) return error_reply(401, "Invalid or expired ID token");
    } else if (entry->second.requires_auth) {
      return error_reply(401, "Authentication required");
    }
    // Both branches above either filled `payload` or returned, so the dereference is valid. `uid`
    // is empty only for functions that do not require it.
    return entry->second.handler(state, call, FunctionCall{*payload, uid});
  });
}

}  // namespace standin
