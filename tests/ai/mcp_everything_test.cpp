// The bridge against a real MCP server (server-everything over stdio, through the MCP client):
// discovery, and a scripted model in the stand-in that loads and calls its tools through the real
// tool loop of each provider family; resources read through the resource tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/mcp_toolbox.hpp"
#include "ai/model_call.hpp"
#include "ai/tool_names.hpp"
#include "ai/tools/mcp_resource_kit.hpp"
#include "ai/tools/mcp_resource_view.hpp"
#include "foundation/build_info.hpp"
#include "foundation/state.hpp"
#include "mcp/mcp_link.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::ai {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Long enough that every alias of its tools passes 64 characters.
const std::string kServer = "everything-server-with-a-long-configured-name";

class McpEverythingTest : public testkit::ModelCallFixture {
 protected:
  void SetUp() override {
    ModelCallFixture::SetUp();
    const auto script = std::filesystem::path(ZEMBRA_DEPS_DIR) /
                        "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    if (!std::filesystem::exists(script)) GTEST_SKIP() << "server-everything is not installed";
    definition = Json{{"type", "stdio"}, {"command", "node"}, {"args", Json::array({script.string(), "stdio"})},
                      {"env", Json::object()}};
    manager = std::make_shared<mcp::McpLinkManager>();
    manager->set_trust_gate([](std::string, Json d) -> rt::awaitable<Json> { co_return d; });
    // Only a safety net: node may take more than the usual ten seconds to start on a busy machine.
    manager->connection_timeout = 60;
    manager->initialization_timeout = 60;
    session().mcp_servers[kServer] = definition;
    McpApplicationHooks h;
    h.acquire_mcp_session = [this](std::string name) -> rt::awaitable<McpSessionPtr> {
      co_return linked_mcp_session(co_await manager->get_session(name, session().mcp_servers[name]));
    };
    h.get_session = [this](std::string name, Json def) -> rt::awaitable<McpSessionPtr> {
      co_return linked_mcp_session(co_await manager->get_session(name, def));
    };
    set_mcp_application_hooks(std::move(h));
    auto failures = run(refresh_mcp_tool_registry(session().mcp_tool_registry, session().mcp_servers,
                                                  mcp_application_hooks().acquire_mcp_session));
    ASSERT_TRUE(failures.empty());
  }
  void TearDown() override {
    if (manager) run(manager->aclose());
    set_mcp_application_hooks({});
    ModelCallFixture::TearDown();
  }

  Json fetch_turn(const std::string& relay, const std::string& tool) {
    return Json{{"relay", relay},
                {"tool_calls", Json::array({Json{{"name", "mcp_tool_fetch"},
                                                 {"arguments", {{"server_name", kServer}, {"tool_name", tool}}}}})}};
  }
  Json call_turn(const std::string& relay, const std::string& tool, Json arguments, const std::string& after) {
    const std::string offered = short_tool_name(mcp_tool_alias(kServer, tool));
    return Json{{"relay", relay},
                {"expect", {{"tool_offered", offered}, {"last_message_contains", after}}},
                {"tool_calls", Json::array({Json{{"name", offered},
                                                 {"arguments", {{"rationale", "Use the server tool"},
                                                                {"arguments", std::move(arguments)}}}}})}};
  }

  Json definition;
  std::shared_ptr<mcp::McpLinkManager> manager;
};

TEST_F(McpEverythingTest, DiscoveryRegistersTheToolsWithTheirHints) {
  const Json& registry = session().mcp_tool_registry;
  const Json echo = registry.value(mcp_tool_alias(kServer, "echo"), Json());
  ASSERT_TRUE(echo.is_object()) << registry.dump();
  EXPECT_EQ(echo["server_name"], kServer);
  EXPECT_EQ(echo["read_only_hint"], true);
  EXPECT_EQ(registry[mcp_tool_alias(kServer, "toggle-simulated-logging")]["read_only_hint"], false);
  for (const auto& [alias, entry] : registry.items()) EXPECT_GT(alias.size(), MAX_TOOL_NAME_LENGTH) << alias;
}

TEST_F(McpEverythingTest, EveryProviderFamilyCallsTheServerThroughItsToolLoop) {
  struct Family {
    std::string relay;
    LlmModel model;
  };
  for (const auto& f : std::vector<Family>{{"generic_relay", LlmModel::CLAUDE_HAIKU_5_5},
                                           {"openai_relay", LlmModel::GPT_6_LUNA_LOW},
                                           {"gemini_relay", LlmModel::GEMINI_3_8_FLASH_HIGH}}) {
    SCOPED_TRACE(f.relay);
    Json script = Json::array();
    script.push_back(fetch_turn(f.relay, "echo"));
    script.push_back(call_turn(f.relay, "echo", {{"message", "hi there"}}, "inputSchema"));
    script.push_back(fetch_turn(f.relay, "get-sum"));
    script.push_back(call_turn(f.relay, "get-sum", {{"a", 2}, {"b", 3}}, "inputSchema"));
    // Arguments the server's schema refuses: the server reports an error, which the model reads.
    script.push_back(call_turn(f.relay, "get-sum", {{"a", "two"}}, "The sum of 2 and 3 is 5."));
    script.push_back(fetch_turn(f.relay, "trigger-long-running-operation"));
    script.push_back(call_turn(f.relay, "trigger-long-running-operation", {{"duration", 1}, {"steps", 2}},
                               "inputSchema"));
    script.push_back(Json{{"relay", f.relay}, {"expect", {{"last_message_contains", "Long running operation completed"}}},
                          {"text", "done"}});
    set_model_script(script);
    ModelParams params;
    params.tools = std::vector<std::string>{};
    EXPECT_EQ(run(model_call({f.model}, "Use the server", params, std::nullopt, false, true, MCPAccessPolicy::READ_ONLY)),
              Json::array({"done"}));
    EXPECT_EQ(model_script_status()["pending"].size(), 0u) << model_script_status().dump(2);
    const std::string all = [&] {
      std::string text;
      for (const auto& body : relay_bodies(f.relay)) text += body.dump();
      return text;
    }();
    EXPECT_THAT(all, HasSubstr("Echo: hi there"));
    EXPECT_THAT(all, HasSubstr("MCP server reported an error for tool 'get-sum' on server '" + kServer + "': "));
  }
}

TEST_F(McpEverythingTest, ResourcesAreListedAndRead) {
  auto session_ptr = run(configured_server_session(kServer, definition));
  auto resources = run(tools::all_server_resources(*session_ptr));
  ASSERT_FALSE(resources.empty());
  const std::string uri = resources[0]["uri"].get<std::string>();
  const Json reply = Json::parse(run(tools::mcp_resource_view(kServer, uri)));
  ASSERT_EQ(reply["contents"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["contents"][0]["uri"], uri);
  EXPECT_TRUE(reply["contents"][0].contains("text") || reply["contents"][0].contains("blob_base64")) << reply.dump();
}

}  // namespace
}  // namespace zembra::ai
