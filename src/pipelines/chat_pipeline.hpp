#pragma once

// Chat mode: the loop that takes the user's chat lines, the model reply of one turn with its
// read-only tools, the set-up of a new conversation with its system message, and the compaction
// that keeps the model's history under its token budget.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::chat_pipeline {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CHAT_INPUT_PLACEHOLDER =
    "Enter your chat message here (Ctrl+S/Ctrl+Enter to submit, /end to end the chat)";
inline constexpr std::string_view CHAT_GREETING = "How can I help?";
inline constexpr std::string_view CHAT_APOLOGY = "Sorry, I couldn't generate a response. Please try again.";
inline constexpr std::string_view CHAT_INSTRUCTIONS = "==ZEM==CHAT_INSTRUCTIONS==BRA==";

// The tools of every chat reply, in the order they are offered.
const std::vector<std::string>& chat_tools();

// Runs chat mode until it ends (/end, the reset key, a refused balance, a launched goal). With
// `should_continue` and an existing conversation it carries that conversation on. Cancellation
// while waiting for input ends chat mode quietly. Any other failure hands the prompt back in
// command mode and then propagates.
asio::awaitable<void> chat_pipeline(bool should_continue = false);

// The reply text of one chat turn (the apology when none could be had). Cancellation and
// ZembraAbortChat pass.
asio::awaitable<std::string> respond_to_user(std::string user_message);

// A new conversation: both histories replaced by the system message and the greeting, thinking
// level DEFAULT.
asio::awaitable<void> prep_chat();

// The system message: the instruction marker, the help context and the project overview.
asio::awaitable<std::string> build_chat_system_message();

// Keeps the model's history (chat_log) under CHAT_TOKEN_THRESHOLD: drops tool messages, then
// summarises one block of messages around the middle of the conversation.
asio::awaitable<void> compact_chat_log_if_needed();

namespace detail {

// The model's history without "tool" messages and assistant messages that carry tool calls.
void _remove_tool_messages();
// Sizes, selects, summarises and replaces one block.
asio::awaitable<void> _perform_compaction();
// The block (first, last) to summarise, inclusive, or none when no block fits.
std::optional<std::pair<std::size_t, std::size_t>> _select_compaction_block(const std::vector<Json>& history,
                                                                            long target_count);
// The model's bulleted summary of the messages, or none.
asio::awaitable<std::optional<std::string>> _generate_summary(std::vector<Json> messages);
// The token total of the history's contents.
long long total_tokens(const std::vector<Json>& history);

}  // namespace detail

}  // namespace zembra::chat_pipeline
