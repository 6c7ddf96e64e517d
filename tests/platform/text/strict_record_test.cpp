/*
 * Checks records declared as lists of typed fields: the JSON schemas they produce, the problems
 * they report for a value, and the declarations they refuse. The constant records at the top refer
 * to one another and serve nearly all the tests. One table of good and bad values runs through the
 * record's own validator and through a separate JSON Schema checker, which ties the schemas and
 * the validator to the same verdicts. The remaining tests pin exact output, including key order
 * and message text.
 */
#include "platform/text/strict_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/schema_check.hpp"

namespace strict_record {
namespace {

using FT = FieldType;

// The other records take this one by address, as element type or base, so it has to outlive them
// and be constructed first. Derived depends on that order: its constructor compares field names
// with those of its base.
const Record Item{"Item",
                  {{"label", FT::Text, "The label"},
                   {"count", FT::Integer, "How many"},
                   {"flag", FT::Boolean, "Whether set"}}};
const Record Part{"Part", {{"note", FT::Text, "A note"}}};
// Names Item in two fields, which shows whether the schema defines a shared record once or twice.
const Record Holder{"Holder",
                    {{"name", FT::Text, "The name"},
                     {"tags", FT::TextList, "Some tags"},
                     {"items", FT::RecordList, "The items", &Item},
                     {"more", FT::RecordList, "More items", &Item}}};
// Here the last argument is the base record; inside a field's braces the same pointer names the
// element type of a list.
const Record Derived{"Derived", {{"extra", FT::Text, "One more"}}, &Item};
// Reaches Item only through Holder, so its schema has to collect definitions from two levels down.
const Record Outer{
    "Outer",
    {{"holders", FT::RecordList, "Holders", &Holder}, {"parts", FT::RecordList, "Parts", &Part}}};

// Returns a new value on each call, so a test can change its copy without affecting others.
Json good_item() {
  return Json::parse(R"({"label": "a", "count": 2, "flag": true})");
}
// Has one element in "items" so that paths such as /items/0/count lead somewhere, and none in
// "more" to cover an empty list.
Json good_holder() {
  return Json::parse(
      R"({"name": "h", "tags": ["x", "y"], "items": [{"label": "a", "count": 2, "flag": true}],
                         "more": []})");
}

using zembra::testkit::jsonschema_accepts;

TEST(StrictRecord, SchemaPlacesNestedRecordsOnceUnderDefs) {
  const Json expected = Json::parse(R"({
    "type": "object",
    "title": "Holder",
    "properties": {
      "name": {"type": "string", "description": "The name"},
      "tags": {"type": "array", "items": {"type": "string"}, "description": "Some tags"},
      "items": {"type": "array", "items": {"$ref": "#/$defs/Item"}, "description": "The items"},
      "more": {"type": "array", "items": {"$ref": "#/$defs/Item"}, "description": "More items"}
    },
    "required": ["name", "tags", "items", "more"],
    "additionalProperties": false,
    "$defs": {
      "Item": {
        "type": "object",
        "title": "Item",
        "properties": {
          "label": {"type": "string", "description": "The label"},
          "count": {"type": "integer", "description": "How many"},
          "flag": {"type": "boolean", "description": "Whether set"}
        },
        "required": ["label", "count", "flag"],
        "additionalProperties": false
      }
    }
  })");
  EXPECT_EQ(Holder.json_schema(), expected);
  // Comparing the dumped text makes the key order part of the check: fields in declaration order,
  // "$defs" last.
  EXPECT_EQ(Holder.json_schema().dump(), expected.dump()) << "key order differs";
  EXPECT_FALSE(Item.json_schema().contains("$defs"));
}

TEST(StrictRecord, DefsHoldRecordsNestedAtEveryDepth) {
  Json schema = Outer.json_schema();
  ASSERT_TRUE(schema.contains("$defs"));
  std::vector<std::string> names;
  for (const auto& [name, def] : schema["$defs"].items()) names.push_back(name);
  // A definition follows the ones it nests: Holder is entered first, but its Item is listed before
  // it, and Part comes last. The order is not alphabetical, so sorting the keys would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Item", "Holder", "Part"}));
  EXPECT_EQ(schema["$defs"]["Holder"]["properties"]["items"]["items"],
            Json({{"$ref", "#/$defs/Item"}}));
  // References start at the root of the document, so definitions tucked inside Holder would never
  // be found by them.
  EXPECT_FALSE(schema["$defs"]["Holder"].contains("$defs"));
}

