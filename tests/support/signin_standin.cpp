#include "support/signin_standin.hpp"

#include <sys/stat.h>

#include <chrono>

#include "config/settings_store.hpp"
#include "foundation/state.hpp"
#include "platform/desktop/browser.hpp"
#include "platform/rt.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::testkit {

using Json = nlohmann::ordered_json;

void SignInStandinFixture::SetUp() {
  StandinSessionFixture::SetUp();  // the stand-in's variables, empty request record and scripts
  logs_ = std::make_unique<LogCapture>();
}

void SignInStandinFixture::TearDown() {
  // Let background sends finish before the session goes away.
  drive_loop_briefly();
  browser::set_opener_for_tests({});
  logs_.reset();
  StandinSessionFixture::TearDown();
}

void SignInStandinFixture::use_default_settings() {
  session().user_settings = config::ensure_default_user_settings(Json::object());
}

std::vector<std::string> SignInStandinFixture::event_names() const {
  std::vector<std::string> names;
  for (const auto& r : server().requests()) {
    std::string path = r.value("path", "");
    // The length test comes first because size() - 10 would wrap on a shorter path and make substr
    // throw. "/x_analytics" has 12 characters, so substr(2) gives the suffix and matches.
    if (path.size() < 10 || path.substr(path.size() - 10) != "_analytics" || !r.contains("sealed_json")) continue;
    for (const auto& e : r["sealed_json"]["events"]) names.push_back(e.value("name", ""));
  }
  return names;
}

std::vector<std::string> SignInStandinFixture::login_failure_reasons() const {
  std::vector<std::string> reasons;
  for (const auto& r : server().requests()) {
    if (!r.contains("sealed_json")) continue;
    for (const auto& e : r["sealed_json"]["events"])
      if (e.value("name", "") == "zc_login_fail") reasons.push_back(e["params"].value("reason", ""));
  }
  return reasons;
}

int SignInStandinFixture::token_requests() const {
  int n = 0;
  for (const auto& r : server().requests())
    if (r.value("path", "") == "/v1/token") ++n;
  return n;
}

std::optional<Json> SignInStandinFixture::settings_on_disk() const {
  std::error_code ec;
  // With an error code, exists() does not throw; a failed lookup counts as no file.
  if (!std::filesystem::exists(settings_file(), ec)) return std::nullopt;
  return pyjson::load_file(settings_file());
}

bool drive_loop_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds succeeds even with
    // zero seconds.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    rt::run_until_complete(rt::sleep(std::chrono::milliseconds(20)));
  }
  return true;
}

void drive_loop_briefly() { rt::run_until_complete(rt::sleep(std::chrono::milliseconds(300))); }

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and set-id bits: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

}  // namespace zembra::testkit
