/*
 * Runs one tool call for a model: it blocks repeats, sets the spinner text, runs the tool and
 * limits its output. tool_dispatch turns the arguments into a comparable text and checks it
 * against the record in ctx.tool_repeat, which start_tool_call_session renews. An async tool is
 * awaited directly, whereas a plain one goes through run_plain, which runs it on a worker and
 * applies its session changes back on the loop. Spinner errors are swallowed, while reaching the
 * repeat limit throws to the caller.
 */
#include "ai/tool_dispatch.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

#include "ai/mcp_bridge_seam.hpp"
#include "ai/tool_catalog_seam.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/crypto/file_hash.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai {

namespace {

using Json = nlohmann::ordered_json;

// The text of an argument for the spinner; a missing one is empty, a non-text one an error.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("spinner argument is not text: ") + key);
  return it->get<std::string>();
}

// The folder placeholder takes the argument as given; a value that is not text shows as Python's
// str() would show it.
std::string folder_arg(const Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("folder_path");
  if (it == args.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

void show_spinner_action(const std::string& tool_name, const Json& args) {
  try {
    auto action = tool_catalog_seam::tool_action(tool_name);
    if (!action || action->empty()) return;
    std::string text = detail::process_action_placeholders(*action, args);
    SessionStore* state = try_get_state();
    if (state == nullptr || state->tui == nullptr) return;
    state->tui->set_spinner_action(text);
  } catch (const std::exception&) {
    // A spinner text that cannot be made never stops the call.
  }
}

rt::awaitable<std::string> run_plain(const ToolCallContext& ctx, const tools::ToolFunction& tool, const Json& args) {
  auto result = std::make_shared<std::optional<tools::ToolResult>>();
  auto work = [result, fn = tool.plain, ctx, args]() -> rt::awaitable<void> {
    // The job takes copies of the function, context and arguments, so the worker holds no
    // references into this frame. The context's shared pointers still point to the same state.
    auto job = [fn, ctx, args]() { return fn(ctx, args); };
    tools::ToolResult r = co_await rt::run_blocking(std::move(job));
    // Back on the loop: the session changes the tool made.
    for (auto& effect : r.apply_on_loop)
      if (effect) effect();
    r.apply_on_loop.clear();
    result->emplace(std::move(r));
  };
  rt::Task task = rt::spawn(std::move(work), "tool:" + tool.name);
  // C++ forbids co_await inside a catch handler, so the flag carries the cancellation out to the
  // wait below.
  bool cancelled = false;
  try {
    co_await rt::join(task);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // The worker cannot be stopped: let it finish and its effects land, then go on cancelling.
    while (!co_await rt::wait_done(task, std::chrono::hours(1))) {
    }
    throw rt::Cancelled{};
  }
  co_return std::move((*result)->text);
}

}  // namespace

namespace detail {

// Gives equal arguments equal text whatever their key order: {"b":1,"a":2} and {"a":2,"b":1} both
// become {"a":2,"b":1}. Text that is not valid UTF-8 makes dump throw, which tool_dispatch
// handles.
std::string serialize_tool_params(const Json& params) {
  // nlohmann's plain json keeps object keys sorted (byte order, which is code point order in UTF-8).
  nlohmann::json sorted = nlohmann::json::parse(params.dump());
  return sorted.dump(-1, ' ', true);
}

std::string sanitize_arg(std::string_view arg) {
  std::string text(arg);
  for (char& c : text)
    if (c == '\n') c = ' ';
  // The width counts code points, not bytes, and the "..." comes on top of it.
  if (pytext::code_point_count(text) > SPINNER_ARG_WIDTH) return pytext::first_code_points(text, SPINNER_ARG_WIDTH) + "...";
  return text;
}

// With filepath "src/a.cpp", "Reading {file}" becomes "Reading a.cpp"; a doubled brace stands for
// one literal brace. The arguments are read up front, so one that is not text, folder_path aside,
// throws even if the action has no place for it.
std::string process_action_placeholders(std::string_view action, const Json& args) {
  // Every placeholder the catalogue's spinner texts may use, with the argument it shows (the tool
  // recipe in ARCHITECTURE.md names them too).
  std::string filepath = text_arg(args, "filepath");
  std::map<std::string, std::string, std::less<>> values;
  auto slash = filepath.rfind('/');
  values["file"] = slash == std::string::npos ? filepath : filepath.substr(slash + 1);
  values["folder"] = folder_arg(args);
  values["cmd"] = sanitize_arg(text_arg(args, "command"));
  values["query"] = sanitize_arg(text_arg(args, "query"));
  values["url"] = sanitize_arg(text_arg(args, "url"));
  values["server_name"] = sanitize_arg(text_arg(args, "server_name"));
  values["tool_name"] = sanitize_arg(text_arg(args, "tool_name"));
  values["server"] = sanitize_arg(text_arg(args, "server"));

  std::string out;
  for (std::size_t i = 0; i < action.size(); ++i) {
    char c = action[i];
    if (c == '{') {
      if (i + 1 < action.size() && action[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      auto close = action.find('}', i);
      if (close == std::string_view::npos) throw std::invalid_argument("unbalanced brace in spinner text");
      auto name = action.substr(i + 1, close - i - 1);
      auto it = values.find(name);
      // An unknown name gives the whole action back as it was, dropping the replacements made so
      // far.
      if (it == values.end()) return std::string(action);
      // Inserted text is not scanned again, so braces in an argument stay as they are.
      out += it->second;
      i = close;
    } else if (c == '}') {
      if (i + 1 < action.size() && action[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::invalid_argument("unbalanced brace in spinner text");
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace detail

// Puts in a new record rather than clearing the old one, so context copies that share the old
// record do not see it change.
void start_tool_call_session(ToolCallContext& ctx) { ctx.tool_repeat = std::make_shared<ToolRepeatState>(); }

rt::awaitable<std::string> tool_dispatch(ToolCallContext& ctx, const tools::ToolFunction& tool, const Json& args) {
  auto log = logger::root();
  if (!ctx.tool_repeat) ctx.tool_repeat = std::make_shared<ToolRepeatState>();
  ToolRepeatState& record = *ctx.tool_repeat;
  const std::string& tool_name = tool.name;

  std::string params_json;
  try {
    params_json = detail::serialize_tool_params(args);
  } catch (const std::exception& e) {
    log->debug("Failed to JSON serialize tool params; falling back to str: {}", e.what());
    // This fallback replaces bad UTF-8 and keeps the keys in the order given, so reordered
    // arguments count as different here.
    params_json = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // For this tool the hash stands in for the arguments in the record and in the repeat messages.
  const std::string repeat_params = tool_name == INVOKE_MCP_TOOL ? platform::file_hash::sha256_hex(params_json) : params_json;
  const bool is_mcp_loader = tool_name == MCP_TOOL_FETCH;

  if (!is_mcp_loader && record.last_tool == tool_name && record.last_params_json == repeat_params) {
    // The first call counted as 1, so with a limit of 3 the second identical call in a row is
    // blocked and the third throws.
    const int count = ++record.count;
    if (count >= TOOL_REPEAT_LIMIT) {
      const std::string text = "Repeated tool call limit reached: " + tool_name + " with parameters " + repeat_params + ".";
      log->error(text);
      throw ZembraToolCallRepeatError(text);
    }
    log->warn("Repeated tool call detected: {} with parameters {}.", tool_name, repeat_params);
    co_return "BLOCKED: Tool calls that are identical to the previous call are not allowed: " + tool_name +
        " with parameters " + repeat_params + ".";
  }
  // Recorded before the tool runs, so a call that fails still blocks an identical one after it. A
  // loader call is recorded too, so the same call made before and after it is not a repeat.
  record.last_tool = tool_name;
  record.last_params_json = repeat_params;
  record.count = 1;

  show_spinner_action(tool_name, args);

  std::string result;
  if (tool.async) {
    result = co_await tool.async(ctx, args);
  } else if (tool.plain) {
    result = co_await run_plain(ctx, tool, args);
  } else {
    throw std::logic_error("tool " + tool_name + " has no function");
  }

  // A result exactly at the limit passes; a longer one is replaced whole, not cut. The loader's
  // output is not limited.
  if (!is_mcp_loader && pytext::code_point_count(result) > TOOL_OUTPUT_CHAR_LIMIT) {
    co_return "Tool output is over " + std::to_string(TOOL_OUTPUT_CHAR_LIMIT) +
        " characters, modify your request to reduce the output length.";
  }
  co_return result;
}

}  // namespace zembra::ai
