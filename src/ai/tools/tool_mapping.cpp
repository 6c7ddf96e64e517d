/*
 * Keeps the process-wide map from tool name to tool function and answers lookups in it. The map is
 * filled with the built-in tools on first access, and lookup, registration and removal all work on
 * that one instance. Small lambdas adapt tools that take separate values: they pull the required
 * arguments out of the call's JSON and throw std::invalid_argument when one is missing. The map
 * has no lock, so adding or removing a tool must not overlap with other use of it.
 */
#include "ai/tools/tool_mapping.hpp"

#include <map>
#include <stdexcept>

#include "ai/tools/net_search.hpp"
#include "ai/tools/shell_guarded.hpp"
#include "ai/tools/shell_open.hpp"

#include "ai/tools/dev_time_update.hpp"
#include "ai/tools/digest_lookup.hpp"
#include "ai/tools/dir_listing.hpp"
#include "ai/tools/file_patch.hpp"
#include "ai/tools/file_remove.hpp"
#include "ai/tools/file_view.hpp"
#include "ai/tools/file_write.hpp"
#include "ai/tools/final_reply.hpp"
#include "ai/tools/goal_launcher.hpp"
#include "ai/tools/pattern_replace.hpp"
#include "ai/tools/url_reader.hpp"

#include "ai/tools/mcp_resource_finder.hpp"
#include "ai/tools/mcp_resource_view.hpp"
#include "ai/tools/mcp_tool_fetch.hpp"
#include "ai/tools/mcp_tool_finder.hpp"

namespace zembra::ai::tools {
namespace {

// A required text argument of a tool call, given by name.
std::string text_argument(const nlohmann::ordered_json& args, std::string_view tool, std::string_view name) {
  auto it = args.is_object() ? args.find(name) : args.end();
  // Arguments that are no object, such as null or an array, are reported like an object without
  // the key.
  if (!args.is_object() || it == args.end())
    throw std::invalid_argument(std::string(tool) + "() missing 1 required positional argument: '" + std::string(name) + "'");
  // Nothing is converted: 5 or null under the key is refused, while an empty string passes.
  if (!it->is_string())
    throw std::invalid_argument(std::string(tool) + "() argument '" + std::string(name) + "' must be a string");
  return it->get<std::string>();
}

// A required argument of any JSON kind (the MCP tools judge the kind themselves).
nlohmann::ordered_json any_argument(const nlohmann::ordered_json& args, std::string_view tool, std::string_view name) {
  auto it = args.is_object() ? args.find(name) : args.end();
  if (!args.is_object() || it == args.end())
    throw std::invalid_argument(std::string(tool) + "() missing 1 required positional argument: '" + std::string(name) + "'");
  // A key holding null counts as present and is passed on as null.
  return *it;
}

// Every built-in tool, by its model-visible name. A tool module adds its line here.
std::map<std::string, ToolFunction, std::less<>> builtin_table() {
  std::map<std::string, ToolFunction, std::less<>> table;
  // std::move is only a cast, so f.name is still intact when it is copied as the key; the move
  // happens in the assignment after that.
  auto add = [&](ToolFunction f) { table[f.name] = std::move(f); };
  // The braces fill name, plain, async in that order, and {} leaves a slot empty. The lambda is no
  // coroutine, so a bad argument throws from the call itself, before there is an awaitable.
  add({"shell_guarded", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         return shell_guarded(text_argument(args, "shell_guarded", "command"));
       }});
  add({"net_search", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         return net_search(text_argument(args, "net_search", "query"));
       }});
  add({"shell_open", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         // C++ leaves the evaluation order of the two arguments open, so with both missing either
         // may be the one named.
         return shell_open(text_argument(args, "shell_open", "command"), text_argument(args, "shell_open", "reason"));
       }});
  add({"dir_listing", dir_listing_tool, {}});
  add({"file_view", file_view_tool, {}});
  add({"file_write", {}, file_write_tool});
  add({"file_patch", {}, file_patch_tool});
  add({"pattern_replace", {}, pattern_replace_tool});
  add({"file_remove", {}, file_remove_tool});
  add({"dev_time_update", dev_time_update_tool, {}});
  add({"final_reply", final_reply_tool, {}});
  add({"digest_lookup", {}, digest_lookup_tool});
  add({"url_reader", url_reader_tool, {}});
  add({"goal_launcher", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         return goal_launcher_tool(text_argument(args, "goal_launcher", "goal"));
       }});
  add({"mcp_tool_finder", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         return mcp_tool_finder(any_argument(args, "mcp_tool_finder", "query"));
       }});
  add({"mcp_tool_fetch", {}, [](const ToolCallContext& ctx, const nlohmann::ordered_json& args) {
         return mcp_tool_fetch(ctx, any_argument(args, "mcp_tool_fetch", "server_name"),
                               any_argument(args, "mcp_tool_fetch", "tool_name"));
       }});
  add({"mcp_resource_finder", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         return mcp_resource_finder(any_argument(args, "mcp_resource_finder", "query"));
       }});
  add({"mcp_resource_view", {}, [](const ToolCallContext&, const nlohmann::ordered_json& args) {
         return mcp_resource_view(any_argument(args, "mcp_resource_view", "server"),
                                  any_argument(args, "mcp_resource_view", "uri"));
       }});
  return table;
}

std::map<std::string, ToolFunction, std::less<>>& table() {
  // A function-local static is built on the first call, so use during static initialisation
  // elsewhere still finds a filled map.
  static std::map<std::string, ToolFunction, std::less<>> t = builtin_table();
  return t;
}

}  // namespace

const ToolFunction* find_tool(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  // The pointer leads into a map node: it survives changes to other names, but dangles once this
  // name is unregistered.
  return it == t.end() ? nullptr : &it->second;
}

// Asks the live map, so tools added by register_tool count too.
bool is_builtin_tool(std::string_view name) { return find_tool(name) != nullptr; }

void register_tool(ToolFunction tool) {
  auto name = tool.name;
  // An existing entry is overwritten and not kept, so unregistering the name later does not bring
  // a built-in back.
  table()[name] = std::move(tool);
}

void unregister_tool(std::string_view name) {
  auto& t = table();
  // An unknown name is ignored.
  if (auto it = t.find(name); it != t.end()) t.erase(it);
}

}  // namespace zembra::ai::tools
