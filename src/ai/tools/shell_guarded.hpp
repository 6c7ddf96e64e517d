#pragma once

// The allow-listed shell tool: runs a command in the project only when the command policy passes
// it and the sandbox's guard can vouch for the project, and never asks the user.

#include <string>

#include <asio/awaitable.hpp>

namespace zembra::ai::tools {

// Replies with the run record, or with the failure record holding the policy's refusal, "Empty
// command received." or "Error running the command". Only cancellation and a missing session
// reach the caller.
asio::awaitable<std::string> shell_guarded(std::string command);

}  // namespace zembra::ai::tools
