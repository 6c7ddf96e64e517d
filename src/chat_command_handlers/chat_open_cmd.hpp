#pragma once

// /load <filename> in chat mode: reads a saved transcript from the project's .zembra folder and
// puts its conversation in place of both chat histories, behind a freshly built system message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::chat_command_handlers {

// The largest transcript /load reads.
inline constexpr std::size_t MAX_TRANSCRIPT_BYTES = std::size_t{16} << 20;

// Reports every outcome itself. A transcript that is too large, not UTF-8, not a regular file or
// reached through a link out of the project is refused and leaves the histories as they were.
asio::awaitable<void> chat_open_cmd(std::optional<std::string> filename);

// The messages of a transcript, in file order: {"role": "user"|"assistant", "content"} for each
// "### User" / "### Zembra" / "### Assistant" heading (any case) with non-blank text under it,
// trimmed. A transcript written with escaped message lines gives each message back exactly as it
// was saved (its lines unescaped, its leading and trailing blanks kept).
std::vector<nlohmann::ordered_json> _parse_transcript(std::string_view content);

}  // namespace zembra::chat_command_handlers
