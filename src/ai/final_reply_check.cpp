/*
 * Judges a model's final reply and keeps count of the bad ones. final_reply_check runs the reply
 * through the response format's validation; a failure raises the count in the session and yields
 * either a corrective text, built from the errors and the schema, or an exception once the limit
 * is reached. start_final_reply_session must give the context its state before that state can be
 * passed in.
 */
#include "ai/final_reply_check.hpp"

#include "ai/final_reply_schema.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai {

void start_final_reply_session(ToolCallContext& ctx) { ctx.final_reply = std::make_shared<FinalReplyState>(); }

std::string build_final_reply_error_message(const nlohmann::ordered_json& errors, const ReplyModel& response_format,
                                            std::optional<LlmFamily> llm_family) {
  std::string text = "\nERROR: Bad call to final_reply. Try again to complete the task.\n\n# Error Details\n```json\n";
  text += pyjson::dumps_indent2(errors);
  text += "\n```\n\n# final_reply Tool Schema\n```json\n";
  text += pyjson::dumps_indent2(final_reply_schema(response_format, llm_family));
  text += "\n```\n";
  return text;
}

std::pair<bool, std::string> final_reply_check(FinalReplyState& session, const nlohmann::ordered_json& response,
                                               const ReplyModel& response_format,
                                               std::optional<LlmFamily> llm_family) {
  try {
    response_format.validate(response);
    return {true, "SUCCESS"};
  } catch (const strict_record::ValidationError& error) {
    auto log = logger::root();
    log->warn("Bad final response received");
    // With a limit of 3, rejections one and two return the corrective text and the third throws.
    // An accepted reply returns earlier and leaves the count as it is.
    const int count = ++session.count;
    if (count >= MAX_BAD_FINAL_REPLIES) {
      const std::string repeat = "Bad final_reply repeated " + std::to_string(count) + " times.";
      log->warn(repeat);
      throw ZembraFinalReplyError(repeat);
    }
    return {false, build_final_reply_error_message(error.errors(), response_format, llm_family)};
  }
}

}  // namespace zembra::ai
