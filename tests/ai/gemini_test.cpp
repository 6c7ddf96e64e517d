// Gemini-family model calls end to end: the model-call entry, the Gemini caller and the real relay
// client against the stand-in backend, whose "gemini_relay" answers from the model script in the
// Gemini reply shape and refuses what the provider would refuse (empty turns, unanswered calls,
// over-long tool names).
#include "ai/gemini.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/final_reply_schema.hpp"
#include "ai/gemini_relay.hpp"
#include "ai/llm.hpp"
#include "ai/mcp_bridge_seam.hpp"
#include "ai/model_call.hpp"
#include "ai/tools/net_search.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/state.hpp"
#include "platform/web/http.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::ai {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Tests compare this text exactly: the loop has to send it word for word as a user turn when a
// reply model is named and the model answers without calling the reply tool.
const char* const kReminder = "You **must** call the `final_reply` tool and return its output to complete your task.";

class GeminiCallTest : public testkit::ModelCallFixture {
 protected:
  // The bridge and the search relays are installed through free functions, so they would outlast
  // the fixture object. The bridge from test_bridge also holds a pointer to a vector local to one
  // test, so leaving it installed would let a later test write through a dangling pointer.
  void TearDown() override {
    set_mcp_bridge({});
    tools::set_search_relays({});
    ModelCallFixture::TearDown();
  }

  // Goes through the whole entry, so failover between the candidates in models is in play and a
  // caller's error is seen as a log line when a later candidate answers. The result is the array
  // of replies without usage.
  Json call(std::vector<LlmModel> models, std::string prompt, ModelParams params = {},
            std::optional<double> proxy_timeout = std::nullopt) {
    return run(model_call(std::move(models), std::move(prompt), std::move(params), proxy_timeout));
  }

  // The Gemini caller alone, with its usage.
  ProviderReply call_caller(LlmModel model, std::string prompt, const ModelParams& params) {
    // No candidate list and no failover here: an error from the caller reaches the test as thrown,
    // and the usage summed over the loop can be checked.
    CallerContext cc;
    cc.tools.project_root = root();
    return run(call_gemini_llm(cc, model, std::move(prompt), params));
  }

  // Naming Selections as the reply model makes an accepted final_reply the way to end the loop. An
  // empty tools list leaves params.tools unset, which is a different state from a list that is set
  // but empty.
  static ModelParams selection_params(std::vector<std::string> tools = {}) {
    ModelParams params;
    params.response_format = &Selections;
    if (!tools.empty()) params.tools = std::move(tools);
    return params;
  }
};

TEST_F(GeminiCallTest, PlainTextCallSendsTheGeminiRequestAndReadsTextInEitherFieldCase) {
  std::size_t sent = 0;
  for (bool camel : {false, true}) {
    Json turn = Json::parse(R"({"relay": "gemini_relay", "model": "GEMINI_3_5_FLASH_LITE_MEDIUM_FAST",
      "thought": "let me think", "text": "Paris",
      "usage": {"input_tokens": 321, "output_tokens": 12, "cost": 0.25}})");
    turn["camel_case"] = camel;
    set_model_script(Json::array({turn}));
    ModelParams params;
    params.messages = Json::parse(R"([{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"},
                                      {"role": "assistant", "content": "Hello"}])");
    params.system_prompt = "Answer in English.";
    params.google_search = true;
    params.google_url_context = true;
    ProviderReply reply = call_caller(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST, "Capital of France?", params);
    // The turn also carried the thought "let me think". It must not leak into the reply text.
    EXPECT_EQ(reply.replies, Json::array({"Paris"})) << camel;
    EXPECT_EQ(reply.usage, Json::parse(R"({"input_tokens": 321, "output_tokens": 12, "cost": 0.25})"));

    auto bodies = relay_bodies("gemini_relay");
    // Bodies pile up over the passes, so the expected count goes 1, then 2, and back() is the
    // request of the current pass.
    ASSERT_EQ(bodies.size(), ++sent);
    // The model choice is spread over three places: the wire id, the thinking level and the
    // service tier. The assistant turn takes the role "model", the prompt comes last in contents,
    // and the system message leaves the turns to be joined with system_prompt by a blank line.
    EXPECT_EQ(bodies.back(), Json::parse(R"({"model": "gemini-3.5-flash-lite",
      "contents": [{"role": "user", "parts": [{"text": "Hi"}]}, {"role": "model", "parts": [{"text": "Hello"}]},
                   {"role": "user", "parts": [{"text": "Capital of France?"}]}],
      "config": {"thinking_config": {"thinking_level": "medium"}, "service_tier": "priority",
                 "tools": [{"google_search": {}}, {"url_context": {}}],
                 "system_instruction": "Be brief.\n\nAnswer in English."},
      "llm_model_name": "GEMINI_3_5_FLASH_LITE_MEDIUM_FAST"})"));
  }
  // The session adds up usage over calls: 321 input tokens in each of two passes give 642.
  EXPECT_EQ(session().usage.input_tokens, 642);
  auto stats = events_named("zc_llm_stats", 2);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["llm_family"], "GEMINI");
  EXPECT_EQ(stats[0]["model_name"], "GEMINI_3_5_FLASH_LITE_MEDIUM_FAST");
  // The relay call is made with this session's token, so the log is searched to make sure that it
  // was not written there.
  EXPECT_THAT(sink->text(), ::testing::Not(HasSubstr(*session().auth.firebase_id_token)));
}

