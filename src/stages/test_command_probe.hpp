#pragma once

// Test command discovery: a model with read-only tools and the allow-listed shell tool finds and
// verifies the single most likely command that runs the project's tests, or answers NONE.

#include <optional>
#include <string>

#include "platform/rt.hpp"

namespace zembra::test_command_probe {

// The tools the discovery model is offered, in this order.
inline constexpr const char* TEST_COMMAND_PROBE_TOOLS[] = {"dir_listing", "digest_lookup", "file_view",
                                                           "shell_guarded"};

// The discovered command exactly as the model gave it, or none when the answer holds NONE (in any
// letter case). The answer is a model's text that the test stage will run, so before it is
// returned it passes the same consent gate as the permission-checked shell tool; a command that
// is refused or cannot be asked about (full-auto) gives none, after a message. A discovery that
// fails (every candidate model failed, the tool calls were used up) is logged and gives none too,
// so the test step skips testing instead of failing the goal; only cancellation passes.
rt::awaitable<std::optional<std::string>> test_command_probe();

namespace detail {
// The discovery prompt: the fixed instructions, then the project's folder tree and a line break.
rt::awaitable<std::string> build_prompt();
// The fixed instruction text that precedes the tree.
extern const std::string_view PROBE_INSTRUCTIONS;
}  // namespace detail

}  // namespace zembra::test_command_probe
