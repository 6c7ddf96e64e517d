// /feedback against the loopback stand-in: the prompt, the cut, the stored document, the events,
// and the prompt handed back on every way out.
#include "command_handlers/feedback_cmd.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/billing_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;
using Lines = std::vector<Printed>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const Printed kPrompt{"\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)", "default"};
const std::string kHandBack = "enable_input:Enter a command (/help for help)";

// Waits at the prompt until the task is cancelled, as the reset key leaves a pending prompt.
class WaitingUi : public testkit::StyledUi {
 public:
  // This override does not call the base class, so no "wait_for_input" event is recorded, and the
  // reset test expects the hand-back as the sole event.
  asio::awaitable<std::string> wait_for_input() override {
    waiting = true;
    // The hour is far beyond the length of a test, so in practice only cancellation ends this
    // wait.
    co_await rt::sleep(std::chrono::hours(1));
    co_return std::string();
  }
  bool waiting = false;
};

class FeedbackCmdTest : public testkit::BillingFixture {
 protected:
  void SetUp() override {
    BillingFixture::SetUp();
    sign_in();
  }
  // Queues the text before the command starts, since the recording Ui answers a wait for input
  // from input_script. Without a queued text the wait fails.
  void submit(std::string text) {
    styled_ui.input_script.push_back(std::move(text));
    run(feedback_cmd());
  }
  std::vector<Json> document_requests() {
    std::vector<Json> out;
    for (const auto& r : server().requests())
      if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/documents/feedback")) out.push_back(r);
    return out;
  }
  // The field maps of the documents sent (the stand-in answered each with the stored document).
  std::vector<Json> sent_fields() {
    std::vector<Json> out;
    for (const auto& r : document_requests()) out.push_back(r["json"]["fields"]);
    return out;
  }
  std::string stored_text() {
    auto docs = sent_fields();
    return docs.size() == 1 ? docs[0]["feedback"]["stringValue"].get<std::string>() : "<none>";
  }
  std::string documents_path() {
    const std::string root = server().env("ZEMBRA_DOCUMENT_ROOT_URL");
    return root.substr(server().base_url().size()) + "/feedback";
  }
};

TEST_F(FeedbackCmdTest, StoresTheDocumentAndThanksTheUser) {
  submit("  \n Great tool, thanks! \n ");
  EXPECT_EQ(styled_ui.printed, (Lines{kPrompt, {"\nThank you! Your feedback has been recorded.", "green"}}));
  EXPECT_THAT(styled_ui.events, ElementsAre("wait_for_input", "disable_input:Submitting feedback", kHandBack));
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);

  const auto requests = document_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"], "") << "the backend chooses the document id";
  EXPECT_EQ(testkit::header_value(requests[0], "Authorization"), "Bearer " + *session().auth.firebase_id_token);

  const auto docs = sent_fields();
  ASSERT_EQ(docs.size(), 1u);
  // A copy that is compared with the stored documents and then taken apart field by field.
  Json fields = docs[0];
  // The stand-in stored exactly these fields under a new id.
  bool stored = false;
  const Json documents = server().documents();
  for (const auto& [path, doc] : documents.items())
    stored = stored || (path.starts_with("feedback/") && doc["fields"] == fields);
  EXPECT_TRUE(stored);
  std::vector<std::string> names;
  for (const auto& item : fields.items()) names.push_back(item.key());
  // The JSON type keeps insertion order, so this checks the order of the fields as well as their
  // names.
  EXPECT_THAT(names, ElementsAre("email", "user_id", "created_at", "feedback", "read", "follow_up"));
  // Comparing the dumped value checks the type tag together with the content, and would also catch
  // an extra key beside it.
  EXPECT_EQ(fields["email"].dump(), R"({"stringValue":")" + *session().auth.user_email + R"("})");
  EXPECT_EQ(fields["user_id"].dump(), R"({"stringValue":")" + uid + R"("})");
  EXPECT_EQ(fields["feedback"].dump(), R"({"stringValue":"Great tool, thanks!"})");
  EXPECT_EQ(fields["read"].dump(), R"({"booleanValue":false})");
  EXPECT_EQ(fields["follow_up"].dump(), R"({"booleanValue":false})");
  // The fraction must have exactly three digits and the zone must be written as Z. The value
  // itself depends on the clock, so only its shape is compared.
  EXPECT_THAT(fields["created_at"]["timestampValue"].get<std::string>(),
              MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9][0-9][0-9]Z)"));

  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_feedback_success");
}