TEST_F(GeminiCallTest, PlainCallThroughTheEntrySanitisesThePromptAndToleratesAMissingBilling) {
  // The first turn has no billing. The second holds a lone function call although no tool was
  // offered, which gives a reply without text.
  set_model_script(Json::parse(R"([{"relay": "gemini_relay", "text": "ok", "usage": null},
                                   {"relay": "gemini_relay", "gemini_parts": [{"function_call": {"name": "x", "args": {}}}]}])"));
  // The length 3 is needed: built from the bare literal, the string would stop at the NUL and hold
  // just "a". The NUL must be dropped and the text after it kept, giving "ab".
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, std::string("a\0b", 3)), Json::array({"ok"}));
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["contents"][0]["parts"][0]["text"], "ab");
  // Without tools both keys are left out altogether, not sent as empty values.
  EXPECT_FALSE(bodies[0]["config"].contains("tools"));
  EXPECT_FALSE(bodies[0]["config"].contains("automatic_function_calling"));
  // A reply without a text part is a null text, not a failure.
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "P"), Json::array({nullptr}));
}

TEST_F(GeminiCallTest, ToolLoopRunsCallsThroughTheGateAndEndsInAnAcceptedFinalReply) {
  add_note_tool();
  // The second turn expects "note a" in the last message, so it fits just when the tool has really
  // run and its output was sent back.
  set_model_script(Json::parse(R"([
    {"relay": "gemini_relay", "expect": {"tool_offered": ["final_reply", "read_note"]}, "thought": "look first",
     "tool_calls": [{"name": "read_note", "arguments": {"name": "a"}}],
     "usage": {"input_tokens": 100, "output_tokens": 10, "cost": 0.5}},
    {"relay": "gemini_relay", "expect": {"last_message_contains": "note a"}, "final_reply": {"files": ["a.py"]},
     "usage": {"input_tokens": 200, "output_tokens": 20, "cost": 0.25}}])"));
  ProviderReply reply = call_caller(LlmModel::GEMINI_3_8_FLASH_HIGH, "Pick files", selection_params({"read_note"}));
  EXPECT_EQ(reply.replies, Json::parse(R"([{"files": ["a.py"]}])"));
  // Usage is summed over the turns of the loop: 100 + 200 input, 10 + 20 output, 0.5 + 0.25 cost.
  // These costs are exact in binary, so comparing them for equality is sound.
  EXPECT_EQ(reply.usage, Json::parse(R"({"input_tokens": 300, "output_tokens": 30, "cost": 0.75})"));
  EXPECT_EQ(model_script_status()["pending"].size(), 0u);

  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 2u);
  const Json& config = bodies[1]["config"];
  // The loop runs the calls itself through its own gate, so the automatic calling on the Gemini
  // side has to be switched off.
  EXPECT_EQ(config["automatic_function_calling"], Json::parse(R"({"disable": true})"));
  const Json& declarations = config["tools"][0]["function_declarations"];
  ASSERT_EQ(declarations.size(), 2u);
  // The reply tool is declared first, in its sanitised form, and the requested tools follow. Other
  // tests rely on this order when they read index 1.
  EXPECT_EQ(declarations[0], gemini_detail::sanitize_function_schemas(Json::array({final_reply_schema(Selections, LlmFamily::GEMINI)}))[0]);
  EXPECT_EQ(declarations[1], simple_declaration("read_note", "name"));
  // The model turn goes back as received (thought and its signature included), then the results.
  EXPECT_EQ(bodies[1]["contents"], Json::parse(R"([
    {"role": "user", "parts": [{"text": "Pick files"}]},
    {"role": "model", "parts": [{"text": "look first", "thought": true, "thought_signature": "c2lnbmF0dXJl"},
                                {"function_call": {"name": "read_note", "args": {"name": "a"}}}]},
    {"role": "user", "parts": [{"function_response": {"name": "read_note", "response": {"output": "note a"}}}]}])"));
}

