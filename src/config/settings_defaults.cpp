/*
 * Builds the two default settings maps, each on the first call to its function, and returns a
 * reference to that one shared object.
 */
#include "config/settings_defaults.hpp"

#include "foundation/env.hpp"

namespace zembra::config {

using Json = nlohmann::ordered_json;

const Json& DEFAULT_PROJECT_CONFIG() {
  // A function-local static is initialised once, even with concurrent callers, and needs no
  // ordering against other files' static objects.
  static const Json defaults = {
      {"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}},
      {"testing", {{"enabled", false}, {"command", ""}}},
      {"building", {{"enabled", false}, {"command", ""}}},
      {"auto_commit", false},
      {"dev_rate", nullptr},
      {"ignore_files", Json::array({".zembraignore", ".gitignore"})},
  };
  return defaults;
}

const Json& DEFAULT_USER_SETTINGS() {
  // The doubled braces make "login" an object; {"auto", true} alone would be an array of two
  // values.
  static const Json defaults = {
      {"login", {{"auto", true}}},
      {"balance",
       {{"auto_charge", true},
        {"charge_amount", env::DEFAULT_CHARGE_AMOUNT},
        {"trigger_balance", env::DEFAULT_TRIGGER_BALANCE},
        {"charge_cooldown", env::AUTO_CHARGE_COOLDOWN_SECONDS}}},
  };
  return defaults;
}

}  // namespace zembra::config
