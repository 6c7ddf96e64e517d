// Model calls end to end against the stand-in backend, whose relays answer from a model script.
#include "ai/model_call.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/final_reply_schema.hpp"
#include "ai/llm.hpp"
#include "checkpoints/checkpoints.hpp"
#include "command_handlers/usage_cmd.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/state.hpp"
#include "platform/web/http.hpp"
#include "support/model_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::ai {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Each test scripts the relay replies first, runs model_call to its end, then reads back the
// recorded request bodies, events, log text and session. The script must be set before the call,
// since the relays answer from it while the call is under way.
class ModelCallTest : public testkit::ModelCallFixture {
 protected:
  // Blocks until the model_call coroutine finishes and hands back its JSON result, so an exception
  // from the call surfaces in the test body as an ordinary throw. Arguments are taken by value and
  // moved on, which leaves a caller's own params untouched for later use. Both flags stay false
  // and access stays READ_ONLY for every test that goes through here.
  Json call(std::vector<LlmModel> models, std::string prompt, ModelParams params = {},
            std::optional<double> proxy_timeout = std::nullopt, ModelCallOptions options = {}) {
    return run(model_call(std::move(models), std::move(prompt), std::move(params), proxy_timeout, false, false,
                          MCPAccessPolicy::READ_ONLY, std::move(options)));
  }
};

TEST_F(ModelCallTest, PlainCallBooksUsageThatUsageShows) {
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "model": "GPT_6_LUNA_LOW", "text": "hi",
    "usage": {"input_tokens": 1234567, "output_tokens": 999, "cost": 1234.5}}])"));
  EXPECT_EQ(call({LlmModel::GPT_6_LUNA_LOW}, "Say hi"), Json::array({"hi"}));

  auto bodies = relay_bodies("openai_relay");
  // ASSERT rather than EXPECT, because the lines below index into the list and would read past its
  // end if no request had arrived.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["llm_model_name"], "GPT_6_LUNA_LOW");
  const Json& params = bodies[0]["call_params"];
  EXPECT_EQ(params["model"], "gpt-6-luna");
  EXPECT_EQ(params["input"], Json::parse(R"([{"role": "user", "content": "Say hi"}])"));
  EXPECT_EQ(params["reasoning"], Json::parse(R"({"effort": "low"})"));
  EXPECT_FALSE(params.contains("tools"));
  EXPECT_EQ(testkit::header_value(relay_entries("openai_relay")[0], "X-Zembra-Encrypted"), "true");

  // Exact equality also shows that the session's counters started at zero and that the reply was
  // booked once.
  EXPECT_EQ(session().usage.input_tokens, 1234567);
  EXPECT_EQ(session().usage.output_tokens, 999);
  EXPECT_DOUBLE_EQ(session().usage.session_cost, 1234.5);
  auto stats = events_named("zc_llm_stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["llm_family"], "OPENAI");
  EXPECT_EQ(stats[0]["model_name"], "GPT_6_LUNA_LOW");
  EXPECT_EQ(stats[0]["input_tokens"], 1234567);

  run(command_handlers::usage_cmd());
  // The usage command prints thousands: 1234567 / 1000 is 1234.567, shown with two decimals and a
  // thousands separator as 1,234.57k.
  EXPECT_THAT(styled_ui.all_text(), HasSubstr("  Input tokens: 1,234.57k"));
  EXPECT_THAT(styled_ui.all_text(), HasSubstr("  Cost: $1,234.50"));
  // The bearer token never reaches the log.
  EXPECT_THAT(sink->text(), ::testing::Not(HasSubstr(*session().auth.firebase_id_token)));
}

TEST_F(ModelCallTest, PlainGenericCallSendsTheChatCompletionsBody) {
  set_model_script(Json::parse(R"([{"relay": "generic_relay", "text": "hi"}])"));
  EXPECT_EQ(call({LlmModel::CLAUDE_HAIKU_5_5}, "P"), Json::array({"hi"}));
  auto bodies = relay_bodies("generic_relay");
  ASSERT_EQ(bodies.size(), 1u);
  // Comparing the whole body, not single fields, also proves that nothing extra is sent, such as
  // an empty tools list or a tool_choice.
  EXPECT_EQ(bodies[0], Json::parse(R"({"llm_family": "ANTHROPIC", "call_params": {"model": "claude-haiku-5-5",
    "messages": [{"role": "user", "content": "P"}]}, "llm_model_name": "CLAUDE_HAIKU_5_5"})"));
}

