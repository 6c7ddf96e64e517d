#pragma once

// The /payment-details command: opens the payment processor's page where the user enters or
// changes the card.

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

asio::awaitable<void> card_cmd();

}  // namespace zembra::command_handlers
