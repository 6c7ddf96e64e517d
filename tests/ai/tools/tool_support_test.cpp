// The renderings in which the shell tools answer the model, and the schema wrappers.
#include "ai/tools/tool_support.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using namespace zembra::ai::tools;
using Json = nlohmann::ordered_json;

TEST(ShellRenderings, ShellErrorIsTheSevenLineFailureRecord) {
  // The record keeps its full set of keys even on failure: stdout is empty, the message stands in
  // stderr, and returncode is null because there is no exit status to give.
  EXPECT_EQ(shell_error("ls", "Empty command received."),
            "{\n"
            "  \"command\": \"ls\",\n"
            "  \"stdout\": \"\",\n"
            "  \"stderr\": \"Empty command received.\",\n"
            "  \"returncode\": null,\n"
            "  \"error\": true\n"
            "}");
  EXPECT_EQ(shell_error("caf\xc3\xa9 \"x\"", "a\\b\n"),
            "{\n  \"command\": \"caf\\u00e9 \\\"x\\\"\",\n  \"stdout\": \"\",\n  \"stderr\": \"a\\\\b\\n\",\n"
            "  \"returncode\": null,\n  \"error\": true\n}");
}

TEST(ShellRenderings, RunRecordIsRenderedWholeInItsOwnOrder) {
  Json record = Json::object();
  record["command"] = "sleep 9";
  record["stdout"] = "\xf0\x9f\x98\x80/\x7f";
  record["stderr"] = "";
  record["returncode"] = -15;
  record["timed_out"] = true;
  record["error"] = "Command timed out after 300 seconds";
  EXPECT_EQ(process_shell_output(record),
            "{\n  \"command\": \"sleep 9\",\n  \"stdout\": \"\\ud83d\\ude00/\\u007f\",\n  \"stderr\": \"\",\n"
            "  \"returncode\": -15,\n  \"timed_out\": true,\n  \"error\": \"Command timed out after 300 seconds\"\n}");
  // The keys are deliberately out of alphabetical order, so sorting would show. Empty containers
  // stay on one line, and each level of nesting adds two spaces.
  Json nested = Json::object();
  nested["z"] = Json::object();
  nested["a"] = Json::array();
  nested["m"] = Json::array({1, Json::object({{"k", nullptr}})});
  EXPECT_EQ(process_shell_output(nested),
            "{\n  \"z\": {},\n  \"a\": [],\n  \"m\": [\n    1,\n    {\n      \"k\": null\n    }\n  ]\n}");
  // Only an object counts as a record; even an empty array is refused.
  EXPECT_THROW(process_shell_output(Json::array()), std::invalid_argument);
}

TEST(SchemaWrappers, WrapDeepCopiesInBothForms) {
  const Json schemas = Json::parse(R"([
    {"name": "shell_guarded", "description": "d", "parameters": {"type": "object", "properties": {}}, "strict": true},
    {"name": "odd", "type": "custom", "parameters": {}}
  ])");
  // The flat form moves "type" to the front and adds "function" where it is missing. The second
  // schema brings its own type, "custom", and keeps it.
  Json flat = openai_shim(schemas);
  EXPECT_EQ(flat.dump(), R"([{"type":"function","name":"shell_guarded","description":"d","parameters":{"type":"object","properties":{}},"strict":true},{"type":"custom","name":"odd","parameters":{}}])");
  Json nested = generic_shim(schemas);
  EXPECT_EQ(nested[0].dump(), R"({"type":"function","function":{"name":"shell_guarded","description":"d","parameters":{"type":"object","properties":{}},"strict":true}})");
  // Both results are changed after the wrapping. The source must stay as it was, or one caller's
  // edit would reach the others that use the same schemas.
  flat[0]["parameters"]["properties"]["x"] = 1;
  nested[0]["function"]["parameters"]["type"] = "changed";
  EXPECT_EQ(schemas[0]["parameters"].dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(openai_shim(Json::array()), Json::array());
  EXPECT_EQ(generic_shim(Json::array()), Json::array());
  // The flat form merges keys into each entry and so needs an object. The nested form only places
  // the entry under "function" and takes a number as well.
  EXPECT_THROW(openai_shim(Json::array({1})), std::invalid_argument);
  EXPECT_EQ(generic_shim(Json::array({1})).dump(), R"([{"type":"function","function":1}])");
}

}  // namespace
