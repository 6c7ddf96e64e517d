#pragma once

// The default settings maps. Never changed: every use works on its own copy.

#include <nlohmann/json.hpp>

namespace zembra::config {

// .zembrarc: linting, testing, building, auto_commit, dev_rate, ignore_files (in this order).
const nlohmann::ordered_json& DEFAULT_PROJECT_CONFIG();
// ~/.zembra.json: login {auto}, balance {auto_charge, charge_amount, trigger_balance, charge_cooldown}.
const nlohmann::ordered_json& DEFAULT_USER_SETTINGS();

}  // namespace zembra::config