TEST_F(GeminiCallTest, RefusalsFailuresAndARejectedFinalReplyGoBackAsErrorResponses) {
  add_note_tool();
  // One turn makes four calls with four outcomes: a tool that was not requested, a requested one
  // that does not exist, a working one, and a final_reply whose files is a string instead of a
  // list.
  set_model_script(Json::parse(R"([
    {"relay": "gemini_relay", "tool_calls": [
       {"name": "shell_open", "arguments": {"command": "ls"}},
       {"name": "ghost"},
       {"name": "read_note", "arguments": {"name": "b"}}],
     "final_reply": {"files": "a.py"}},
    {"relay": "gemini_relay", "text": "I think a.py"},
    {"relay": "gemini_relay", "expect": {"last_message_contains": "final_reply"}, "final_reply": {"files": ["a.py"]}}])"));
  // The unknown name "ghost" in the requested tools does not fail the call up front; it matters
  // once the model calls it.
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "P", selection_params({"read_note", "ghost"})),
            Json::parse(R"([{"files": ["a.py"]}])"));
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 3u);
  const Json& results = bodies[1]["contents"].back()["parts"];
  // One user turn answers all four calls in the order in which they were made. A missing answer
  // would make the next request one with an unanswered call, which the backend refuses.
  ASSERT_EQ(results.size(), 4u);
  // The gate refuses by the requested names, and its message lists those names as they were asked
  // for, "ghost" included and final_reply left out.
  EXPECT_EQ(results[0]["function_response"], Json::parse(R"({"name": "shell_open",
    "response": {"error": "Tool 'shell_open' is disabled. Available tools: ['read_note', 'ghost']"}})"));
  // "ghost" passes the gate because it was requested, and fails at the next step, the lookup of
  // the tool. Hence the different message.
  EXPECT_EQ(results[1]["function_response"], Json::parse(R"({"name": "ghost", "response": {"error": "Tool ghost not found."}})"));
  EXPECT_EQ(results[2]["function_response"], Json::parse(R"({"name": "read_note", "response": {"output": "note b"}})"));
  EXPECT_EQ(results[3]["function_response"]["name"], "final_reply");
  // A rejected final_reply is answered like a failed tool and the loop goes on. The text starts
  // with a line break, and just its opening is pinned here.
  EXPECT_THAT(results[3]["function_response"]["response"]["error"].get<std::string>(),
              ::testing::StartsWith("\nERROR: Bad call to final_reply. Try again to complete the task."));
  // A text reply while a reply model is named: the model turn, then the reminder.
  const Json& contents = bodies[2]["contents"];
  // The text answer is kept in the history ahead of the reminder, so the model sees what it is
  // being corrected for.
  EXPECT_EQ(contents[contents.size() - 2], Json::parse(R"({"role": "model", "parts": [{"text": "I think a.py"}]})"));
  EXPECT_EQ(contents.back(), (Json{{"role", "user"}, {"parts", Json::array({Json{{"text", kReminder}}})}}));
  // The refusals are also logged, in a wording of their own that differs from what the model is
  // told.
  const std::string log = sink->text();
  EXPECT_THAT(log, HasSubstr("LLM attempted to call disabled tool: 'shell_open'."));
  EXPECT_THAT(log, HasSubstr("Tool 'ghost' not found in tool_mapping."));
}