// Runs the same two-step conversation through both request shapes: the model asks for a tool, gets
// its output, then closes with final_reply. The shapes differ in how tools and tool results are
// written, so the body checks split by relay.
TEST_F(ModelCallTest, ToolLoopEndsInAnAcceptedFinalReplyForBothShapes) {
  add_note_tool();
  struct Case {
    LlmModel model;
    const char* relay;
  };
  for (const Case& c : {Case{LlmModel::GPT_6_LUNA_LOW, "openai_relay"}, Case{LlmModel::CLAUDE_HAIKU_5_5, "generic_relay"}}) {
    // Drops the first round's requests, so that the count of two bodies below holds for the
    // current relay's round alone.
    server().clear_requests();
    Json script = Json::array();
    // The first reply expects final_reply among the offered tools although params.tools names just
    // read_note: setting a response format is what adds it.
    script.push_back(Json{{"relay", c.relay}, {"expect", {{"tool_offered", Json::array({"final_reply", "read_note"})}}},
                          {"tool_calls", Json::parse(R"([{"name": "read_note", "arguments": {"name": "a"}}])")}});
    // This step expects the output of read_note as the last message, so it matches when the tool
    // has really run and its text was sent back.
    script.push_back(Json{{"relay", c.relay}, {"expect", {{"last_message_contains", "note a"}}},
                          {"final_reply", Json::parse(R"({"files": ["a.py"]})")}});
    set_model_script(script);
    ModelParams params;
    // The format is passed by address, so Selections has to outlive the call.
    params.response_format = &Selections;
    params.tools = std::vector<std::string>{"read_note"};
    EXPECT_EQ(call({c.model}, "Pick files", params), Json::parse(R"([{"files": ["a.py"]}])")) << c.relay;
    // Nothing pending means both scripted steps were consumed; a loop that stopped early would
    // leave the second one behind.
    EXPECT_EQ(model_script_status()["pending"].size(), 0u) << c.relay;

    auto bodies = relay_bodies(c.relay);
    ASSERT_EQ(bodies.size(), 2u);
    // Looks at the second request, which shows that the tools are offered again on later turns and
    // that final_reply comes first, ahead of the caller's own tools.
    const Json& tools = bodies[1]["call_params"]["tools"];
    if (std::string(c.relay) == "openai_relay") {
      // The schema is built for the OpenAI family here, while the generic branch uses the default
      // form of the same function.
      EXPECT_EQ(tools[0], final_reply_schema(Selections, LlmFamily::OPENAI));
      EXPECT_EQ(tools[1]["type"], "function");
      EXPECT_EQ(tools[1]["name"], "read_note");
      const Json& input = bodies[1]["call_params"]["input"];
      // The model's own function_call must be sent back right before its output, and the two must
      // share a call_id, since that id is what ties a result to its request.
      EXPECT_EQ(input[input.size() - 2]["type"], "function_call");
      EXPECT_EQ(input.back()["type"], "function_call_output");
      EXPECT_EQ(input.back()["call_id"], input[input.size() - 2]["call_id"]);
    } else {
      EXPECT_EQ(tools[0], final_reply_schema(Selections));
      EXPECT_EQ(tools[1]["function"]["name"], "read_note");
      EXPECT_EQ(bodies[1]["call_params"]["tool_choice"], "auto");
      const Json& messages = bodies[1]["call_params"]["messages"];
      // In the chat shape the assistant turn that asked for the tool is replayed before the tool
      // message that answers it.
      EXPECT_EQ(messages[messages.size() - 2]["role"], "assistant");
      EXPECT_FALSE(messages[messages.size() - 2].contains("content"));  // null fields are cleaned
      EXPECT_EQ(messages.back(), (Json{{"role", "tool"}, {"tool_call_id", "call_1_1"}, {"content", "note a"}}));
    }
  }
}

