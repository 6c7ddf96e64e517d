#pragma once

// Sign-in tests against the stand-in backend: a session fixture with the deployment pointed at one
// shared stand-in, helpers to wait for the analytics events it receives, and file checks.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/core_fixtures.hpp"
#include "support/signin_fixtures.hpp"
#include "support/standin_server.hpp"

namespace zembra::testkit {

class SignInStandinFixture : public StandinSessionFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  StandinServer& standin() { return server(); }
  // The session's user settings completed with the defaults (login {auto: true}, balance ...).
  void use_default_settings();
  // The names of the analytics events received so far, and the reason parameter of each
  // "zc_login_fail" event.
  std::vector<std::string> event_names() const;
  std::vector<std::string> login_failure_reasons() const;
  // Requests to the token service so far.
  int token_requests() const;
  std::filesystem::path settings_file() const { return home() / ".zembra.json"; }
  std::optional<nlohmann::ordered_json> settings_on_disk() const;

  std::unique_ptr<LogCapture> logs_;
};

// Drives the loop until `done` holds (true) or about `seconds` have passed (false).
bool drive_loop_until(const std::function<bool()>& done, double seconds = 60.0);
// Drives the loop for a short while.
void drive_loop_briefly();
// The permission bits of a file.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace zembra::testkit
