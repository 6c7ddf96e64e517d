// /dev-rate: showing, setting (.zembrarc and its analytics event) and refusing rates.
#include "command_handlers/rate_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "support/billing_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;

// Drives /dev-rate through a recorded terminal and checks three outcomes: the rate shown, the rate
// saved to .zembrarc with its analytics event, and a refusal. Each test goes through cmd(), which
// starts from an empty recorder, so assertions see the output of the latest command alone. The
// saved file is read back from the project root that the billing fixture provides, after the
// fixture has signed in.
class RateCmdTest : public testkit::BillingFixture {
 protected:
  void SetUp() override {
    BillingFixture::SetUp();
    sign_in();
  }
  void cmd(std::vector<std::string> words) {
    styled_ui.clear();
    rate_cmd(words.empty() ? Params() : Params(words));
  }
  std::filesystem::path rc() { return root() / ".zembrarc"; }
  std::string shown_rate() {
    // Running the command again empties the recorder, so check the printed lines of an earlier
    // command before calling this.
    cmd({});
    return styled_ui.styled.at(0).at(1).text;
  }
};

TEST_F(RateCmdTest, ShowsTheDefaultRateAndUsage) {
  cmd({});
  ASSERT_EQ(styled_ui.styled.size(), 1u);
  EXPECT_EQ(styled_ui.styled[0][0].text, "\nDeveloper rate: ");
  EXPECT_EQ(styled_ui.styled[0][1].text, "$50/h");
  EXPECT_EQ(styled_ui.styled[0][1].style, "green");
  EXPECT_EQ(styled_ui.printed.back(), (Printed{"Usage: /dev-rate [rate]", "white"}));
}

TEST_F(RateCmdTest, SetsTheRateUnroundedAndReportsItRounded) {
  cmd({"62.456"});
  EXPECT_EQ(styled_ui.printed, (std::vector<Printed>{{"\nDeveloper rate set to $62.46/h.", "green"}}));
  // The file keeps the full 62.456, while the message, the display and the event all carry 62.46.
  EXPECT_EQ(pyjson::load_file(rc())["dev_rate"].dump(), "62.456");
  EXPECT_EQ(shown_rate(), "$62.46/h");
  auto events = analytics_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "zc_dev_rate_update");
  EXPECT_EQ(events[0]["params"].dump(), R"({"dev_rate":62.46})");

  // A whole rate is shown without decimals. 0.004 is accepted although it displays as $0.00, so
  // the positive check looks at the unrounded value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"75", "$75/h"}, {"1e2", "$100/h"}, {"1_000", "$1000/h"}, {"0.004", "$0.00/h"}};
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    cmd({text});
    EXPECT_EQ(styled_ui.printed.at(0).style, "green");
    EXPECT_EQ(shown_rate(), shown);
  }
  cmd({"75"});
  EXPECT_EQ(styled_ui.printed.at(0).text, "\nDeveloper rate set to $75.00/h.");
}

TEST_F(RateCmdTest, RefusedRatesChangeNothing) {
  const std::string invalid = "\nError: Invalid developer rate. Please provide a positive numeric value";
  const std::string positive = "\nError: Developer rate must be positive.";
  // "nan" parses as a number and fails the positive check, whereas "inf" and the overflowing
  // "1e999" count as invalid input.
  const std::vector<std::pair<std::vector<std::string>, Printed>> cases = {
      {{"0"}, {positive, "red"}},        {{"-5"}, {positive, "red"}},     {{"nan"}, {positive, "red"}},
      {{"abc"}, {invalid, "red"}},       {{"$50"}, {invalid, "red"}},     {{"inf"}, {invalid, "red"}},
      {{"1e999"}, {invalid, "red"}},     {{"10", "20"}, {"\nUsage: /dev-rate [rate]", "red"}},
  };
  for (const auto& [words, printed] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    cmd(words);
    EXPECT_EQ(styled_ui.printed, std::vector<Printed>{printed});
  }
  EXPECT_FALSE(std::filesystem::exists(rc()));
}

TEST_F(RateCmdTest, KeepsTheRestOfTheConfigurationAndReportsAFailedSave) {
  root_.write(".zembrarc", R"({"test_command": "make check"})");
  cmd({"80"});
  const Json saved = pyjson::load_file(rc());
  EXPECT_EQ(saved["test_command"], "make check");
  EXPECT_EQ(saved["dev_rate"], 80.0);

  // A folder in the file's place: the configuration cannot be written.
  std::filesystem::remove(rc());
  std::filesystem::create_directory(rc());
  cmd({"90"});
  // Compares the last line alone, since the configuration saver can print its own failure line
  // before it.
  EXPECT_EQ(styled_ui.printed.back(), (Printed{"\nError: Failed to save developer rate.", "red"}));
  EXPECT_TRUE(std::filesystem::is_directory(rc()));
}

}  // namespace
}  // namespace zembra::command_handlers
