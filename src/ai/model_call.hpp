#pragma once

// The one entry through which the program asks a language model. It tries the candidate models
// in order: a candidate whose context window is too small for the prompt is skipped; a payment
// refusal gets one automatic top-up and one resend of the same request; any other failure moves
// to the next candidate (reverting the goal's checkpoint only for a call that owns it). The first
// candidate that answers wins.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/model_catalog.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

struct ModelCallOptions {
  // Only the code-changing stages own the goal's checkpoint; a failed candidate of any other call
  // (read-only stages, a model call nested in another's tool loop) leaves the files alone.
  bool owns_checkpoint = false;
  // Project-relative paths the tools of this call may delete.
  std::optional<std::set<std::string>> delete_authorization;
  // The tool-loop iteration limit; none: default_max_tool_calls().
  std::optional<int> max_tool_calls;
};

inline constexpr const char* INSUFFICIENT_BALANCE_MESSAGE = "Insufficient balance, unable to continue.";

// Returns [final-reply arguments] when params names a reply model, [reply text] otherwise, or []
// when the tool loop used up its iterations. Throws the last candidate's error when every
// candidate failed, InsufficientBalanceError when a payment refusal could not be cured, and lets
// cancellation and ZembraAbortChat pass at once.
rt::awaitable<nlohmann::ordered_json> model_call(std::vector<LlmModel> models, std::string prompt,
                                                 ModelParams params = {},
                                                 std::optional<double> proxy_timeout = std::nullopt,
                                                 bool use_generic = false, bool enable_mcp_toolbox = false,
                                                 MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY,
                                                 ModelCallOptions options = {});

namespace model_call_detail {
// The context size that counts for a model: its own, else (one step) that of its replica_of.
std::optional<std::int64_t> effective_context_size(LlmModel model);
// floor(size * (1 - HEADROOM_PERCENT)) in double precision.
std::int64_t headroom_threshold(std::int64_t context_size);
// Whether a prompt of `tokens` tokens skips the model (logs the reason).
bool should_skip_for_headroom(std::int64_t tokens, LlmModel model);
// Whether an HTTP 402 refusal lies anywhere in the error's cause chain.
bool exception_is_402(const std::exception_ptr& error);
// Adds the four MCP loader tools to a tool list that is present.
void enable_mcp_tool_loader(ModelParams& params);
// Validates replies[0] against the reply model when one is named and the list is not empty.
void validate_response_format_if_requested(const nlohmann::ordered_json& replies, const ModelParams& params);
}  // namespace model_call_detail

}  // namespace zembra::ai
