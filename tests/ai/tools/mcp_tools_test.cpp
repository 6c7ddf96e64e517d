// The four MCP model tools: the tool search (its own model call in the stand-in, verification and
// the read-only classification), the tool loading tool, the resource search with its catalog
// cache, and the resource reading tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/mcp_toolbox.hpp"
#include "ai/model_call.hpp"
#include "ai/tools/mcp_resource_finder.hpp"
#include "ai/tools/mcp_resource_kit.hpp"
#include "ai/tools/mcp_resource_view.hpp"
#include "ai/tools/mcp_tool_fetch.hpp"
#include "ai/tools/mcp_tool_finder.hpp"
#include "../mcp_fake_server.hpp"
#include "foundation/state.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using testing_mcp::FakeServer;
using testing_mcp::tool_entry;

class McpModelToolsTest : public testkit::ModelCallFixture {
 protected:
  void SetUp() override {
    ModelCallFixture::SetUp();
    McpApplicationHooks h;
    h.acquire_mcp_session = [this](std::string name) -> rt::awaitable<McpSessionPtr> {
      auto it = servers.find(name);
      if (it == servers.end()) throw std::runtime_error("MCP server '" + name + "' could not be reached.");
      co_return it->second;
    };
    h.get_session = [this](std::string name, Json) -> rt::awaitable<McpSessionPtr> {
      auto it = servers.find(name);
      if (it == servers.end()) throw std::runtime_error("MCP server '" + name + "' could not be reached.");
      co_return it->second;
    };
    set_mcp_application_hooks(std::move(h));
  }
  void TearDown() override {
    set_mcp_application_hooks({});
    ModelCallFixture::TearDown();
  }
  std::shared_ptr<FakeServer> add_server(const std::string& name, Json tools = Json::array()) {
    auto s = std::make_shared<FakeServer>();
    s->tools = std::move(tools);
    servers[name] = s;
    session().mcp_servers[name] = Json{{"command", "x"}};
    return s;
  }
  void discover() {
    run(refresh_mcp_tool_registry(session().mcp_tool_registry, session().mcp_servers,
                                  mcp_application_hooks().acquire_mcp_session));
  }
  // The search model answers once with these candidates.
  void search_answers(Json candidates) {
    set_model_script(Json::array({Json{{"relay", "openai_relay"}, {"final_reply", {{"candidates", candidates}}}}}));
  }

  std::map<std::string, std::shared_ptr<FakeServer>> servers;
};

Json candidate(const std::string& server, const std::string& tool, bool guess) {
  return Json{{"server_name", server}, {"tool_name", tool}, {"read_only_guess", guess}};
}

TEST_F(McpModelToolsTest, ToolSearchAnswersWithoutAModelWhenItCan) {
  EXPECT_EQ(run(mcp_tool_finder("   ")), "Describe the capability you want to find.");
  EXPECT_EQ(run(mcp_tool_finder(5)), MCP_TOOL_SEARCH_FAILURE);
  EXPECT_EQ(run(mcp_tool_finder("find docs")), "No MCP tools are currently available.");
  EXPECT_TRUE(relay_bodies("openai_relay").empty());
}

TEST_F(McpModelToolsTest, ToolSearchVerifiesCandidatesAndClassifiesFromTheServerNotTheGuess) {
  Json tools = Json::array();
  for (int i = 0; i < 12; ++i) tools.push_back(tool_entry("t" + std::to_string(i), "Tool " + std::to_string(i)));
  tools[0]["annotations"] = Json{{"readOnlyHint", true}};
  tools[1]["description"] = std::string(800, 'd');
  add_server("docs", tools);
  discover();

  Json candidates = Json::array({candidate("docs", "t1", true), candidate("docs", "t0", false),
                                 candidate("docs", "t1", false), candidate("DOCS", "t2", true),
                                 candidate("docs", "nope", true)});
  for (int i = 2; i < 12; ++i) candidates.push_back(candidate("docs", "t" + std::to_string(i), true));
  search_answers(candidates);
  const std::string out = run(mcp_tool_finder(std::string(1500, 'q')));
  const Json matches = Json::parse(out);
  // Only the first ten candidates are looked at: t1, t0 and t2..t6 survive.
  ASSERT_EQ(matches.size(), 7u);
  EXPECT_EQ(matches[0]["tool_name"], "t1");
  EXPECT_EQ(matches[0]["description"], std::string(800, 'd'));
  // The guess is shown, but a tool counts as read-only only by its trusted server's declaration.
  EXPECT_EQ(matches[0]["read_only_guess"], true);
  EXPECT_EQ(matches[0]["read_only"], false);
  EXPECT_EQ(matches[1], Json::parse(R"({"server_name": "docs", "tool_name": "t0", "description": "Tool 0",
                                        "read_only_hint": true, "read_only_guess": false, "read_only": true})"));
  EXPECT_THAT(out, HasSubstr("\", \"tool_name\": "));
  const Json& registry = session().mcp_tool_registry;
  EXPECT_EQ(registry[mcp_tool_alias("docs", "t0")]["read_only"], true);
  EXPECT_EQ(registry[mcp_tool_alias("docs", "t1")]["read_only"], false);
  EXPECT_FALSE(registry[mcp_tool_alias("docs", "t9")].contains("read_only"));

  const auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string prompt = bodies[0]["call_params"]["input"].dump();
  EXPECT_THAT(prompt, HasSubstr("Capability request: " + std::string(1000, 'q') + "\\n"));
  EXPECT_THAT(prompt, HasSubstr(std::string(500, 'd') + "\\\""));
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr(std::string(501, 'd'))));
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr("readOnlyHint")));
}

