/*
 * Drives a model through repeated requests until it delivers an answer: each round sends the
 * conversation, adds up the billed figures, runs the reply's tool calls and appends their texts
 * for the next request. run_tool_loop keeps the counters and decides when to stop, a LoopProvider
 * translates to and from one provider's format, and invoke_tool_calls turns calls into outcomes
 * tagged with their position in the reply. The enabled names are loaded anew each round and go
 * both into the request and into the check of its calls, so a call is judged against the list it
 * was offered from.
 */
#include "ai/tool_loop.hpp"

#include <algorithm>
#include <stdexcept>

#include "ai/final_reply_check.hpp"
#include "ai/mcp_bridge_seam.hpp"
#include "ai/tool_dispatch.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai {

namespace {

using Json = nlohmann::ordered_json;

// The static is set on first use and handed out by reference, so the setter and the getter below
// work on one value.
int& max_tool_calls_setting() {
  static int limit = env::MAX_TOOL_CALLS;
  return limit;
}

std::string text_of(const Json& name) { return tool_name_text(name); }

bool contains(const std::vector<std::string>& names, const Json& name) {
  // get_ref throws on a value that is not a string, so a null name has to be turned away first.
  if (!name.is_string()) return false;
  const auto& n = name.get_ref<const std::string&>();
  for (const auto& e : names)
    if (e == n) return true;
  return false;
}

// An accepted but empty final reply does not end the loop; its call, and the calls after it that
// were never run, still need an answer before the conversation goes back to the provider.
void answer_unanswered_calls(ToolCallsResult& round, std::size_t call_count) {
  // With three calls, the first refused and the second an empty final reply, only index 0 is
  // marked here, so 1 and 2 receive the stock text.
  std::vector<bool> answered(call_count, false);
  for (const auto& outcome : round.outcomes)
    if (outcome.index < call_count) answered[outcome.index] = true;
  for (std::size_t i = 0; i < call_count; ++i)
    if (!answered[i]) round.outcomes.push_back({i, "Tool returned no output."});
  // The fillers were added at the end; sorting by index restores the order of the reply's calls
  // whatever order the provider's invoke() left.
  std::stable_sort(round.outcomes.begin(), round.outcomes.end(),
                   [](const ToolCallOutcome& a, const ToolCallOutcome& b) { return a.index < b.index; });
}

}  // namespace

std::string tool_name_text(const Json& name) {
  return name.is_string() ? name.get<std::string>() : std::string("None");
}

std::string list_notation(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += pytext::py_repr(names[i]);
  }
  return out + "]";
}

int set_default_max_tool_calls(int limit) {
  // Copied into a plain int before the write; a reference would already show the new limit.
  int previous = max_tool_calls_setting();
  max_tool_calls_setting() = limit;
  return previous;
}
int default_max_tool_calls() { return max_tool_calls_setting(); }

// 12 + 30 stays the integer 42, while 0 + 0.25 gives 0.25 and keeps later sums fractional. A null
// or text figure throws instead of counting as zero.
Json add_numbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() + b.get<std::int64_t>();
  if (!a.is_number() || !b.is_number()) throw std::invalid_argument("usage figure is not a number");
  return a.get<double>() + b.get<double>();
}

bool thinking_boost_on() {
  const Json& issue = get_workflow_state().issue;
  if (!issue.is_object()) return false;
  auto it = issue.find("thinking_boost");
  return it != issue.end() && pyjson::py_truthy(*it);
}

