#pragma once

// Validation of a model's "final_reply" arguments against the stage's reply record: accepted
// arguments end the tool loop; rejected ones give the model a corrective text, and the third
// rejection in one model attempt fails the attempt.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/tool_context.hpp"
#include "foundation/enums.hpp"
#include "foundation/reply_models.hpp"

namespace zembra::ai {

inline constexpr int MAX_BAD_FINAL_REPLIES = 3;

// Starts a new count of rejected final replies for the attempt that owns `ctx`.
void start_final_reply_session(ToolCallContext& ctx);

// (true, "SUCCESS") when `response` fits `response_format`; otherwise counts the rejection and
// returns (false, the corrective text), or throws ZembraFinalReplyError "Bad final_reply repeated
// <n> times." from the third rejection of the session on. `llm_family` picks the declaration form
// shown in the corrective text.
std::pair<bool, std::string> final_reply_check(FinalReplyState& session, const nlohmann::ordered_json& response,
                                               const ReplyModel& response_format,
                                               std::optional<LlmFamily> llm_family = std::nullopt);

// The corrective text for a failed validation.
std::string build_final_reply_error_message(const nlohmann::ordered_json& errors,
                                            const ReplyModel& response_format,
                                            std::optional<LlmFamily> llm_family = std::nullopt);

}  // namespace zembra::ai