TEST_F(GeminiCallTest, AnEmptyModelTurnIsNotSentBackAndTheReminderFollows) {
  // An empty parts list is a turn with nothing in it. Echoing it would put an empty turn into the
  // next request, which the backend refuses.
  set_model_script(Json::parse(R"([
    {"relay": "gemini_relay", "gemini_parts": []},
    {"relay": "gemini_relay", "expect": {"last_message_contains": "final_reply"}, "final_reply": {"files": []}}])"));
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "P", selection_params()), Json::parse(R"([{"files": []}])"));
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["contents"].size(), 2u);  // the prompt and the reminder
  EXPECT_EQ(bodies[1]["contents"][1]["parts"][0]["text"], kReminder);
  // The first request offers only the final reply: no tools were asked for.
  EXPECT_EQ(bodies[0]["config"]["tools"][0]["function_declarations"].size(), 1u);
  // A miss would mean that a request found no fitting script turn; none may be left even though
  // the call succeeded.
  EXPECT_TRUE(model_script_status()["misses"].empty());
}

TEST_F(GeminiCallTest, ThreeTextRepliesFailTheCandidateUnwrappedAndTheNextOneAnswers) {
  // The first turn is served three times, which is the number of invalid replies in a row at which
  // the loop gives up on a candidate.
  set_model_script(Json::parse(R"([
    {"relay": "gemini_relay", "model": "GEMINI_3_8_FLASH_HIGH", "text": "no", "times": 3},
    {"relay": "gemini_relay", "model": "GEMINI_3_7_FLASH_HIGH", "final_reply": {"files": ["b.py"]}}])"));
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::GEMINI_3_7_FLASH_HIGH}, "P", selection_params()),
            Json::parse(R"([{"files": ["b.py"]}])"));
  // Three requests for the first candidate and one for the second make four.
  EXPECT_EQ(relay_bodies("gemini_relay").size(), 4u);
  // The message follows "failed: " directly. With the usual "Problem using Gemini: " in between,
  // this substring would not match.
  EXPECT_THAT(sink->text(), HasSubstr("LLM call with GEMINI_3_8_FLASH_HIGH failed: LLM made 3 consecutive invalid responses"));
}

TEST_F(GeminiCallTest, TextAnswerEndsALoopWithoutReplyModel) {
  add_note_tool();
  set_model_script(Json::parse(R"([{"relay": "gemini_relay", "tool_calls": [{"name": "read_note", "arguments": {"name": "c"}}]},
                                   {"relay": "gemini_relay", "text": "It says c."}])"));
  ModelParams params;
  // Tools without a reply model: the loop still runs the calls, but plain text is then a valid
  // answer and no reminder follows.
  params.tools = std::vector<std::string>{"read_note"};
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "Read c", params), Json::array({"It says c."}));
  // The single declaration is read_note; final_reply is not offered when there is no reply model.
  EXPECT_EQ(relay_bodies("gemini_relay")[0]["config"]["tools"][0]["function_declarations"].size(), 1u);
}

TEST_F(GeminiCallTest, RelayFailureInsideTheLoopGivesTheExactMessageAndFailsOver) {
  add_note_tool();
  struct Case {
    const char* label;
    Json fault;
    const char* message;
  };
  // The time-out case delays the answer by 8000 ms against the 2.0 second limit passed to the call
  // below, and that limit shows up in the message as "2s".
  const Case cases[] = {
      {"500", Json::parse(R"({"status": 500, "body": "backend exploded"})"),
       "Problem using Gemini: Gemini API call failed during tool loop: Failed to call Gemini proxy"},
      {"time-out", Json::parse(R"({"delay_ms": 8000})"),
       "Problem using Gemini: Gemini API call failed during tool loop: Gemini proxy timed out after 2s"},
  };
  for (const auto& c : cases) {
    // Both cases share one server and one log, so each starts from an empty record; otherwise the
    // count of two requests below would fail in the second case.
    server().clear_requests();
    sink->clear();
    Json script = Json::parse(R"([
      {"relay": "gemini_relay", "model": "GEMINI_3_8_FLASH_HIGH", "tool_calls": [{"name": "read_note", "arguments": {"name": "a"}}]},
      {"relay": "generic_relay", "model": "CLAUDE_HAIKU_5_5", "final_reply": {"files": ["z.py"]}}])");
    Json failing = Json::parse(R"({"relay": "gemini_relay", "model": "GEMINI_3_8_FLASH_HIGH", "text": "late"})");
    failing["fault"] = c.fault;
    // The fault goes in at index 1, after the tool call, so that it strikes the second request.
    // The message under test belongs to failures inside the loop.
    script.insert(script.begin() + 1, failing);
    set_model_script(script);
    // The second candidate is of another family and is served by generic_relay, so its request
    // does not add to the Gemini count.
    EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::CLAUDE_HAIKU_5_5}, "P", selection_params({"read_note"}), 2.0),
              Json::parse(R"([{"files": ["z.py"]}])"))
        << c.label;
    // One request for the tool call and one that fails: the failed request is not repeated before
    // the next candidate is tried.
    EXPECT_EQ(relay_bodies("gemini_relay").size(), 2u) << c.label;
    const std::string log = sink->text();
    EXPECT_THAT(log, HasSubstr(std::string("LLM call with GEMINI_3_8_FLASH_HIGH failed: ") + c.message)) << c.label;
    // The event is sent in the background: wait for it here, so it is not cleared with the next
    // case's record nor counted there.
    EXPECT_THAT(events_named("zc_model_failover"),
                ::testing::ElementsAre(Json::parse(
                    R"({"model_name": "GEMINI_3_8_FLASH_HIGH", "model_family": "GEMINI", "fail_count": 1})")))
        << c.label;
  }
}

