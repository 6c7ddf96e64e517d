/*
 * Checks how the arguments of a final_reply call are accepted or turned down against a record
 * declaration. final_reply_check returns a flag and a text: SUCCESS for a match, otherwise a
 * message telling the model what was wrong and which schema to follow. The session object passed
 * in counts rejections across calls, and from the third on an exception is thrown in place of the
 * text. start_final_reply_session has to put that object into the context before the first check,
 * and calling it again begins a new count.
 */
#include "ai/final_reply_check.hpp"

#include <gtest/gtest.h>

#include "ai/final_reply_schema.hpp"
#include "foundation/exceptions.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai {
namespace {

using Json = nlohmann::ordered_json;

TEST(FinalReplyCheck, AcceptedArgumentsReturnSuccess) {
  FinalReplyState session;
  auto [ok, text] = final_reply_check(session, Json::parse(R"({"files": ["a.py"]})"), Selections);
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "SUCCESS");
  EXPECT_EQ(session.count, 0);
}

TEST(FinalReplyCheck, CorrectiveTextCarriesErrorsAndTheFamilysDeclaration) {
  FinalReplyState session;
  const Json bad = Json::parse(R"({"files": ["a.py"], "x": 1})");
  auto [ok, text] = final_reply_check(session, bad, Selections);
  ASSERT_FALSE(ok);
  std::vector<strict_record::Problem> problems = Selections.problems(bad);
  // The expected text is put together from the validator's own error list and the schema builder,
  // so this comparison fixes the layout around them and not their content.
  const std::string expected = "\nERROR: Bad call to final_reply. Try again to complete the task.\n\n# Error Details\n```json\n" +
                               pyjson::dumps_indent2(strict_record::ValidationError("Selections", problems).errors()) +
                               "\n```\n\n# final_reply Tool Schema\n```json\n" +
                               pyjson::dumps_indent2(final_reply_schema(Selections)) + "\n```\n";
  EXPECT_EQ(text, expected);
  // Confirms that the error list really names the unknown key "x", which the comparison above
  // would not notice if both sides lacked it.
  EXPECT_NE(text.find("\"extra_forbidden\""), std::string::npos);

  // The family chooses the form of the schema in the message, so a Gemini model is shown the
  // declaration in the form it was offered.
  auto gemini = final_reply_check(session, bad, Selections, LlmFamily::GEMINI).second;
  EXPECT_NE(gemini.find(pyjson::dumps_indent2(final_reply_schema(Selections, LlmFamily::GEMINI))), std::string::npos);
}

TEST(FinalReplyCheck, ThirdRejectionOfASessionRaisesAndKeepsCounting) {
  ToolCallContext ctx;
  start_final_reply_session(ctx);
  // A string where the record wants a list. An empty list, as in the next line, is a valid reply.
  const Json bad = Json::parse(R"({"files": "a.py"})");
  const Json good = Json::parse(R"({"files": []})");
  EXPECT_FALSE(final_reply_check(*ctx.final_reply, bad, Selections).first);
  EXPECT_TRUE(final_reply_check(*ctx.final_reply, good, Selections).first);  // does not reset the count
  EXPECT_FALSE(final_reply_check(*ctx.final_reply, bad, Selections).first);
  try {
    // The third rejection. The accepted call in between was not counted.
    final_reply_check(*ctx.final_reply, bad, Selections);
    FAIL() << "expected ZembraFinalReplyError";
  } catch (const ZembraFinalReplyError& e) {
    EXPECT_STREQ(e.what(), "Bad final_reply repeated 3 times.");
  }
  EXPECT_THROW(
      {
        try {
          final_reply_check(*ctx.final_reply, bad, Selections);
        } catch (const ZembraFinalReplyError& e) {
          EXPECT_STREQ(e.what(), "Bad final_reply repeated 4 times.");
          // Thrown on so that EXPECT_THROW still sees the exception after its text has been
          // compared.
          throw;
        }
      },
      ZembraFinalReplyError);
  // Starting again gives a fresh count, so the same bad arguments are a first rejection and return
  // a text.
  start_final_reply_session(ctx);
  EXPECT_FALSE(final_reply_check(*ctx.final_reply, bad, Selections).first);
}

TEST(FinalReplyCheck, NonMapArgumentsAreRejectedLikeAnyMismatch) {
  FinalReplyState session;
  // The arguments are the list [1] and not a map. The mismatch comes back as a corrective text and
  // is not thrown.
  auto [ok, text] = final_reply_check(session, Json::array({1}), Selections);
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find("model_type"), std::string::npos);
}

}  // namespace
}  // namespace zembra::ai
