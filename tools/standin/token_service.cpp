// The token service: exchanges a refresh token for a new ID token.
#include "standin.hpp"

namespace standin {

void register_token_service(Router& router, State&) {
  // The checks run from API key to grant type, token and user, and the first failure decides the
  // 400 reply.
  router.add("POST", R"(/v1/token)", [](State& state, Call& call) -> HttpReply {
    if (query_value(call.request, "key") != state.settings.api_key) {
      return google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT");
    }
    std::string grant_type, refresh_token;
    // The form body has the same syntax as a query string. Here the last of repeated names wins,
    // unlike in query_value.
    for (const auto& [k, v] : parse_query(call.request.body)) {
      if (k == "grant_type") grant_type = v;
      if (k == "refresh_token") refresh_token = v;
    }
    if (grant_type != "refresh_token") return google_error(400, "INVALID_GRANT_TYPE", "INVALID_ARGUMENT");
    if (refresh_token.empty()) return google_error(400, "MISSING_REFRESH_TOKEN", "INVALID_ARGUMENT");
    auto owner = state.refresh_tokens.find(refresh_token);
    if (owner == state.refresh_tokens.end()) return google_error(400, "INVALID_REFRESH_TOKEN", "INVALID_ARGUMENT");
    // A separate lookup, because a seeded or minted refresh token is stored by uid and does not
    // prove that the user exists.
    auto user = state.users.find(owner->second);
    if (user == state.users.end()) return google_error(400, "USER_NOT_FOUND", "INVALID_ARGUMENT");
    const long long lifetime = state.settings.token_lifetime_seconds;
    std::string id_token = state.mint_id_token(user->second, lifetime);
    Json reply = Json::object();
    reply["access_token"] = id_token;
    // Sent as a string, so the default lifetime appears as "3600", not as a number.
    reply["expires_in"] = std::to_string(lifetime);
    reply["token_type"] = "Bearer";
    // The same refresh token goes back and stays in the map, so it can be exchanged repeatedly,
    // each time for a new ID token.
    reply["refresh_token"] = refresh_token;
    reply["id_token"] = id_token;
    reply["user_id"] = user->second.uid;
    reply["project_id"] = state.settings.project_id;
    return json_reply(200, reply);
  });
}

}  // namespace standin
