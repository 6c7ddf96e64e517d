// A scripted model in the stand-in loads an MCP tool and calls it through the real tool loop of
// each provider family: the loaded tool is offered under a name of at most 64 characters, the
// call reaches the server once, and its result goes back to the model. Also the generic caller's
// handling of empty turns and empty final replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/mcp_toolbox.hpp"
#include "ai/model_call.hpp"
#include "ai/tool_names.hpp"
#include "foundation/reply_models.hpp"
#include "foundation/state.hpp"
#include "mcp_fake_server.hpp"
#include "platform/text/pyjson.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::ai {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using testing_mcp::FakeServer;
using testing_mcp::tool_entry;

const std::string kServer = "a-server-with-a-rather-long-configured-name";

class McpToolLoopTest : public testkit::ModelCallFixture {
 protected:
  void SetUp() override {
    ModelCallFixture::SetUp();
    server = std::make_shared<FakeServer>();
    server->tools = Json::array({tool_entry(
        "echo", "Echoes the message back.",
        Json::parse(R"({"type": "object", "properties": {"message": {"type": "string"}}, "required": ["message"]})"))});
    server->tools[0]["annotations"] = Json{{"readOnlyHint", true}};
    server->on_call = [](const std::string&, const Json& args) {
      return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "echo: " + args.value("message", std::string())}}})}};
    };
    McpApplicationHooks h;
    h.acquire_mcp_session = [this](std::string) -> rt::awaitable<McpSessionPtr> { co_return server; };
    set_mcp_application_hooks(std::move(h));
    session().mcp_servers[kServer] = Json{{"command", "x"}};
    run(refresh_mcp_tool_registry(session().mcp_tool_registry, session().mcp_servers,
                                  mcp_application_hooks().acquire_mcp_session));
    alias = mcp_tool_alias(kServer, "echo");
    offered = short_tool_name(alias);
  }
  void TearDown() override {
    set_mcp_application_hooks({});
    ModelCallFixture::TearDown();
  }

  Json script_for(const std::string& relay) {
    Json script = Json::array();
    script.push_back(Json{{"relay", relay},
                          {"tool_calls", Json::array({Json{{"name", "mcp_tool_fetch"},
                                                           {"arguments", {{"server_name", kServer}, {"tool_name", "echo"}}}}})}});
    script.push_back(Json{{"relay", relay},
                          {"expect", {{"tool_offered", offered}}},
                          {"tool_calls", Json::array({Json{{"name", offered},
                                                           {"arguments", {{"rationale", "Echo the greeting"},
                                                                          {"arguments", {{"message", "hi"}}}}}}})}});
    script.push_back(Json{{"relay", relay}, {"expect", {{"last_message_contains", "echo: hi"}}}, {"text", "done"}});
    return script;
  }

  Json call(LlmModel model) {
    ModelParams params;
    params.tools = std::vector<std::string>{};
    return run(model_call({model}, "Greet", params, std::nullopt, false, true, MCPAccessPolicy::READ_ONLY));
  }

  std::shared_ptr<FakeServer> server;
  std::string alias, offered;
};

TEST_F(McpToolLoopTest, EveryProviderFamilyLoadsAndCallsALongNamedTool) {
  ASSERT_GT(alias.size(), MAX_TOOL_NAME_LENGTH);
  struct Family {
    std::string relay;
    LlmModel model;
  };
  for (const auto& f : std::vector<Family>{{"generic_relay", LlmModel::CLAUDE_HAIKU_5_5},
                                           {"openai_relay", LlmModel::GPT_6_LUNA_LOW},
                                           {"gemini_relay", LlmModel::GEMINI_3_8_FLASH_HIGH}}) {
    SCOPED_TRACE(f.relay);
    server->calls.clear();
    set_model_script(script_for(f.relay));
    EXPECT_EQ(call(f.model), Json::array({"done"}));
    EXPECT_EQ(model_script_status()["pending"].size(), 0u);
    ASSERT_EQ(server->calls.size(), 1u);
    EXPECT_EQ(server->calls[0], std::make_pair(std::string("echo"), Json{{"message", "hi"}}));
    // The tool is declared and called under its short name only (the full alias shows only in the
    // definition that mcp_tool_fetch returned as text).
    const auto bodies = relay_bodies(f.relay);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_THAT(bodies[1].dump(), HasSubstr("\"name\":\"" + offered + "\""));
    for (const auto& body : bodies) EXPECT_THAT(body.dump(), ::testing::Not(HasSubstr("\"name\":\"" + alias + "\"")));
  }
  // The loaded tool ended with its model call.
  EXPECT_TRUE(run(load_provider_mcp_toolbox_in(ToolCallContext{}, std::vector<std::string>{}, "generic")).second.empty());
}

TEST_F(McpToolLoopTest, TwoAliasesWhoseShortFormsCollideFailTheRequest) {
  ToolNameMap names;
  const std::string a = alias;
  const Json declarations = Json::array({Json{{"name", a}}, Json{{"name", short_tool_name(a)}}});
  EXPECT_THROW(names.shorten(declarations), std::domain_error);
  const Json generic = names.shorten(Json::array({Json{{"type", "function"}, {"function", {{"name", a}}}}}));
  EXPECT_EQ(generic[0]["function"]["name"], short_tool_name(a));
  EXPECT_EQ(names.full_name(short_tool_name(a)), a);
}

const ReplyModel EmptyReply{"EmptyReply", {}};

TEST_F(McpToolLoopTest, GenericCallerNeverSendsAnEmptyTurnAndAnswersAnEmptyFinalReply) {
  set_model_script(Json::parse(R"([
    {"relay": "generic_relay", "text": ""},
    {"relay": "generic_relay", "tool_calls": [{"name": "final_reply", "arguments": {}}]},
    {"relay": "generic_relay", "text": "still nothing"}])"));
  ModelParams params;
  params.response_format = &EmptyReply;
  ModelCallOptions options;
  options.max_tool_calls = 3;
  run(model_call({LlmModel::CLAUDE_HAIKU_5_5}, "Reply", params, std::nullopt, false, false, MCPAccessPolicy::READ_ONLY,
                 options));
  const auto bodies = relay_bodies("generic_relay");
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& m : bodies[1]["call_params"]["messages"])
    EXPECT_FALSE(m["role"] == "assistant" && !pyjson::py_truthy(m.value("content", Json())) &&
                 !pyjson::py_truthy(m.value("tool_calls", Json())))
        << m.dump();
  const Json& last = bodies[2]["call_params"]["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["content"], "Tool returned no output.");
}

}  // namespace
}  // namespace zembra::ai
