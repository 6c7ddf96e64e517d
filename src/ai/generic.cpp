/*
 * Sends chat-completions requests for a catalog model through generic_relay, either as one plain
 * call or as a tool loop. call_generic_llm writes the model's parameters and builds the message
 * history, then lets is_plain_call choose the path. On the loop path a GenericLoop owns the
 * parameters, conversation, token cache and tool-name map, and run_tool_loop works through its
 * LoopProvider overrides. Each send builds a request from that state; the append methods then
 * extend the conversation for the next one. Replies are read through first_message, which
 * tolerates missing fields but throws on an empty choices list.
 */
#include "ai/generic.hpp"

#include <stdexcept>

#include "ai/chat_log.hpp"
#include "ai/final_reply_schema.hpp"
#include "ai/generic_relay.hpp"
#include "ai/llm.hpp"
#include "ai/tool_catalog_seam.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai {

namespace generic_detail {

using Json = nlohmann::ordered_json;

// Writes over the map in place and leaves other entries alone. GenericLoop::send relies on this:
// it sets the tools first and may then have the boost model's parameters written over the same
// map.
Json& set_model_params(LlmModel model, Json& params) {
  if (!params.is_object()) params = Json::object();
  params["model"] = model.id();
  if (model.temperature()) params["temperature"] = *model.temperature();
  // Both kinds of effort share the one "reasoning_effort" key, so at most one is written; the
  // OpenAI value wins when a model has both. The service tier below follows the same pattern.
  if (auto effort = model.openai_reasoning_effort()) {
    params["reasoning_effort"] = std::string(enum_value(*effort));
  } else if (auto level = model.gemini_thinking_level()) {
    params["reasoning_effort"] = std::string(enum_value(*level));
  }
  if (auto tier = model.openai_service_tier()) {
    params["service_tier"] = std::string(enum_value(*tier));
  } else if (auto gtier = model.gemini_service_tier()) {
    params["service_tier"] = std::string(enum_value(*gtier));
  }
  // Pins an OpenRouter model to its one named provider. With provider "p" the entry becomes
  // {"provider": {"order": ["p"], "allow_fallbacks": false}}, so OpenRouter does not route the
  // request to another provider when "p" is unavailable.
  if (model.family() == LlmFamily::OPENROUTER && model.openrouter_provider() && !model.openrouter_provider()->empty()) {
    Json provider = Json::object();
    provider["order"] = Json::array({*model.openrouter_provider()});
    provider["allow_fallbacks"] = false;
    Json extra = Json::object();
    extra["provider"] = std::move(provider);
    params["extra_body"] = std::move(extra);
  }
  return params;
}

LlmModel apply_thinking_boost(LlmModel model, Json& params) {
  if (!thinking_boost_on()) return model;
  LlmModel boost = get_boost_model(model);
  set_model_params(boost, params);
  return boost;
}

// The outer loop runs over the catalog, so the order of enabled_tools has no effect, a name listed
// twice gives one declaration, and a name the catalog lacks is ignored.
Json generic_tool_schemas(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                          const ReplyModel* response_format) {
  Json out = Json::array();
  if (response_format != nullptr) out.push_back(final_reply_schema(*response_format));
  for (auto& entry : tool_catalog_seam::generic_tool_schemas()) {
    auto fn = entry.find("function");
    if (fn == entry.end() || !fn->is_object()) continue;
    auto name = fn->find("name");
    if (name == fn->end() || !name->is_string()) continue;
    bool enabled = false;
    for (const auto& e : enabled_tools) enabled = enabled || e == name->get_ref<const std::string&>();
    if (enabled) out.push_back(std::move(entry));
  }
  // MCP declarations are not checked against enabled_tools; the caller passes just those it wants
  // offered. Anything but a list adds nothing.
  if (mcp_schemas.is_array())
    for (const auto& s : mcp_schemas) out.push_back(s);
  return out;
}

// Drops nulls at the top level only; nested ones stay. {"role": "assistant", "content": null,
// "tool_calls": [...]} keeps its role and tool_calls. A value that is not a map gives an empty
// map, which append_tool_round takes as nothing to append.
Json clean_message(const Json& message) {
  Json out = Json::object();
  if (!message.is_object()) return out;
  for (const auto& [key, value] : message.items())
    if (!value.is_null()) out[key] = value;
  return out;
}

namespace {
// Returns a reference into the completion, or to a static empty map, so the completion must
// outlive the result.
const Json& first_message(const Json& completion) {
  static const Json empty = Json::object();
  auto choices = completion.find("choices");
  if (choices == completion.end()) return empty;
  // A missing "choices" key reads as an empty message, but a present one that is empty or not a
  // list is an error.
  if (!choices->is_array() || choices->empty()) throw std::out_of_range("list index out of range");
  const Json& first = (*choices)[0];
  if (!first.is_object()) return empty;
  auto message = first.find("message");
  return message == first.end() || !message->is_object() ? empty : *message;
}
}  // namespace

Json output_text(const Json& completion) {
  const Json& message = first_message(completion);
  auto content = message.find("content");
  return content == message.end() ? Json("") : *content;
}

namespace {
// A role alone does not count as content: {"role": "assistant", "content": ""} gives false, while
// a message with empty content and a non-empty tool_calls list gives true.
bool has_turn_content(const Json& message) {
  auto content = message.find("content");
  if (content != message.end() && pyjson::py_truthy(*content)) return true;
  auto calls = message.find("tool_calls");
  return calls != message.end() && pyjson::py_truthy(*calls);
}
}  // namespace

// The chat-completions side of the tool loop.
class GenericLoop : public LoopProvider {
 public:
  GenericLoop(LlmModel model, Json call_params, Json conversation, const ReplyModel* response_format,
              std::optional<double> proxy_timeout)
      : model_(model),
        call_params_(std::move(call_params)),
        conversation_(std::move(conversation)),
        response_format_(response_format),
        proxy_timeout_(proxy_timeout) {}

