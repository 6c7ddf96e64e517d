#pragma once

// The permission-checked shell tool: runs what the command policy passes at once (sandboxed) where
// the sandbox's guard can vouch for the project (its look before the run; where it cannot, such a
// command needs the user's approval like any other), and anything else only in YOLO mode, when
// granted earlier in the goal, or when the user says so.

#include <string>

#include <asio/awaitable.hpp>

#include "platform/text/pytext.hpp"

namespace zembra::ai::tools {

inline constexpr std::string_view UNATTENDED_CLI_REFUSAL =
    "Unsafe shell commands are unavailable for unattended CLI goals without YOLO authorization.";
inline constexpr std::string_view DENIAL_WITH_REASON =
    "PERMISSION DENIED - The user provided the following reason for denying permission:\n\n";

// The user approved a command through the approval question (Y or G).
void note_user_approval();

// Replies with the run record, or with the failure record of a refusal. Only cancellation passes.
asio::awaitable<std::string> shell_open(std::string command, std::string reason);

// The text as it is shown in the permission prompt (see pytext::visible_text).
using pytext::visible_text;

}  // namespace zembra::ai::tools
