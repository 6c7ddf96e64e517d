/*
 * Takes one MCP tool call from the model through identity checks, policy, connection, schema
 * check, user approval and the server call, and turns the result into text. invoke_mcp_tool drives
 * the other functions in that order. Registry identity and schema are checked both before and
 * after the approval prompt, because either can change while the coroutine is suspended. A refusal
 * by policy or by the user is returned as text for the model, while broken state and failed calls
 * are thrown. Approvals are remembered in the session's workflow state and spare later prompts.
 */
#include "ai/mcp_invocation.hpp"

#include "ai/mcp_bridge_seam.hpp"
#include "ai/mcp_redaction.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/session_store.hpp"
#include "foundation/ui.hpp"
#include "mcp/prompt_text.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai {

namespace {

using Json = McpJson;

const std::string& text_of(const Json& v) { return v.get_ref<const std::string&>(); }

// Deep equality of JSON values with maps compared by key whatever their order (the ordered map's
// own == compares in order); 1 equals 1.0.
bool same_json(const Json& a, const Json& b, int depth = 0) {
  // The limit turns a hostile or runaway nesting into an exception instead of exhausting the
  // stack.
  if (depth > pyjson::kMaxWriteDepth) throw std::domain_error("MCP tool schema is nested too deeply.");
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough to prove the key sets equal. So
    // {"type": "x", "n": 1} equals {"n": 1, "type": "x"}.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_json(value, *other, depth + 1)) return false;
    }
    return true;
  }
  // Order counts in arrays: ["a", "b"] and ["b", "a"] are different schemas here.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i], depth + 1)) return false;
    return true;
  }
  // Reached with a container on at least one side and no matching container on the other, such as
  // an array against an object or a number.
  if (a.is_structured() || b.is_structured()) return false;
  return a == b;
}

}  // namespace

// --- invocation error -------------------------------------------------------------------------------

CausedError invocation_error(const Json& server_name, const Json& tool_name, const std::string& detail,
                             std::exception_ptr cause) {
  // The detail often carries the text of a caught exception, so it is redacted just like the two
  // names before it enters the message.
  const std::string server = shown_text(server_name);
  const std::string tool = shown_text(tool_name);
  const std::string shown_detail = sanitize_secret_text(detail);
  return CausedError("MCP tool '" + tool + "' on server '" + server + "': " + shown_detail + ".", std::move(cause));
}

// Both names come from one source and are not mixed: a loaded record without "tool_name" yields
// the alias, even if the registry entry has a name. An empty object counts as absent. When the
// alias cannot be decoded either, the pair is "unknown" and the alias itself.
std::pair<Json, Json> tool_identity(const std::string& alias, const Json* loaded, const Json* metadata) {
  const Json* info = nullptr;
  if (loaded != nullptr && loaded->is_object() && !loaded->empty())
    info = loaded;
  else if (metadata != nullptr && metadata->is_object() && !metadata->empty())
    info = metadata;
  if (info != nullptr)
    return {info->contains("server_name") ? (*info)["server_name"] : Json("unknown"),
            info->contains("tool_name") ? (*info)["tool_name"] : Json(alias)};
  if (auto pair = decode_mcp_alias(alias)) return {pair->first, pair->second};
  return {"unknown", alias};
}

namespace {

// Throws unless the loaded record, the registry entry and the alias all agree on the same server
// and tool. On return, loaded and metadata are therefore known to be non-null. The result refers
// to the registry entry itself, so a caller that suspends afterwards must copy it.
const Json& validate_registry_identity(const std::string& alias, const Json* loaded, const Json* metadata,
                                       const Json& server_name, const Json& tool_name) {
  // The order of the conditions matters: text_of throws on a value that is not a string, so both
  // type tests stand ahead of the alias comparison.
  const bool holds = loaded != nullptr && loaded->is_object() && mcp_field(*loaded, "server_name") == server_name &&
                     mcp_field(*loaded, "tool_name") == tool_name && server_name.is_string() &&
                     tool_name.is_string() && alias == mcp_tool_alias(text_of(server_name), text_of(tool_name)) &&
                     metadata != nullptr && registry_matches_identity(*metadata, server_name, tool_name);
  if (!holds) throw invocation_error(server_name, tool_name, "tool is unloaded or invalidated");
  return *metadata;
}

}  // namespace

// --- session, recheck, call and log ---------------------------------------------------------------

rt::awaitable<McpSessionPtr> load_invocation_session(SessionLoader loader, Json server_name, Json tool_name) {
  // A null session is turned into an exception inside the try block, so it reaches the caller in
  // the same "could not connect" form as a loader that throws.
  try {
    McpSessionPtr session = co_await loader(server_name.is_string() ? text_of(server_name) : server_name.dump());
    if (!session) throw std::runtime_error("MCP server '" + shown_text(server_name) + "' could not be reached.");
    co_return session;
  } catch (const std::exception& e) {
    throw invocation_error(server_name, tool_name, std::string("could not connect: ") + e.what(),
                           std::current_exception());
  }
}

