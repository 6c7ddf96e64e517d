#pragma once

// Starts the loopback stand-in backend (the zembra-standin program) as a child process on
// 127.0.0.1 with a free port, and talks to its control area: the record of requests it received,
// scripted replies, token minting and documents.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/core_fixtures.hpp"

namespace zembra::testkit {

// The zembra-standin program next to the test programs.
std::filesystem::path standin_binary();

class StandinServer {
 public:
  using Json = nlohmann::ordered_json;

  // `seed`: {"users": [...], "documents": {...}} or null. Throws when the server does not come up.
  explicit StandinServer(const Json& seed = nullptr, std::vector<std::string> extra_args = {});
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  // ZEMBRA_<NAME> -> value, as the server printed them.
  const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }
  std::string env(std::string_view name) const;  // e.g. env("ZEMBRA_FIREBASE_API_KEY")
  std::string public_key_b64() const { return env("ZEMBRA_SEALED_BOX_SERVER_PUBLIC_KEY_B64"); }

  // Every recorded request, oldest first: {"method", "path", "query", "target", "headers": [[n, v]],
  // "body", "json"?, "form"?, "sealed_text"?, "sealed_json"?, "scripted"?, "client_stayed"?}.
  Json requests() const;
  void clear_requests() const;
  // Queues a scripted reply (see the stand-in's /_standin/script); clear_scripts drops all.
  void script(const Json& reply) const;
  // Scripts one reply to `method` `path`: `body` goes out as the raw text when it is a string, as
  // JSON otherwise.
  void script_reply(std::string_view method, std::string_view path, int status, const Json& body) const;
  void clear_scripts() const;
  // {"uid"?, "email"?, "expires_in"?} -> {"uid", "email", "id_token", "refresh_token"}.
  Json mint_tokens(const Json& request = Json::object()) const;
  Json documents() const;  // path -> document record
  void seed(const Json& seed) const;

  // Sends one control request and returns the parsed reply (throws on a non-2xx status).
  Json control(std::string_view method, std::string_view path, const Json& body = nullptr) const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string base_url_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::unique_ptr<TempDir> temp_;
};

// Points the deployment settings (ZEMBRA_* variables) at a stand-in while it lives.
class StandinEnvironment {
 public:
  explicit StandinEnvironment(const StandinServer& server);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A test fixture (over `Base`) wired to one stand-in shared by the whole suite: the stand-in starts
// before the suite's first test (a suite that needs a seed declares its own SetUpTestSuite calling
// start_standin(seed)) and stops after its last; each test starts with an empty request record
// and script queue, and with the ZEMBRA_* variables pointing at the stand-in.
template <class Base = ::testing::Test>
class WithStandin : public Base {
 public:
  static void SetUpTestSuite() { start_standin(); }
  static void TearDownTestSuite() { server_.reset(); }

 protected:
  static void start_standin(const nlohmann::ordered_json& seed = nullptr) {
    server_ = std::make_unique<StandinServer>(seed);
  }
  static StandinServer& server() { return *server_; }

  void SetUp() override {
    Base::SetUp();
    env_ = std::make_unique<StandinEnvironment>(*server_);
    server_->clear_requests();
    server_->clear_scripts();
  }
  void TearDown() override {
    env_.reset();
    Base::TearDown();
  }

  inline static std::unique_ptr<StandinServer> server_;
  std::unique_ptr<StandinEnvironment> env_;
};

// A session fixture (fresh session, temp HOME and project root) wired to the suite's stand-in.
class StandinSessionFixture : public WithStandin<SessionFixture> {};

// Helpers for recorded requests.
std::vector<std::string> header_names(const nlohmann::ordered_json& entry);
std::optional<std::string> header_value(const nlohmann::ordered_json& entry, std::string_view name);
// The analytics events the stand-in received, oldest first: each as sent ({"name", "params"}).
std::vector<nlohmann::ordered_json> analytics_events(const StandinServer& server);
// Their names alone.
std::vector<std::string> analytics_event_names(const StandinServer& server);
// A JWT with these claims (header {"alg":"none"}); the client never checks signatures.
std::string make_jwt(const nlohmann::ordered_json& claims);

}  // namespace zembra::testkit
