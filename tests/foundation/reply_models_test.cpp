/*
 * Checks the reply records in three ways: what problems() reports for an answer, what the two
 * schema forms accept, and how records are listed and found by name. The function good() holds one
 * valid answer per record, and most refusals are tested by changing a copy of such an answer in
 * one place. The broad test walks reply_models() and puts the same values through problems() and
 * through the schema check, so the validator and the published schema have to agree. A record
 * added to reply_models() therefore needs an answer in good(), a place in the expected name list
 * and a new field total.
 */
#include "foundation/reply_models.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/schema_check.hpp"

namespace zembra {
namespace {

using strict_record::Json;

using zembra::testkit::jsonschema_accepts;

// A valid answer for each record.
Json good(const ReplyModel& r) {
  // Keyed by the address of the record object, so the lookup finds the global records themselves
  // and would miss a copy. Only the table is static: the text is parsed again on each call, so a
  // caller may change the value it gets without touching later tests.
  static const std::vector<std::pair<const ReplyModel*, const char*>> answers = {
      {&McpToolSearchCandidate,
       R"({"server_name": "fs", "tool_name": "read", "read_only_guess": true})"},
      {&McpToolSearchResponse,
       R"({"candidates": [{"server_name": "fs", "tool_name": "read", "read_only_guess": false}]})"},
      {&McpResourceSearchCandidate, R"({"server_name": "fs", "uri": "file:///a"})"},
      {&McpResourceSearchResponse,
       R"({"candidates": [{"server_name": "fs", "uri": "file:///a"}]})"},
      {&FunctionModel, R"({"name": "main", "summary": "entry"})"},
      {&FileSummaryModel,
       R"({"summary": "s", "short_summary": "ss", "dependencies": ["os"], "functions": [{"name": "f", "summary": "g"}]})"},
      {&ExtendedFileSummaryModel,
       R"({"summary": "s", "short_summary": "ss", "dependencies": [], "functions": [], "filepath": "a.py"})"},
      {&Summaries,
       R"({"summaries": [{"summary": "s", "short_summary": "ss", "dependencies": [], "functions": [{"name": "f", "summary": "g"}], "filepath": "a.py"}]})"},
      {&Selections, R"({"files": ["a.py", "b.py"]})"},
      {&Questions, R"({"questions": ["Why?"]})"},
      {&ClarifiedGoal, R"({"clarified_goal": "Do it well."})"},
      {&Proposal,
       R"({"text": "# Plan", "dev_time": 3, "modify_files": ["a"], "context_files": [], "file_removes": []})"},
      {&Goal, R"({"short_desc": "g", "text": "t", "dev_time": 1})"},
      {&EpicGoals,
       R"({"slug": "epic", "goals": [{"short_desc": "g", "text": "t", "dev_time": 1}]})"},
      {&SubTask,
       R"({"task_id": "ST-1", "short_desc": "d", "instructions": "i", "dev_time": 2, "modify_files": [], "context_files": [], "file_removes": []})"},
      {&TaskSequence,
       R"({"tasks": [{"task_id": "ST-1", "short_desc": "d", "instructions": "i", "dev_time": 2, "modify_files": [], "context_files": [], "file_removes": []}]})"},
      {&FileDelta, R"({"filepath": "a.py", "deleted": false, "explanation": "e"})"},
      {&GoalDeltas, R"({"deltas": [{"filepath": "a.py", "deleted": true, "explanation": "e"}]})"},
      {&FailedTestFile, R"({"filepath": "t.py", "why_failed": "- x"})"},
      {&FailedTestFilesList, R"({"test_files": [{"filepath": "t.py", "why_failed": "- x"}]})"},
      {&CommandDesc, R"({"command": "ls", "explanation": "look"})"},
  };
  for (const auto& [record, text] : answers)
    if (record == &r) return Json::parse(text);
  // ADD_FAILURE marks the test as failed but lets it run on, so the caller goes on with an empty
  // object and will usually report further failures that stem from this one.
  ADD_FAILURE() << "no good answer for " << r.name();
  return Json::object();
}

TEST(ReplyModels, TwentyOneRecordsInDeclarationOrder) {
  std::vector<std::string> names;
  // The names are collected in registry order and compared as a sequence, so moving a record fails
  // the test just as a missing one does.
  for (const ReplyModel* r : reply_models()) names.push_back(r->name());
  EXPECT_EQ(names, (std::vector<std::string>{"McpToolSearchCandidate",
                                             "McpToolSearchResponse",
                                             "McpResourceSearchCandidate",
                                             "McpResourceSearchResponse",
                                             "FunctionModel",
                                             "FileSummaryModel",
                                             "ExtendedFileSummaryModel",
                                             "Summaries",
                                             "Selections",
                                             "Questions",
                                             "ClarifiedGoal",
                                             "Proposal",
                                             "Goal",
                                             "EpicGoals",
                                             "SubTask",
                                             "TaskSequence",
                                             "FileDelta",
                                             "GoalDeltas",
                                             "FailedTestFile",
                                             "FailedTestFilesList",
                                             "CommandDesc"}));
  // 45 declared fields, counting the four that ExtendedFileSummaryModel inherits once.
  std::size_t declared = 0;
  // The fields() list of a record with a base holds the inherited fields too, so the size of the
  // base is taken off. ExtendedFileSummaryModel counts 5 - 4 = 1, for filepath alone.
  for (const ReplyModel* r : reply_models())
    declared += r->fields().size() - (r->base() ? r->base()->fields().size() : 0);
  EXPECT_EQ(declared, 45u);
  EXPECT_EQ(ExtendedFileSummaryModel.base(), &FileSummaryModel);
}

// Every record takes its good answer, and refuses the same answer with a missing field, a null
// field, an extra key, and a field of the wrong type; nested records are refused from inside.
TEST(ReplyModels, EachRecordAcceptsAGoodAnswerAndRefusesEachKindOfBadOne) {
  // One pass per record. A record with two fields, such as FunctionModel, gets 3 * 2 + 2 = 8 bad
  // values: three for each field, the extra key and the array.
  for (const ReplyModel* r : reply_models()) {
    SCOPED_TRACE(r->name());
    const Json answer = good(*r);
    // The streamed message is evaluated only when the check fails, so front() is not called on the
    // empty list of a passing record.
    EXPECT_TRUE(r->problems(answer).empty()) << r->problems(answer).front().msg;
    EXPECT_TRUE(jsonschema_accepts(r->json_schema(), answer));
    EXPECT_TRUE(jsonschema_accepts(r->inlined_schema(), answer));

    std::vector<std::pair<std::string, Json>> bad;
    // Inherited fields are included here, so all five fields of ExtendedFileSummaryModel are
    // spoiled in turn. Each value starts from a new copy of the answer and differs from it in one
    // place, which is what makes the count of one problem below meaningful.
    for (const auto& f : r->fields()) {
      Json missing = answer;
      missing.erase(f.name);
      bad.emplace_back("missing " + f.name, missing);
      Json null_field = answer;
      null_field[f.name] = nullptr;
      bad.emplace_back("null " + f.name, null_field);
      Json wrong = answer;
      // The wrong value depends on the field type: "x" would be a valid text, so a text field gets
      // a list instead, while a flag, a number or a list gets the bare text.
      wrong[f.name] =
          f.type == strict_record::FieldType::Text ? Json(Json::array({"x"})) : Json("x");
      bad.emplace_back("wrong type of " + f.name, wrong);
    }
    Json extra = answer;
    extra["unexpected"] = 1;
    bad.emplace_back("extra key", extra);
    // The array holds a valid answer, so a validator that looked through the list to its element
    // would wrongly accept it.
    bad.emplace_back("not an object", Json::array({answer}));

    for (const auto& [what, value] : bad) {
      // Exactly one problem is expected: the fault must be reported, but must not be reported
      // twice or bring complaints about the fields that are still valid.
      auto found = r->problems(value);
      EXPECT_EQ(found.size(), 1u) << what;
      EXPECT_FALSE(jsonschema_accepts(r->json_schema(), value)) << what;
    }
  }
}

// Limits that stand only in the description texts guide the model and are not enforced, so answers
// that go past them must still pass.
TEST(ReplyModels, AnswersTheLimitsInDescriptionsDoNotBind) {
  Json six = Json::object();
  six["candidates"] = Json::array();
  for (int i = 0; i < 6; ++i)
    six["candidates"].push_back(
        {{"server_name", "s"}, {"tool_name", "t" + std::to_string(i)}, {"read_only_guess", true}});
  EXPECT_TRUE(McpToolSearchResponse.problems(six).empty());

  Json long_desc = good(SubTask);
  // The text has 200 + 12 = 212 characters on two lines, although the description of this field
  // asks for one line of under 80.
  long_desc["short_desc"] = std::string(200, 'x') + "\nsecond line";
  EXPECT_TRUE(SubTask.problems(long_desc).empty());

  // A required list has to be present, but it may be empty.
  EXPECT_TRUE(Questions.problems(Json::parse(R"({"questions": []})")).empty());
  EXPECT_TRUE(Selections.problems(Json::parse(R"({"files": []})")).empty());
}

TEST(ReplyModels, ProblemsDeepInsideFailTheWholeAnswer) {
  Json deltas = good(GoalDeltas);
  // The good answer already holds one delta, so this one gets index 1, the number expected in the
  // location below. Only its "diff" key is wrong.
  deltas["deltas"].push_back(
      {{"filepath", "b"}, {"deleted", false}, {"explanation", "e"}, {"diff", "+x"}});
  auto found = GoalDeltas.problems(deltas);
  // ASSERT ends the test here when the count is wrong, so found[0] is not read from an empty list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "extra_forbidden");
  EXPECT_EQ(found[0].loc, Json({"deltas", 1, "diff"}));

  Json summaries = good(Summaries);
  // The location of a missing field names the absent key itself, after the path of keys and list
  // indexes that leads to its parent.
  summaries["summaries"][0]["functions"][0].erase("summary");
  found = Summaries.problems(summaries);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].loc, Json({"summaries", 0, "functions", 0, "summary"}));

  // A single-file summary must not carry a path; a group summary needs all five fields.
  EXPECT_EQ(FileSummaryModel.problems(good(ExtendedFileSummaryModel)).size(), 1u);
  // The other way round, only filepath is missing, because the other four fields are shared
  // through the base record.
  EXPECT_EQ(ExtendedFileSummaryModel.problems(good(FileSummaryModel)).size(), 1u);
}

TEST(ReplyModels, TaskSequenceSchemaInlinesTheSubtaskRecord) {
  Json schema = TaskSequence.inlined_schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], Json({"tasks"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["tasks"]["description"],
            "A list of subtasks in the order they must be executed.");
  // A reference into schema, which therefore has to stay alive and unchanged for the rest of the
  // test.
  const Json& items = schema["properties"]["tasks"]["items"];
  EXPECT_EQ(items["type"], "object");
  EXPECT_EQ(items["additionalProperties"], false);
  std::vector<std::string> names;
  for (const auto& [name, entry] : items["properties"].items()) {
    names.push_back(name);
    EXPECT_TRUE(entry.contains("description")) << name;
  }
  const std::vector<std::string> fields = {"task_id",     "short_desc",   "instructions",
                                           "dev_time",    "modify_files", "context_files",
                                           "file_removes"};
  // The properties are compared in iteration order, which is not alphabetical, so Json must keep
  // keys in the order of insertion for this to hold.
  EXPECT_EQ(names, fields);
  EXPECT_EQ(items["required"], Json(fields));
  EXPECT_EQ(items["properties"]["dev_time"]["type"], "integer");
  EXPECT_EQ(items["properties"]["modify_files"]["items"], Json({{"type", "string"}}));
  EXPECT_EQ(items["properties"]["short_desc"]["description"],
            "A short (<80 chars) one-line description of the subtask.");

  // The reference form names the nested record once under "$defs".
  Json with_defs = TaskSequence.json_schema();
  // In this form the list points to the definition, and the definition equals the inlined items
  // checked above: the two forms differ in where the nested record stands, not in what it demands.
  EXPECT_EQ(with_defs["properties"]["tasks"]["items"], Json({{"$ref", "#/$defs/SubTask"}}));
  EXPECT_EQ(with_defs["$defs"]["SubTask"], items);
  EXPECT_EQ(with_defs["title"], "TaskSequence");
}

TEST(ReplyModels, ResolveResponseFormat) {
  // Addresses are compared because the lookup has to return the global record itself, not an equal
  // copy.
  EXPECT_EQ(&resolve_response_format("Proposal"), &Proposal);
  EXPECT_EQ(&resolve_response_format("CommandDesc"), &CommandDesc);
  struct Bad {
    std::string name, message;
  };
  // Three kinds of refusal: an empty name, an unknown name, and a name that is known but is no
  // record. Names are case-sensitive and not trimmed: three blanks count as an unknown name and
  // come back in the message, which so ends in four blanks.
  const std::vector<Bad> bad = {
      {"", "Response format name must be a non-empty string."},
      {"proposal", "Unknown response format: proposal"},
      {"   ", "Unknown response format:    "},
      {"Nothing", "Unknown response format: Nothing"},
      {"resolve_response_format", "Response format must be a StrictRecord model class."},
      {"StrictRecord", "Response format must be a StrictRecord model class."},
  };
  for (const auto& b : bad) {
    try {
      resolve_response_format(b.name);
      // Reached only when no exception came. The failure is not fatal, so the remaining names are
      // still tried.
      ADD_FAILURE() << "resolved " << b.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

}  // namespace
}  // namespace zembra
