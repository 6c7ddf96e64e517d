// Chat mode: the block that compaction summarises, the token budget at its boundaries, and the
// chat loop against the stand-in's scripted model (reply, tools offered, failures, command words).
#include "pipelines/chat_pipeline.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/llm.hpp"
#include "foundation/env.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::chat_pipeline {
namespace {

using Printed = testkit::RecordingUi::Printed;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Json rec(const std::string& role, std::string content = "x") {
  return Json{{"role", role}, {"content", std::move(content)}};
}

// "s" system, "u" user, "a" assistant, one letter per message.
std::vector<Json> roles(const std::string& letters) {
  std::vector<Json> out;
  // Any letter other than s and u becomes an assistant message.
  for (char c : letters) out.push_back(rec(c == 's' ? "system" : c == 'u' ? "user" : "assistant"));
  return out;
}

// One system message followed by `pairs` user/assistant pairs.
std::string pairs_after(const std::string& head, int pairs) {
  // The head may be empty or longer than one letter: pairs_after("sa", 2) gives "sauaua".
  std::string s = head;
  for (int i = 0; i < pairs; ++i) s += "ua";
  return s;
}

TEST(ChatCompactionBlock, WhereTheSummarisedBlockLies) {
  struct Case {
    std::string name;
    std::string letters;
    long target;
    std::optional<std::pair<std::size_t, std::size_t>> block;
  };
  // Both ends of a block are inclusive indexes. In the first case index 0 is the system message,
  // odd indexes are users and even ones assistants; the block 9 to 12 holds four messages with
  // eight on either side. In the second case the extra assistant swaps odd and even, so a block
  // that must open with a user and close with an assistant grows to 8 to 13, six messages for a
  // target of four.
  const std::vector<Case> cases = {
      {"system then ten pairs", pairs_after("s", 10), 4, std::make_pair(9, 12)},
      {"start moves back to a user, end forward to an assistant", pairs_after("sa", 10), 4, std::make_pair(8, 13)},
      {"no assistant after the start", "sa" + std::string(9, 'u'), 2, std::nullopt},
      {"no system message", pairs_after("", 5), 2, std::make_pair(4, 5)},
      {"only system messages", "sss", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_select_compaction_block(roles(c.letters), c.target), c.block) << c.name;
}

// Text of exactly `n` tokens for the default tokenizer.
std::string tokens(long n) {
  // The first word has no leading blank and each further one does; both forms count as one token,
  // so tokens(3) is "hello hello hello". Values below 1 still give one word.
  std::string s = "hello";
  for (long i = 1; i < n; ++i) s += " hello";
  return s;
}

class ChatPipelineTest : public testkit::ModelCallFixture {
 protected:
  void SetUp() override {
    ModelCallFixture::SetUp();
    // A balance that lets the model calls go ahead; the refused-balance test replaces it with 0.
    set_billing(billing_fields(50'000'000, false));
  }

  // A history of one system message and ten user/assistant pairs whose contents total `total`
  // tokens, the system message carrying nearly all of them.
  std::vector<Json> big_history(long total) {
    // The 20 user and assistant messages take one token each and the system message takes total -
    // 20, so total must be at least 21. The check at the end confirms that the tokenizer counts
    // the words as assumed.
    std::vector<Json> h = roles(pairs_after("s", 10));
    for (std::size_t i = 1; i < h.size(); ++i) h[i]["content"] = "hello";
    h[0]["content"] = tokens(total - 20);
    EXPECT_EQ(detail::total_tokens(h), total);
    return h;
  }
  void compact() { run(compact_chat_log_if_needed()); }
  // Summary requests are told apart from chat requests by a phrase of their prompt.
  // script_summary() matches on the same phrase, so a change of that wording has to be made in
  // both.
  std::size_t summary_requests() {
    std::size_t n = 0;
    for (const auto& body : relay_bodies("openai_relay"))
      if (body.dump().find("concise bulleted summary") != std::string::npos) ++n;
    return n;
  }
  void script_summary(const Json& turn_keys) {
    Json turn = {{"relay", "openai_relay"}, {"expect", {{"body_contains", "concise bulleted summary"}}}};
    // Given keys replace the defaults whole: passing "expect" drops the default condition instead
    // of adding to it.
    for (const auto& [k, v] : turn_keys.items()) turn[k] = v;
    set_model_script(Json::array({turn}));
  }
};

TEST_F(ChatPipelineTest, AtTheBudgetNothingChanges) {
  // A usable summary is scripted, so the unchanged history below cannot be explained by a failed
  // model call.
  script_summary({{"text", "- summary"}});
  get_chat_state().chat_log = big_history(env::CHAT_TOKEN_THRESHOLD);
  // Empty content adds no tokens, so the total stays exactly at the budget. The message must
  // survive, because tool messages are dropped only above the budget.
  get_chat_state().chat_log.push_back(Json{{"role", "tool"}, {"content", ""}});
  const auto before = get_chat_state().chat_log;
  compact();
  EXPECT_EQ(get_chat_state().chat_log, before);
  EXPECT_EQ(summary_requests(), 0u);
}

TEST_F(ChatPipelineTest, OverTheBudgetOneBlockIsSummarised) {
  script_summary({{"text", "- they talked"}});
  std::vector<Json> history = big_history(env::CHAT_TOKEN_THRESHOLD + 1);
  // Numbered contents show which positions moved. Each is still at least one token long, so the
  // history stays over the budget.
  for (std::size_t i = 1; i < history.size(); ++i) history[i]["content"] = "m" + std::to_string(i);
  get_chat_state().chat_log = history;
  // The visible log is kept apart from the log sent to the model and must come through compaction
  // unchanged.
  get_chat_state().visible_chat_log = {rec("user", "seen")};
  compact();

  const auto& log = get_chat_state().chat_log;
  // 21 messages less the 4 summarised plus 1 summary make 18. The summary takes index 9, so the
  // old message 13 moves to index 10.
  ASSERT_EQ(log.size(), 18u);
  EXPECT_EQ(log[9], rec("assistant", "### Conversation Summary (4 messages summarized)\n\n- they talked"));
  EXPECT_EQ(log[8]["content"], "m8");
  EXPECT_EQ(log[10]["content"], "m13");
  EXPECT_EQ(get_chat_state().visible_chat_log, std::vector<Json>{rec("user", "seen")});
  const auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 1u);
  // dump() writes each line feed as a backslash and an n, hence the doubled backslashes.
  EXPECT_THAT(bodies[0].dump(), HasSubstr("conversation segment:\\n\\nUSER: m9\\nASSISTANT: m10\\nUSER: m11\\nASSISTANT: m12"));
  EXPECT_THAT(sink->text(), HasSubstr("Compacting chat history due to token limit exceedance."));
}

TEST_F(ChatPipelineTest, ToolMessagesGoFirst) {
  script_summary({{"text", "- summary"}});
  // Removing the two tool-related messages brings the total back to the budget.
  std::vector<Json> history = big_history(env::CHAT_TOKEN_THRESHOLD);
  history.insert(history.begin() + 3, Json{{"role", "tool"}, {"content", "hello"}});
  // Inserted at the same position as the tool message, so it ends up in front of it: the call at
  // index 3, its result at index 4. Together they put the total two tokens over the budget.
  history.insert(history.begin() + 3, Json{{"role", "assistant"}, {"content", "hello"},
                                           {"tool_calls", Json::array({{{"id", "c1"}}})}});
  get_chat_state().chat_log = history;
  compact();
  // The assistant message that carries tool_calls has to go along with the tool result.
  EXPECT_EQ(get_chat_state().chat_log, big_history(env::CHAT_TOKEN_THRESHOLD));
  EXPECT_EQ(summary_requests(), 0u);
  EXPECT_THAT(sink->text(), Not(HasSubstr("Compacting chat history")));

  // Fewer than ten user and assistant messages: the tool message still goes, no summary.
  std::vector<Json> short_history = roles("suauauaua");
  // The system message alone exceeds the budget, so dropping the tool message cannot bring the
  // total down far enough. The four pairs, eight messages, are what prevents a summary.
  short_history[0]["content"] = tokens(env::CHAT_TOKEN_THRESHOLD + 1);
  short_history.push_back(Json{{"role", "tool"}, {"content", "out"}});
  get_chat_state().chat_log = short_history;
  compact();
  short_history.pop_back();
  EXPECT_EQ(get_chat_state().chat_log, short_history);
  EXPECT_EQ(summary_requests(), 0u);
}

TEST_F(ChatPipelineTest, NoSummaryLeavesTheHistory) {
  const std::vector<Json> history = big_history(env::CHAT_TOKEN_THRESHOLD + 1);
  // An empty summary: unchanged, no error line.
  script_summary({{"text", ""}});
  get_chat_state().chat_log = history;
  compact();
  EXPECT_EQ(get_chat_state().chat_log, history);
  EXPECT_THAT(sink->text(), Not(HasSubstr("Error generating compaction summary")));
  // Every candidate failing: unchanged, one error line.
  set_model_script(Json::array({{{"relay", "openai_relay"}, {"expect", {{"body_contains", "never sent"}}}, {"text", "-"}}}));
  // The log still holds the full history, since the first call left it alone, so this call is over
  // the budget again.
  compact();
  EXPECT_EQ(get_chat_state().chat_log, history);
  EXPECT_THAT(sink->lines(spdlog::level::err), Contains(StartsWith("Error generating compaction summary: ")));
}

// ---- The chat loop ------------------------------------------------------------------------------

Json chat_turn(const Json& keys) {
  // Matches on the heading of the chat system message. As in script_summary(), a given key
  // replaces the default value whole.
  Json turn = {{"relay", "openai_relay"}, {"expect", {{"body_contains", "CHAT_INSTRUCTIONS"}}}};
  for (const auto& [k, v] : keys.items()) turn[k] = v;
  return turn;
}

// A tool may carry its name directly or inside a "function" object; entries with neither are
// skipped. A body without call_params or tools gives an empty list.
std::vector<std::string> offered_tools(const Json& body) {
  std::vector<std::string> names;
  const Json params = body.value("call_params", Json::object());
  for (const auto& tool : params.value("tools", Json::array())) {
    if (tool.contains("name")) names.push_back(tool["name"].get<std::string>());
    else if (tool.contains("function")) names.push_back(tool["function"]["name"].get<std::string>());
  }
  return names;
}

TEST_F(ChatPipelineTest, ATurnRepliesAndRecordsBothSides) {
  set_model_script(Json::array({chat_turn({{"text", "Hi **there**"}})}));
  // The blank input is skipped without an echo or a model call, and "  hello  " is trimmed before
  // it is shown, stored and sent.
  styled_ui.input_script = {"  ", "  hello  ", "/end"};
  get_chat_state().thinking_level = ThinkingLevel::MAX;  // a new conversation starts at DEFAULT
  run(chat_pipeline());

  const auto& p = styled_ui.printed;
  // Stops the test before the fixed indexes and the begin() + 10 below could reach past the end.
  ASSERT_GE(p.size(), 12u);
  EXPECT_EQ(p[0], (Printed{"\nStarting chat session.", "green"}));
  EXPECT_EQ(p[1], (Printed{"\nAvailable Chat Commands:", "bold"}));
  EXPECT_EQ(p[9], (Printed{"\nHow can I help?", "default"}));
  EXPECT_THAT(std::vector<Printed>(p.begin() + 10, p.end()),
              ElementsAre(Printed{"\nhello", "blue"}, Printed{"", "default"}, Printed{"Hi **there**", "markdown"},
                          Printed{"\nChat session ended.", "yellow"}));
  EXPECT_THAT(styled_ui.events, Contains("disable_input:Thinking"));
  EXPECT_THAT(styled_ui.events, Contains("enable_input:" + std::string(CHAT_INPUT_PLACEHOLDER)));

  const ChatState& chat = get_chat_state();
  // System message, greeting, user message and reply; the visible log holds the same without the
  // system message.
  ASSERT_EQ(chat.chat_log.size(), 4u);
  EXPECT_EQ(chat.chat_log[0]["role"], "system");
  EXPECT_THAT(chat.chat_log[0]["content"].get<std::string>(), StartsWith("\n==ZEM==CHAT_INSTRUCTIONS==BRA==\n\n"));
  EXPECT_THAT(chat.chat_log[0]["content"].get<std::string>(), HasSubstr("the `url_reader` tool.\n"));
  EXPECT_EQ(std::vector<Json>(chat.chat_log.begin() + 1, chat.chat_log.end()),
            (std::vector<Json>{rec("assistant", "How can I help?"), rec("user", "hello"), rec("assistant", "Hi **there**")}));
  EXPECT_EQ(chat.visible_chat_log,
            (std::vector<Json>{rec("assistant", "How can I help?"), rec("user", "hello"), rec("assistant", "Hi **there**")}));
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_FALSE(chat.current_chat_task);

  const auto bodies = relay_bodies("openai_relay");
  ASSERT_EQ(bodies.size(), 1u);
  const auto tools = offered_tools(bodies[0]);
  // The provider lays the declarations out in catalog order.
  for (const auto& name : chat_tools()) EXPECT_THAT(tools, Contains(name));
  // The greeting is produced without the model, yet it is sent along as part of the conversation.
  EXPECT_EQ(bodies[0].dump().find("How can I help?") != std::string::npos, true);
}

TEST_F(ChatPipelineTest, CommandWordsAndFailedReplies) {
  // No turn answers, so every candidate fails: the apology is shown and stored.
  set_model_script(Json::array({chat_turn({{"expect", {{"body_contains", "never sent"}}}, {"text", "-"}})}));
  session().command_ref["/goal"] = "Start a goal";
  // "/goal" is a registered command, so it is refused and neither stored nor sent. "/xyz" is not
  // registered and goes to the model as an ordinary message. "/END now" shows that the end command
  // ignores letter case and trailing words.
  styled_ui.input_script = {"/goal fix it", "/xyz", "/END now"};
  run(chat_pipeline());

  const std::string apology(CHAT_APOLOGY);
  EXPECT_THAT(styled_ui.printed,
              Contains(Printed{"\nSome commands can only be run in command mode. Please exit chat mode using /end to "
                               "enter command mode.",
                               "yellow"}));
  EXPECT_THAT(styled_ui.printed, Contains(Printed{"\n/xyz", "blue"}));
  EXPECT_THAT(styled_ui.printed, Contains(Printed{apology, "markdown"}));
  EXPECT_EQ(get_chat_state().visible_chat_log,
            (std::vector<Json>{rec("assistant", "How can I help?"), rec("user", "/xyz"), rec("assistant", apology)}));
  EXPECT_THAT(sink->lines(spdlog::level::err), Contains(StartsWith("Error during chat AI call: ")));
}

TEST_F(ChatPipelineTest, ContinuingKeepsTheConversation) {
  const std::vector<Json> earlier = {rec("system", "sys"), rec("assistant", "How can I help?")};
  get_chat_state().chat_log = earlier;
  get_chat_state().visible_chat_log = {rec("assistant", "How can I help?")};
  styled_ui.input_script = {"/thinking"};
  // The input runs out after the command: the loop's failure hands the prompt back.
  EXPECT_THROW(run(chat_pipeline(true)), std::runtime_error);
  EXPECT_EQ(styled_ui.printed.front(), (Printed{"\nContinuing previous chat conversation.", "green"}));
  // Directly after the first line: a continued chat repeats neither the command list nor the
  // greeting.
  EXPECT_EQ(styled_ui.printed[1], (Printed{"\nCurrent thinking level: DEFAULT", "green"}));
  // "/thinking" is answered locally and leaves no trace in the conversation.
  EXPECT_EQ(get_chat_state().chat_log, earlier);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_EQ(styled_ui.events.back(), "enable_input:Enter a command (/help for help)");
}

TEST_F(ChatPipelineTest, ARefusedBalanceEndsTheChatWithTheMessageKept) {
  set_billing(billing_fields(0, false));
  // There is no "/end": the refusal must end the loop by itself, as another read would find the
  // script used up and make run() throw.
  styled_ui.input_script = {"hello"};
  run(chat_pipeline());
  EXPECT_THAT(styled_ui.texts_in("red"), ElementsAre("\nInsufficient balance, unable to continue."));
  // The user's message is stored even though no request was sent for it.
  EXPECT_EQ(get_chat_state().visible_chat_log.back(), rec("user", "hello"));
  EXPECT_EQ(relay_bodies("openai_relay").size(), 0u);
}

}  // namespace
}  // namespace zembra::chat_pipeline