// The model is chosen per request, not once per call: the tool switches the boost on while the
// first reply is handled, so body 0 still names GPT_6_LUNA_LOW and body 1 names the boost model.
TEST_F(ModelCallTest, ThinkingBoostSwitchedOnByAToolTakesEffectFromTheNextRequest) {
  add_boost_tool();
  set_model_script(Json::parse(R"([
    {"relay": "openai_relay", "tool_calls": [{"name": "boost_on", "arguments": {"why": "hard"}}]},
    {"relay": "openai_relay", "final_reply": {"files": []}}])"));
  ModelParams params;
  params.response_format = &Selections;
  params.tools = std::vector<std::string>{"boost_on"};
  EXPECT_EQ(call({LlmModel::GPT_6_LUNA_LOW}, "P", params), Json::parse(R"([{"files": []}])"));
  const LlmModel boost = get_boost_model(LlmModel::GPT_6_LUNA_LOW);
  // Guards the checks below. If the boost model were the base model itself, they would pass
  // without any switch having happened.
  ASSERT_NE(boost, LlmModel::GPT_6_LUNA_LOW);
  auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["llm_model_name"], "GPT_6_LUNA_LOW");
  EXPECT_EQ(bodies[1]["llm_model_name"], std::string(boost.name()));
  EXPECT_EQ(bodies[1]["call_params"]["model"], boost.id());
}

// One reply carries three tool calls: a tool that was not offered, unreadable arguments, and no
// arguments at all. None of them ends the call; each gets its own tool message and the model may
// go on to answer.
TEST_F(ModelCallTest, ToolFailuresGoBackToTheModelAsTexts) {
  add_note_tool();
  set_model_script(Json::parse(R"([
    {"relay": "generic_relay", "tool_calls": [
      {"name": "shell_open", "arguments": {"command": "ls"}},
      {"name": "read_note", "arguments": "{not json"},
      {"name": "read_note"}]},
    {"relay": "generic_relay", "text": "done"}])"));
  ModelParams params;
  params.tools = std::vector<std::string>{"read_note"};
  EXPECT_EQ(call({LlmModel::CLAUDE_HAIKU_5_5}, "P", params), Json::array({"done"}));
  // Copied, so the messages do not depend on how long the list returned by relay_bodies lives.
  const Json messages = relay_bodies("generic_relay")[1]["call_params"]["messages"];
  // Five messages: the user prompt, the assistant turn with its three calls, then three results in
  // call order at indexes 2 to 4.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2]["content"], "ERROR: Tool 'shell_open' is disabled. Available tools: ['read_note']");
  EXPECT_THAT(messages[3]["content"].get<std::string>(), ::testing::StartsWith("ERROR decoding arguments for read_note: "));
  EXPECT_EQ(messages[4]["content"], "note ?");  // no arguments: an empty map
}

// The first candidate sends files as a string three times and is given up. The second adds an
// unknown key x, is corrected once and then answers properly, so its single rejection is not added
// to the first candidate's three.
TEST_F(ModelCallTest, RejectedFinalRepliesGetTheCorrectiveTextAndTheLimitFailsTheCandidate) {
  set_model_script(Json::parse(R"([
    {"relay": "generic_relay", "model": "CLAUDE_HAIKU_5_5", "final_reply": {"files": "a.py"}, "times": 3},
    {"relay": "generic_relay", "model": "OR_CLAUDE_HAIKU_5_5", "final_reply": {"files": ["a.py"], "x": 1}},
    {"relay": "generic_relay", "model": "OR_CLAUDE_HAIKU_5_5", "final_reply": {"files": ["a.py"]}}])"));
  ModelParams params;
  params.response_format = &Selections;
  EXPECT_EQ(call({LlmModel::CLAUDE_HAIKU_5_5, LlmModel::OR_CLAUDE_HAIKU_5_5}, "P", params),
            Json::parse(R"([{"files": ["a.py"]}])"));

  auto bodies = relay_bodies("generic_relay");
  ASSERT_EQ(bodies.size(), 5u);
  // Bodies 0 to 2 belong to the first candidate and 3 to 4 to the second. Indexes 1, 2 and 4 are
  // the requests that follow a rejection; 0 and 3 open a candidate, and the third rejection gets
  // no answer because it ends that candidate.
  for (std::size_t i : {1u, 2u, 4u}) {
    const Json& last = bodies[i]["call_params"]["messages"].back();
    EXPECT_EQ(last["role"], "tool");
    EXPECT_THAT(last["content"].get<std::string>(),
                ::testing::StartsWith("\nERROR: Bad call to final_reply. Try again to complete the task.\n\n# Error Details\n```json\n"));
    EXPECT_THAT(last["content"].get<std::string>(), HasSubstr("# final_reply Tool Schema\n```json\n{\n  \"type\": \"function\""));
  }
  EXPECT_THAT(sink->text(), HasSubstr("LLM call with CLAUDE_HAIKU_5_5 failed: Bad final_reply repeated 3 times."));
  auto failovers = events_named("zc_model_failover");
  ASSERT_EQ(failovers.size(), 1u);
  // One failover is reported, for the candidate that was given up. The corrected one succeeded and
  // adds none.
  EXPECT_EQ(failovers[0], Json::parse(R"({"model_name": "CLAUDE_HAIKU_5_5", "model_family": "ANTHROPIC", "fail_count": 1})"));
}

