#include "support/model_fixtures.hpp"

#include "ai/tool_catalog_seam.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"

namespace zembra::testkit {

void ModelCallFixture::SetUp() {
  BillingFixture::SetUp();
  server().control("DELETE", "/_standin/model-script");
  sink = std::make_shared<RecordingSink>();
  logger::add_sink(sink);
  // Kept so that a test may change the limit freely; TearDown puts this value back.
  previous_limit_ = ai::default_max_tool_calls();
  sign_in();
}

void ModelCallFixture::TearDown() {
  ai::set_default_max_tool_calls(previous_limit_);
  for (const auto& name : tools_) ai::tools::unregister_tool(name);
  tools_.clear();
  ai::tool_catalog_seam::clear_test_additions();
  logger::remove_sink(sink);
  BillingFixture::TearDown();
}

void ModelCallFixture::set_model_script(const Json& script) { server().control("POST", "/_standin/model-script", script); }

ModelCallFixture::Json ModelCallFixture::model_script_status() { return server().control("GET", "/_standin/model-script"); }

std::vector<ModelCallFixture::Json> ModelCallFixture::relay_bodies(std::string_view relay) { return function_calls(relay); }

std::vector<ModelCallFixture::Json> ModelCallFixture::relay_entries(std::string_view relay) {
  std::vector<Json> out;
  // "openai_relay" gives "/v1_19_openai_relay"; the whole path must match, so a longer relay name
  // with the same beginning is not taken in.
  const std::string path = "/v1_19_" + std::string(relay);
  for (const auto& r : server().requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

void ModelCallFixture::add_tool(ai::tools::ToolFunction tool, const Json& declaration) {
  // The name is copied before the next line moves the tool away; TearDown needs it to unregister
  // the tool.
  tools_.push_back(tool.name);
  ai::tools::register_tool(std::move(tool));
  if (!declaration.is_null()) ai::tool_catalog_seam::add_test_schema(declaration);
}

ModelCallFixture::Json ModelCallFixture::summary_record(const std::string& what) {
  Json r = Json::object();
  r["summary"] = "Summary of " + what;
  r["short_summary"] = "Short " + what;
  r["dependencies"] = Json::array();
  r["functions"] = Json::array();
  return r;
}

ModelCallFixture::Json ModelCallFixture::simple_declaration(const std::string& name, const std::string& parameter) {
  Json properties = Json::object();
  properties[parameter] = Json{{"type", "string"}};
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  // For ("read_note", "name") this is ["name"], matching the single key under "properties".
  parameters["required"] = Json::array({parameter});
  Json d = Json::object();
  d["name"] = name;
  d["description"] = "Test tool " + name + ".";
  d["parameters"] = std::move(parameters);
  return d;
}

void ModelCallFixture::add_note_tool() {
  add_tool(ai::tools::ToolFunction{"read_note",
                                   [](const ai::ToolCallContext&, const Json& args) {
                                     // Arguments {"name": "a"} give "note a"; without a name the
                                     // answer is "note ?".
                                     return ai::tools::ToolResult{"note " + args.value("name", std::string("?")), {}};
                                   },
                                   {}},
           simple_declaration("read_note", "name"));
}

void ModelCallFixture::add_boost_tool() {
  add_tool(ai::tools::ToolFunction{"boost_on",
                                   [](const ai::ToolCallContext&, const Json&) {
                                     ai::tools::ToolResult r{"boosted", {}};
                                     // Only queued here: the flag changes when the result's
                                     // effects are run, and the goal is looked up at that moment.
                                     r.apply_on_loop.push_back([] { get_issue()["thinking_boost"] = true; });
                                     return r;
                                   },
                                   {}},
           simple_declaration("boost_on", "why"));
}

std::vector<ModelCallFixture::Json> ModelCallFixture::events_named(const std::string& name, std::size_t at_least) {
  std::vector<Json> out;
  settle([&] {
    // The condition may be tried repeatedly, and each try reads the events from the start, so
    // without this they would be collected twice.
    out.clear();
    for (const auto& e : analytics_events())
      if (e["name"] == name) out.push_back(e["params"]);
    return out.size() >= at_least;
  });
  return out;
}

}  // namespace zembra::testkit
