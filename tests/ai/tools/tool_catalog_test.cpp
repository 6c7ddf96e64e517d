// The tool catalogue: schema texts, key order and the spinner texts.

#include "ai/tools/tool_catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

TEST(ToolCatalog, SchemasInOrderWithTheirKeys) {
  const Json& schemas = tool_schemas();
  std::vector<std::string> names;
  // A range-for over the array keeps its order, so ElementsAre below pins the position of each
  // tool. Other tests here index the catalogue by number and rely on that.
  for (const auto& s : schemas) names.push_back(s["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("digest_lookup", "file_view", "file_write", "file_remove",
                                            "pattern_replace", "file_patch", "shell_guarded", "shell_open",
                                            "url_reader", "net_search", "dir_listing", "dev_time_update",
                                            "goal_launcher", "mcp_tool_finder", "mcp_tool_fetch",
                                            "mcp_resource_finder", "mcp_resource_view"));
  // These tools have schemas without a "strict" key. dir_listing shows why a schema may need that:
  // it has three properties but requires only folder_path.
  const std::set<std::string> loose{"file_view", "file_patch", "url_reader", "dir_listing"};
  for (const auto& s : schemas) {
    std::string name = s["name"];
    std::vector<std::string> keys;
    // ordered_json yields keys in insertion order, so this checks the order in which they are
    // serialised. A sorted object would put "description" before "name".
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    if (loose.contains(name)) {
      EXPECT_THAT(keys, ::testing::ElementsAre("name", "description", "parameters")) << name;
    } else {
      EXPECT_THAT(keys, ::testing::ElementsAre("name", "description", "parameters", "strict")) << name;
      EXPECT_EQ(s["strict"], true);
      // A strict schema must list each of its properties as required. Comparing the two sizes
      // fails as soon as a property is added to one side only.
      EXPECT_EQ(s["parameters"]["required"].size(), s["parameters"]["properties"].size()) << name;
    }
    std::vector<std::string> pkeys;
    for (const auto& [k, v] : s["parameters"].items()) pkeys.push_back(k);
    EXPECT_THAT(pkeys, ::testing::ElementsAre("type", "properties", "required", "additionalProperties"));
    EXPECT_EQ(s["parameters"]["additionalProperties"], false);
  }
  // The dump is compared as text, so a change of wording, key order or spacing shows up here.
  // Entry 0 stands for the strict form and entry 10 for the loose one.
  EXPECT_EQ(schemas[0].dump(),
            R"({"name":"digest_lookup","description":"Retrieves file summaries for each relative filepath provided. )"
            R"(The summary will contain a short description of the file's contents. If the file contains class or )"
            R"(function definitions, the summary will include a list of those definitions with their names and brief )"
            R"(descriptions. Each summary will also inclu de details about any imports or dependencies the file has.",)"
            R"("parameters":{"type":"object","properties":{"filepaths":{"type":"array","items":{"type":"string"},)"
            R"("description":"List of relative file paths for which to retrieve summaries."}},"required":["filepaths"],)"
            R"("additionalProperties":false},"strict":true})");
  EXPECT_EQ(schemas[10].dump(),
            R"({"name":"dir_listing","description":"Lists the immediate contents of a specified directory together )"
            R"(with short summaries of files and folders. It is particularly useful when you need to explore the )"
            R"(project structure or find specific files.","parameters":{"type":"object","properties":{"folder_path":)"
            R"({"type":"string","description":"Relative path to the folder to list."},"start":{"type":"integer",)"
            R"("description":"1-based starting index for listing entries; defaults to 1."},"end":{"type":"integer",)"
            R"("description":"1-based ending index for listing entries; defaults to 500."}},"required":["folder_path"],)"
            R"("additionalProperties":false}})");
}

TEST(ToolCatalog, ShellDescriptionsCarryTheEnvironment) {
  // An empty first argument leaves "OS=," in the text, which shows that the values are put in as
  // given, with no fallback. Entries 6 and 7 are shell_guarded and shell_open.
  Json s = make_tool_schemas("", "zsh");
  EXPECT_EQ(s[6]["description"],
            "Executes a shell command and returns its output. Environment: OS=, shell=zsh. Not all commands are "
            "allowed, you will be informed if you attempt to execute a disallowed command.");
  EXPECT_EQ(s[7]["description"],
            "Executes any shell command and returns its output. Environment: OS=, shell=zsh. Some commands may require "
            "user permission which could could be denied.");
  // The shared catalogue must be built with the value env_os() reports. The shell name depends on
  // the machine, so the check stops right before it.
  EXPECT_THAT(tool_schemas()[6]["description"].get<std::string>(), ::testing::HasSubstr("OS=" + env_os() + ", shell="));
  EXPECT_FALSE(env_os().empty());
  EXPECT_EQ(SHELL_TIMEOUT, 300);
}

TEST(ToolCatalog, GenericWrappingIsACopy) {
  const Json& wrapped = generic_tool_schemas();
  ASSERT_EQ(wrapped.size(), 17u);
  // The wrapper puts the whole schema, unchanged, under "function" after "type". Entry 3 is
  // file_remove in both arrays, so the order of the tools is kept too.
  EXPECT_EQ(wrapped[3].dump(), Json({{"type", "function"}, {"function", tool_schemas()[3]}}).dump());
}

TEST(ToolCatalog, SpinnerTexts) {
  const auto& map = tool_action_map();
  // The map has fewer entries than the catalogue's 17 and an order of its own: file_remove comes
  // first and file_write last, whereas the catalogue lists file_write before file_remove.
  ASSERT_EQ(map.size(), 15u);
  EXPECT_EQ(map.front().first, "file_remove");
  EXPECT_EQ(map.back().first, "file_write");
  // tool_action returns a pointer, and null means that the tool has no text, as for the last two
  // below. The names in braces are still unfilled in the returned text.
  EXPECT_EQ(*tool_action("file_patch"), "editing {file}");
  EXPECT_EQ(*tool_action("pattern_replace"), "editing {file}");
  EXPECT_EQ(*tool_action("shell_open"), "executing `{cmd}`");
  EXPECT_EQ(*tool_action("net_search"), "googling \"{query}\"");
  EXPECT_EQ(*tool_action("mcp_tool_fetch"), "loading {tool_name} from {server_name}");
  EXPECT_EQ(tool_action("dev_time_update"), nullptr);
  EXPECT_EQ(tool_action("goal_launcher"), nullptr);
}

}  // namespace
}  // namespace zembra::ai::tools