// Looks the tool up again through the session and compares its input schema with the one the model
// was given. Both session and loaded are references, so the caller must keep them alive until this
// coroutine finishes.
rt::awaitable<void> verify_loaded_schema(McpServerSession& session, const Json& loaded, Json server_name,
                                         Json tool_name) {
  Json current_schema;
  try {
    Json tool = co_await find_server_tool(session, server_name.is_string() ? text_of(server_name) : "",
                                          tool_name.is_string() ? text_of(tool_name) : "");
    current_schema = definition_record(tool)["parameters"];
  } catch (const std::exception& e) {
    throw invocation_error(server_name, tool_name, std::string("could not revalidate: ") + e.what(),
                           std::current_exception());
  }
  // A record without "parameters" counts as changed. same_json is used so that a server listing
  // the same keys in another order does not invalidate the tool.
  if (!loaded.is_object() || !loaded.contains("parameters") || !same_json(loaded["parameters"], current_schema))
    throw invocation_error(server_name, tool_name, "loaded input schema has changed");
}

// Recursion has no limit of its own; the log line passes in values whose depth
// sanitize_invocation_value has already bounded. For example, {"n": [1, true, null]} becomes {'n':
// [1, True, None]}.
std::string python_literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    // Unsigned values have their own case because those above the signed 64-bit maximum would not
    // survive the conversion in the case above.
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return pytext::py_float_str(value.get<double>());
    case Json::value_t::string: return pytext::py_repr(text_of(value));
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += python_literal(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += pytext::py_repr(k) + ": " + python_literal(v);
      }
      return out + "}";
    }
    default: return value.dump();
  }
}

// Redaction comes before formatting. Server "files", tool "read" and {"path": "a", "token": "x"}
// give [TOOL] files.read(path='a', token='[REDACTED]'). Arguments that are not an object leave the
// parentheses empty.
std::string mcp_tool_call_log_line(const Json& server_name, const Json& tool_name, const Json& arguments) {
  const Json redacted = sanitize_invocation_value(arguments);
  std::string joined;
  if (redacted.is_object()) {
    for (const auto& [key, value] : redacted.items()) {
      if (!joined.empty()) joined += ", ";
      // Keys need their own pass, as sanitize_invocation_value filters values and copies keys
      // unchanged.
      joined += sanitize_secret_text(key) + "=" + python_literal(value);
    }
  }
  return "[TOOL] " + shown_text(server_name) + "." + shown_text(tool_name) + "(" + joined + ")";
}

rt::awaitable<Json> call_mcp_server(McpSessionPtr session, Json tool_name, Json arguments, Json server_name,
                                    std::optional<rt::Duration> timeout) {
  // Logged before the call, so an attempt that fails or times out still leaves its line.
  logger::get("mcp_toolbox")->info("{}", mcp_tool_call_log_line(server_name, tool_name, arguments));
  const rt::Duration limit = timeout.value_or(std::chrono::seconds(env::MCP_TIMEOUT_SECONDS));
  const std::string name = tool_name.is_string() ? text_of(tool_name) : tool_name.dump();
  try {
    // The lambda holds copies, including the shared session pointer, so the callable does not
    // depend on references into this frame.
    co_return co_await run_with_deadline<Json>([session, name, arguments]() { return session->call_tool(name, arguments); },
                                               limit);
  } catch (const McpTimeoutError&) {
    // A timeout has its own wording because the server may have carried out the action all the
    // same, and the model should not take it for a call that never happened.
    throw invocation_error(server_name, tool_name, "timed out; the action outcome is uncertain and was not retried",
                           std::current_exception());
  } catch (const std::exception& e) {
    throw invocation_error(server_name, tool_name, std::string("invocation failed: ") + e.what(),
                           std::current_exception());
  }
}

// --- result text ----------------------------------------------------------------------------------

std::string format_result_message(const std::string& text, const Json& server_name, const Json& tool_name,
                                  bool is_error) {
  // Picks the sentence around the text: an error flag wins over everything else, a text starting
  // with "returned " is completed with tool and server, and other text goes out unchanged.
  const std::string server = shown_text(server_name);
  const std::string tool = shown_text(tool_name);
  if (is_error) return "MCP server reported an error for tool '" + tool + "' on server '" + server + "': " + text;
  if (text.rfind("returned ", 0) == 0) return "MCP tool '" + tool + "' on server '" + server + "' " + text + ".";
  return text;
}