// With a response format set, plain text is not an answer. The first two texts are answered with a
// reminder and the third raises. As there is no other candidate, that error reaches the caller
// with its own type.
TEST_F(ModelCallTest, TextRepliesGetTwoRemindersThenFailTheCandidate) {
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "text": "I think a.py", "times": 3}])"));
  ModelParams params;
  params.response_format = &Selections;
  try {
    call({LlmModel::GPT_6_LUNA_LOW}, "P", params);
    // Without this line a call that returned normally would skip the catch block and the error
    // check with it.
    FAIL() << "expected the invalid-response error";
  } catch (const ZembraInvalidResponseError& e) {
    EXPECT_STREQ(e.what(), "LLM made 3 consecutive invalid responses");
  }
  auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 3u);
  const Json& input = bodies[2]["call_params"]["input"];
  EXPECT_EQ(input.back(), Json::parse(R"({"role": "user", "content": "You **must** call the `final_reply` tool and return its output to complete your task."})"));
  EXPECT_EQ(input[input.size() - 2]["type"], "message");
  // The third request holds the prompt, then text and reminder twice: 1 + 2 + 2 = 5 entries.
  EXPECT_EQ(input.size(), 5u);
}

// Reaching the tool-call limit counts as an end, not as a failure: the caller gets an empty array
// and the second candidate stays untouched. A caller therefore has to handle an empty result as
// well as an exception.
TEST_F(ModelCallTest, IterationLimitEndsTheLoopWithAnEmptyAnswer) {
  add_note_tool();
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "tool_calls": [{"name": "read_note", "arguments": {"name": "n{n}"}}], "times": -1},
                                   {"relay": "generic_relay", "text": "never"}])"));
  ModelParams params;
  params.response_format = &Selections;
  params.tools = std::vector<std::string>{"read_note"};
  ModelCallOptions options;
  options.max_tool_calls = 4;
  EXPECT_EQ(call({LlmModel::GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5}, "P", params, std::nullopt, options), Json::array());
  // With max_tool_calls at 4 exactly four requests go out; the log and the yellow console text
  // then report the stop.
  EXPECT_EQ(relay_bodies("openai_relay").size(), 4u);
  EXPECT_TRUE(relay_bodies("generic_relay").empty());
  EXPECT_THAT(sink->text(), HasSubstr("Reached maximum tool calls (4) without final response."));
  EXPECT_THAT(styled_ui.texts_in("yellow"), ::testing::Contains("\nMaximum number of tool calls reached."));
}

// A 402 is handled inside the same candidate: top up, then send the request again. The second
// candidate is listed to show that no failover happens when the top-up works.
TEST_F(ModelCallTest, PaymentRefusalTopsUpOnceAndResendsTheSameRequest) {
  // By the scale noted in FailedTopUpEndsTheWholeCall, where 100'000 is $0.10, this balance is
  // $1.50.
  set_billing(billing_fields(1'500'000, true));
  set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}, {"charge_cooldown", 3600}});
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "fault": {"status": 402, "body": {"success": false, "error": "insufficient funds"}}},
                                   {"relay": "openai_relay", "text": "paid"}])"));
  EXPECT_EQ(call({LlmModel::GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5}, "P"), Json::array({"paid"}));
  auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 2u);
  // The resend must be identical to the refused request. A difference would mean that the refusal
  // had changed the conversation.
  EXPECT_EQ(bodies[0], bodies[1]);
  // Exactly one charge: resending must not trigger a second payment.
  EXPECT_EQ(charges().size(), 1u);
  const std::string log = sink->text();
  EXPECT_THAT(log, HasSubstr("Detected HTTP 402 from LLM proxy: attempting top-up"));
  EXPECT_THAT(log, HasSubstr("Top-up succeeded; retrying LLM call once"));
  EXPECT_THAT(log, HasSubstr("Error calling OpenAI proxy function: "));
  EXPECT_THAT(log, HasSubstr("402"));
}

