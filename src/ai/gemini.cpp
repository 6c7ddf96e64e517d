/*
 * Talks to Gemini models in one of two ways: a single text request, or a tool loop when tools or a
 * reply model are given. Both ways turn the message history into contents plus a system
 * instruction, build a config from the model's catalog entry and send the request through the
 * relay. In the loop, a provider object keeps the growing contents, the config and the tool name
 * map between rounds; the shared loop sends, extracts calls, invokes them and appends the results
 * before sending again. Tool schemas from MCP servers are checked against an accepted subset
 * before they are offered.
 */
#include "ai/gemini.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>

#include "ai/chat_log.hpp"
#include "ai/final_reply_check.hpp"
#include "ai/final_reply_schema.hpp"
#include "ai/gemini_relay.hpp"
#include "ai/llm.hpp"
#include "ai/mcp_bridge_seam.hpp"
#include "ai/tool_catalog_seam.hpp"
#include "ai/tool_dispatch.hpp"
#include "ai/tools/tool_mapping.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai {

namespace gemini_detail {

using Json = nlohmann::ordered_json;

namespace {

// The schema subset a Gemini function declaration accepts.
constexpr std::array<std::string_view, 18> kSchemaKeywords = {
    "type",    "description", "properties", "required",  "items",     "enum",          "format",
    "nullable", "minimum",    "maximum",    "minLength", "maxLength", "minItems",      "maxItems",
    "minProperties", "maxProperties", "pattern", "propertyOrdering"};
constexpr std::array<std::string_view, 7> kSchemaTypes = {"object", "array",   "string", "number",
                                                          "integer", "boolean", "null"};
// Annotations that constrain nothing: dropped.
constexpr std::array<std::string_view, 6> kIgnoredAnnotations = {"$schema", "$id",      "title",
                                                                 "default", "examples", "example"};
// A server's schema nested deeper than this is refused rather than walked.
constexpr int kMaxSchemaDepth = 100;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view word) {
  for (auto w : set)
    if (w == word) return true;
  return false;
}

// A value as Python's str() shows it in a message.
std::string plain_text(const Json& v) {
  // A string at the top level comes back bare, while strings inside a list or map go through
  // py_repr, as Python shows them. Integers fall to the default case and print as their JSON
  // digits.
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_float:
      return pytext::py_float_str(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += item.is_string() ? pytext::py_repr(item.get<std::string>()) : plain_text(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += pytext::py_repr(key) + ": " + (item.is_string() ? pytext::py_repr(item.get<std::string>()) : plain_text(item));
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

Json adapt_node(const Json& node, const std::string& tool, const std::string& path, int depth);

// Handles the two keywords whose values hold further schemas, "properties" and "items"; other
// values are copied unchanged. It and adapt_node call each other, with `depth` rising by one for
// each schema level.
Json adapt_nested(const std::string& keyword, const Json& value, const std::string& tool, const std::string& path,
                  int depth) {
  if (keyword == "properties") {
    if (!value.is_object())
      throw std::invalid_argument("MCP tool '" + tool + "' has invalid properties at '" + path + "'.");
    Json out = Json::object();
    // The keys here are property names, not schema keywords, so they bypass the keyword filter: a
    // property called "title" or "default" is kept.
    for (const auto& [name, schema] : value.items()) out[name] = adapt_node(schema, tool, path + "." + name, depth + 1);
    return out;
  }
  if (keyword == "items") {
    if (!value.is_object())
      throw std::invalid_argument("MCP tool '" + tool + "' has invalid array items at '" + path + "'.");
    return adapt_node(value, tool, path + ".items", depth + 1);
  }
  return value;  // a copy
}

// Works as an allow-list: a keyword is dropped if it is a known annotation, copied if it is
// accepted, and otherwise refused with an error. The path grows on the way down, for example
// "parameters.filters.items", so that the message points at the offending place.
Json adapt_node(const Json& node, const std::string& tool, const std::string& path, int depth) {
  if (!node.is_object())
    throw std::invalid_argument("MCP tool '" + tool + "' has an invalid schema at '" + path + "'.");
  // The "parameters" map itself has depth 0, so depth 100 still passes and 101 is refused. This
  // bounds the recursion on schemas that come from a server.
  if (depth > kMaxSchemaDepth)
    throw std::domain_error("MCP tool '" + tool + "' has a schema nested too deeply at '" + path + "'.");
  Json out = Json::object();
  for (const auto& [keyword, value] : node.items()) {
    if (among(kIgnoredAnnotations, keyword)) continue;
    // True is what JSON Schema assumes when the keyword is missing, so dropping it changes
    // nothing. False or a nested schema does constrain the input and falls through to the refusal
    // below.
    if (keyword == "additionalProperties" && value.is_boolean() && value.get<bool>()) continue;
    if (!among(kSchemaKeywords, keyword))
      throw std::domain_error("MCP tool '" + tool + "' cannot be declared for Gemini: unsupported schema feature '" +
                              keyword + "' at '" + path + "'.");
    // The string test must come first, because get_ref throws on another type. A list of types
    // such as ["string", "null"] is therefore refused here with the tool named.
    if (keyword == "type" && (!value.is_string() || !among(kSchemaTypes, value.get_ref<const std::string&>())))
      throw std::domain_error("MCP tool '" + tool + "' has unsupported Gemini schema type '" + plain_text(value) +
                              "' at '" + path + "'.");
    out[keyword] = adapt_nested(keyword, value, tool, path, depth);
  }
  return out;
}

bool enabled(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

Json text_part(std::string text) {
  Json part = Json::object();
  part["text"] = std::move(text);
  return part;
}

Json content(std::string role, Json parts) {
  Json c = Json::object();
  c["role"] = std::move(role);
  c["parts"] = std::move(parts);
  return c;
}

}  // namespace

// Splits the history in two: system messages are collected as text, and the rest become contents
// in their original order, with "assistant" renamed to "model" and any other role sent as "user".
std::pair<Json, std::optional<std::string>> prepare_gemini_history(const Json& messages,
                                                                   const std::optional<std::string>& system_instruction,
                                                                   std::string_view prompt) {
  const Json history = build_provider_history(messages, prompt);
  std::vector<std::string> system_texts;
  Json contents = Json::array();
  for (const auto& message : history) {
    // The const operator[] does not check for a missing key, so each history entry must carry
    // "role" and "content", and get_ref requires both to be strings.
    const std::string& role = message["role"].get_ref<const std::string&>();
    const std::string& text = message["content"].get_ref<const std::string&>();
    if (role == "system") {
      system_texts.push_back(text);
      continue;
    }
    contents.push_back(content(role == "assistant" ? "model" : "user", Json::array({text_part(text)})));
  }
  // Appended last so that it follows the system messages: messages "A" and "B" with the
  // instruction "C" give "A", "B" and "C" separated by blank lines.
  if (system_instruction && !system_instruction->empty()) system_texts.push_back(*system_instruction);
  std::string joined;
  for (std::size_t i = 0; i < system_texts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += system_texts[i];
  }
  // An empty text counts as no instruction, so the callers leave "system_instruction" out of the
  // config instead of sending an empty one.
  std::optional<std::string> system;
  if (!joined.empty()) system = std::move(joined);
  return {std::move(contents), std::move(system)};
}

Json extend_message_history(const Json& history, std::string role, Json parts) {
  Json out = history.is_array() ? history : Json::array();
  out.push_back(content(std::move(role), std::move(parts)));
  return out;
}

Json gen_model_config(LlmModel model) {
  Json config = Json::object();
  // The budget is looked at only when the model has no level, so the config never carries both.
  if (auto level = model.gemini_thinking_level()) {
    config["thinking_config"] = Json{{"thinking_level", std::string(enum_value(*level))}};
  } else if (auto budget = model.gemini_thinking_budget()) {
    config["thinking_config"] = Json{{"thinking_budget", static_cast<int>(*budget)}};
  }
  if (auto tier = model.gemini_service_tier()) config["service_tier"] = std::string(enum_value(*tier));
  // A temperature of exactly 0.0 is treated like an unset one, and the key is left out of the
  // config.
  if (auto temperature = model.temperature(); temperature && *temperature != 0.0) config["temperature"] = *temperature;
  return config;
}

std::string apply_thinking_boost(LlmModel model) {
  return thinking_boost_on() ? get_boost_model(model).id() : model.id();
}

Json sanitize_function_schemas(const Json& schemas) {
  Json out = Json::array();
  for (const auto& schema : schemas) {
    if (!schema.is_object())
      throw std::invalid_argument("A function declaration must be a dictionary, but got " +
                                  pyjson::py_type_name(schema));
    // The edits are made on a copy, so the caller's schemas stay as they were. Erasing a key that
    // is absent does nothing.
    Json copy = schema;
    copy.erase("type");
    copy.erase("strict");
    if (auto parameters = copy.find("parameters"); parameters != copy.end() && parameters->is_object())
      parameters->erase("additionalProperties");
    out.push_back(std::move(copy));
  }
  return out;
}

Json adapt_mcp_function_schema(const Json& schema) {
  if (!schema.is_object())
    throw std::invalid_argument("An MCP tool declaration must be a dictionary, but got " +
                                pyjson::py_type_name(schema));
  const auto name = schema.find("name");
  // This text serves only the error messages; a declaration without a name is reported as
  // "<unknown>".
  const std::string tool = name != schema.end() ? plain_text(*name) : std::string("<unknown>");
  const auto parameters = schema.find("parameters");
  if (parameters == schema.end() || !parameters->is_object())
    throw std::invalid_argument("MCP tool '" + tool + "' has no valid Gemini input schema.");
  Json adapted = adapt_node(*parameters, tool, "parameters", 0);
  Json out = Json::object();
  // The map is rebuilt key by key to keep the original key order, with only the value of
  // "parameters" exchanged.
  for (const auto& [key, value] : schema.items()) out[key] = key == "parameters" ? adapted : value;
  return out;
}

Json gemini_tool_declarations(const std::vector<std::string>& enabled_tools, const Json& mcp_schemas,
                              const ReplyModel* response_format) {
  Json out = Json::array();
  // The final reply tool does not depend on `enabled_tools`: it is offered whenever a reply model
  // is given, even if the list is empty.
  if (response_format != nullptr) out.push_back(final_reply_schema(*response_format, LlmFamily::GEMINI));
  for (auto& declaration : tool_catalog_seam::tool_schemas()) {
    auto name = declaration.find("name");
    if (name != declaration.end() && name->is_string() && enabled(enabled_tools, name->get<std::string>()))
      out.push_back(std::move(declaration));
  }
  // These schemas are not compared with `enabled_tools` here. One that cannot be adapted throws,
  // so no list is returned at all.
  if (mcp_schemas.is_array())
    for (const auto& schema : mcp_schemas) out.push_back(adapt_mcp_function_schema(schema));
  return sanitize_function_schemas(out);
}

// Checks each level before stepping down, because a reply may lack candidates, content or parts.
// Callers can then loop over the result without checks of their own, though single parts may still
// be of any type.
Json model_parts(const Json& response) {
  auto candidates = response.find("candidates");
  if (candidates == response.end() || !candidates->is_array() || candidates->empty()) return Json::array();
  const Json& first = candidates->front();
  if (!first.is_object()) return Json::array();
  auto c = first.find("content");
  if (c == first.end() || !c->is_object()) return Json::array();
  auto parts = c->find("parts");
  if (parts == c->end() || !parts->is_array()) return Json::array();
  return *parts;
}

Json response_text(const Json& response) {
  // The optional keeps "no text" apart from "empty text": a response with one part "" yields "",
  // while one with only function calls yields null.
  std::optional<std::string> text;
  for (const auto& part : model_parts(response)) {
    if (!part.is_object()) continue;
    auto thought = part.find("thought");
    if (thought != part.end() && thought->is_boolean() && thought->get<bool>()) continue;
    auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    text = text.value_or("") + t->get<std::string>();
  }
  return text ? Json(*text) : Json(nullptr);
}

std::vector<ToolCallSpec> function_calls(const Json& response) {
  std::vector<ToolCallSpec> calls;
  for (const auto& part : model_parts(response)) {
    if (!part.is_object()) continue;
    auto fc = part.find("function_call");
    if (fc == part.end() || fc->is_null()) continue;
    ToolCallSpec spec;
    // A "function_call" that is not a map still adds an entry, left as constructed, so the loop
    // sees that a call was made. Missing "name" or "args" become null.
    if (fc->is_object()) {
      spec.name = fc->contains("name") ? (*fc)["name"] : Json(nullptr);
      spec.arguments = fc->contains("args") ? (*fc)["args"] : Json(nullptr);
    }
    calls.push_back(std::move(spec));
  }
  return calls;
}

// Runs the calls one after another in the order given. Each outcome stores the index of its call,
// which function_response_parts later uses to find the name. The loop goes on after a refused or
// failed call, so one bad call does not keep the others from running.
rt::awaitable<ToolCallsResult> invoke_function_calls(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                                     const std::vector<std::string>& enabled_tools,
                                                     const ReplyModel* response_format,
                                                     MCPAccessPolicy mcp_access_policy, const ToolNameMap* names) {
  auto log = logger::root();
  ToolCallsResult out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCallSpec& call = calls[i];
    const std::string name = tool_name_text(call.name);
    // A call of a function without parameters may come without "args": an empty map. Arguments
    // of any other shape are a fault of the reply, not of a tool.
    Json arguments = Json::object();
    if (call.arguments.is_object()) {
      arguments = call.arguments;
    } else if (!call.arguments.is_null()) {
      // This is thrown outside the try block below, so it leaves the function, and the outcomes
      // gathered so far in this round go with it.
      throw std::invalid_argument("The arguments of function call " + name + " must be a map, but got " +
                                  pyjson::py_type_name(call.arguments));
    }

    // Without a reply model, a call of this name gets no special treatment and has to pass the
    // enabled check like any other.
    if (call.name.is_string() && name == FINAL_REPLY_TOOL_NAME && response_format != nullptr) {
      // `ctx.final_reply` is dereferenced here, so it must be set whenever a reply model is given.
      auto [accepted, text] = final_reply_check(*ctx.final_reply, arguments, *response_format, LlmFamily::GEMINI);
      if (accepted) {
        // Calls after an accepted final reply are not run. With the calls [a, final_reply, b], a
        // has its outcome and b has none.
        out.final_reply = std::move(arguments);
        break;
      }
      // The refusal text goes back to the model as an error, and the remaining calls of the round
      // still run.
      out.outcomes.push_back({i, std::move(text), true});
      continue;
    }
    // The model may have been offered a shortened name. Checks and lookup use the full one, while
    // messages keep the name the model used.
    const std::string full = names != nullptr ? names->full_name(name) : name;
    // The model can name a tool it was not offered, so this check has to stand before the lookup
    // and dispatch below.
    if (!call.name.is_string() || !enabled(enabled_tools, full)) {
      log->warn("LLM attempted to call disabled tool: '{}'.", name);
      std::vector<std::string> offered;
      for (const auto& n : enabled_tools) offered.push_back(names != nullptr ? names->offered_name(n) : n);
      out.outcomes.push_back({i, "Tool '" + name + "' is disabled. Available tools: " + list_notation(offered), true});
      continue;
    }

    // A tool in the mapping takes precedence over the MCP prefix. If neither fits, `result` stays
    // empty and the call is answered with "not found" after the try block.
    const tools::ToolFunction* tool = tools::find_tool(full);
    std::optional<std::string> result;
    try {
      if (tool != nullptr) {
        result = co_await tool_dispatch(ctx, *tool, arguments);
      } else if (full.rfind(MCP_TOOL_PREFIX, 0) == 0) {
        auto [server_arguments, rationale] = parse_mcp_tool_call(arguments);
        // An MCP call is dispatched through one generic tool function, with the real target in
        // "alias". The access policy is taken from this function's parameter, not from the
        // arguments the model sent.
        Json envelope = Json::object();
        envelope["alias"] = full;
        envelope["arguments"] = std::move(server_arguments);
        envelope["rationale"] = std::move(rationale);
        envelope["mcp_access_policy"] = std::string(enum_value(mcp_access_policy));
        result = co_await tool_dispatch(ctx, invoke_mcp_tool_function(), envelope);
      } else {
        log->error("Tool '{}' not found in tool_mapping.", name);
      }
    } catch (const ZembraToolCallRepeatError&) {
      // These two are caught ahead of the general handler, which would otherwise turn them into an
      // error text for the model and let the walk continue.
      throw;
    } catch (const ZembraAbortChat&) {
      throw;
    } catch (const std::exception& e) {
      log->error("Error executing tool '{}': {}", name, e.what());
      out.outcomes.push_back({i, "Error executing tool " + name + ": " + e.what(), true});
      continue;
    }
    if (result)
      out.outcomes.push_back({i, std::move(*result), false});
    else
      out.outcomes.push_back({i, "Tool " + name + " not found.", true});
  }
  co_return out;
}

// `calls` must be the same list that produced `result`, because the stored indexes are used
// without a range check.
Json function_response_parts(const std::vector<ToolCallSpec>& calls, const ToolCallsResult& result) {
  Json parts = Json::array();
  for (const auto& outcome : result.outcomes) {
    Json response = Json::object();
    response[outcome.error ? "error" : "output"] = outcome.content;
    Json fr = Json::object();
    // The name is given back as the model sent it, not in its full form, so that the provider can
    // match the response to the call.
    fr["name"] = tool_name_text(calls[outcome.index].name);
    fr["response"] = std::move(response);
    Json part = Json::object();
    part["function_response"] = std::move(fr);
    parts.push_back(std::move(part));
  }
  return parts;
}

namespace {

// The Gemini side of the shared tool loop. A reply is {"response": record, "zembra_billing": usage}.
class GeminiLoop : public LoopProvider {
 public:
  // The reply model is kept as a plain pointer and not owned, so it must outlive the loop object.
  GeminiLoop(LlmModel model, Json config, Json contents, const ReplyModel* response_format,
             std::optional<double> proxy_timeout)
      : model_(model),
        config_(std::move(config)),
        contents_(std::move(contents)),
        response_format_(response_format),
        proxy_timeout_(proxy_timeout) {}

  std::string toolbox_provider() const override { return "gemini"; }
  std::optional<LlmFamily> check_family() const override { return LlmFamily::GEMINI; }
  bool empty_final_reply_ends_loop() const override { return true; }
  std::string limit_warning(int limit) const override {
    return "Reached maximum tool calls (" + std::to_string(limit) + ") without final response for Gemini.";
  }

  rt::awaitable<Json> send(const std::vector<std::string>& enabled_tools, const Json& mcp_declarations) override {
    logger::root()->debug("Gemini tool call iteration: {}", ++iteration_);
    // Declarations are built anew for each request from the names passed in, so a change in the
    // enabled tools takes effect in the next round. This happens before the try block, so a schema
    // that cannot be adapted is not reported as a failed API call.
    Json declarations = names_.shorten(gemini_tool_declarations(enabled_tools, mcp_declarations, response_format_));
    // `config_` lasts across rounds. Without the erase, a round with nothing to offer would still
    // send the tools of the round before.
    if (!declarations.empty())
      config_["tools"] = Json::array({Json{{"function_declarations", std::move(declarations)}}});
    else
      config_.erase("tools");
    try {
      // Follows the same boost rule as apply_thinking_boost, so that the name handed to the relay
      // and the id in the request belong to the same model.
      const LlmModel named = thinking_boost_on() ? get_boost_model(model_) : model_;
      Json request = Json::object();
      request["model"] = apply_thinking_boost(model_);
      // Contents and config are copied, not moved, because the next round sends them again with
      // more turns added.
      request["contents"] = contents_;
      request["config"] = config_;
      auto [response, usage] =
          co_await gemini_relay(std::move(request), proxy_timeout_, std::string(named.name()), &token_cache_);
      Json reply = Json::object();
      reply["response"] = std::move(response);
      reply["zembra_billing"] = std::move(usage);
      co_return reply;
    } catch (const std::exception& e) {
      const std::string text = std::string("Gemini API call failed during tool loop: ") + e.what();
      logger::root()->error(text);
      // The original exception is attached as the cause, so describe_error_chain can still report
      // it further up.
      throw CausedError(text, std::current_exception());
    }
  }

  const Json& billing(const Json& reply) const override {
    // The returned reference points into `reply`, which must stay alive while the usage is read.
    const Json& usage = reply.at("zembra_billing");
    if (!usage.is_object()) throw std::out_of_range("The Gemini relay reply carries no usage record");
    return usage;
  }

  std::vector<ToolCallSpec> tool_calls(const Json& reply) const override { return function_calls(reply.at("response")); }

  rt::awaitable<ToolCallsResult> invoke(ToolCallContext& ctx, const std::vector<ToolCallSpec>& calls,
                                        const std::vector<std::string>& enabled_tools, const ReplyModel* response_format,
                                        MCPAccessPolicy mcp_access_policy) override {
    co_return co_await invoke_function_calls(ctx, calls, enabled_tools, response_format, mcp_access_policy, &names_);
  }

  void append_tool_round(const Json& reply, const std::vector<ToolCallSpec>& calls,
                         const ToolCallsResult& result) override {
    // The model's turn goes in before the results, since function responses have to follow the
    // calls they answer.
    append_model_turn(reply);
    // With no outcomes, for example when the first call was an accepted final reply, no user turn
    // is added, which avoids one without parts.
    if (!result.outcomes.empty()) contents_.push_back(content("user", function_response_parts(calls, result)));
  }

  void append_reminder(const Json& reply) override {
    append_model_turn(reply);
    contents_.push_back(content("user", Json::array({text_part(FINAL_REPLY_REMINDER)})));
  }

  Json output_text(const Json& reply) const override { return response_text(reply.at("response")); }

 private:
  // The model's turn goes back as received; an empty one (a blocked or cut-off reply) is left out,
  // since the provider refuses a turn without parts.
  void append_model_turn(const Json& reply) {
    Json parts = model_parts(reply.at("response"));
    if (!parts.empty()) contents_.push_back(content("model", std::move(parts)));
  }

  LlmModel model_;
  // Holds the settings for the whole loop; "tools" is the one key that send replaces or removes.
  Json config_;
  // The whole conversation so far. It only grows: each round appends the model's turn and then
  // tool results or a reminder.
  Json contents_;
  const ReplyModel* response_format_;
  std::optional<double> proxy_timeout_;
  // Shared by the relay calls of this loop; the plain-text request passes no cache.
  InputTokenCache token_cache_;
  // send uses it to shorten the declared names and invoke uses it to translate calls back, so both
  // must work on the same map.
  ToolNameMap names_;
  int iteration_ = 0;
};

rt::awaitable<ProviderReply> call_gemini_text_out(LlmModel model, const std::string& prompt, const ModelParams& params,
                                                  std::optional<double> proxy_timeout) {
  Json config = gen_model_config(model);
  Json builtin = Json::array();
  // The search and page-context switches are read on this path only; the tool loop sets "tools"
  // from function declarations instead.
  if (params.google_search) builtin.push_back(Json{{"google_search", Json::object()}});
  if (params.google_url_context) builtin.push_back(Json{{"url_context", Json::object()}});
  if (!builtin.empty()) config["tools"] = std::move(builtin);
  auto [contents, system] = prepare_gemini_history(params.messages, params.system_prompt, prompt);
  if (system) config["system_instruction"] = *system;
  Json request = Json::object();
  request["model"] = model.id();
  request["contents"] = std::move(contents);
  request["config"] = std::move(config);
  auto [response, usage] = co_await gemini_relay(std::move(request), proxy_timeout, std::string(model.name()));
  // A response without usage data is treated as a failure before its text is read, even if it
  // contains some.
  if (!response.contains("usage_metadata") || response["usage_metadata"].is_null()) {
    const std::string text = "Problem with the response from Gemini.";
    logger::root()->error(text);
    throw std::runtime_error(text);
  }
  ProviderReply out;
  // response_text may give null, so the list has exactly one element but that element is not
  // necessarily a string.
  out.replies = Json::array({response_text(response)});
  out.usage = std::move(usage);
  co_return out;
}

rt::awaitable<ProviderReply> call_gemini_tools(CallerContext& cc, LlmModel model, const std::string& prompt,
                                               const ModelParams& params, std::optional<double> proxy_timeout,
                                               MCPAccessPolicy mcp_access_policy) {
  Json config = gen_model_config(model);
  auto [contents, system] = prepare_gemini_history(params.messages, params.system_prompt, prompt);
  if (system) config["system_instruction"] = *system;
  // The provider must never run a function itself: every call goes through the tool gate.
  config["automatic_function_calling"] = Json{{"disable", true}};
  // The loop object lives in this coroutine's frame, so it stays valid while run_tool_loop is
  // suspended.
  GeminiLoop loop(model, std::move(config), std::move(contents), params.response_format, proxy_timeout);
  // A reply model without tools still runs the loop, with an empty list of names.
  const std::optional<std::vector<std::string>> tool_names = params.tools.value_or(std::vector<std::string>{});
  co_return co_await run_tool_loop(cc, loop, tool_names, params.response_format, mcp_access_policy);
}

}  // namespace

}  // namespace gemini_detail

// `prompt` is taken by value and so belongs to the coroutine frame. `cc` and `params` are
// references, so the caller must keep them alive until the awaited call has finished.
rt::awaitable<ProviderReply> call_gemini_llm(CallerContext& cc, LlmModel model, std::string prompt,
                                             const ModelParams& params, std::optional<double> proxy_timeout,
                                             MCPAccessPolicy mcp_access_policy) {
  try {
    // An empty tool list counts as no tools: with a reply model the loop still runs, and without
    // one the plain-text request is used.
    const bool with_tools = params.tools && !params.tools->empty();
    if (with_tools || params.response_format != nullptr)
      co_return co_await gemini_detail::call_gemini_tools(cc, model, prompt, params, proxy_timeout, mcp_access_policy);
    co_return co_await gemini_detail::call_gemini_text_out(model, prompt, params, proxy_timeout);
  } catch (const ZembraError&) {
    // Must come before the general handler, so that product errors keep their type and text for
    // the caller.
    throw;
  } catch (const std::exception& e) {
    const std::string text = std::string("Problem using Gemini: ") + e.what();
    // The exception is captured once, so the logged chain and the cause attached to the new error
    // are the same.
    const auto error = std::current_exception();
    logger::root()->error("{} [{}]", text, describe_error_chain(error));
    throw CausedError(text, error);
  }
}

}  // namespace zembra::ai