// Collects the text blocks of a result and falls back to a labelled note when there are none.
// Blocks "a", an image, a text block holding 5, and "b" give "a" and "b" on two lines, then a line
// saying that a malformed block was omitted.
std::string tool_result_text(const Json& result, const Json& server_name, const Json& tool_name) {
  const Json content = mcp_field(result, "content");
  // Either spelling of the flag marks the result as an error.
  const bool is_error = pyjson::py_truthy(mcp_field(result, "isError")) || pyjson::py_truthy(mcp_field(result, "is_error"));
  auto label = [&](const std::string& m) { return format_result_message(m, server_name, tool_name, is_error); };
  if (content.is_null()) return label("returned no text content; result content is unavailable");
  if (!content.is_array()) return label("returned malformed content; expected a list of content blocks");
  std::vector<std::string> texts;
  bool malformed = false;
  for (const auto& block : content) {
    Json type = mcp_field(block, "type");
    // Blocks of other types are skipped without counting as malformed; only a text block whose
    // text is not a string does.
    if (!type.is_string() || text_of(type) != "text") continue;
    Json text = mcp_field(block, "text");
    if (text.is_string())
      texts.push_back(text_of(text));
    else
      malformed = true;
  }
  // An empty string is still a text, so a result with one empty text block does not reach the
  // notes below.
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
    std::string message = label(joined);
    if (malformed) message += "\n" + label("returned malformed text content; malformed block was omitted");
    return message;
  }
  if (malformed) return label("returned malformed text content");
  return label("returned no text content (non-text and structured content is unsupported)");
}

// --- approval -------------------------------------------------------------------------------------

McpInvocationSignature mcp_invocation_signature(const Json& server_name, const Json& tool_name,
                                                const Json& arguments) {
  // A std::map-backed json sorts keys at every level.
  const nlohmann::json sorted = nlohmann::json::parse(arguments.dump());
  // The key uses the raw arguments, not the redacted ones shown to the user, so calls that differ
  // only in a hidden value need separate approvals. {"b": 1, "a": 2} and {"a": 2, "b": 1} give the
  // same key.
  return {server_name.is_string() ? text_of(server_name) : server_name.dump(),
          tool_name.is_string() ? text_of(tool_name) : tool_name.dump(), sorted.dump()};
}

std::string bounded_rationale_display(const std::string& rationale) {
  // Redaction precedes the cut, since a secret cut short might no longer match its pattern, such
  // as "sk-" followed by fewer than 8 characters. The limit counts code points, not bytes.
  return pytext::first_code_points(sanitize_secret_text(rationale), MCP_RATIONALE_MAX_LENGTH);
}

std::string format_mcp_invocation(const Json& server_name, const Json& tool_name, const Json& arguments,
                                  const std::string& rationale) {
  const std::string args_text = display_json(sanitize_invocation_value(arguments));
  // Each part stays on its own line whatever the server or the model put in it.
  std::string text = "Server: " + mcp::one_line(shown_text(server_name)) +
                     "\nTool: " + mcp::one_line(shown_text(tool_name)) +
                     "\nArguments: " + mcp::one_line(sanitize_secret_text(args_text)) +
                     "\n\nReason: " + mcp::one_line(bounded_rationale_display(rationale));
  // The truncation mark is added on top of the limit, so the final text can be slightly longer
  // than it.
  if (pytext::code_point_count(text) > MCP_INVOCATION_DISPLAY_LIMIT)
    text = pytext::first_code_points(text, MCP_INVOCATION_DISPLAY_LIMIT) + "\xE2\x80\xA6 [truncated]";
  return text;
}