TEST_F(McpModelToolsTest, ToolSearchFailuresAreFixedSentences) {
  add_server("docs", Json::array({tool_entry("t")}));
  discover();
  search_answers(Json::array());
  EXPECT_EQ(run(mcp_tool_finder("x")), MCP_TOOL_SEARCH_NO_MATCHES);
  set_model_script(Json::array());  // every candidate model fails
  EXPECT_EQ(run(mcp_tool_finder("x")), MCP_TOOL_SEARCH_FAILURE);
  EXPECT_FALSE(session().mcp_tool_registry[mcp_tool_alias("docs", "t")].contains("read_only"));
}

TEST_F(McpModelToolsTest, ToolFetchReturnsTheCompleteDefinition) {
  Json tool = tool_entry("lire", "Lit un fichier \xC3\xA9t\xC3\xA9");
  tool["title"] = "Lire";
  tool["_meta"] = Json{{"x", 1}};
  add_server("caf\xC3\xA9", Json::array({tool}));
  discover();
  ToolCallContext ctx;
  auto token = begin_mcp_tool_scope_in(ctx);
  const std::string out = run(mcp_tool_fetch(ctx, "caf\xC3\xA9", "lire"));
  const std::string alias = mcp_tool_alias("caf\xC3\xA9", "lire");
  EXPECT_EQ(out, "{\"name\": \"" + alias + "\", \"description\": \"Lit un fichier \xC3\xA9t\xC3\xA9\", "
                 "\"inputSchema\": {\"type\": \"object\"}, \"title\": \"Lire\", \"_meta\": {\"x\": 1}, "
                 "\"callable_name\": \"" + alias + "\", \"server_name\": \"caf\xC3\xA9\", \"tool_name\": \"lire\"}");
  EXPECT_TRUE(loaded_mcp_toolbox(ctx)->contains(alias));
  EXPECT_THROW(run(mcp_tool_fetch(ctx, "caf\xC3\xA9", "ecrire")), std::domain_error);
  end_mcp_tool_scope_in(ctx, token);
}

// --- resources -------------------------------------------------------------------------------

TEST_F(McpModelToolsTest, ResourceListingPagesAndRefusesBadCursors) {
  FakeServer s;
  s.resource_pages[""] = Json::parse(R"({"resources": [{"uri": "a"}], "nextCursor": "c1"})");
  s.resource_pages["c1"] = Json::parse(R"({"resources": [], "nextCursor": null, "next_cursor": "c2"})");
  s.resource_pages["c2"] = Json::parse(R"({"resources": [{"uri": "b"}], "nextCursor": ""})");
  EXPECT_EQ(run(all_server_resources(s)).size(), 2u);
  for (const char* page : {R"({"resources": [], "nextCursor": 3})", R"({"resources": "x"})", R"({})"}) {
    FakeServer bad;
    bad.resource_pages[""] = Json::parse(page);
    EXPECT_THROW(run(all_server_resources(bad)), std::exception) << page;
  }
  FakeServer loop;
  loop.resource_pages[""] = Json::parse(R"({"resources": [], "nextCursor": "c1"})");
  loop.resource_pages["c1"] = Json::parse(R"({"resources": [], "nextCursor": "c2"})");
  loop.resource_pages["c2"] = Json::parse(R"({"resources": [], "nextCursor": "c1"})");
  try {
    run(all_server_resources(loop));
    FAIL();
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "MCP resource pagination is invalid.");
  }
  EXPECT_EQ(resource_metadata(Json::parse(R"({"size": 3, "mime_type": "text/plain", "x": 1, "name": "n"})")),
            Json::parse(R"({"name": "n", "mimeType": "text/plain", "size": 3})"));
}