  std::string toolbox_provider() const override { return "generic"; }

  rt::awaitable<Json> send(const std::vector<std::string>& enabled, const Json& mcp_declarations) override {
    // The tools are rebuilt for each request, so a change in the enabled list takes effect on the
    // next round. names_ goes through the same step and is what offered_names hands out.
    call_params_["tools"] = names_.shorten(generic_tool_schemas(enabled, mcp_declarations, response_format_));
    call_params_["tool_choice"] = "auto";
    // The returned model is stored so that the family and name passed to generic_relay match the
    // parameters just written.
    model_ = apply_thinking_boost(model_, call_params_);
    // The messages go into a copy, because call_params_ and conversation_ are both needed again in
    // the next round.
    Json payload = call_params_;
    payload["messages"] = conversation_;
    co_return co_await generic_relay(model_.family(), std::move(payload), proxy_timeout_,
                                     std::string(model_.name()), &token_cache_);
  }

  // Yields one spec per list entry, even for a malformed one, so that positions match the reply's
  // list. Missing fields become null, and the arguments are passed on unparsed.
  std::vector<ToolCallSpec> tool_calls(const Json& reply) const override {
    std::vector<ToolCallSpec> calls;
    const Json& message = first_message(reply);
    auto list = message.find("tool_calls");
    if (list == message.end() || !list->is_array()) return calls;
    for (const auto& call : *list) {
      ToolCallSpec spec;
      if (call.is_object()) {
        spec.id = call.contains("id") ? call["id"] : Json(nullptr);
        const Json fn = call.contains("function") && call["function"].is_object() ? call["function"] : Json::object();
        spec.name = fn.contains("name") ? fn["name"] : Json(nullptr);
        spec.arguments = fn.contains("arguments") ? fn["arguments"] : Json(nullptr);
      }
      calls.push_back(std::move(spec));
    }
    return calls;
  }

  // The assistant message must come before its tool results, since each "tool" message answers a
  // call id announced there. outcome.index must be a valid position in calls, which is where the
  // id comes from.
  void append_tool_round(const Json& reply, const std::vector<ToolCallSpec>& calls,
                         const ToolCallsResult& result) override {
    Json cleaned = clean_message(first_message(reply));
    if (!cleaned.empty()) conversation_.push_back(std::move(cleaned));
    for (const auto& outcome : result.outcomes) {
      Json m = Json::object();
      m["role"] = "tool";
      m["tool_call_id"] = calls[outcome.index].id;
      m["content"] = outcome.content;
      conversation_.push_back(std::move(m));
    }
  }

  const ToolNameMap* offered_names() const override { return &names_; }

  void append_reminder(const Json& reply) override {
    // An empty turn is never sent back: providers refuse an assistant message without content.
    Json cleaned = clean_message(first_message(reply));
    // The reminder below is appended in either case, so after an empty reply the conversation
    // grows by the user message alone.
    if (has_turn_content(cleaned)) conversation_.push_back(std::move(cleaned));
    Json m = Json::object();
    m["role"] = "user";
    m["content"] = FINAL_REPLY_REMINDER;
    conversation_.push_back(std::move(m));
  }

  Json output_text(const Json& reply) const override { return generic_detail::output_text(reply); }

 private:
  LlmModel model_;
  Json call_params_;
  Json conversation_;
  // Not owned: the ReplyModel must outlive the loop.
  const ReplyModel* response_format_;
  std::optional<double> proxy_timeout_;
  // Stays valid because conversation_ is only ever appended to; editing or removing earlier
  // messages would make its counts stale.
  InputTokenCache token_cache_;
  ToolNameMap names_;
};

}  // namespace generic_detail

// cc and params are references used across suspension points, so both must live until the
// coroutine has finished.
rt::awaitable<ProviderReply> call_generic_llm(CallerContext& cc, LlmModel model, std::string prompt,
                                              const ModelParams& params, std::optional<double> proxy_timeout,
                                              MCPAccessPolicy mcp_access_policy) {
  using Json = nlohmann::ordered_json;
  Json call_params = Json::object();
  generic_detail::set_model_params(model, call_params);
  Json conversation = build_provider_history(params.messages, prompt);
  // The plain path offers no tools, applies no thinking boost and needs no token cache, as it
  // sends a single request.
  if (is_plain_call(params)) {
    Json payload = call_params;
    payload["messages"] = std::move(conversation);
    Json reply = co_await generic_relay(model.family(), std::move(payload), proxy_timeout, std::string(model.name()));
    co_return plain_call_reply(generic_detail::output_text(reply), reply);
  }
  // The loop lives in the coroutine frame, which keeps the token cache pointer that send hands to
  // generic_relay valid while a request is pending.
  generic_detail::GenericLoop loop(model, std::move(call_params), std::move(conversation), params.response_format,
                                   proxy_timeout);
  co_return co_await run_tool_loop(cc, loop, params.tools, params.response_format, mcp_access_policy);
}

}  // namespace zembra::ai