TEST_F(GeminiCallTest, ThePaymentRefusalStaysFindableUnderTheGeminiWrapping) {
  // Billing and auto-charge are set up so that a 402 can be met with a charge instead of ending
  // the call.
  set_billing(billing_fields(1'500'000, true));
  set_auto_charge(Json{{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}, {"charge_cooldown", 3600}});
  set_model_script(Json::parse(R"([{"relay": "gemini_relay", "fault": {"status": 402}},
                                   {"relay": "gemini_relay", "final_reply": {"files": []}}])"));
  // There is a single candidate, so this answer cannot come from failover: the 402 has to be
  // recognised beneath the Gemini error and the same model asked again.
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "P", selection_params()), Json::parse(R"([{"files": []}])"));
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 2u);
  // The repeated request equals the refused one, so the failed attempt left nothing behind in the
  // conversation.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(charges().size(), 1u);
}

TEST_F(GeminiCallTest, CallerWrapsOrdinaryErrorsAndPassesProductErrors) {
  // Without a token the call has to fail on this side, before a request goes out; the empty
  // request record at the end confirms it.
  session().auth.firebase_id_token.reset();
  try {
    call_caller(LlmModel::GEMINI_3_8_FLASH_HIGH, "P", {});
    FAIL() << "expected a failure";
  } catch (const CausedError& e) {
    EXPECT_STREQ(e.what(), "Problem using Gemini: User not authenticated. Cannot call Gemini proxy.");
    // The wrapper adds its prefix to the message and keeps the original error as its cause, so
    // code further up can still look for it.
    EXPECT_NE(e.cause(), nullptr);
  }
  EXPECT_TRUE(relay_bodies("gemini_relay").empty());
}

TEST_F(GeminiCallTest, ThinkingBoostSwitchedOnMidLoopChangesOnlyTheModel) {
  // The tool switches the boost on while the first turn's calls are being run, so the earliest
  // request it can affect is the second.
  add_boost_tool();
  set_model_script(Json::parse(R"([
    {"relay": "gemini_relay", "tool_calls": [{"name": "boost_on", "arguments": {"why": "hard"}}]},
    {"relay": "gemini_relay", "final_reply": {"files": []}}])"));
  const LlmModel model = LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST;
  const LlmModel boost = get_boost_model(model);
  // If the model had no separate boost model, the checks below would hold without any switch
  // having happened.
  ASSERT_NE(boost, model);
  EXPECT_EQ(call({model}, "P", selection_params({"boost_on"})), Json::parse(R"([{"files": []}])"));
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], model.id());
  EXPECT_EQ(bodies[0]["llm_model_name"], std::string(model.name()));
  EXPECT_EQ(bodies[1]["model"], boost.id());
  EXPECT_EQ(bodies[1]["llm_model_name"], std::string(boost.name()));
  // Thinking level and service tier stay those of the model the call began with; just the id and
  // the name follow the boost.
  EXPECT_EQ(bodies[1]["config"]["thinking_config"], bodies[0]["config"]["thinking_config"]);
  EXPECT_EQ(bodies[1]["config"]["service_tier"], bodies[0]["config"]["service_tier"]);
}

