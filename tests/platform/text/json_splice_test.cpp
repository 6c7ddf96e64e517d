/*
 * Checks that array text built item by item, and members spliced into a document as ready-made
 * text, equal byte for byte what serialising the whole document gives.
 */
#include "platform/text/json_splice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& j) { return j.dump(-1, ' ', true); }

TEST(JsonSplice, ArrayTextMatchesTheSerialisedArray) {
  json_splice::ArrayText array;
  EXPECT_EQ(array.text(), "[]");
  const Json items = Json::parse(R"([{"role": "user", "content": "caf\u00e9 \ud83d\ude00 \"q\" \\ \n"},
    {"type": "function_call", "arguments": "{\"a\": 1}"}, 3, null, [1, [2]], "x"])");
  for (const auto& item : items) array.push_back(item);
  EXPECT_TRUE(array.has_text());
  EXPECT_EQ(array.text(), dump(items));
  EXPECT_EQ(array.items(), items);
  const Json doc = {{"call_params", {{"model", "m"}}}};
  Json whole = doc;
  whole["call_params"]["input"] = items;
  EXPECT_EQ(array.dump_as_member(doc, {"call_params", "input"}), dump(whole));
}

TEST(JsonSplice, AnItemThatCannotBeSerialisedGivesUpTheTextButKeepsTheItems) {
  json_splice::ArrayText array;
  array.push_back(Json("fine"));
  array.push_back(Json(std::string("bad \xff utf-8")));
  array.push_back(Json("after"));
  EXPECT_FALSE(array.has_text());
  // Empty text marks the lost serialisation and differs from "[]", the text of an empty array; the
  // item added after the bad one is still kept.
  EXPECT_EQ(array.text(), "");
  EXPECT_EQ(array.items().size(), 3u);
}

TEST(JsonSplice, MemberSplicedEqualsTheWholeDump) {
  const Json raw_value = Json::parse(R"([{"content": "\u00fcber"}, {"n": 2}])");
  struct Case {
    const char* name;
    Json doc;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      {"nested, member added last", Json::parse(R"({"call_params": {"model": "m", "tools": [1]}, "llm": "x"})"),
       {"call_params", "input"}},
      {"nested, member replaced in place", Json::parse(R"({"call_params": {"input": null, "tools": []}})"),
       {"call_params", "input"}},
      {"top level", Json::parse(R"({"a": 1})"), {"input"}},
      {"a string equal to the place holder elsewhere",
       Json{{"call_params", Json{{"note", "\x01splice\x02\x03"}}}}, {"call_params", "input"}},
  };
  for (const auto& c : cases) {
    Json expected = c.doc;
    Json* node = &expected;
    // Stops one step before the last name, so node is the object that holds the member. Assigning
    // there appends a new member or overwrites an old one in place, because ordered_json keeps
    // insertion order.
    for (std::size_t i = 0; i + 1 < c.path.size(); ++i) node = &(*node)[c.path[i]];
    (*node)[c.path.back()] = raw_value;
    EXPECT_EQ(json_splice::dump_with_member(c.doc, c.path, dump(raw_value)), dump(expected)) << c.name;
  }
}

TEST(JsonSplice, MissingObjectOnThePathIsRefused) {
  // First call_params is absent, then it is a number; neither is turned into an object on the way.
  EXPECT_THROW(json_splice::dump_with_member(Json::object(), {"call_params", "input"}, "[]"), std::invalid_argument);
  EXPECT_THROW(json_splice::dump_with_member(Json{{"call_params", 1}}, {"call_params", "input"}, "[]"),
               std::invalid_argument);
}

}  // namespace
