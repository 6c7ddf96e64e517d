#pragma once

// The permission-checked shell tool: runs what the command policy passes at once, and anything
// else only in YOLO mode, when granted earlier in the goal, or when the user says so.

#include <string>

#include <asio/awaitable.hpp>

namespace zembra::ai::tools {

inline constexpr std::string_view UNATTENDED_CLI_REFUSAL =
    "Unsafe shell commands are unavailable for unattended CLI goals without YOLO authorization.";
inline constexpr std::string_view DENIAL_WITH_REASON =
    "PERMISSION DENIED - The user provided the following reason for denying permission:\n\n";

// Replies with the run record, or with the failure record of a refusal. Only cancellation passes.
asio::awaitable<std::string> shell_open(std::string command, std::string reason);

// The text as it is shown in the permission prompt: control characters (C0, DEL, C1) and the
// characters that reorder or hide text (bidirectional controls, zero-width marks) as visible
// escapes such as \x1b, \r, \u202e. Line breaks are kept when `keep_line_breaks`.
std::string visible_text(std::string_view text, bool keep_line_breaks);

}  // namespace zembra::ai::tools
