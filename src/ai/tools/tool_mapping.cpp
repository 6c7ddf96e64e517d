#include "ai/tools/tool_mapping.hpp"

#include <map>

#include "ai/tools/dir_listing.hpp"

namespace zembra::ai::tools {
namespace {

// Every built-in tool, by its model-visible name. A tool module adds its line here.
std::map<std::string, ToolFunction, std::less<>> builtin_table() {
  std::map<std::string, ToolFunction, std::less<>> table;
  auto add = [&](ToolFunction f) { table[f.name] = std::move(f); };
  add({"dir_listing", dir_listing_tool, {}});
  return table;
}

std::map<std::string, ToolFunction, std::less<>>& table() {
  static std::map<std::string, ToolFunction, std::less<>> t = builtin_table();
  return t;
}

}  // namespace

const ToolFunction* find_tool(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

bool is_builtin_tool(std::string_view name) { return find_tool(name) != nullptr; }

void register_tool(ToolFunction tool) {
  auto name = tool.name;
  table()[name] = std::move(tool);
}

void unregister_tool(std::string_view name) {
  auto& t = table();
  if (auto it = t.find(name); it != t.end()) t.erase(it);
}

}  // namespace zembra::ai::tools