// Lack of money would not be cured by another model, so this error leaves the candidate loop at
// once instead of moving on to the next entry.
TEST_F(ModelCallTest, FailedTopUpEndsTheWholeCall) {
  set_billing(billing_fields(100'000, false));  // $0.10, below the minimum, and no top-up
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "fault": {"status": 402}},
                                   {"relay": "generic_relay", "text": "never"}])"));
  try {
    call({LlmModel::GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5}, "P");
    FAIL() << "expected the insufficient-balance error";
  } catch (const InsufficientBalanceError& e) {
    EXPECT_STREQ(e.what(), "Insufficient balance, unable to continue.");
    // The original 402 stays reachable as the cause of the balance error, so callers can still see
    // which response led to it.
    EXPECT_NE(find_in_chain<http::StatusError>(e.cause()), nullptr);
  }
  EXPECT_TRUE(relay_bodies("generic_relay").empty());
  EXPECT_THAT(styled_ui.texts_in("red"), ::testing::Contains("\nInsufficient balance, unable to continue."));
  EXPECT_EQ(events_named("zc_low_balance").size(), 1u);
  // The failed candidate is still reported once, even though no further one is tried.
  EXPECT_EQ(events_named("zc_model_failover").size(), 1u);
  EXPECT_THAT(sink->text(), ::testing::Not(HasSubstr("All configured LLM models failed.")));
}

// Two failing candidates and a third that answers, run once without and once with ownership of the
// checkpoint. The fail_count expected is 1 and then 2 in both rounds, so it grows within a call
// and starts afresh with the next one.
TEST_F(ModelCallTest, TimeOutAnd500FailOverRevertingOnlyACallThatOwnsTheCheckpoint) {
  for (bool owns : {false, true}) {
    // Requests and log are emptied per round; otherwise the second round's log checks could be met
    // by text left over from the first.
    server().clear_requests();
    sink->clear();
    root_.write("a.txt", "original");
    session().project.project_root = root();
    // The checkpoint is taken while the file still reads "original", which makes that the text a
    // revert brings back.
    run(create_new_checkpoint({"a.txt"}));
    // Changed as the stage's file tools change it, noted around the write.
    ChangeNote note = run(add_file_to_checkpoint("a.txt"));
    // The note receives the new content before the write, and made() confirms it afterwards, so
    // the order of these three lines matters.
    note.before_write("changed by the stage");
    root_.write("a.txt", "changed by the stage");
    note.made();
    // The 4000 ms delay is well past the 1.0 s proxy timeout given to the call below, so the first
    // candidate times out. The second fails with a server error, covering both ways a relay can
    // let the call down.
    set_model_script(Json::parse(R"([
      {"relay": "openai_relay", "fault": {"delay_ms": 4000}, "text": "too late"},
      {"relay": "generic_relay", "model": "OR_GPT_6_LUNA_LOW", "fault": {"status": 500, "body": "backend exploded"}},
      {"relay": "generic_relay", "model": "CLAUDE_HAIKU_5_5", "text": "third"}])"));
    ModelCallOptions options;
    options.owns_checkpoint = owns;
    EXPECT_EQ(call({LlmModel::GPT_6_LUNA_LOW, LlmModel::OR_GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5}, "P", {}, 1.0, options),
              Json::array({"third"}));
    // A call that owns the checkpoint undoes the file changes when it fails over, so the next
    // model starts from the original. A call that does not own it must leave the stage's work
    // alone.
    EXPECT_EQ(root_.read("a.txt"), owns ? "original" : "changed by the stage");
    const std::string log = sink->text();
    EXPECT_THAT(log, HasSubstr("OpenAI proxy timed out after 1s"));
    EXPECT_THAT(log, HasSubstr("LLM call with GPT_6_LUNA_LOW failed: OpenAI proxy timed out after 1s"));
    EXPECT_THAT(log, HasSubstr("LLM call with OR_GPT_6_LUNA_LOW failed: Failed to call generic proxy"));
    EXPECT_THAT(log, HasSubstr("backend exploded"));  // a short cut of the reply body
    EXPECT_THAT(log, ::testing::Not(HasSubstr(*session().auth.firebase_id_token)));
    // Each failover is sent by its own background task, so the two may reach the stand-in in
    // either order. Both must have arrived before the next round clears the record.
    EXPECT_THAT(events_named("zc_model_failover", 2),
                ::testing::UnorderedElementsAre(
                    Json::parse(R"({"model_name": "GPT_6_LUNA_LOW", "model_family": "OPENAI", "fail_count": 1})"),
                    Json::parse(R"({"model_name": "OR_GPT_6_LUNA_LOW", "model_family": "OPENROUTER", "fail_count": 2})")))
        << (owns ? "owning the checkpoint" : "not owning the checkpoint");
  }
}