// Tries the grounds for running without a prompt first and asks the user last. The parameters are
// references held across that prompt, so the caller must keep them alive and unchanged.
rt::awaitable<std::optional<std::string>> authorize_mcp_invocation(SessionStore& state, const Json& metadata,
                                                                   const Json& arguments,
                                                                   const std::string& rationale) {
  if (tool_counts_read_only(&state, metadata)) co_return std::nullopt;
  WorkflowState& workflow = state.workflow;
  // Tested before the "goal" option, so a run with both set proceeds instead of failing.
  if (workflow.issue.is_object() && workflow.issue.contains("yolo") && pyjson::py_truthy(workflow.issue["yolo"]))
    co_return std::nullopt;
  // Thrown before the remembered approvals are looked at, so an earlier approval does not help a
  // run with this option.
  if (state.cli_options.is_object() && state.cli_options.contains("goal") &&
      pyjson::py_truthy(state.cli_options["goal"]))
    throw std::runtime_error("MCP approval is unavailable; the tool cannot be executed without explicit approval.");
  // Reading a missing key from a const JSON object is undefined, so both are checked before the
  // references are taken.
  if (!metadata.contains("server_name") || !metadata.contains("tool_name"))
    throw std::invalid_argument("MCP tool registry entry has no server_name or tool_name.");
  const Json& server_name = metadata["server_name"];
  const Json& tool_name = metadata["tool_name"];
  McpInvocationSignature signature = mcp_invocation_signature(server_name, tool_name, arguments);
  if (workflow.approved_mcp_invocations.contains(signature)) co_return std::nullopt;
  if (state.tui == nullptr || !state.tui->offers_mcp_tool_approval())
    throw std::runtime_error(
        "MCP action approval is unavailable; the tool cannot be executed without explicit approval.");
  auto [decision, reason] =
      co_await state.tui->request_mcp_tool_approval(format_mcp_invocation(server_name, tool_name, arguments, rationale));
  WorkflowState& now = state.workflow;
  // This answer covers more than the current call: the flag stays on the issue, so later calls
  // that need approval pass the check above without a prompt.
  if (decision == "y") {
    if (!now.issue.is_object()) now.issue = Json::object();
    now.issue["yolo"] = true;
    co_return std::nullopt;
  }
  // Remembers only this server, tool and argument set; the same tool with other arguments prompts
  // again.
  if (decision == "g") {
    now.approved_mcp_invocations.insert(std::move(signature));
    co_return std::nullopt;
  }
  // Every answer not recognised above ends in a denial; this one also hands the user's reason to
  // the model.
  if (decision == "r")
    co_return "MCP action denied by user. Reason: " +
        (reason && !reason->empty() ? *reason : std::string("No reason provided."));
  co_return "MCP action denied by user.";
}

// --- invocation -----------------------------------------------------------------------------------

rt::awaitable<std::string> invoke_mcp_tool(const ToolCallContext& ctx, std::string alias, Json arguments,
                                           Json rationale_value, MCPAccessPolicy mcp_access_policy) {
  // The model's input is checked before any lookup, so a malformed call fails without connecting
  // or prompting.
  const std::string rationale = validate_mcp_rationale(rationale_value);
  if (!arguments.is_object()) throw std::invalid_argument("MCP tool arguments must be an object.");
  // This shared pointer keeps the table alive across the suspensions below, since loaded points
  // into it.
  std::shared_ptr<const Json> scope = loaded_mcp_toolbox(ctx);
  const Json* loaded = nullptr;
  if (scope) {
    auto it = scope->find(alias);
    if (it != scope->end()) loaded = &*it;
  }
  auto [state, loader] = session_context();
  const Json* metadata = state != nullptr ? mcp_registry_entry(state, alias) : nullptr;
  auto [server_name, tool_name] = tool_identity(alias, loaded, metadata);
  // From here on loaded, metadata and state are non-null, as metadata is looked up only when there
  // is a state.
  validate_registry_identity(alias, loaded, metadata, server_name, tool_name);
  // Denied before connecting, so a forbidden call does not reach the server.
  if (mcp_access_policy != MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION && !tool_counts_read_only(state, *metadata))
    co_return "MCP tool invocation denied: policy permits read-only tools only.";
  if (!loader) throw invocation_error(server_name, tool_name, "server is unavailable");
  if (state->tui != nullptr)
    state->tui->set_spinner_action("executing " + (server_name.is_string() ? text_of(server_name) : server_name.dump()) +
                                   "." + (tool_name.is_string() ? text_of(tool_name) : tool_name.dump()));
  McpSessionPtr session = co_await load_invocation_session(loader, server_name, tool_name);
  // Checked ahead of the prompt so that the user is not asked to approve a tool whose schema has
  // already changed.
  co_await verify_loaded_schema(*session, *loaded, server_name, tool_name);
  // A copy: the registry entry may be replaced while the user decides.
  Json current = validate_registry_identity(alias, loaded, mcp_registry_entry(state, alias), server_name, tool_name);
  std::optional<std::string> denial;
  try {
    denial = co_await authorize_mcp_invocation(*state, current, arguments, rationale);
  } catch (const std::exception& e) {
    throw invocation_error(server_name, tool_name, std::string("approval failed: ") + e.what(),
                           std::current_exception());
  }
  // An empty optional means the call may run; a text is the refusal to give to the model.
  if (denial) co_return *denial;
  // The answer may have taken any length of time, so the entry is fetched anew and both checks are
  // repeated just before the call.
  validate_registry_identity(alias, loaded, mcp_registry_entry(state, alias), server_name, tool_name);
  co_await verify_loaded_schema(*session, *loaded, server_name, tool_name);
  co_await rt::checkpoint();
  Json result = co_await call_mcp_server(session, tool_name, arguments, server_name);
  co_return tool_result_text(result, server_name, tool_name);
}

}  // namespace zembra::ai
