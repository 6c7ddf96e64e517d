// MCP tools as a user meets them during a goal: the project configures server-everything, the
// user trusts it, and the scripted coding model searches for a tool, loads it and calls it. The
// approval prompt shows the arguments with their secrets redacted; D refuses (the model is told),
// Y runs the tool and its result reaches the model.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mcp_toolbox.hpp"
#include "foundation/build_info.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string kServer = "everything";
const std::string kTool = "toggle-simulated-logging";
const std::string kSecret = "sk-live1234567890abcdef";

// One scripted answer of the relay to a request whose body holds `marker`.
Json scripted(const std::string& marker, Json expect_extra, Json reply) {
  Json expect = {{"body_contains", marker}};
  for (const auto& [k, v] : expect_extra.items()) expect[k] = v;
  Json turn = {{"relay", "openai_relay"}, {"expect", expect}};
  for (const auto& [k, v] : reply.items()) turn[k] = v;
  return turn;
}

Json coding(Json expect_extra, Json reply) { return scripted("CODE_WRITER_INSTRUCTIONS", std::move(expect_extra), std::move(reply)); }
Json chatting(Json expect_extra, Json reply) { return scripted("CHAT_INSTRUCTIONS", std::move(expect_extra), std::move(reply)); }

// The search model's answer: the logging toggle, which the server does not declare read-only.
Json search_finds_the_toggle() {
  return Json{{"relay", "openai_relay"},
              {"expect", {{"body_contains", "Capability request: turn logging on"}}},
              {"final_reply", {{"candidates", Json::array({Json{{"server_name", kServer}, {"tool_name", kTool},
                                                                  {"read_only_guess", true}}})}}}};
}

Json call(const std::string& name, Json arguments) {
  return Json{{"tool_calls", Json::array({Json{{"name", name}, {"arguments", std::move(arguments)}}})}};
}

class McpBridgeInTmux : public GoalInTmux {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    const auto script = std::filesystem::path(ZEMBRA_DEPS_DIR) /
                        "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    if (!std::filesystem::exists(script)) GTEST_SKIP() << "server-everything is not installed";
    server_ = {{"command", "node"}, {"args", Json::array({script.string(), "stdio"})}};
    write_config();
  }

  void write_config() {
    write_text(project() / ".zembra" / "mcp.json", Json{{"mcpServers", {{kServer, server_}}}}.dump(2));
  }

  // A chat in which the model searches for the logging toggle, loads it and calls it; `after_call`
  // is what the chat model must see once its call has been handled, and `reply` its closing text.
  void script_chat_calling_the_toggle(const std::string& after_call, const std::string& reply) {
    const std::string alias = ai::mcp_tool_alias(kServer, kTool);
    load_script(Json::array({
        chatting({{"last_message_contains", "Please turn logging on"}}, call("mcp_tool_finder", {{"query", "turn logging on"}})),
        search_finds_the_toggle(),
        chatting({{"last_message_contains", kTool}}, call("mcp_tool_fetch", {{"server_name", kServer}, {"tool_name", kTool}})),
        chatting({{"tool_offered", alias}},
                 call(alias, {{"rationale", "The user asked for logging"}, {"arguments", Json::object()}})),
        chatting({{"last_message_contains", after_call}}, {{"text", reply}}),
    }));
  }

  void chat(TmuxSession& app, const std::string& text) {
    app.type("/chat");
    app.send_keys({"Enter"});
    ASSERT_TRUE(app.wait_for_text("How can I help?", 60s)) << app.last_screen();
    app.type(text);
    app.send_keys({"C-s"});
  }

  Json server_;

  // The user trusts the project's server when asked.
  void trust_server(TmuxSession& app) {
    ASSERT_TRUE(app.wait_for_text("Trust it and start it?", 60s)) << app.last_screen();
    app.send_keys({"y"});
    ASSERT_TRUE(app.wait_for_text("is trusted for this project.")) << app.last_screen();
  }
};

