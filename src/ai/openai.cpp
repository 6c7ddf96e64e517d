/*
 * Turns a model call into Responses-shaped requests and reads text and tool calls out of the
 * replies. call_openai_llm writes the model's settings and builds the history, then sends a single
 * request for a plain call or hands an OpenAiLoop to run_tool_loop. In the loop, send() rebuilds
 * the tool list and sends the whole conversation, tool_calls() reads the calls from a reply, and
 * append_tool_round() or append_reminder() adds that reply and what answers it for the next
 * send().
 */
#include "ai/openai.hpp"

#include "ai/chat_log.hpp"
#include "ai/final_reply_schema.hpp"
#include "ai/llm.hpp"
#include "ai/openai_relay.hpp"
#include "ai/tool_catalog_seam.hpp"

namespace zembra::ai {

namespace openai_detail {

using Json = nlohmann::ordered_json;

// Writes a key only for a setting the model has; a key already in params for a setting it lacks
// stays as it was. Params that are not an object are replaced by a fresh one.
Json& set_model_params(LlmModel model, Json& params) {
  if (!params.is_object()) params = Json::object();
  params["model"] = model.id();
  if (model.temperature()) params["temperature"] = *model.temperature();
  if (auto effort = model.openai_reasoning_effort()) {
    Json reasoning = Json::object();
    reasoning["effort"] = std::string(enum_value(*effort));
    params["reasoning"] = std::move(reasoning);
  }
  if (auto tier = model.openai_service_tier()) params["service_tier"] = std::string(enum_value(*tier));
  return params;
}

namespace {

// {"type": "function", then the declaration's own keys}.
Json function_tool(const Json& declaration) {
  Json out = Json::object();
  out["type"] = "function";
  // The declaration's own "type" is skipped, or it would overwrite the "function" set above.
  for (const auto& [key, value] : declaration.items())
    if (key != "type") out[key] = value;
  return out;
}

// The result refers into the response, which must outlive it; a missing or non-array output gives
// a shared empty array, so callers loop zero times.
const Json& output_items(const Json& response) {
  static const Json empty = Json::array();
  auto it = response.find("output");
  return it == response.end() || !it->is_array() ? empty : *it;
}

}  // namespace

Json openai_tool_schemas(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                         const ReplyModel* response_format) {
  Json out = Json::array();
  if (response_format != nullptr) out.push_back(final_reply_schema(*response_format, LlmFamily::OPENAI));
  // The outer loop runs over the catalog, so its order holds and a name enabled twice is offered
  // once: with a, b, c in the catalog, enabled c, a, c gives a, c.
  for (const auto& declaration : tool_catalog_seam::tool_schemas()) {
    auto name = declaration.find("name");
    if (name == declaration.end() || !name->is_string()) continue;
    bool enabled = false;
    for (const auto& e : enabled_tools) enabled = enabled || e == name->get_ref<const std::string&>();
    if (enabled) out.push_back(function_tool(declaration));
  }
  if (mcp_schemas.is_array()) {
    for (const auto& s : mcp_schemas) {
      // The bridge hands chat-completions wrappers; the Responses form is flat.
      if (s.is_object() && s.contains("function") && s["function"].is_object())
        out.push_back(function_tool(s["function"]));
      else
        out.push_back(s);
    }
  }
  return out;
}

// Joins with no separator: parts "Hel" and "lo" give "Hello". Content given as a plain string is
// taken whole, and parts of other types add nothing.
Json output_text(const Json& response) {
  std::string text;
  for (const auto& item : output_items(response)) {
    if (!item.is_object() || item.value("type", std::string()) != "message") continue;
    auto content = item.find("content");
    if (content == item.end()) continue;
    if (content->is_string()) {
      text += content->get<std::string>();
      continue;
    }
    if (!content->is_array()) continue;
    for (const auto& part : *content)
      if (part.is_object() && part.value("type", std::string()) == "output_text" && part.contains("text") &&
          part["text"].is_string())
        text += part["text"].get<std::string>();
  }
  return text;
}

// The Responses side of the tool loop.
class OpenAiLoop : public LoopProvider {
 public:
  OpenAiLoop(LlmModel model, Json call_params, Json input, const ReplyModel* response_format,
             std::optional<double> proxy_timeout)
      : model_(model),
        call_params_(std::move(call_params)),
        response_format_(response_format),
        proxy_timeout_(proxy_timeout) {
    for (auto& item : input) input_.push_back(std::move(item));
  }

