#pragma once

// Test helpers of the model-calling area: a signed-in session against the stand-in whose relays
// answer from a model script, the opened relay bodies the stand-in received, a log recorder, and
// test tools registered in the tool registry for the duration of a test.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"
#include "support/billing_fixtures.hpp"

namespace zembra::testkit {

class ModelCallFixture : public BillingFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads a model script ({"turns": [...]} or a list of turns) into the stand-in.
  void set_model_script(const Json& script);
  // {"loaded", "pending", "answered", "misses"}.
  Json model_script_status();
  // The opened bodies of the requests to one relay ("openai_relay", ...), oldest first.
  std::vector<Json> relay_bodies(std::string_view relay);
  // The stand-in's record entries of those requests (with "client_stayed" once they ended).
  std::vector<Json> relay_entries(std::string_view relay);

  // Registers a tool for this test (removed in TearDown) and, when `declaration` is not null,
  // its declaration in the tool catalog seam.
  void add_tool(ai::tools::ToolFunction tool, const Json& declaration = nullptr);
  // A declaration {"name", "description", "parameters"} with one required text parameter.
  static Json simple_declaration(const std::string& name, const std::string& parameter);
  // A plain tool "read_note" answering "note <name>", offered through the catalog seam.
  void add_note_tool();
  // A plain tool "boost_on" whose loop effect switches the goal's thinking boost on.
  void add_boost_tool();
  // A summary model's record for a file: "Summary of <what>", "Short <what>", no dependencies or
  // functions.
  static Json summary_record(const std::string& what);
  // The parameters of the analytics events of that name, once at least `at_least` have arrived.
  std::vector<Json> events_named(const std::string& name, std::size_t at_least = 1);

  std::shared_ptr<RecordingSink> sink;

 private:
  std::vector<std::string> tools_;
  int previous_limit_ = 0;
};

}  // namespace zembra::testkit
