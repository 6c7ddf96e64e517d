#pragma once

// What every provider caller shares: the request parameters of a model call, the caller's
// context, the execution of one reply's tool calls, and the tool loop's rules (reminders, the
// limit of invalid replies, the iteration limit, usage sums). Each provider supplies only its
// request shape and the reading of its replies.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/model_catalog.hpp"
#include "ai/tool_context.hpp"
#include "ai/tool_names.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/reply_models.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {

// The request parameters a stage hands to a model call.
struct ModelParams {
  const ReplyModel* response_format = nullptr;    // the reply record; null: plain text wanted
  std::optional<std::vector<std::string>> tools;  // tool names offered; none: no tools
  nlohmann::ordered_json messages;                // canonical chat history; null: none
  std::optional<std::string> system_prompt;       // Gemini callers
  bool google_search = false;                     // Gemini plain-text calls
  bool google_url_context = false;
};

// What a family caller runs in: the tool context of the current attempt and the loop limit.
struct CallerContext {
  ToolCallContext tools;
  int max_tool_calls = env::MAX_TOOL_CALLS;
};

// The provider-caller contract: [final-reply arguments], [reply text] or [] (iterations used up),
// and the usage of the call.
struct ProviderReply {
  nlohmann::ordered_json replies = nlohmann::ordered_json::array();
  nlohmann::ordered_json usage;
};

// A call with neither a reply format nor tools needs no tool loop: one request, one text.
bool is_plain_call(const ModelParams& params);
// The reply of such a call: its text, and the billing figures of the relay's reply.
ProviderReply plain_call_reply(nlohmann::ordered_json text, const nlohmann::ordered_json& relay_reply);

inline constexpr int MAX_INVALID_RESPONSES = 3;
inline constexpr const char* FINAL_REPLY_REMINDER =
    "You **must** call the `final_reply` tool and return its output to complete your task.";

// The iteration limit of tool loops when a call does not set its own (tests and benchmarks
// lower it). Returns the previous value.
int set_default_max_tool_calls(int limit);
int default_max_tool_calls();

// One tool call of a reply, as the provider wrote it.
struct ToolCallSpec {
  nlohmann::ordered_json id;         // null when absent
  nlohmann::ordered_json name;       // null when absent
  // As the provider wrote them: a JSON text (string) in the chat-completions and Responses
  // shapes, a map in the Gemini shape; null when absent (read as an empty map).
  nlohmann::ordered_json arguments;
};

struct ToolCallOutcome {
  std::size_t index;    // position in the reply's call list
  std::string content;  // what goes back to the model
  bool error = false;   // a failure text rather than the tool's output (providers that tell them apart)
};

struct ToolCallsResult {
  std::vector<ToolCallOutcome> outcomes;
  std::optional<nlohmann::ordered_json> final_reply;  // the accepted final-reply arguments
};

// Runs the calls in order: decodes each argument text, validates a "final_reply" call (an
// accepted one ends the walk), refuses names not in `enabled_tools`, runs registered tools and
// "mcp__" tools through the gate. Tool failures become texts; ZembraToolCallRepeatError,
// ZembraAbortChat, final-reply errors and cancellation pass through.
// `names` maps shortened offered names back to the full ones (null: names were offered whole).
rt::awaitable<ToolCallsResult> invoke_tool_calls(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                                 const std::vector<std::string>& enabled_tools,
                                                 const ReplyModel* response_format,
                                                 std::optional<LlmFamily> check_family,
                                                 MCPAccessPolicy mcp_access_policy,
                                                 const ToolNameMap* names = nullptr);

// One provider's side of the tool loop.
class LoopProvider {
 public:
  virtual ~LoopProvider() = default;
  // The provider name for the MCP toolbox ("generic", "gemini").
  virtual std::string toolbox_provider() const = 0;
  // Sends one request offering `enabled_tools` (built-in names) and `mcp_declarations`; applies
  // the thinking boost. Returns the reply.
  virtual rt::awaitable<nlohmann::ordered_json> send(const std::vector<std::string>& enabled_tools,
                                                     const nlohmann::ordered_json& mcp_declarations) = 0;
  // The billing map of a reply, with "input_tokens", "output_tokens" and "cost" (throws when absent).
  virtual const nlohmann::ordered_json& billing(const nlohmann::ordered_json& reply) const;
  virtual std::vector<ToolCallSpec> tool_calls(const nlohmann::ordered_json& reply) const = 0;
  // Runs one reply's calls; the default is invoke_tool_calls with check_family().
  virtual rt::awaitable<ToolCallsResult> invoke(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                                const std::vector<std::string>& enabled_tools,
                                                const ReplyModel* response_format,
                                                MCPAccessPolicy mcp_access_policy);
  // Whether an accepted final reply ends the loop even when it is an empty map.
  virtual bool empty_final_reply_ends_loop() const { return false; }
  // Appends the reply's own turn and the results of its calls to the conversation.
  virtual void append_tool_round(const nlohmann::ordered_json& reply, const std::vector<ToolCallSpec>& calls,
                                 const ToolCallsResult& result) = 0;
  // Appends the reply's own turn and the reminder to call final_reply.
  virtual void append_reminder(const nlohmann::ordered_json& reply) = 0;
  virtual nlohmann::ordered_json output_text(const nlohmann::ordered_json& reply) const = 0;
  // The map back from the names offered in the last request (null: names were offered whole).
  virtual const ToolNameMap* offered_names() const { return nullptr; }
  // The family whose declaration form the final-reply corrective text shows.
  virtual std::optional<LlmFamily> check_family() const { return std::nullopt; }
  // The warning when the iterations are used up.
  virtual std::string limit_warning(int limit) const;
};

// The tool loop. Returns the answer list and the usage sums.
rt::awaitable<ProviderReply> run_tool_loop(CallerContext& cc, LoopProvider& provider,
                                           const std::optional<std::vector<std::string>>& tools,
                                           const ReplyModel* response_format, MCPAccessPolicy mcp_access_policy);

// A called tool's name as texts show it ("None" when the call has none).
std::string tool_name_text(const nlohmann::ordered_json& name);
// Python's list notation of names: ['a', 'b'].
std::string list_notation(const std::vector<std::string>& names);

// Usage sums: integers stay integers, a fraction makes the sum a fraction.
nlohmann::ordered_json add_numbers(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// The current goal's "thinking_boost" flag.
bool thinking_boost_on();

}  // namespace zembra::ai
