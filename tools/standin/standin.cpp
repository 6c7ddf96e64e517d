/*
 * Serves HTTP requests from one in-memory State. The server hands each request to dispatch, which
 * records it unless its path is under /_standin/, then answers from a queued scripted reply or the
 * first matching route. Once the exchange ends, completed finds that record entry again and notes
 * whether the client stayed. Both callbacks take the state mutex, so handlers run one at a time.
 * The constructor settles keys and settings before registering routes, and start must run before
 * environment, because start sets the base URL.
 */
#include "standin.hpp"

#include <sodium.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include "platform/crypto/sealed_box.hpp"

namespace standin {

namespace {

// Draws from libsodium's generator, so sodium_init must have succeeded first. Subtracting 1 from
// sizeof leaves out the terminating NUL, giving indexes 0 to 61.
std::string random_text(std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

// Relies on dump() throwing for a string that is not valid UTF-8. Text that fails here would make
// any later dump of a record holding it throw too.
bool valid_utf8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

HttpReply json_reply(int status, const Json& body) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  reply.body = body.dump();
  return reply;
}

HttpReply google_error(int status, std::string message, std::string status_text) {
  Json error = Json::object();
  error["code"] = status;
  error["message"] = std::move(message);
  if (!status_text.empty()) error["status"] = std::move(status_text);
  Json body = Json::object();
  body["error"] = std::move(error);
  return json_reply(status, body);
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The 7 is the length of "Bearer " with its space, and the scheme is compared without regard to
// case: "bearer abc" yields "abc". A header with nothing after the space yields an empty string,
// not nullopt.
std::optional<std::string> bearer_token(const HttpRequest& request) {
  auto value = request.header("Authorization");
  if (!value || value->size() < 7 || !iequals(value->substr(0, 7), "Bearer ")) return std::nullopt;
  return value->substr(7);
}

// The first of several equal names wins. An absent parameter and an empty one both return "", so
// callers cannot tell them apart.
std::string query_value(const HttpRequest& request, std::string_view name) {
  for (const auto& [k, v] : parse_query(request.query)) {
    if (k == name) return v;
  }
  return {};
}

long long unix_now() { return static_cast<long long>(std::time(nullptr)); }

std::string iso_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Milliseconds and calendar fields come from the same clock reading, so they cannot straddle a
  // second. A count of 1700000000123 leaves 123 here.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  return buffer;
}

// ---- State -----------------------------------------------------------------------------------

std::string State::document_root_path() const {
  return "/v1/projects/" + settings.project_id + "/databases/(default)/documents";
}

// Unlike document_root_path, this has no leading "/v1/": it is the resource name stored inside a
// document, not a URL path.
std::string State::document_name(const std::string& path) const {
  return "projects/" + settings.project_id + "/databases/(default)/documents/" + path;
}

// uid_of_id_token looks the whole token up in id_tokens and never reads the claims, so the map
// entry is what makes a token count. The third part is random text rather than a signature, and it
// keeps two tokens minted for one user in the same second distinct.
std::string State::mint_id_token(const User& user, long long lifetime_seconds) {
  const long long now = unix_now();
  Json header = {{"alg", "none"}, {"typ", "JWT"}};
  Json claims = Json::object();
  claims["iss"] = "zembra-standin";
  claims["aud"] = settings.project_id;
  claims["sub"] = user.uid;
  claims["user_id"] = user.uid;
  claims["email"] = user.email;
  claims["iat"] = now;
  claims["exp"] = now + lifetime_seconds;
  std::string token = crypto::sealed_box::to_base64url(header.dump()) + "." + crypto::sealed_box::to_base64url(claims.dump()) + "." + random_text(16);
  id_tokens[token] = IssuedToken{user.uid, now + lifetime_seconds};
  return token;
}

void State::set_record_limits(std::size_t max_entries, std::size_t max_bytes) {
  record.set_limits(max_entries, max_bytes);
  model_log.set_limits(max_entries, max_bytes);
  model_misses.set_limits(max_entries, max_bytes);
}

std::string State::mint_refresh_token(const User& user) {
  std::string token = "rt-" + random_text(40);
  refresh_tokens[token] = user.uid;
  return token;
}

// A uid already present has its whole record replaced, which also resets email_verified. The
// returned reference points into the map and survives later insertions, so callers can go on
// filling in fields.
User& State::add_user(std::string email, std::string password, std::optional<std::string> uid) {
  User user;
  user.uid = uid ? *uid : new_id("uid");
  user.email = std::move(email);
  user.password = std::move(password);
  auto [it, inserted] = users.insert_or_assign(user.uid, std::move(user));
  return it->second;
}

User* State::user_by_email(const std::string& email) {
  for (auto& [uid, user] : users) {
    // Users may be seeded without an email, so an empty search must not match them. If several
    // share an address, the lowest uid wins, as the map is ordered by uid.
    if (!email.empty() && user.email == email) return &user;
  }
  return nullptr;
}

std::optional<std::string> State::uid_of_id_token(const std::string& token) const {
  auto it = id_tokens.find(token);
  // The expiry second itself already counts as expired: a token minted at 1000 for 3600 seconds
  // works through 4599 and is refused from 4600.
  if (it == id_tokens.end() || it->second.expires_at <= unix_now()) return std::nullopt;
  return it->second.uid;
}

std::string State::new_id(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(next_id++) + "-" + random_text(8);
}

// ---- Router ----------------------------------------------------------------------------------

void Router::add(std::string method, std::string path_regex, Route handler) {
  routes_.push_back(RouteEntry{std::move(method), std::regex(path_regex), std::move(handler)});
}

// Routes are tried in registration order and the first match wins, so specific patterns must be
// added before general ones. regex_match needs the whole path to match. The pointer refers into
// routes_, and a later add may invalidate it.
const RouteEntry* Router::find(const std::string& method, const std::string& path) const {
  for (const auto& route : routes_) {
    if ((route.method.empty() || route.method == method) && std::regex_match(path, route.path)) return &route;
  }
  return nullptr;
}

bool Router::path_known(const std::string& path) const {
  for (const auto& route : routes_) {
    if (std::regex_match(path, route.path)) return true;
  }
  return false;
}

// ---- Seed ------------------------------------------------------------------------------------

void apply_seed(State& state, const Json& seed) {
  if (!seed.is_object()) throw std::runtime_error("the seed must be a JSON object");
  if (auto it = seed.find("users"); it != seed.end()) {
    for (const auto& u : *it) {
      User& user = state.add_user(u.value("email", ""), u.value("password", ""),
                                  u.contains("uid") ? std::optional<std::string>(u["uid"].get<std::string>()) : std::nullopt);
      user.email_verified = u.value("email_verified", false);
      if (u.contains("refresh_token")) state.refresh_tokens[u["refresh_token"].get<std::string>()] = user.uid;
    }
  }
  if (auto it = seed.find("documents"); it != seed.end()) {
    for (const auto& [path, fields] : it->items()) {
      Json doc = Json::object();
      // The seed key serves as map key and as the tail of the name: "billing/u1" becomes
      // "projects/<id>/databases/(default)/documents/billing/u1".
      doc["name"] = state.document_name(path);
      doc["fields"] = fields;
      doc["createTime"] = iso_now();
      doc["updateTime"] = iso_now();
      state.documents[path] = std::move(doc);
    }
  }
}

// ---- The server ------------------------------------------------------------------------------

Standin::Standin(Settings settings)
    : server_([this](const HttpRequest& r) { return dispatch(r); },
              [this](const HttpRequest& r, bool stayed) { completed(r, stayed); }) {
  // Must precede key generation and random_text below. A return of 1 means libsodium was already
  // initialised, so only negative values are failures.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  if (settings.public_key.empty()) {
    auto pair = crypto::sealed_box::generate_key_pair();
    settings.public_key = pair.public_key;
    settings.secret_key = pair.secret_key;
  }
  if (settings.api_key.empty()) settings.api_key = "AIzaStandin" + random_text(28);  // 39 characters
  if (settings.client_key.empty()) settings.client_key = "gAAAAA" + random_text(242);  // 248 characters
  state_.settings = std::move(settings);
  register_control_service(router_, state_);
  register_token_service(router_, state_);
  register_identity_service(router_, state_);
  register_document_service(router_, state_);
  register_billing_service(router_, state_);  // before the generic function table
  register_function_service(router_, state_);
}

// Stops the server while state_ and router_, which its callbacks reach through this, still exist.
Standin::~Standin() { stop(); }

int Standin::start() {
  int port = server_.start(state_.settings.host, state_.settings.port);
  // Uses the port the server returned, since the configured one defaults to 0 and would give an
  // unusable URL.
  state_.base_url = "http://" + state_.settings.host + ":" + std::to_string(port);
  return port;
}

void Standin::stop() { server_.stop(); }

std::vector<std::pair<std::string, std::string>> Standin::environment() const {
  const Settings& s = state_.settings;
  const std::string& base = state_.base_url;
  return {
      {"ZEMBRA_FUNCTIONS_BASE_URL", base},
      {"ZEMBRA_DOCUMENT_ROOT_URL", base + state_.document_root_path()},
      {"ZEMBRA_TOKEN_SERVICE_URL", base},
      {"ZEMBRA_IDENTITY_SERVICE_URL", base},
      {"ZEMBRA_ENCRYPTED_AUTH_KEY", s.client_key},
      {"ZEMBRA_SEALED_BOX_SERVER_PUBLIC_KEY_B64", crypto::sealed_box::to_base64(s.public_key)},
      {"ZEMBRA_GA_MEASUREMENT_ID", s.measurement_id},
      {"ZEMBRA_FIREBASE_API_KEY", s.api_key},
      {"ZEMBRA_FIREBASE_PROJECT_ID", s.project_id},
      {"ZEMBRA_PACKAGE_INDEX_URL", base},
      {"ZEMBRA_LIFECYCLE_URL", base + "/version_lifecycle.json"},
  };
}

HttpReply Standin::dispatch(const HttpRequest& request) {
  // Held until the reply is built, handler included. The mutex is not recursive, so a handler that
  // locked it again would deadlock.
  std::lock_guard lock(state_.mutex);
  const bool control = request.path.rfind("/_standin/", 0) == 0;
  // Control requests get this throwaway object, so handlers can write to call.entry without
  // checking whether the request is recorded.
  Json scratch = Json::object();
  Json* entry = &scratch;
  if (!control) {
    Json e = Json::object();
    e["id"] = state_.record.next_id();
    e["method"] = request.method;
    e["path"] = request.path;
    e["query"] = request.query;
    e["target"] = request.target;
    Json headers = Json::array();
    for (const auto& [n, v] : request.headers) headers.push_back(Json::array({n, v}));
    e["headers"] = std::move(headers);
    if (valid_utf8(request.body)) {
      e["body"] = request.body;
    } else {
      e["body_base64"] = crypto::sealed_box::to_base64(request.body);
    }
    if (auto parsed = parse_json(request.body)) e["json"] = *parsed;
    auto type = request.header("Content-Type");
    if (type && type->rfind("application/x-www-form-urlencoded", 0) == 0) {
      Json form = Json::array();
      // Pairs are kept as an array, not an object, so repeated names and their order survive.
      for (const auto& [k, v] : parse_query(request.body)) form.push_back(Json::array({k, v}));
      e["form"] = std::move(form);
    }
    // A sealed body is opened here, so the record shows what the client sealed whatever replies.
    if (auto sealed = request.header("X-Zembra-Encrypted"); sealed && *sealed == "true") {
      // A body that cannot be opened does not end the request: the reason goes into the entry and
      // routing continues.
      try {
        auto box = crypto::sealed_box::from_base64(request.body);
        auto opened = crypto::sealed_box::open(box, state_.settings.public_key, state_.settings.secret_key);
        if (!opened) throw std::runtime_error("not sealed for this key");
        e["sealed_text"] = *opened;
        if (auto parsed = parse_json(*opened)) e["sealed_json"] = *parsed;
      } catch (const std::exception& error) {
        e["sealed_error"] = error.what();
      }
    }
    entry = &state_.record.add(std::move(e));
  }

  if (!control) {
    for (auto it = state_.scripts.begin(); it != state_.scripts.end(); ++it) {
      if (!it->method.empty() && it->method != request.method) continue;
      if (it->path != request.path) continue;
      // Copied before the erase below, which destroys the script and invalidates the iterator.
      // With remaining at 2, two requests are answered and the second removes the script; at -1 it
      // is never counted down.
      HttpReply reply = it->reply;
      if (it->remaining > 0 && --it->remaining == 0) state_.scripts.erase(it);
      (*entry)["scripted"] = true;
      return reply;
    }
  }

  const RouteEntry* route = router_.find(request.method, request.path);
  if (route == nullptr) {
    // A path known under another method gives 405; a path no route matches gives 404.
    if (router_.path_known(request.path)) return google_error(405, "Method not allowed", "METHOD_NOT_ALLOWED");
    return google_error(404, "Not found: " + request.path, "NOT_FOUND");
  }
  Call call{request, {}, *entry};
  return route->handler(state_, call);
}

void Standin::completed(const HttpRequest& request, bool client_stayed) {
  if (request.path.rfind("/_standin/", 0) == 0) return;
  std::lock_guard lock(state_.mutex);
  // The entry of this request is the latest one with the same method and target not yet completed.
  auto& entries = state_.record.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Skipping marked entries pairs identical requests newest first: if entries 7 and 8 are alike,
    // the first completion marks 8 and the next marks 7.
    if ((*it).contains("client_stayed")) continue;
    if ((*it)["method"] == request.method && (*it)["path"] == request.path && (*it)["query"] == request.query) {
      (*it)["client_stayed"] = client_stayed;
      return;
    }
  }
}

}  // namespace standin