// A call adds one outcome, ends the walk as the accepted final reply, or throws, which discards
// the outcomes gathered so far. The parameters passed by reference or pointer are used across the
// awaits, so the caller must keep them alive until the result is there.
rt::awaitable<ToolCallsResult> invoke_tool_calls(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                                 const std::vector<std::string>& enabled_tools,
                                                 const ReplyModel* response_format,
                                                 std::optional<LlmFamily> check_family,
                                                 MCPAccessPolicy mcp_access_policy, const ToolNameMap* names) {
  auto log = logger::root();
  ToolCallsResult out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCallSpec& call = calls[i];
    // Messages to the model and the log show the name as the model wrote it; the enabled check and
    // the tool lookup need the full one.
    const std::string name = text_of(call.name);
    // The name the tool is known by; the model may have been offered a shortened form.
    const std::string full = names != nullptr && call.name.is_string() ? names->full_name(name) : name;
    Json arguments;
    if (call.arguments.is_null()) {
      arguments = Json::object();
    } else if (!call.arguments.is_string()) {
      // Not a JSON text at all: a fault of the reply, not of the tool.
      throw std::invalid_argument("the JSON object must be str, bytes or bytearray, not " +
                                  pyjson::py_type_name(call.arguments));
    } else {
      try {
        arguments = Json::parse(call.arguments.get_ref<const std::string&>());
      } catch (const Json::parse_error& e) {
        log->error("Error decoding JSON arguments for {}: {}", name, e.what());
        // A broken argument text costs only this call; the later ones still run. An empty string
        // ends up here too, since only null is read as an empty map.
        out.outcomes.push_back({i, "ERROR decoding arguments for " + name + ": " + e.what()});
        continue;
      }
    }

    // Without a reply format this name has no special meaning and must pass the enabled check
    // below like any other.
    if (name == "final_reply" && call.name.is_string() && response_format != nullptr) {
      // The check stands outside the try block below, so what it throws leaves this function
      // instead of becoming a text for the model.
      auto [accepted, text] = final_reply_check(*ctx.final_reply, arguments, *response_format, check_family);
      if (accepted) {
        out.final_reply = std::move(arguments);
        // Calls after the accepted one are not run: of a search, a final_reply and an edit, the
        // edit is dropped without an outcome.
        break;
      }
      out.outcomes.push_back({i, std::move(text)});
      continue;
    }
    // The string test is needed because a missing name reads as "None", which must not match a
    // tool of that name.
    if (!call.name.is_string() || !contains(enabled_tools, Json(full))) {
      std::vector<std::string> offered;
      // The refusal lists the names in their offered form, because those are the ones the model
      // can call.
      for (const auto& n : enabled_tools) offered.push_back(names != nullptr ? names->offered_name(n) : n);
      log->warn("LLM attempted to call disabled tool: '{}'. Enabled tools: {}", name, list_notation(offered));
      out.outcomes.push_back({i, "ERROR: Tool '" + name + "' is disabled. Available tools: " + list_notation(offered)});
      continue;
    }

    const tools::ToolFunction* tool = tools::find_tool(full);
    std::optional<std::string> result;
    std::exception_ptr failure;
    try {
      if (tool != nullptr) {
        result = co_await tool_dispatch(ctx, *tool, arguments);
      } else if (full.rfind(MCP_TOOL_PREFIX, 0) == 0) {
        // The model's own arguments stay nested under "arguments", so a key among them called
        // "mcp_access_policy" cannot replace the policy set here. The alias is the full name, not
        // the shortened one.
        auto [server_arguments, rationale] = parse_mcp_tool_call(arguments);
        Json envelope = Json::object();
        envelope["alias"] = full;
        envelope["arguments"] = std::move(server_arguments);
        envelope["rationale"] = std::move(rationale);
        envelope["mcp_access_policy"] = std::string(enum_value(mcp_access_policy));
        result = co_await tool_dispatch(ctx, invoke_mcp_tool_function(), envelope);
      } else {
        log->error("No tool registered for '{}'", name);
        result = "ERROR - no tool for " + name;
      }
    } catch (const ZembraToolCallRepeatError&) {
      // This handler and the next must stand before the general one, which would turn any such
      // error derived from std::exception into a text and let the loop go on.
      throw;
    } catch (const ZembraAbortChat&) {
      throw;
    } catch (const std::exception& e) {
      log->error("Error invoking tool '{}': {}", name, e.what());
      result = "ERROR executing " + name + ": " + e.what();
    }
    // Every call gets its answer, so no provider sees an unanswered call.
    out.outcomes.push_back({i, result ? std::move(*result) : std::string("Tool returned no output.")});
  }
  co_return out;
}

// The result points into `reply`, so the reply must outlive it.
const Json& LoopProvider::billing(const Json& reply) const { return reply.at("zembra_billing"); }

