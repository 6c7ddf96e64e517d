/*
 * Joins the built-in tool catalog with declarations and action texts added at run time, which are
 * kept in function-local statics. Readers get copies built at each call, so an addition shows up
 * at the next read, and clear_test_additions brings back the plain catalog.
 */
#include "ai/tool_catalog_seam.hpp"

#include "ai/tools/tool_catalog.hpp"

#include <map>
#include <vector>

namespace zembra::ai::tool_catalog_seam {

namespace {

using Json = nlohmann::ordered_json;

// The built-in tools' schemas and spinner texts come from the tool catalog.
Json catalog_schemas() { return tools::tool_schemas(); }
std::optional<std::string> catalog_action(std::string_view name) {
  if (const std::string* text = tools::tool_action(name)) return *text;
  return std::nullopt;
}

std::vector<Json>& test_schemas() {
  static std::vector<Json> schemas;
  return schemas;
}
// std::less<> lets tool_action look up a string_view without building a string.
std::map<std::string, std::string, std::less<>>& test_actions() {
  static std::map<std::string, std::string, std::less<>> actions;
  return actions;
}

}  // namespace

Json tool_schemas() {
  Json all = catalog_schemas();
  for (const auto& s : test_schemas()) all.push_back(s);
  return all;
}

Json generic_tool_schemas() {
  Json out = Json::array();
  for (auto& declaration : tool_schemas()) {
    Json wrapped = Json::object();
    wrapped["type"] = "function";
    // Moving leaves the catalog intact, because tool_schemas() returned its own copy.
    wrapped["function"] = std::move(declaration);
    out.push_back(std::move(wrapped));
  }
  return out;
}

std::optional<std::string> tool_action(std::string_view tool_name) {
  // An added text wins over the catalog's for the same name.
  if (auto it = test_actions().find(tool_name); it != test_actions().end()) return it->second;
  return catalog_action(tool_name);
}

void add_test_schema(Json declaration) { test_schemas().push_back(std::move(declaration)); }
void set_test_action(std::string tool_name, std::string action) { test_actions()[std::move(tool_name)] = std::move(action); }
void clear_test_additions() {
  test_schemas().clear();
  test_actions().clear();
}

}  // namespace zembra::ai::tool_catalog_seam