  std::string toolbox_provider() const override { return "generic"; }
  std::optional<LlmFamily> check_family() const override { return LlmFamily::OPENAI; }

  rt::awaitable<Json> send(const std::vector<std::string>& enabled, const Json& mcp_declarations) override {
    call_params_["tools"] = names_.shorten(openai_tool_schemas(enabled, mcp_declarations, response_format_));
    call_params_["tool_choice"] = "auto";
    // The swapped model is kept in model_, so later requests start from it, and its settings are
    // written over the parameters already there.
    if (thinking_boost_on()) {
      model_ = get_boost_model(model_);
      set_model_params(model_, call_params_);
    }
    // call_params_ is copied into the request and stays for the next one, while input_ goes by
    // reference and must not change until the reply is back.
    co_return co_await openai_relay(call_params_, input_, proxy_timeout_, std::string(model_.name()), &token_cache_);
  }

  std::vector<ToolCallSpec> tool_calls(const Json& reply) const override {
    std::vector<ToolCallSpec> calls;
    for (const auto& item : output_items(reply)) {
      if (!item.is_object() || item.value("type", std::string()) != "function_call") continue;
      ToolCallSpec spec;
      // A missing field becomes null rather than dropping the call, so the call still has a place
      // in the list.
      spec.id = item.contains("call_id") ? item["call_id"] : Json(nullptr);
      spec.name = item.contains("name") ? item["name"] : Json(nullptr);
      spec.arguments = item.contains("arguments") ? item["arguments"] : Json(nullptr);
      calls.push_back(std::move(spec));
    }
    return calls;
  }

  void append_tool_round(const Json& reply, const std::vector<ToolCallSpec>& calls,
                         const ToolCallsResult& result) override {
    // The function_call items go in before their outputs. Each outcome's index points into calls,
    // so calls must be the list read from this same reply.
    replay(reply);
    for (const auto& outcome : result.outcomes) {
      Json item = Json::object();
      item["type"] = "function_call_output";
      item["call_id"] = calls[outcome.index].id;
      item["output"] = outcome.content;
      input_.push_back(std::move(item));
    }
  }

  void append_reminder(const Json& reply) override {
    replay(reply);
    Json m = Json::object();
    m["role"] = "user";
    m["content"] = FINAL_REPLY_REMINDER;
    input_.push_back(std::move(m));
  }

  // The qualifier is needed: a bare output_text would find this member and call itself without
  // end.
  Json output_text(const Json& reply) const override { return openai_detail::output_text(reply); }
  const ToolNameMap* offered_names() const override { return &names_; }

 private:
  // The reply's own output items go back unchanged (reasoning items included), so the model sees
  // its calls beside their results.
  void replay(const Json& reply) {
    for (const auto& item : output_items(reply)) input_.push_back(item);
  }

  LlmModel model_;
  Json call_params_;
  // The conversation, kept with its serialised form: it only grows, and is sent whole each time.
  json_splice::ArrayText input_;
  // Not owned; the reply model must outlive the loop. Null means no final_reply tool is offered.
  const ReplyModel* response_format_;
  std::optional<double> proxy_timeout_;
  InputTokenCache token_cache_;
  ToolNameMap names_;
};

}  // namespace openai_detail

rt::awaitable<ProviderReply> call_openai_llm(CallerContext& cc, LlmModel model, std::string prompt,
                                             const ModelParams& params, std::optional<double> proxy_timeout,
                                             MCPAccessPolicy mcp_access_policy) {
  using Json = nlohmann::ordered_json;
  Json call_params = Json::object();
  openai_detail::set_model_params(model, call_params);
  Json input = build_provider_history(params.messages, prompt);
  if (is_plain_call(params)) {
    Json payload = call_params;
    payload["input"] = std::move(input);
    Json reply = co_await openai_relay(std::move(payload), proxy_timeout, std::string(model.name()));
    co_return plain_call_reply(openai_detail::output_text(reply), reply);
  }
  openai_detail::OpenAiLoop loop(model, std::move(call_params), std::move(input), params.response_format,
                                 proxy_timeout);
  // Awaited here rather than passed on, so that loop, which lives in this coroutine's frame,
  // outlasts the run that refers to it.
  co_return co_await run_tool_loop(cc, loop, params.tools, params.response_format, mcp_access_policy);
}

}  // namespace zembra::ai