TEST(StrictRecord, InlinedSchemaHasNoReferences) {
  Json inlined = Outer.inlined_schema();
  std::string text = inlined.dump();
  EXPECT_EQ(text.find("$ref"), std::string::npos);
  EXPECT_EQ(text.find("$defs"), std::string::npos);
  Json item_schema = Item.inlined_schema();
  // In this path the first and third "items" after "holders" are the schema keyword for list
  // elements, and the one after the inner "properties" is Holder's field of that name.
  EXPECT_EQ(inlined["properties"]["holders"]["items"]["properties"]["items"]["items"], item_schema);
  EXPECT_EQ(inlined["properties"]["holders"]["items"]["properties"]["more"]["items"], item_schema);
}

TEST(StrictRecord, DerivedRecordListsBaseFieldsFirst) {
  std::vector<std::string> names;
  for (const auto& f : Derived.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"label", "count", "flag", "extra"}));
  EXPECT_EQ(Derived.json_schema()["required"], Json({"label", "count", "flag", "extra"}));
  EXPECT_EQ(Derived.base(), &Item);
  // The base refuses the derived record's field; the derived record needs it.
  Json with_extra = good_item();
  // The same value gives opposite verdicts: Item counts "extra" as one forbidden key, while
  // Derived accepts it and reports one missing field when it is absent.
  with_extra["extra"] = "e";
  EXPECT_TRUE(Derived.problems(with_extra).empty());
  EXPECT_EQ(Item.problems(with_extra).size(), 1u);
  EXPECT_EQ(Derived.problems(good_item()).size(), 1u);
}

struct Expected {
  std::string type;
  // Path from the checked value down to the problem, with text for keys and numbers for list
  // positions. An empty array means the value itself.
  Json loc;
};

struct Case {
  std::string what;
  Json value;
  std::vector<Expected> problems;  // empty: valid
};

std::vector<Case> holder_cases() {
  // Sets one place in a fresh good value, so a case differs from a valid one in a single point. A
  // path to an absent key, such as /x, adds that key.
  auto with = [](const char* pointer, Json v) {
    Json h = good_holder();
    h[Json::json_pointer(pointer)] = std::move(v);
    return h;
  };
  auto without = [](const char* key) {
    Json h = good_holder();
    h.erase(key);
    return h;
  };
  // The first element stays good and the second has three faults, so the expected paths begin with
  // "items", 1 and show that checking goes on after an element's first fault.
  Json two_items = good_holder();
  two_items["items"].push_back(
      Json::parse(R"({"label": "b", "count": "3", "flag": 1, "extra": null})"));
  Json many = Json::parse(R"({"name": null, "tags": "x", "more": {}, "other": 1})");

  // For whole numbers the value decides, not the spelling: 3.0 passes and 2.5 gives
  // int_from_float, while true and "2" are refused by type. The large negative number is 2^53 + 1
  // in size, which a double cannot hold exactly.
  return {
      {"good", good_holder(), {}},
      {"empty lists", with("/tags", Json::array()), {}},
      {"whole number written as float", with("/items/0/count", 3.0), {}},
      {"negative and large whole numbers", with("/items/0/count", -9007199254740993LL), {}},
      {"not an object", Json::array(), {{"model_type", Json::array()}}},
      {"text instead of object", "Holder", {{"model_type", Json::array()}}},
      {"missing field", without("name"), {{"missing", {"name"}}}},
      {"null text", with("/name", nullptr), {{"string_type", {"name"}}}},
      {"number for text", with("/name", 5), {{"string_type", {"name"}}}},
      {"text instead of list", with("/tags", "x"), {{"list_type", {"tags"}}}},
      {"list instead of text", with("/name", Json::array({"x"})), {{"string_type", {"name"}}}},
      {"null list", with("/items", nullptr), {{"list_type", {"items"}}}},
      {"non-text list element", with("/tags/1", 7), {{"string_type", {"tags", 1}}}},
      {"fractional whole number",
       with("/items/0/count", 2.5),
       {{"int_from_float", {"items", 0, "count"}}}},
      {"boolean is not a whole number",
       with("/items/0/count", true),
       {{"int_type", {"items", 0, "count"}}}},
      {"digits as text are not a whole number",
       with("/items/0/count", "2"),
       {{"int_type", {"items", 0, "count"}}}},
      {"number is not a boolean", with("/items/0/flag", 1), {{"bool_type", {"items", 0, "flag"}}}},
      {"null nested record", with("/items/0", nullptr), {{"model_type", {"items", 0}}}},
      {"extra key at the top", with("/x", 1), {{"extra_forbidden", {"x"}}}},
      {"extra key nested", with("/items/0/note", "n"), {{"extra_forbidden", {"items", 0, "note"}}}},
      {"every problem of a nested element",
       two_items,
       {{"int_type", {"items", 1, "count"}},
        {"bool_type", {"items", 1, "flag"}},
        {"extra_forbidden", {"items", 1, "extra"}}}},
      {"every problem at once, in field order then extras",
       many,
       {{"string_type", {"name"}},
        {"list_type", {"tags"}},
        {"missing", {"items"}},
        {"list_type", {"more"}},
        {"extra_forbidden", {"other"}}}},
  };
}

