// /usage: the eight entries, the balance colours and the hand-back, against the stand-in.
#include "command_handlers/usage_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_handlers/registry.hpp"
#include "foundation/state.hpp"
#include "support/billing_fixtures.hpp"
#include "support/signin_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
using Piece = std::pair<std::string, std::string>;
using Printed = testkit::RecordingUi::Printed;

// Reduces each segment to a text and style pair, since pairs compare and print directly in the
// ElementsAre checks below.
std::vector<Piece> pieces(const std::vector<StyledSegment>& segments) {
  std::vector<Piece> out;
  for (const auto& s : segments) out.emplace_back(s.text, s.style);
  return out;
}

class UsageCmdTest : public testkit::BillingFixture {
 protected:
  // The base set-up runs before sign_in(), so a test in this fixture starts signed in and has only
  // its billing document left to supply.
  void SetUp() override {
    BillingFixture::SetUp();
    sign_in();
  }
};

TEST_F(UsageCmdTest, PrintsTheEightEntriesAndHandsThePromptBack) {
  // Balances are given in millionths of a dollar: 1,234,500,000 / 1,000,000 is the $1,234.50
  // expected in the last entry.
  set_billing(billing_fields(1'234'500'000, false));
  auto& usage = session().usage;
  // Token counts are shown in thousands with two decimals: 1,234,567 becomes 1,234.57k, and 999 is
  // 0.999, which rounds up to 1.00k.
  usage.input_tokens = 1'234'567;
  usage.output_tokens = 999;
  usage.session_cost = 1234.5;
  // The savings multiply hours by the hourly rate: 2.5 h at $50 gives $125.00. No rate is set
  // here, so the $50 is the one that applies without a setting.
  usage.total_dev_time = 2.5;
  run(usage_cmd());
  EXPECT_EQ(styled_ui.printed,
            (std::vector<Printed>{{"\nSession Stats:", "bold"},
                                  {"  Input tokens: 1,234.57k", "default"},
                                  {"  Output tokens: 1.00k", "default"},
                                  {"  Cost: $1,234.50", "default"},
                                  {"\nEst. Savings:", "bold"},
                                  {"  Developer time: 2h30m", "default"},
                                  {"  Developer cost: $125.00 @ $50/h", "styled"},
                                  {"\nCurrent Balance: $1,234.50", "styled"}}));
  // The styled list holds just the entries made of segments, so index 0 is the developer cost and
  // index 1 the balance, although they are the seventh and eighth entries printed.
  EXPECT_THAT(pieces(styled_ui.styled.at(0)),
              ElementsAre(Piece{"  Developer cost: ", "white"}, Piece{"$125.00", "bold green"}, Piece{" @ $50/h", "white"}));
  EXPECT_THAT(pieces(styled_ui.styled.at(1)), ElementsAre(Piece{"\nCurrent Balance: ", "default"}, Piece{"$1,234.50", "green"}));
  // Exactly two events, in this order: the prompt is taken before the work and given back after
  // it. The prefix match leaves the placeholder text open.
  EXPECT_THAT(styled_ui.events, ElementsAre("disable_input:Getting usage data", ::testing::StartsWith("enable_input:")));
}

TEST_F(UsageCmdTest, NothingUsedYetShowsZeroes) {
  set_billing(billing_fields(0, false));
  run(usage_cmd());
  // Entry 0 is the heading, so the three usage rows start at index 1.
  EXPECT_EQ(styled_ui.printed[1].text, "  Input tokens: 0.00k");
  EXPECT_EQ(styled_ui.printed[2].text, "  Output tokens: 0.00k");
  EXPECT_EQ(styled_ui.printed[3].text, "  Cost: $0.00");
  EXPECT_EQ(pieces(styled_ui.styled.at(0))[1].first, "$0.00");
}

TEST_F(UsageCmdTest, BalanceColourFollowsFixedThresholds) {
  set_auto_charge(Json{{"trigger_balance", 10}});  // the user's trigger does not colour the balance
  // Both limits belong to the lower colour: $5.01 is green but $5.00 yellow, $2.01 is yellow but
  // $2.00 red. $8.00 lies under the trigger of 10 and still has to be green. A negative balance
  // keeps its sign after the dollar sign.
  const std::vector<std::pair<long long, Piece>> cases = {
      {5'010'000, {"$5.01", "green"}}, {5'000'000, {"$5.00", "yellow"}}, {2'010'000, {"$2.01", "yellow"}},
      {8'000'000, {"$8.00", "green"}}, {2'000'000, {"$2.00", "red"}},    {0, {"$0.00", "red"}},
      {-1'250'000, {"$-1.25", "red"}},
  };
  for (const auto& [musd, expected] : cases) {
    SCOPED_TRACE(musd);
    set_billing(billing_fields(musd, false));
    // Emptying the record on each pass keeps back() from returning the balance line of an earlier
    // case.
    styled_ui.clear();
    run(usage_cmd());
    EXPECT_EQ(pieces(styled_ui.styled.back()).back(), expected);
  }
}

TEST_F(UsageCmdTest, RateIsShownWithoutDecimalsWhenWhole) {
  set_billing(billing_fields(0, false));
  // A whole rate loses its decimals and 62.5 gets two. Unlike the amounts, 1500 is shown without a
  // thousands separator.
  const std::vector<std::pair<double, std::string>> cases = {{50, " @ $50/h"}, {62.5, " @ $62.50/h"}, {1500, " @ $1500/h"}};
  for (const auto& [rate, text] : cases) {
    // The command reads the rate from the project configuration on each run, so a change applies
    // to the next /usage.
    session().project.project_config = Json{{"dev_rate", rate}};
    styled_ui.clear();
    run(usage_cmd());
    EXPECT_EQ(pieces(styled_ui.styled.at(0)).back().first, text);
  }
}

TEST_F(UsageCmdTest, UnreadableBalanceIsShownUnavailableWithOneWarning) {
  // No billing document for this user.
  testkit::LogCapture logs;
  run(usage_cmd());
  EXPECT_THAT(pieces(styled_ui.styled.back()), ElementsAre(Piece{"\nCurrent Balance: ", "default"}, Piece{"(unavailable)", "red"}));
  // Counting exact matches, rather than looking for one, also catches a warning that is logged
  // twice.
  std::size_t warnings = 0;
  for (const auto& l : logs.lines())
    warnings += l == "warning: Could not display balance for user " + uid + " in /usage command as retrieval failed.";
  EXPECT_EQ(warnings, 1u);
  // A failed retrieval must still hand the prompt back, or the user could type nothing more.
  EXPECT_FALSE(styled_ui.input_disabled);
}

TEST_F(UsageCmdTest, RegistrationFillsTheBillingSlots) {
  // The registry outlives a single test, so it is emptied first to prove that the slots are filled
  // by the call below.
  reset_handlers();
  register_billing_commands();
  auto& usage = handler<AsyncHandler>("/usage");
  ASSERT_TRUE(usage);
  set_billing(billing_fields(0, false));
  run(usage());
  EXPECT_EQ(styled_ui.printed.front().text, "\nSession Stats:");
  EXPECT_TRUE(has_handler("/payment-details") && has_handler("/add-funds") && has_handler("/auto-charge") &&
              has_handler("/dev-rate") && has_handler("/upgrade"));
  reset_handlers();
}

TEST(FormatHours, HoursAndMinutes) {
  EXPECT_EQ(format_hours_to_h_m(2.5), "2h30m");
  EXPECT_EQ(format_hours_to_h_m(0), "0h0m");
  // 59.5 minutes round to 60, which must carry into the hour and not appear as 0h60m.
  EXPECT_EQ(format_hours_to_h_m(1.0 / 60 * 59.5), "1h0m") << "59.5 minutes round to even";
  // Hours are not folded into days, so 25.25 stays 25h15m.
  EXPECT_EQ(format_hours_to_h_m(25.25), "25h15m");
}

}  // namespace
}  // namespace zembra::command_handlers