// An MCP bridge offering one server tool under a long alias, with the server's own schema.
McpBridge test_bridge(std::string alias, Json input_schema, std::vector<Json>* invoked) {
  McpBridge bridge;
  // The lambda is called after this function has returned, so it captures the alias and the schema
  // by value.
  bridge.load_toolbox = [alias, input_schema](const ToolCallContext&, std::optional<std::vector<std::string>> enabled,
                                              std::string provider)
      -> rt::awaitable<std::pair<std::vector<std::string>, Json>> {
    // An absent list counts as empty. The alias is appended to the returned names along with its
    // declaration, so the tool is offered without the test requesting it.
    std::vector<std::string> names = enabled.value_or(std::vector<std::string>{});
    names.push_back(alias);
    Json properties = Json::object();
    properties["rationale"] = Json{{"type", "string"}};
    // The server's schema sits one level down, beside rationale. That is why an adaptation error
    // names a path that starts with "parameters.arguments".
    properties["arguments"] = input_schema;
    Json declaration = Json::object();
    declaration["name"] = alias;
    declaration["description"] = "Echoes.";
    declaration["parameters"] = Json{{"type", "object"}, {"properties", properties},
                                     {"required", Json::array({"rationale", "arguments"})}};
    EXPECT_EQ(provider, "gemini");
    co_return std::pair<std::vector<std::string>, Json>{names, Json::array({declaration})};
  };
  // The pointer is to a vector owned by the test, which has to outlive the last call. The
  // arguments are recorded whole, while the echo reads the inner "message": "hi" gives "echo: hi",
  // and a missing message gives "echo: ".
  bridge.invoke = [invoked](const ToolCallContext&, const Json& args) -> rt::awaitable<std::string> {
    invoked->push_back(args);
    co_return "echo: " + args["arguments"].value("message", std::string());
  };
  return bridge;
}

TEST_F(GeminiCallTest, McpToolsAreAdaptedOfferedUnderShortNamesAndMappedBack) {
  const std::string alias = "mcp__a_server_with_a_rather_long_configured_name__echo_the_message_back";
  // Guards the premise: with an alias of 64 characters or fewer, the test would not exercise the
  // shortening.
  ASSERT_GT(alias.size(), 64u);
  const std::string offered = gemini_detail::short_tool_name(alias);
  std::vector<Json> invoked;
  set_mcp_bridge(test_bridge(alias, Json::parse(R"({"$schema": "http://json-schema.org/draft-07/schema#", "type": "object",
      "properties": {"message": {"type": "string", "description": "Message to echo"}}, "required": ["message"]})"),
                             &invoked));
  // The script is built in code because the offered name is computed at run time. The model calls
  // the tool by that short name, as it has not seen the alias.
  Json script = Json::array();
  script.push_back(Json{{"relay", "gemini_relay"}, {"expect", {{"tool_offered", offered}}},
                        {"tool_calls", Json::array({Json{{"name", offered},
                                                         {"arguments", Json{{"rationale", "to test"},
                                                                            {"arguments", Json{{"message", "hi"}}}}}}})}});
  script.push_back(Json{{"relay", "gemini_relay"}, {"expect", {{"last_message_contains", "echo: hi"}}},
                        {"final_reply", Json{{"files", Json::array()}}}});
  set_model_script(script);
  EXPECT_EQ(call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "P", selection_params()), Json::parse(R"([{"files": []}])"));
  ASSERT_EQ(invoked.size(), 1u);
  // The short name has been mapped back: the bridge receives the full alias, together with an
  // access policy that the model did not send.
  EXPECT_EQ(invoked[0]["alias"], alias);
  EXPECT_EQ(invoked[0]["arguments"], Json::parse(R"({"message": "hi"})"));
  EXPECT_EQ(invoked[0]["mcp_access_policy"], "read_only");
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 2u);
  const Json& declared = bodies[0]["config"]["tools"][0]["function_declarations"][1];
  EXPECT_EQ(declared["name"], offered);
  // The schema is cleaned before it is declared: the "$schema" key of the server's version must be
  // gone.
  EXPECT_FALSE(declared["parameters"]["properties"]["arguments"].contains("$schema"));
  // The result goes back under the short name, since the response has to match the call as the
  // model made it.
  EXPECT_EQ(bodies[1]["contents"].back()["parts"][0]["function_response"]["name"], offered);
}

