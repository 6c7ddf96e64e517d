#pragma once

// The /usage command: this run's tokens, cost, estimated savings and the prepaid balance. Also the
// start-up registration of every billing, usage and update command.

#include <string>

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

asio::awaitable<void> usage_cmd();

// Hours as "XhYm" (minutes rounded to the nearest, ties to even).
std::string format_hours_to_h_m(double hours);

// Puts /usage, /auto-charge, /payment-details, /add-funds, /dev-rate and /upgrade into the
// command-handler table.
void register_billing_commands();

}  // namespace zembra::command_handlers
