/*
 * Defines the reply formats as constant records and finds one by its name. Each record is a name
 * plus fields of name, type and description; a RecordList field also points at the record that
 * describes its items, so larger replies are built from smaller ones. Those pointers refer to
 * objects defined earlier in this source, which live for the whole run. One table of pointers
 * feeds both the listing and the lookup, so a record left out of it could still be used directly
 * but not found by name.
 */
#include "foundation/reply_models.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace zembra {

namespace {
using strict_record::FieldType;
// The unnamed namespace keeps such general names as Text and Integer local to this source.
constexpr auto Text = FieldType::Text;
constexpr auto Integer = FieldType::Integer;
constexpr auto Boolean = FieldType::Boolean;
constexpr auto TextList = FieldType::TextList;
constexpr auto RecordList = FieldType::RecordList;
}  // namespace

// A const object at namespace scope is local to its source unless it was first declared extern, so
// each new record also needs its declaration in the header.
const ReplyModel McpToolSearchCandidate{
    "McpToolSearchCandidate",
    {{"server_name", Text, "Registered MCP server name."},
     {"tool_name", Text, "Registered MCP tool name."},
     {"read_only_guess", Boolean, "Best-effort guess whether the tool is read-only."}}};

// The fourth value of the field names the record for the list's items: each candidate holds
// server_name, tool_name and read_only_guess. The limit of five is told to the model in words; the
// entry itself carries no number.
const ReplyModel McpToolSearchResponse{
    "McpToolSearchResponse",
    {{"candidates", RecordList, "Up to five relevant registered server/tool pairs.",
      &McpToolSearchCandidate}}};

const ReplyModel McpResourceSearchCandidate{
    "McpResourceSearchCandidate",
    {{"server_name", Text, "Exact configured MCP server name."},
     {"uri", Text, "Exact URI of a registered resource."}}};

const ReplyModel McpResourceSearchResponse{
    "McpResourceSearchResponse",
    {{"candidates", RecordList, "Up to five relevant registered server/resource identifiers.",
      &McpResourceSearchCandidate}}};

const ReplyModel FunctionModel{
    "FunctionModel",
    {{"name", Text, "The name of the function"},
     {"summary", Text, "A brief description of what the function does"}}};

// Dependencies are bare texts, while a function needs a name and a summary and so goes through
// FunctionModel.
const ReplyModel FileSummaryModel{
    "FileSummaryModel",
    {{"summary", Text, "A full summary of the file"},
     {"short_summary", Text, "A brief summary of the file"},
     {"dependencies", TextList, "List of dependencies extracted from the file"},
     {"functions", RecordList, "List of functions defined in the file", &FunctionModel}}};

// Here the pointer is an argument of the record, not of a field. FileSummaryModel must stay
// defined above it, since objects in one source are constructed in the order of their definitions.
const ReplyModel ExtendedFileSummaryModel{
    "ExtendedFileSummaryModel", {{"filepath", Text, "The relative file path"}}, &FileSummaryModel};

const ReplyModel Summaries{
    "Summaries",
    {{"summaries", RecordList, "List of extended summaries.", &ExtendedFileSummaryModel}}};

const ReplyModel Selections{
    "Selections",
    {{"files", TextList, "List of relative file paths of files relevant to the goal."}}};

const ReplyModel Questions{
    "Questions", {{"questions", TextList, "List of clarifying questions regarding the goal."}}};

const ReplyModel ClarifiedGoal{
    "ClarifiedGoal",
    {{"clarified_goal", Text,
      "A clear and comprehensive rewritten goal based on the original goal and clarifications."}}};

// Changes, reference reading and deletions go in three separate lists, so a deletion has to be
// named in its own list. SubTask uses the same three field names.
const ReplyModel Proposal{
    "Proposal",
    {{"text", Text, "The proposal in markdown format."},
     {"dev_time", Integer,
      "The time it would take a competent developer to complete the changes in hours."},
     {"modify_files", TextList, "Files to create or modify to implement the proposal."},
     {"context_files", TextList,
      "Files needed for reference that are not planned for modification."},
     {"file_removes", TextList, "Files the proposal explicitly authorizes for deletion."}}};

const ReplyModel Goal{
    "Goal",
    {{"short_desc", Text, "A concise, single-line description of the goal."},
     {"text", Text, "The goal body, including key acceptance criteria."},
     {"dev_time", Integer, "Whole developer hours required to complete the goal."}}};

// The position in the list is the only carrier of the dependency order, as Goal has no field for
// it.
const ReplyModel EpicGoals{
    "EpicGoals",
    {{"slug", Text, "A filename friendly identifier for the epic, derived from the epic's text."},
     {"goals", RecordList, "Actionable epic goals in logical dependency order.", &Goal}}};