TEST_F(GeminiCallTest, AnMcpSchemaGeminiCannotTakeFailsTheCallBeforeAnythingIsSent) {
  std::vector<Json> invoked;
  // A string-or-null choice written as anyOf is refused with the tool and the path named, not
  // silently simplified.
  set_mcp_bridge(test_bridge("mcp__s__when", Json::parse(R"({"type": "object",
      "properties": {"when": {"anyOf": [{"type": "string"}, {"type": "null"}]}}})"), &invoked));
  // This turn would answer any request, so a call that got past the adaptation would succeed and
  // reach FAIL.
  set_model_script(Json::parse(R"([{"relay": "gemini_relay", "final_reply": {"files": []}}])"));
  try {
    call({LlmModel::GEMINI_3_8_FLASH_HIGH}, "P", selection_params());
    FAIL() << "expected the adaptation error";
  } catch (const CausedError& e) {
    EXPECT_STREQ(e.what(),
                 "Problem using Gemini: MCP tool 'mcp__s__when' cannot be declared for Gemini: unsupported schema "
                 "feature 'anyOf' at 'parameters.arguments.when'.");
  }
  EXPECT_TRUE(relay_bodies("gemini_relay").empty());
}

TEST_F(GeminiCallTest, RelayTakesBillingOutAndCountsWhatItShould) {
  struct Case {
    const char* label;
    Json usage;  // the turn's usage; null: no billing map
    Json expected_billing;
    bool stats;
  };
  // An empty billing map and a missing one stay distinct in the result, {} against null, but
  // neither is counted as usage.
  const Case cases[] = {
      {"billing", Json::parse(R"({"input_tokens": 5, "output_tokens": 1, "cost": 0.5})"),
       Json::parse(R"({"input_tokens": 5, "output_tokens": 1, "cost": 0.5})"), true},
      {"empty billing", Json::object(), Json::object(), false},
      {"no billing", nullptr, nullptr, false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    Json turn = Json::parse(R"({"relay": "gemini_relay", "text": "x"})");
    turn["usage"] = c.usage;
    set_model_script(Json::array({turn}));
    Json params = Json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "hello"}]}], "config": {}})");
    const Json before = params;
    // The relay client is called directly, without the Gemini caller. It returns the provider's
    // record and the billing apart, with the billing key taken out of the record.
    auto [record, billing] = run(gemini_relay(params));
    EXPECT_EQ(billing, c.expected_billing) << c.label;
    EXPECT_FALSE(record.contains("zembra_billing")) << c.label;
    EXPECT_FALSE(record.contains("sdk_http_response")) << c.label;
    EXPECT_TRUE(record.contains("usage_metadata")) << c.label;
    // The relay must leave the caller's request as it was, because a loop builds its next request
    // on the same data.
    EXPECT_EQ(params, before);
    auto bodies = relay_bodies("gemini_relay");
    ASSERT_EQ(bodies.size(), ++sent);
    EXPECT_EQ(bodies.back(), before) << c.label;  // no "model", no "llm_model_name"
  }
  auto stats = events_named("zc_llm_stats");
  // One event for three calls: just the case with real billing figures is counted. Its model name
  // is null because the request named no model.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0]["model_name"].is_null());
  EXPECT_EQ(stats[0]["llm_family"], "GEMINI");

  try {
    // The top level has to be an object. A JSON array is rejected with an exception whose text
    // calls the types dictionary and list.
    run(gemini_relay(Json::array()));
    FAIL() << "a list is not a request";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input must be a dictionary, but got list");
  }
  // Binary values become base64 text: bytes 1, 2, 3 are the 24 bits 000000 010000 001000 000011,
  // that is 0, 16, 8, 3, or "AQID".
  EXPECT_EQ(params_to_dict(Json{{"contents", Json::binary({1, 2, 3})}})["contents"], "AQID");
}

TEST_F(GeminiCallTest, WebSearchAsksTheGeminiRelayFirst) {
  // Installs the real relays for this test; TearDown takes them out again.
  tools::set_search_relays(tools::backend_search_relays());
  set_model_script(Json::parse(R"([{"relay": "gemini_relay", "model": "GEMINI_3_1_FLASH_LITE", "text": "Rust 2.0 is out."}])"));
  EXPECT_EQ(run(tools::net_search("rust news")), "Query: rust news\n\nRust 2.0 is out.");
  auto bodies = relay_bodies("gemini_relay");
  ASSERT_EQ(bodies.size(), 1u);
  // The search sends its query as a bare string, not as a list of turns, and the relay passes it
  // on in that form.
  EXPECT_EQ(bodies[0]["contents"], "rust news");
  EXPECT_EQ(bodies[0]["config"], Json::parse(R"({"tools": [{"google_search": {}}, {"url_context": {}}]})"));
}

}  // namespace
}  // namespace zembra::ai