TEST_F(McpModelToolsTest, ResourceViewSerialisesContents) {
  auto docs = add_server("docs");
  docs->contents["file:///a"] = Json::parse(R"({"contents": [
    {"uri": "file:///a", "mimeType": "text/plain", "text": ""},
    {"uri": "file:///b", "text": "t", "blob": "YWJj"},
    {"uri": "file:///c", "mime_type": "image/png", "blob": "iVBO"},
    {"uri": "file:///d", "annotations": {"x": 1}}]})");
  docs->contents[" file:///e "] = Json::parse(R"({"contents": "text"})");
  EXPECT_EQ(run(mcp_resource_view("docs", "file:///a")),
            "{\"contents\": [{\"uri\": \"file:///a\", \"mimeType\": \"text/plain\", \"text\": \"\"}, "
            "{\"uri\": \"file:///b\", \"text\": \"t\"}, "
            "{\"uri\": \"file:///c\", \"mimeType\": \"image/png\", \"blob_base64\": \"iVBO\"}, "
            "{\"uri\": \"file:///d\", \"content\": \"No supported text or binary payload was returned.\"}]}");
  EXPECT_EQ(run(mcp_resource_view("docs", " file:///e ")), "MCP server returned an invalid resource response.");
  EXPECT_EQ(docs->reads.back(), " file:///e ");
  EXPECT_EQ(run(mcp_resource_view("nowhere", "  ")), "A non-empty resource URI is required.");
  EXPECT_EQ(run(mcp_resource_view("DOCS", "file:///a")), "MCP server is not configured.");
  EXPECT_EQ(run(mcp_resource_view("", "file:///a")), "MCP server is not configured.");
  EXPECT_EQ(run(mcp_resource_view("docs", "file:///missing")), "Unable to read the requested MCP resource.");
}

TEST_F(McpModelToolsTest, ResourceSearchCachesCatalogsAndVerifiesPicks) {
  auto docs = add_server("docs");
  docs->resources = Json::array();
  for (int i = 0; i < 12; ++i)
    docs->resources.push_back(Json{{"uri", "doc://" + std::to_string(i)}, {"name", "\xD0\x94\xD0\xBE\xD0\xBA " + std::to_string(i)}});
  docs->resources.push_back(Json{{"uri", std::string(2001, 'u')}});
  docs->resources.push_back(Json{{"uri", "doc://sized"}, {"size", true}, {"description", std::string(600, 'z')}});
  add_server("down");
  servers.erase("down");

  EXPECT_EQ(run(mcp_resource_finder(" ")), "Describe the resource you want to find.");
  Json picks = Json::array();
  for (int i = 0; i < 5; ++i) picks.push_back(Json{{"server_name", "docs"}, {"uri", "nowhere://" + std::to_string(i)}});
  picks.push_back(Json{{"server_name", "docs"}, {"uri", "doc://0"}});
  picks.push_back(Json{{"server_name", "docs"}, {"uri", "doc://0"}});
  for (int i = 1; i < 12; ++i) picks.push_back(Json{{"server_name", "docs"}, {"uri", "doc://" + std::to_string(i)}});
  set_model_script(Json::array({Json{{"relay", "openai_relay"}, {"final_reply", {{"candidates", picks}}}},
                                Json{{"relay", "openai_relay"}, {"final_reply", {{"candidates", Json::array()}}}}}));
  const std::string out = run(mcp_resource_finder("docs"));
  const Json matches = Json::parse(out);
  ASSERT_EQ(matches.size(), 10u);
  EXPECT_EQ(matches[0], Json::parse(R"({"server_name": "docs", "uri": "doc://0", "name": "Док 0"})"));
  EXPECT_EQ(matches[9]["uri"], "doc://9");
  EXPECT_THAT(out, HasSubstr("\xD0\x94\xD0\xBE\xD0\xBA"));
  const std::string prompt = relay_bodies("openai_relay")[0]["call_params"]["input"].dump();
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr(std::string(2001, 'u'))));
  EXPECT_THAT(prompt, HasSubstr(std::string(500, 'z') + "\\\""));
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr("\\\"size\\\"")));

  // The catalog is listed once per server; the failed server is tried again.
  EXPECT_EQ(run(mcp_resource_finder("docs")), MCP_RESOURCE_SEARCH_NO_MATCHES);
  EXPECT_EQ(docs->resource_lists, 1);
  EXPECT_EQ(session().mcp_resource_cache.count("docs"), 1u);
  EXPECT_EQ(session().mcp_resource_cache.count("down"), 0u);
}

}  // namespace
}  // namespace zembra::ai::tools