TEST_F(FeedbackCmdTest, TextsAreCutToFiveThousandCharacters) {
  // With two-byte characters a limit counted in bytes would show: 5000 bytes hold only 2500 of
  // them.
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string typed;
    std::string stored;
  };
  // The first text has 5001 characters in 10002 bytes and keeps 10000 bytes. The third has exactly
  // 5000 characters once its surrounding blanks are gone, so it keeps its final z, which would be
  // lost if the cut came before the trim. The last has 5001, loses the c and ends in a blank.
  const std::vector<Case> cases = {
      {repeat(e_acute, 5001), repeat(e_acute, 5000)},
      {repeat("a", 5000), repeat("a", 5000)},
      {"  \n" + repeat(e_acute, 4999) + "z\t \n", repeat(e_acute, 4999) + "z"},
      // The cut comes after the trim and is not trimmed again.
      {repeat("b", 4999) + " " + "c", repeat("b", 4999) + " "},
  };
  for (const auto& c : cases) {
    // stored_text accepts exactly one document, so the requests of the previous round must be
    // gone.
    server().clear_requests();
    styled_ui.clear();
    submit(c.typed);
    EXPECT_EQ(stored_text(), c.stored) << c.typed.size();
  }
}

TEST_F(FeedbackCmdTest, BlankTextSendsNothing) {
  submit(" \n\t \n");
  EXPECT_EQ(styled_ui.printed, (Lines{kPrompt, {"\nFeedback submission cancelled or empty.", "yellow"}}));
  // There is no disable_input event, because the input is locked only once there is something to
  // send.
  EXPECT_THAT(styled_ui.events, ElementsAre("wait_for_input", kHandBack));
  EXPECT_TRUE(document_requests().empty());
}

