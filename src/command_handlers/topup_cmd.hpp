#pragma once

// The /add-funds command: charges the saved card through take_payment, or opens the payment
// processor's checkout page when no card is saved.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "command_handlers/registry.hpp"

namespace zembra::command_handlers {

// `amount_str`: the command's first parameter, or none.
asio::awaitable<void> topup_cmd(OptText amount_str);

// One manual charge of `amount` dollars (whole cents); reports every outcome itself and raises
// for no backend answer (cancellation passes through).
asio::awaitable<void> take_manual_payment(std::optional<std::string> user_id, std::optional<std::string> id_token,
                                          double amount);

}  // namespace zembra::command_handlers
