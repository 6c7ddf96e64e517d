#pragma once

// Test helpers of the planning stages: a signed-in session against the stand-in (whose relays
// answer from a model script) with a goal record, project files on disk, and readers for what a
// stage sent: the prompt, the model it asked first and the tools it offered. Expected prompts are
// fixture files under tests/fixtures/planning/, where "{TREE}", "{MANIFEST}" and "{OVERVIEW}"
// stand for the sections built by the project-file helpers (tested on their own).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tool_catalog_seam.hpp"
#include "ai/tool_loop.hpp"
#include "foundation/build_info.hpp"
#include "foundation/state.hpp"
#include "goal/issue_builder.hpp"
#include "index/codebase.hpp"
#include "index/file_manifest.hpp"
#include "platform/text/pytext.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::testkit {

class PlanningStageFixture : public ModelCallFixture {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    ModelCallFixture::SetUp();
    session().workflow.issue = issue_builder::issue_builder("Add a greet() function");
    add_project_file("src/app.py", "print('hi')\n");
    add_project_file("README.md", "# Demo\n");
    // The stages name tools that other work declares; a stand-in declaration lets the offered
    // list show every name a stage asked for.
    std::set<std::string> declared;
    for (const auto& d : ai::tool_catalog_seam::tool_schemas()) declared.insert(d.value("name", std::string()));
    for (const char* name : {"dir_listing", "digest_lookup", "file_view", "shell_guarded", "url_reader", "net_search",
                             "dev_time_update", "mcp_tool_finder", "mcp_resource_finder", "mcp_tool_fetch",
                             "mcp_resource_view"}) {
      if (!declared.count(name)) ai::tool_catalog_seam::add_test_schema(simple_declaration(name, "x"));
    }
  }

  Json& issue() { return session().workflow.issue; }

  void add_project_file(const std::string& rel, const std::string& text) {
    root_.write(rel, text);
    session().project.project_files.push_back(rel);
  }

  // One scripted turn answering with a final reply (any model of the relay).
  static Json final_reply_turn(const Json& arguments, std::string relay = "openai_relay") {
    return Json{{"relay", std::move(relay)}, {"final_reply", arguments}};
  }
  static Json text_turn(const std::string& text, std::string relay = "openai_relay") {
    return Json{{"relay", std::move(relay)}, {"text", text}};
  }

  // The first request a stage sent through the OpenAI-shaped relay.
  Json first_request() {
    auto bodies = relay_bodies("openai_relay");
    if (bodies.empty()) throw std::runtime_error("no request reached the openai relay");
    return bodies.front();
  }
  std::string sent_prompt() {
    const Json input = first_request()["call_params"]["input"];
    return input.at(0).at("content").get<std::string>();
  }
  std::string first_model() { return first_request()["llm_model_name"].get<std::string>(); }
  std::vector<std::string> offered_tools() {
    std::vector<std::string> names;
    const Json body = first_request();
    if (!body["call_params"].contains("tools")) return names;
    for (const auto& t : body["call_params"]["tools"]) names.push_back(t.value("name", std::string("?")));
    return names;
  }

  // The offered names apart from the MCP ones, and whether the MCP finder was offered.
  std::set<std::string> offered_builtin_tools() {
    std::set<std::string> out;
    for (const auto& name : offered_tools())
      if (!name.starts_with("mcp_")) out.insert(name);
    return out;
  }
  bool offered_mcp_finder() {
    for (const auto& name : offered_tools())
      if (name == "mcp_tool_finder") return true;
    return false;
  }

  // The fixture file's text with its placeholders filled in.
  static std::string expected_prompt(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fill = {}) {
    std::string text = pytext::read_file(std::string(ZEMBRA_SOURCE_DIR) + "/tests/fixtures/planning/" + std::string(name));
    for (const auto& [key, value] : fill) {
      const std::string mark = "{" + key + "}";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    }
    return text;
  }

  // The fill-ins "TREE" (the folders-only tree with summaries) and "MANIFEST" (of the goal's
  // files) as the project stands now.
  std::vector<std::pair<std::string, std::string>> sections() {
    std::string tree;
    const auto lines = run(codebase::build_tree(session().project.project_files, true, true));
    for (std::size_t i = 0; i < lines.size(); ++i) tree += (i ? "\n" : "") + lines[i];
    return {{"TREE", tree},
            {"MANIFEST", run(file_manifest::file_manifest(issue()["files"].get<std::vector<std::string>>()))}};
  }

  template <class T>
  T run_stage(asio::awaitable<T> op) {
    return run(std::move(op));
  }
};

}  // namespace zembra::testkit
