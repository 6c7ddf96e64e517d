#pragma once

// The /dev-rate command: shows or sets the project's hourly developer rate (key "dev_rate" of the
// project configuration), with which saved developer time is valued.

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

inline constexpr std::string_view DEV_RATE_USAGE = "Usage: /dev-rate [rate]";

void rate_cmd(Params params);

}  // namespace zembra::command_handlers

namespace zembra {

// The project's developer rate in dollars per hour: its positive "dev_rate", or DEV_RATE.
double get_dev_rate();

}  // namespace zembra