TEST_F(McpBridgeInTmux, SearchLoadApproveAndCallDuringAGoal) {
  const std::string alias = ai::mcp_tool_alias(kServer, kTool);
  load_script(Json::array({
      coding(Json::object(), call("mcp_tool_finder", {{"query", "turn logging on"}})),
      search_finds_the_toggle(),
      coding({{"last_message_contains", "\"read_only\": false"}},
             call("mcp_tool_fetch", {{"server_name", kServer}, {"tool_name", kTool}})),
      coding({{"last_message_contains", "callable_name"}, {"tool_offered", alias}},
             call(alias, {{"rationale", "Turn on logging to watch the run"},
                          {"arguments", {{"api_key", kSecret}, {"note", "first try"}}}})),
      coding({{"last_message_contains", "MCP action denied by user."}},
             call(alias, {{"rationale", "Turn on logging, it is needed"},
                          {"arguments", {{"api_key", kSecret}, {"note", "second try"}}}})),
      coding({{"last_message_contains", "Started simulated"}}, call("file_write", {{"filepath", "app.py"}, {"contents", kGoalAppGreet}})),
      coding({{"last_message_contains", "Successfully wrote"}}, {{"final_reply", app_deltas_reply("Added greet(name).")}}),
  }));
  auto app = start();
  trust_server(*app);
  run_goal_to_acceptance(*app);

  ASSERT_TRUE(app->wait_for_text("(R) Deny, and provide a reason.", 120s)) << app->last_screen() << script_state().dump(2);
  std::string screen = app->capture();
  EXPECT_NE(screen.find("MCP action approval required:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Tool: " + kTool), std::string::npos) << screen;
  EXPECT_NE(screen.find("\"api_key\": \"[REDACTED]\""), std::string::npos) << screen;
  EXPECT_EQ(screen.find(kSecret), std::string::npos) << screen;
  app->send_keys({"d"});

  ASSERT_TRUE(app->wait_for_text("second try", 90s)) << app->last_screen() << script_state().dump(2);
  ASSERT_TRUE(app->wait_for_text("(R) Deny, and provide a reason.")) << app->last_screen();
  app->send_keys({"y"});

  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  bool denied = false, ran = false;
  for (const auto& output : tool_outputs()) {
    denied = denied || output == "MCP action denied by user.";
    ran = ran || output.find("Started simulated") != std::string::npos;
    EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
  }
  EXPECT_TRUE(denied);
  EXPECT_TRUE(ran);
}

// The chat's MCP calls are held to read-only tools: one the server does not declare read-only is
// refused (the model is told), unless the user marked the whole server read-only, shown when trusted.
TEST_F(McpBridgeInTmux, ChatRefusesAToolThatIsNotReadOnly) {
  script_chat_calling_the_toggle("MCP tool invocation denied: policy permits read-only tools only.",
                                 "The chat may not change the server's logging.");
  auto app = start();
  trust_server(*app);
  chat(*app, "Please turn logging on");
  ASSERT_TRUE(app->wait_for_text("The chat may not change the server's logging.", 120s))
      << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  for (const auto& output : tool_outputs()) EXPECT_EQ(output.find("Started simulated"), std::string::npos) << output;
}

TEST_F(McpBridgeInTmux, ChatRunsAToolOfAServerTheUserMarkedReadOnly) {
  server_["read_only"] = true;
  write_config();
  script_chat_calling_the_toggle("Started simulated", "Logging is on now.");
  auto app = start();
  ASSERT_TRUE(app->wait_for_text("Trust it and start it?", 60s)) << app->last_screen();
  // The question wraps on the screen: its words are compared with single blanks between them.
  std::string question;
  for (char c : app->capture()) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) question += c;
    else if (!question.empty() && question.back() != ' ') question += ' ';
  }
  EXPECT_NE(question.find("runs the command node "), std::string::npos) << question;
  EXPECT_NE(question.find(", and marks all its tools read-only (they run without asking). Trust it"), std::string::npos)
      << question;
  app->send_keys({"y"});
  ASSERT_TRUE(app->wait_for_text("is trusted for this project.")) << app->last_screen();
  chat(*app, "Please turn logging on");
  ASSERT_TRUE(app->wait_for_text("Logging is on now.", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(app->capture().find("MCP action approval required:"), std::string::npos);
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
}

}  // namespace
}  // namespace zembra::test
