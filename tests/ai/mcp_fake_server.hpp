#pragma once

// An in-process MCP server session for the bridge's unit tests: scripted tool pages, recorded
// requests, and calls answered by a function (or left hanging).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/mcp_toolbox.hpp"

namespace zembra::ai::testing_mcp {

using Json = nlohmann::ordered_json;

class FakeServer : public McpServerSession {
 public:
  // Pages of tools/list by the cursor that asks for them ("" for the first page). Set `tools` for
  // a single page.
  std::map<std::string, Json> pages;
  Json tools = Json::array();
  std::vector<std::optional<std::string>> list_cursors;
  std::vector<std::pair<std::string, Json>> calls;
  std::function<Json(const std::string&, const Json&)> on_call;
  bool hang = false;
  std::optional<std::string> hang_listing_at;  // the cursor whose tools/list page never comes
  std::map<std::string, Json> resource_pages;
  Json resources = Json::array();
  std::map<std::string, Json> contents;  // uri -> resources/read result
  std::vector<std::string> reads;
  int resource_lists = 0;

  rt::awaitable<Json> list_tools(std::optional<std::string> cursor) override {
    list_cursors.push_back(cursor);
    if (hang_listing_at && cursor == hang_listing_at) co_await rt::sleep(std::chrono::hours(1));
    if (pages.empty()) co_return Json{{"tools", tools}};
    auto it = pages.find(cursor.value_or(""));
    if (it == pages.end()) throw std::runtime_error("unknown cursor");
    co_return it->second;
  }
  rt::awaitable<Json> call_tool(std::string name, Json arguments) override {
    calls.emplace_back(name, arguments);
    if (hang) co_await rt::sleep(std::chrono::hours(1));
    if (on_call) co_return on_call(name, arguments);
    co_return Json::parse(R"({"content": [{"type": "text", "text": "done"}]})");
  }
  rt::awaitable<Json> list_resources(std::optional<std::string> cursor) override {
    ++resource_lists;
    if (resource_pages.empty()) co_return Json{{"resources", resources}};
    auto it = resource_pages.find(cursor.value_or(""));
    if (it == resource_pages.end()) throw std::runtime_error("unknown cursor");
    co_return it->second;
  }
  rt::awaitable<Json> read_resource(std::string uri) override {
    reads.push_back(uri);
    auto it = contents.find(uri);
    if (it == contents.end()) throw std::runtime_error("MCP server 'docs' returned a malformed response.");
    co_return it->second;
  }
};

// A tool listing entry with an object schema.
inline Json tool_entry(const std::string& name, const std::string& description = "",
                       Json schema = Json{{"type", "object"}}) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

}  // namespace zembra::ai::testing_mcp