// The prompt has to count above 735000 tokens but not above the context of 1050000, because the
// log line expected is the threshold one and not the "exceeds context" one. 760000 repeated words
// land between the two.
TEST_F(ModelCallTest, HeadroomRefusesAnOversizedPromptBeforeAnythingIsSent) {
  std::string prompt;
  for (int i = 0; i < 760000; ++i) prompt += " word";
  try {
    call({LlmModel::GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5}, prompt);
    FAIL() << "expected no candidate to be tried";
  } catch (const std::runtime_error& e) {
    // No candidate was tried, so there is no earlier exception to pass on and the call raises this
    // general one instead.
    EXPECT_STREQ(e.what(), "No LLM models were provided or all models failed without an explicit exception.");
  }
  EXPECT_TRUE(relay_bodies("openai_relay").empty());
  EXPECT_TRUE(relay_bodies("generic_relay").empty());
  const std::string log = sink->text();
  EXPECT_THAT(log, HasSubstr("Skipping model GPT_6_LUNA_LOW: prompt "));
  EXPECT_THAT(log, HasSubstr(" > threshold 735000 (context 1050000, Headroom: 30%)"));
  EXPECT_THAT(log, HasSubstr("All configured LLM models failed."));
  EXPECT_EQ(events_named("zc_all_models_fail").size(), 1u);
  // Skipping a model for size is not a failover: the all-failed event is sent, but no failover
  // event. The count of 0 is passed because none is expected.
  EXPECT_TRUE(events_named("zc_model_failover", 0).empty());
}

TEST_F(ModelCallTest, HeadroomThresholdsAndContextFallback) {
  using namespace model_call_detail;
  // The threshold is 70% of the context, cut to a whole number: 1050000 gives 735000 and 10 gives
  // 7. 90 gives 62 and not 63, which fits 90 * 0.7 falling just under 63 in double arithmetic and
  // then being cut, not rounded.
  EXPECT_EQ(headroom_threshold(1050000), 735000);
  EXPECT_EQ(headroom_threshold(10), 7);
  EXPECT_EQ(headroom_threshold(90), 62);
  // The limit itself still passes; one token more is skipped. Above the full context the result is
  // the same, but the log names the context instead of the threshold.
  EXPECT_FALSE(should_skip_for_headroom(735000, LlmModel::GPT_6_LUNA_LOW));
  EXPECT_TRUE(should_skip_for_headroom(735001, LlmModel::GPT_6_LUNA_LOW));
  EXPECT_TRUE(should_skip_for_headroom(1050001, LlmModel::GPT_6_LUNA_LOW));
  EXPECT_THAT(sink->text(), HasSubstr("Skipping model GPT_6_LUNA_LOW: prompt 1050001 exceeds context 1050000 (Headroom: 30%)"));
  EXPECT_EQ(effective_context_size(LlmModel::OR_GPT_6_LUNA_LOW), effective_context_size(LlmModel::GPT_6_LUNA_LOW));
}