TEST(StrictRecord, ValidatorReportsEveryProblemWithItsPath) {
  for (const auto& c : holder_cases()) {
    auto found = Holder.problems(c.value);
    // Stops the test when the counts differ, because the loop below uses one index for both lists.
    ASSERT_EQ(found.size(), c.problems.size()) << c.what << ": " << Json(c.value).dump();
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].type, c.problems[i].type) << c.what;
      EXPECT_EQ(found[i].loc, c.problems[i].loc) << c.what;
    }
  }
}

TEST(StrictRecord, AnIndependentValidatorAgreesOnBothSchemaForms) {
  for (const auto& c : holder_cases()) {
    // JSON Schema counts 3.0 as an integer, but this validator does not implement that rule.
    if (c.what == "whole number written as float") continue;
    // The separate checker gives just yes or no, so an empty problem list is all there is to
    // compare with. Both schema forms must agree with it.
    bool valid = c.problems.empty();
    EXPECT_EQ(jsonschema_accepts(Holder.json_schema(), c.value), valid) << c.what;
    EXPECT_EQ(jsonschema_accepts(Holder.inlined_schema(), c.value), valid) << c.what;
  }
}

TEST(StrictRecord, ProblemsCarryMessagesInputsAndContext) {
  Json value = Json::parse(R"({"name": "h", "tags": [], "items": [5], "more": [], "zzz": [1]})");
  Json missing = value;
  // Adds a third problem to the two already in the value. "name" is the first declared field, so
  // its problem comes at index 0, ahead of the one in "items".
  missing.erase("name");

  auto found = Holder.problems(value);
  ASSERT_EQ(found.size(), 2u);
  // A model_type problem carries a context naming the expected record; the extra_forbidden problem
  // below has no "ctx" key at all.
  EXPECT_EQ(
      found[0].to_json().dump(),
      R"({"type":"model_type","loc":["items",0],"msg":"Input should be a valid dictionary or instance of Item",)"
      R"("input":5,"ctx":{"class_name":"Item"}})");
  EXPECT_EQ(
      found[1].to_json().dump(),
      R"({"type":"extra_forbidden","loc":["zzz"],"msg":"Extra inputs are not permitted","input":[1]})");

  auto missing_found = Holder.problems(missing);
  ASSERT_EQ(missing_found.size(), 3u);
  EXPECT_EQ(missing_found[0].msg, "Field required");
  EXPECT_EQ(missing_found[0].input, missing)
      << "a missing field reports the object it is missing from";

  try {
    // validate gathers the same problems into one exception. Its text starts with their number and
    // the record's name, then gives each path joined by dots, so "items", 0 reads items.0,
    // followed by an indented message and the type.
    Holder.validate(value);
    FAIL() << "expected a ValidationError";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.record_name(), "Holder");
    EXPECT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0]["type"], "model_type");
    EXPECT_EQ(std::string(e.what()),
              "2 validation errors for Holder\nitems.0\n  Input should be a valid dictionary or "
              "instance of Item "
              "[type=model_type]\nzzz\n  Extra inputs are not permitted [type=extra_forbidden]");
  }
  EXPECT_NO_THROW(Holder.validate(good_holder()));
}

TEST(StrictRecord, DeclarationMistakesAreRefused) {
  // Mistakes in a declaration surface when the record is constructed, before any value is checked:
  // a record list without an element record, a name used twice, and a name the base already has.
  EXPECT_THROW(Record("Bad", {{"x", FT::RecordList, "no element record"}}), std::invalid_argument);
  EXPECT_THROW(Record("Bad", {{"x", FT::Text, "a"}, {"x", FT::Text, "b"}}), std::invalid_argument);
  EXPECT_THROW(Record("Bad", {{"label", FT::Text, "clashes with the base"}}, &Item),
               std::invalid_argument);
}

}  // namespace
}  // namespace strict_record
