#pragma once

// The /feedback command: asks a signed-in user for a feedback text and stores it as a document in
// the backend's "feedback" collection, with an analytics event for the outcome.

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

namespace zembra::command_handlers {

// Texts longer than this many characters (code points) are cut to it.
inline constexpr std::size_t MAX_FEEDBACK_CHARS = 5000;

asio::awaitable<void> feedback_cmd();

// The document's time stamp: UTC, milliseconds cut (not rounded), "Z" at the end
// ("2025-03-07T14:05:09.120Z").
std::string feedback_timestamp(std::chrono::system_clock::time_point at);

}  // namespace zembra::command_handlers