rt::awaitable<ToolCallsResult> LoopProvider::invoke(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                                    const std::vector<std::string>& enabled_tools,
                                                    const ReplyModel* response_format,
                                                    MCPAccessPolicy mcp_access_policy) {
  // offered_names() is read at this moment, so a reply's calls must be run before the next request
  // replaces the map.
  co_return co_await invoke_tool_calls(ctx, calls, enabled_tools, response_format, check_family(), mcp_access_policy,
                                       offered_names());
}

std::string LoopProvider::limit_warning(int limit) const {
  return "Reached maximum tool calls (" + std::to_string(limit) + ") without final response.";
}

// A missing tool list and an empty one count the same.
bool is_plain_call(const ModelParams& params) {
  return params.response_format == nullptr && (!params.tools || params.tools->empty());
}

ProviderReply plain_call_reply(nlohmann::ordered_json text, const nlohmann::ordered_json& relay_reply) {
  ProviderReply out;
  out.replies = nlohmann::ordered_json::array({std::move(text)});
  out.usage = relay_reply.at("zembra_billing");
  return out;
}

rt::awaitable<ProviderReply> run_tool_loop(CallerContext& cc, LoopProvider& provider,
                                           const std::optional<std::vector<std::string>>& tools,
                                           const ReplyModel* response_format, MCPAccessPolicy mcp_access_policy) {
  auto log = logger::root();
  ProviderReply result;
  // Integer zeros, so that sums of whole figures stay integers.
  Json input_sum = 0, output_sum = 0, cost_sum = 0;
  int invalid = 0;
  bool ended = false;
  for (int iteration = 0; iteration < cc.max_tool_calls; ++iteration) {
    auto [enabled, mcp_declarations] = co_await load_provider_mcp_toolbox(cc.tools, tools, provider.toolbox_provider());
    Json reply = co_await provider.send(enabled, mcp_declarations);

    // Added before the reply is judged, so rounds that end in a refusal or a reminder are counted
    // as well.
    const Json& billing = provider.billing(reply);
    input_sum = add_numbers(input_sum, billing.at("input_tokens"));
    output_sum = add_numbers(output_sum, billing.at("output_tokens"));
    cost_sum = add_numbers(cost_sum, billing.at("cost"));

    std::vector<ToolCallSpec> calls = provider.tool_calls(reply);
    if (!calls.empty()) {
      // Any tool call, even a refused one, restarts the count: two text replies, a call and two
      // more text replies do not reach the limit of three.
      invalid = 0;
      ToolCallsResult round = co_await provider.invoke(cc.tools, calls, enabled, response_format, mcp_access_policy);
      // An accepted but empty map ends the loop only for providers that say so; otherwise the
      // round goes back to the model as an ordinary one.
      if (round.final_reply &&
          (pyjson::py_truthy(*round.final_reply) || provider.empty_final_reply_ends_loop())) {
        result.replies = Json::array({std::move(*round.final_reply)});
        ended = true;
        break;
      }
      // Must come before append_tool_round, which writes the outcomes into the conversation.
      if (round.final_reply) answer_unanswered_calls(round, calls.size());
      provider.append_tool_round(reply, calls, round);
      continue;
    }
    if (response_format == nullptr) {
      result.replies = Json::array({provider.output_text(reply)});
      ended = true;
      break;
    }
    // Counted before the comparison, so the model gets at most two reminders in a row and the
    // third such reply throws.
    if (++invalid >= MAX_INVALID_RESPONSES) {
      const std::string text = "LLM made " + std::to_string(MAX_INVALID_RESPONSES) + " consecutive invalid responses";
      log->warn(text);
      throw ZembraInvalidResponseError(text);
    }
    provider.append_reminder(reply);
    log->info("LLM did not call any tool; prompting to call final_reply.");
  }
  // Tool calls of the last round have been run and appended, but no request follows to use them. A
  // limit of zero or less comes straight here with zero sums.
  if (!ended) {
    log->warn(provider.limit_warning(cc.max_tool_calls));
    cout("\nMaximum number of tool calls reached.", "yellow");
    result.replies = Json::array();
  }
  Json usage = Json::object();
  usage["input_tokens"] = input_sum;
  usage["output_tokens"] = output_sum;
  usage["cost"] = cost_sum;
  result.usage = std::move(usage);
  co_return result;
}

}  // namespace zembra::ai
