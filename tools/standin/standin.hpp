// The loopback stand-in backend: identity and token services, the document database, the cloud
// functions and a control area (/_standin/...) through which tests read the record of requests and
// script replies. Each service area registers its routes in one table; later areas add theirs the
// same way.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "request_record.hpp"

namespace standin {

using Json = nlohmann::ordered_json;

struct Settings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string api_key;           // FIREBASE_API_KEY the token and identity services expect
  std::string client_key;        // ENCRYPTED_AUTH_KEY the cloud functions expect
  std::string project_id = "zembra-standin";
  std::string measurement_id = "G-STANDIN000";
  std::string api_version = "v1_19";
  long long token_lifetime_seconds = 3600;
  std::string public_key;  // raw X25519 key pair for sealed bodies
  std::string secret_key;
};

struct User {
  std::string uid;
  std::string email;
  std::string password;
  bool email_verified = false;
};

struct IssuedToken {
  std::string uid;
  long long expires_at = 0;
};

// A reply queued by a test for requests matching method (empty: any) and path.
struct ScriptedReply {
  std::string method;
  std::string path;
  int remaining = 1;  // < 0: every matching request
  HttpReply reply;
};

// The context a route handler works in. Every member is guarded by `mutex`, which the dispatcher
// holds while a handler runs (handlers never block; delays happen after they return).
struct State {
  Settings settings;
  std::string base_url;
  std::mutex mutex;
  std::map<std::string, User> users;                   // by uid
  std::map<std::string, IssuedToken> id_tokens;        // token -> owner
  std::map<std::string, std::string> refresh_tokens;   // token -> uid
  std::map<std::string, Json> documents;               // decoded path -> document record
  RequestRecord record;                                // recent requests received, oldest first
  std::vector<ScriptedReply> scripts;
  long long next_id = 1;
  // The scripted model (model_service.cpp): turns still to answer, and what happened so far, each
  // record within the same budget as the request record.
  bool model_script_loaded = false;
  Json model_turns = Json::array();  // each turn with a "uses" count added
  RequestRecord model_log;           // {"turn", "relay", "request_id"} per answered request
  RequestRecord model_misses;        // {"relay", "request_id", "reason"} per unmatched request
  // Set by POST /_standin/model-release, cleared by each script loaded: replies of turns marked
  // "held" go out once it is set. Read by the held replies outside the mutex.
  std::shared_ptr<std::atomic<bool>> model_released = std::make_shared<std::atomic<bool>>(false);
  // Applies to the request record and the model's records alike.
  void set_record_limits(std::size_t max_entries, std::size_t max_bytes);

  std::string document_root_path() const;  // "/v1/projects/<id>/databases/(default)/documents"
  std::string document_name(const std::string& path) const;
  // Mints an ID token ("exp" = now + lifetime) and remembers its owner.
  std::string mint_id_token(const User& user, long long lifetime_seconds);
  std::string mint_refresh_token(const User& user);
  User& add_user(std::string email, std::string password, std::optional<std::string> uid = std::nullopt);
  User* user_by_email(const std::string& email);
  // The uid of a current ID token, nullopt when unknown or expired.
  std::optional<std::string> uid_of_id_token(const std::string& token) const;
  std::string new_id(std::string_view prefix);
};

// What a route sees of one request.
struct Call {
  const HttpRequest& request;
  std::vector<std::string> segments;  // decoded path segments after the route's prefix
  Json& entry;                        // this request's record entry: handlers may add to it
};

using Route = std::function<HttpReply(State&, Call&)>;

struct RouteEntry {
  std::string method;  // empty: any
  std::regex path;     // matched against the raw path
  Route handler;
};

class Router {
 public:
  void add(std::string method, std::string path_regex, Route handler);
  const RouteEntry* find(const std::string& method, const std::string& path) const;
  bool path_known(const std::string& path) const;

 private:
  std::vector<RouteEntry> routes_;
};

// Service areas, one file each.
void register_token_service(Router& router, State& state);
void register_identity_service(Router& router, State& state);
void register_document_service(Router& router, State& state);
void register_function_service(Router& router, State& state);
void register_billing_service(Router& router, State& state);  // billing_service.cpp
void register_control_service(Router& router, State& state);
// The scripted model's control routes (/_standin/model-script), registered by the control area.
void register_model_control(Router& router, State& state);
// Replaces the model script: {"turns": [...]} or a list of turns. Throws std::runtime_error naming
// the first bad turn.
void load_model_script(State& state, const Json& script);
// The relay functions' answer from the model script (501 when no script is loaded).
HttpReply answer_model_relay(State& state, Call& call, const std::string& relay, const Json& payload);

// Reply helpers.
HttpReply json_reply(int status, const Json& body);
// The identity/token services' error shape {"error": {"code", "message", "status"}}.
HttpReply google_error(int status, std::string message, std::string status_text = {});
std::optional<Json> parse_json(std::string_view text);
// "Bearer <token>" of the request, if any.
std::optional<std::string> bearer_token(const HttpRequest& request);
std::string query_value(const HttpRequest& request, std::string_view name);
long long unix_now();
std::string iso_now();

// Applies a seed document: {"users": [{"uid", "email", "password", "refresh_token"?}],
// "documents": {"billing/<uid>": {<fields>}}}.
void apply_seed(State& state, const Json& seed);

class Standin {
 public:
  explicit Standin(Settings settings);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int start();  // returns the bound port
  void stop();
  State& state() { return state_; }
  // The ZEMBRA_<NAME>=value pairs that point the client at this server.
  std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  HttpReply dispatch(const HttpRequest& request);
  void completed(const HttpRequest& request, bool client_stayed);

  State state_;
  Router router_;
  HttpServer server_;
};

}  // namespace standin
