/*
 * Checks the tool declaration that tells a model how to call final_reply, built from a record such
 * as Selections or TaskSequence. The model family decides whether the declaration is wrapped under
 * "function", flat or bare. Two helpers are also tested on hand-made schemas: remove_defs returns
 * a copy with each reference replaced by its definition, and inject_add_props closes maps in
 * place. Each result belongs to its caller, who may change it without affecting later
 * declarations.
 */
#include "ai/final_reply_schema.hpp"

#include <gtest/gtest.h>

namespace zembra::ai {
namespace {

using Json = nlohmann::ordered_json;

// Returns the names in stored order. ordered_json keeps the order of insertion, so the tests can
// fix the order in which the keys are sent.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Walks maps and lists to any depth and compares key names only. A string value that reads "$ref"
// does not count.
bool holds_key_anywhere(const Json& j, const std::string& key) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items())
      if (k == key || holds_key_anywhere(v, key)) return true;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (holds_key_anywhere(v, key)) return true;
  }
  return false;
}

TEST(FinalReplySchema, ThreeFamilyFormsWithTheirKeyOrder) {
  const Json flat = final_reply_schema(Selections, LlmFamily::OPENAI);
  EXPECT_EQ(keys(flat), (std::vector<std::string>{"name", "description", "parameters", "type", "strict"}));
  EXPECT_EQ(flat["parameters"]["additionalProperties"], false);

  const Json bare = final_reply_schema(Selections, LlmFamily::GEMINI);
  // The Gemini form has neither "type" nor "strict".
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"name", "description", "parameters"}));

  const Json wrapped = final_reply_schema(Selections);
  EXPECT_EQ(keys(wrapped), (std::vector<std::string>{"type", "function"}));
  EXPECT_EQ(keys(wrapped["function"]), (std::vector<std::string>{"name", "description", "parameters", "strict"}));
  // Without a family the result is the wrapped form, the same as for Anthropic.
  EXPECT_EQ(wrapped, final_reply_schema(Selections, LlmFamily::ANTHROPIC));
  EXPECT_EQ(wrapped["function"]["description"],
            "Use this tool to construct the final response to the user. Its output should be returned to the user "
            "as the final answer.");
}

TEST(FinalReplySchema, NestedRecordsAreInlinedAndClosed) {
  const Json d = final_reply_schema(TaskSequence);
  const Json& params = d["function"]["parameters"];
  EXPECT_FALSE(holds_key_anywhere(d, "$defs"));
  EXPECT_FALSE(holds_key_anywhere(d, "$ref"));
  const Json& item = params["properties"]["tasks"]["items"];
  ASSERT_TRUE(item.is_object());
  // All seven fields of the nested record are required, and the record is closed to extra keys
  // just like the outer one.
  EXPECT_EQ(item["properties"].size(), 7u);
  EXPECT_EQ(item["required"].size(), 7u);
  EXPECT_EQ(item["additionalProperties"], false);
  EXPECT_EQ(params["additionalProperties"], false);
}

TEST(FinalReplySchema, RemoveDefsCopiesEachUseAndDropsEveryDefsKey) {
  // "$defs" occurs in three roles here: the definitions at the top, an empty map inside X, and a
  // property that merely has that name. All three are removed. The description beside the "$ref"
  // is lost as well, because the definition replaces the whole node.
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {"a": {"$ref": "#/$defs/X", "description": "dropped"}, "b": {"$ref": "#/$defs/X"},
                   "$defs": {"type": "string"}},
    "$defs": {"X": {"type": "object", "properties": {"v": {"type": "integer"}}, "$defs": {}}}
  })");
  Json out = detail::remove_defs(schema);
  EXPECT_FALSE(holds_key_anywhere(out, "$defs"));
  EXPECT_EQ(out["properties"]["a"], Json::parse(R"({"type": "object", "properties": {"v": {"type": "integer"}}})"));
  detail::inject_add_props(out["properties"]["a"]);
  EXPECT_FALSE(out["properties"]["b"].contains("additionalProperties"));  // an independent copy
  EXPECT_TRUE(schema["properties"]["a"].contains("$ref"));                  // the input is untouched
}

TEST(FinalReplySchema, InjectMarksEveryMapHoldingProperties) {
  // A map is marked when it has a key "properties", whatever the value is, even the number 1.
  // Inside x[0] the map under "properties" has a key of that name itself, so it is marked too.
  Json data = Json::parse(R"({"properties": 1, "x": [{"properties": {"properties": {"properties": {}}}}]})");
  detail::inject_add_props(data);
  EXPECT_EQ(data["additionalProperties"], false);
  EXPECT_EQ(data["x"][0]["additionalProperties"], false);
  EXPECT_EQ(data["x"][0]["properties"]["additionalProperties"], false);
}

TEST(FinalReplySchema, CyclicAndDanglingReferencesAreRefused) {
  // A contains itself, so copying the definition into each use would never end. A reference to a
  // name without a definition is refused with the same exception type.
  EXPECT_THROW(detail::remove_defs(Json::parse(R"({"$defs": {"A": {"items": {"$ref": "#/$defs/A"}}},
                                                   "items": {"$ref": "#/$defs/A"}})")),
               std::invalid_argument);
  EXPECT_THROW(detail::remove_defs(Json::parse(R"({"items": {"$ref": "#/$defs/Missing"}})")), std::invalid_argument);
}

TEST(FinalReplySchema, EachCallReturnsItsOwnMaps) {
  Json a = final_reply_schema(Proposal);
  Json b = final_reply_schema(Proposal);
  EXPECT_EQ(a, b);
  // Changes one result and then builds a third. It must still equal the untouched second one, so
  // no shared template was altered.
  a["function"]["name"] = "changed";
  EXPECT_EQ(final_reply_schema(Proposal), b);
}

}  // namespace
}  // namespace zembra::ai
