#pragma once

// The strict records in which models answer the stages. A stage passes the record itself (a
// `const strict_record::Record&`) as its reply format; the model-call subsystem turns its schema
// into the final-reply tool and validates the tool's arguments against it. Field descriptions
// reach the model as instructions and are wire text.

#include <span>
#include <string_view>

#include "platform/text/strict_record.hpp"

namespace zembra {

using ReplyModel = strict_record::Record;

extern const ReplyModel McpToolSearchCandidate;
extern const ReplyModel McpToolSearchResponse;
extern const ReplyModel McpResourceSearchCandidate;
extern const ReplyModel McpResourceSearchResponse;
extern const ReplyModel FunctionModel;
extern const ReplyModel FileSummaryModel;
extern const ReplyModel ExtendedFileSummaryModel;
extern const ReplyModel Summaries;
extern const ReplyModel Selections;
extern const ReplyModel Questions;
extern const ReplyModel ClarifiedGoal;
extern const ReplyModel Proposal;
extern const ReplyModel Goal;
extern const ReplyModel EpicGoals;
extern const ReplyModel SubTask;
extern const ReplyModel TaskSequence;
extern const ReplyModel FileDelta;
extern const ReplyModel GoalDeltas;
extern const ReplyModel FailedTestFile;
extern const ReplyModel FailedTestFilesList;
extern const ReplyModel CommandDesc;

// The 21 records in the order they are declared.
std::span<const ReplyModel* const> reply_models();

// The record named `response_format_name` (exact, with case). Throws std::invalid_argument:
// "Response format name must be a non-empty string." for the empty text, "Unknown response
// format: <name>" for a name this module does not define, and "Response format must be a
// StrictRecord model class." for a name it defines that is not a record.
const ReplyModel& resolve_response_format(std::string_view response_format_name);

}  // namespace zembra