TEST_F(FeedbackCmdTest, SignedOutOnlySaysSo) {
  // Undoes the sign-in done by SetUp.
  session().auth = AuthState{};
  // A mode other than the usual COMMAND, so the check below can tell whether the handler touched
  // it.
  session().workflow.input_mode = InputMode::CHAT;
  run(feedback_cmd());
  EXPECT_EQ(styled_ui.printed, (Lines{{"\nYou need to be logged in to provide feedback.", "red"}}));
  EXPECT_TRUE(styled_ui.events.empty()) << "no prompt and no hand-back";
  EXPECT_EQ(session().workflow.input_mode, InputMode::CHAT);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(FeedbackCmdTest, ARefusalIsReportedWithAFailureEvent) {
  // The 403 is tied to the path of the feedback collection, so other requests are not answered by
  // it.
  server().script_reply("POST", documents_path(), 403, Json{{"error", {{"code", 403}, {"message", "denied"}}}});
  submit("It broke.");
  EXPECT_EQ(styled_ui.printed, (Lines{kPrompt, {"\nThere was an error recording your feedback.", "red"}}));
  EXPECT_THAT(styled_ui.events, ElementsAre("wait_for_input", "disable_input:Submitting feedback", kHandBack));
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_feedback_fail");
  // The reason leaves the program with the event, so it has to carry the status but must not
  // contain the user's token.
  const std::string reason = events[0]["params"]["reason"].get<std::string>();
  EXPECT_THAT(reason, HasSubstr("403"));
  EXPECT_THAT(reason, ::testing::Not(HasSubstr(*session().auth.firebase_id_token)));
}

TEST_F(FeedbackCmdTest, AFailedTokenRefreshSendsNothing) {
  // A token with only 30 seconds left makes the command refresh it before sending, and the refresh
  // is what the next scripted reply rejects.
  Json tokens = server().mint_tokens({{"uid", uid}, {"email", "late@example.com"}, {"expires_in", 30}});
  session().auth.firebase_id_token = tokens["id_token"].get<std::string>();
  server().script_reply("POST", "/v1/token", 400, Json{{"error", {{"message", "INVALID_REFRESH_TOKEN"}}}});
  submit("Please add dark mode.");
  // Two red lines are expected: one from the failed refresh, and one from the command that could
  // not go on without a token.
  EXPECT_EQ(styled_ui.printed, (Lines{kPrompt,
                                      {"\nToken refresh failed. Please log in again.", "red"},
                                      {"\nThere was an error recording your feedback.", "red"}}));
  EXPECT_TRUE(document_requests().empty()) << "no request without a credential";
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_feedback_fail");
  EXPECT_EQ(events[0]["params"]["reason"], "Authentication token requested but not available.");
  EXPECT_THAT(styled_ui.events.back(), kHandBack);
}

TEST_F(FeedbackCmdTest, AnUnexpectedErrorIsShownAndLogged) {
  // The recording Ui fails a wait for input that has no scripted answer.
  auto sink = std::make_shared<testkit::RecordingSink>();
  logger::add_sink(sink);
  run(feedback_cmd());
  logger::remove_sink(sink);
  // An assertion, not an expectation, because the next lines read the second entry.
  ASSERT_EQ(styled_ui.printed.size(), 2u);
  // Only the fixed beginning is compared; the rest depends on the error that was raised.
  EXPECT_THAT(styled_ui.printed[1].text, ::testing::StartsWith("\nAn error occurred during feedback processing: "));
  EXPECT_EQ(styled_ui.printed[1].style, "red");
  EXPECT_THAT(sink->text(), HasSubstr("Error in feedback_cmd execution: "));
  EXPECT_THAT(styled_ui.events, ElementsAre("wait_for_input", kHandBack));
}

TEST_F(FeedbackCmdTest, TheResetAtThePromptEndsQuietly) {
  WaitingUi waiting_ui;
  session().tui = &waiting_ui;
  auto sink = std::make_shared<testkit::RecordingSink>();
  logger::add_sink(sink);
  // The cancellation is logged at debug level, so that level must be enabled for the sink to
  // receive it.
  logger::setup_logging(spdlog::level::debug);
  rt::Task task = rt::spawn(feedback_cmd(), "feedback");
  // The cancellation has to arrive while the command is waiting at the prompt. A task cancelled
  // before it had started would never reach the handling that is tested here.
  ASSERT_TRUE(settle([&] { return waiting_ui.waiting; }));
  EXPECT_EQ(session().workflow.input_mode, InputMode::WAITING_FOR_TEXT);
  task.cancel();
  // Cancelling only requests the end; the loop has to run until the task has dealt with it before
  // its result can be read.
  ASSERT_TRUE(settle([&] { return task.done(); }));
  logger::remove_sink(sink);
  EXPECT_FALSE(task.cancelled()) << "the handler absorbs its cancellation";
  EXPECT_FALSE(task.error());
  EXPECT_EQ(waiting_ui.printed, (Lines{kPrompt}));
  EXPECT_THAT(waiting_ui.events, ElementsAre(kHandBack));
  EXPECT_THAT(sink->lines(spdlog::level::debug),
              ::testing::Contains("feedback_cmd was cancelled by user (Ctrl+R or programmatic abort)."));
  EXPECT_TRUE(document_requests().empty());
}

TEST(FeedbackTimestamp, MillisecondsAreCutNotRounded) {
  using namespace std::chrono;
  // 120999 microseconds are 120.999 milliseconds: cutting gives .120, rounding would give .121.
  // The second time is one microsecond before the year 2000, where rounding would carry through to
  // a new date.
  const auto at = sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9} + microseconds{120999};
  EXPECT_EQ(feedback_timestamp(at), "2025-03-07T14:05:09.120Z");
  EXPECT_EQ(feedback_timestamp(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
                               milliseconds{999} + microseconds{999}),
            "1999-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace zembra::command_handlers