// Cancels the call while the relay is holding back its reply. The connection must be dropped,
// nothing booked, and no other candidate tried.
TEST_F(ModelCallTest, CancellationDuringARelayWaitAbortsTheTransfer) {
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "fault": {"delay_ms": 30000}, "text": "late",
                                    "usage": {"input_tokens": 5, "output_tokens": 5, "cost": 1.0}}])"));
  bool cancelled = false;
  // The lambda is invoked right here and captures by reference. That holds because run returns
  // after the coroutine has ended, while the lambda and the test's locals still exist.
  run([&]() -> rt::awaitable<void> {
    rt::Task task = rt::spawn([&]() -> rt::awaitable<void> {
      try {
        std::vector<LlmModel> models{LlmModel::GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5};
        co_await model_call(std::move(models), "P");
      } catch (const rt::Cancelled&) {
        cancelled = true;
        // Rethrown so that the task ends as cancelled; swallowing it would let the task finish as
        // if the call had succeeded.
        throw;
      }
    });
    // Waits for the request to reach the relay. Cancelling earlier could stop the call before
    // anything was sent, and there would be no transfer to abort.
    co_await testkit::co_wait_until([&] { return !relay_entries("openai_relay").empty(); });
    task.cancel();
    co_await rt::wait_done(task, testkit::kConditionLimit);
  }());
  EXPECT_TRUE(cancelled);
  // The relay adds client_stayed to its entry later than the entry itself, so the test waits for
  // the field before reading it.
  ASSERT_TRUE(settle([&] {
    auto entries = relay_entries("openai_relay");
    return entries.size() == 1 && entries[0].contains("client_stayed");
  }));
  EXPECT_EQ(relay_entries("openai_relay")[0]["client_stayed"], false);
  // The scripted reply carried usage of 5 and 5 tokens and a cost of 1.0; zeros show that it was
  // never booked.
  EXPECT_EQ(session().usage.input_tokens, 0);
  EXPECT_DOUBLE_EQ(session().usage.session_cost, 0.0);
  EXPECT_TRUE(relay_bodies("generic_relay").empty());
  EXPECT_THAT(sink->text(), ::testing::Not(HasSubstr("failed")));
}


// Covers two failures around the relay: a reply body that cannot be read, which moves on to the
// next candidate, and a missing sign-in token, which is noticed before any request is sent.
TEST_F(ModelCallTest, BrokenReplyBodyAndMissingSignInFailTheCandidate) {
  set_model_script(Json::parse(R"([{"relay": "openai_relay", "fault": {"broken_body": true}},
                                   {"relay": "generic_relay", "text": "second"}])"));
  EXPECT_EQ(call({LlmModel::GPT_6_LUNA_LOW, LlmModel::CLAUDE_HAIKU_5_5}, "P"), Json::array({"second"}));
  EXPECT_THAT(sink->text(), HasSubstr("LLM call with GPT_6_LUNA_LOW failed: Failed to call OpenAI proxy"));

  // The first half left a request on openai_relay; without clearing it the emptiness check at the
  // end would fail.
  server().clear_requests();
  session().auth.firebase_id_token = std::nullopt;
  try {
    call({LlmModel::GPT_6_LUNA_LOW}, "P");
    FAIL() << "expected the not-signed-in error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "User not authenticated. Cannot call OpenAI proxy.");
  }
  EXPECT_TRUE(relay_bodies("openai_relay").empty());
}

// Uses no fixture, because exception_is_402 works on exception pointers alone and needs no server
// or session.
TEST(ModelCallDetail, PaymentRefusalIsFoundAnywhereInTheCauseChain) {
  http::Response refused;
  refused.status = 402;
  http::Response failed;
  failed.status = 500;
  // Builds the exception a relay request would raise for the given response, so that the cases
  // below differ just in status and wrapping.
  auto status = [](const http::Response& r) {
    return std::make_exception_ptr(http::StatusError(http::Method::Post, "http://127.0.0.1/v1_19_openai_relay", r));
  };
  using model_call_detail::exception_is_402;
  EXPECT_TRUE(exception_is_402(status(refused)));
  EXPECT_FALSE(exception_is_402(status(failed)));
  auto relay = std::make_exception_ptr(CausedError("Failed to call OpenAI proxy", status(refused)));
  EXPECT_TRUE(exception_is_402(relay));
  // Two wrappers deep: the search has to follow each cause in turn, not look one level down. The
  // next case repeats this with another wrapper type.
  EXPECT_TRUE(exception_is_402(std::make_exception_ptr(CausedError("Problem using Gemini: ...", relay))));
  EXPECT_TRUE(exception_is_402(std::make_exception_ptr(ZembraError("wrapped", relay))));
  // Same wrapper and message as the accepted case but with status 500 inside, so the decision
  // rests on the status and not on the text.
  EXPECT_FALSE(exception_is_402(std::make_exception_ptr(CausedError("Failed to call OpenAI proxy", status(failed)))));
  EXPECT_FALSE(exception_is_402(std::make_exception_ptr(rt::Cancelled{})));
}

}  // namespace
}  // namespace zembra::ai