const ReplyModel SubTask{
    "SubTask",
    {{"task_id", Text,
      "A unique identifier for this subtask, e.g. 'ST-1'. Each subtask within a workflow must have "
      "a distinct ID so "
      "it can be referenced, tracked, and logged individually."},
     {"short_desc", Text, "A short (<80 chars) one-line description of the subtask."},
     {"instructions", Text,
      "Instructions in clearly specifying what the developer or LLM need to do to complete this "
      "subtask."},
     {"dev_time", Integer,
      "The time it would take a competent developer to complete this subtask in hours."},
     {"modify_files", TextList, "Files to create or modify during this subtask."},
     {"context_files", TextList, "Files needed for reference during this subtask."},
     {"file_removes", TextList, "Files this subtask explicitly authorizes for deletion."}}};

// As with EpicGoals, order is meaning: SubTask has an identifier but no field for its position.
const ReplyModel TaskSequence{
    "TaskSequence",
    {{"tasks", RecordList, "A list of subtasks in the order they must be executed.", &SubTask}}};

// One record covers new, modified and deleted files. Only deletion has a flag, so a new and a
// modified file differ in the explanation alone.
const ReplyModel FileDelta{
    "FileDelta",
    {{"filepath", Text, "Relative path to the new, modified or deleted file."},
     {"deleted", Boolean, "True if the file was deleted, false otherwise."},
     {"explanation", Text, "Explanation of the changes made."}}};

const ReplyModel GoalDeltas{
    "GoalDeltas",
    {{"deltas", RecordList, "List of new, modified or deleted files with explanations.",
      &FileDelta}}};

// There is one item for each file, not for each test: two failing tests in one file give one item
// with two bullets in why_failed.
const ReplyModel FailedTestFile{
    "FailedTestFile",
    {{"filepath", Text,
      "The relative filepath of the test file containing one or more failing tests."},
     {"why_failed", Text,
      "A bulleted list of which tests in the test file failed together with a short description of "
      "why each test "
      "failed; formatted as Markdown."}}};

const ReplyModel FailedTestFilesList{
    "FailedTestFilesList",
    {{"test_files", RecordList, "List of test files with failing tests", &FailedTestFile}}};

const ReplyModel CommandDesc{
    "CommandDesc",
    {{"command", Text, "The shell command"},
     {"explanation", Text, "A brief explanation for why this command needs to be run"}}};

namespace {

// The size is written out and must match the list. With one entry too few the last pointer would
// be null and the lookup would dereference it; one too many does not compile. Keep the order of
// declaration, which the header promises to callers.
const std::array<const ReplyModel*, 21> kRecords = {
    &McpToolSearchCandidate,
    &McpToolSearchResponse,
    &McpResourceSearchCandidate,
    &McpResourceSearchResponse,
    &FunctionModel,
    &FileSummaryModel,
    &ExtendedFileSummaryModel,
    &Summaries,
    &Selections,
    &Questions,
    &ClarifiedGoal,
    &Proposal,
    &Goal,
    &EpicGoals,
    &SubTask,
    &TaskSequence,
    &FileDelta,
    &GoalDeltas,
    &FailedTestFile,
    &FailedTestFilesList,
    &CommandDesc,
};

// Names this module defines besides its records: its own lookup and the record facility's
// names it takes in. They are names of the module, but not reply formats.
constexpr std::array<std::string_view, 6> kOtherNames = {
    "resolve_response_format", "reply_models", "ReplyModel", "StrictRecord", "Field", "FieldType",
};

}  // namespace

// The span looks into the static table, so it stays valid for the whole run and copies nothing.
std::span<const ReplyModel* const> reply_models() {
  return kRecords;
}

// Returns a reference to the global record itself, so callers may keep it.
const ReplyModel& resolve_response_format(std::string_view response_format_name) {
  // Tested first, so that an empty name gets its own message and not "Unknown response format: "
  // with nothing after it.
  if (response_format_name.empty())
    throw std::invalid_argument("Response format name must be a non-empty string.");
  for (const ReplyModel* r : kRecords)
    if (r->name() == response_format_name) return *r;
  // Reached only when no record matched. "ReplyModel" therefore ends here with the message about
  // model classes, while "goal" in lower case matches neither table and is reported as unknown.
  for (std::string_view other : kOtherNames)
    if (other == response_format_name)
      throw std::invalid_argument("Response format must be a StrictRecord model class.");
  throw std::invalid_argument("Unknown response format: " + std::string(response_format_name));
}

}  // namespace zembra
