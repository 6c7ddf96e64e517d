#pragma once

// The /auto-charge command: shows and sets the automatic top-up settings (the user settings'
// "balance" block).

#include <string_view>

#include <nlohmann/json.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

inline constexpr std::string_view AUTO_CHARGE_USAGE =
    "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";

void autotopup_cmd(Params params);

// The five-entry status block.
void print_auto_charge_status(const nlohmann::ordered_json& enabled, double charge_amount, double trigger_balance,
                              std::string_view usage_message);

}  // namespace zembra::command_handlers
