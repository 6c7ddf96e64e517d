// /auto-charge: status, switching, the value checks and what is saved to the user settings file.
#include "command_handlers/autotopup_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings_defaults.hpp"
#include "config/settings_store.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::command_handlers {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
using Printed = testkit::RecordingUi::Printed;

// Runs the command through a thin wrapper and looks at three places where it can leave a trace:
// the printed lines, the settings held by the session and the settings file on disk. The tests
// start from default settings put in memory, so a file on disk shows that the command saved
// something. An accepted switch must reach both the session and the file; refused input must leave
// both alone. The usage text is spelled out here, so a new wording in the command has to be made
// here as well.
const std::string USAGE = "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";

class AutotopupCmdTest : public testkit::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    session().user_settings = config::DEFAULT_USER_SETTINGS();
  }
  // Clears the recorder first, so the indexes the tests use into ui.printed count from this call's
  // own first line. An empty list is passed as a default-made Params, which stands for the command
  // typed with no words.
  void cmd(std::vector<std::string> words) {
    ui.clear();
    autotopup_cmd(words.empty() ? Params() : Params(words));
  }
  // Reads the file again at each call, so it shows what was written to disk and not what the
  // session holds.
  Json saved_block() { return pyjson::load_file(config::user_settings_path())["balance"]; }
  bool saved() { return std::filesystem::exists(config::user_settings_path()); }
};

TEST_F(AutotopupCmdTest, StatusIsTheDefaultAndIgnoresValues) {
  // No words and an upper-case STATUS with two amounts must print the same lines: the word is
  // matched without regard to case, and the 1 and 2 neither show up nor get saved.
  for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"STATUS", "1", "2"}}) {
    cmd(words);
    EXPECT_EQ(ui.printed, (std::vector<Printed>{{"\nAuto-charge status:", "bold"},
                                                {"  Enabled        : True", "default"},
                                                {"  Charge Amount  : $10.00", "default"},
                                                {"  Trigger Balance: $2.00", "default"},
                                                {"\n" + USAGE, "default"}}));
  }
  EXPECT_FALSE(saved());
  EXPECT_TRUE(ui.events.empty());
}

TEST_F(AutotopupCmdTest, SwitchingKeepsOrSetsTheAmountsAsFloats) {
  // With the key missing, status reports False, although the untouched defaults report True.
  session().user_settings["balance"].erase("auto_charge");
  cmd({"status"});
  EXPECT_EQ(ui.printed[1].text, "  Enabled        : False");

  cmd({"On"});
  // The erased auto_charge key comes back last because ordered_json keeps insertion order. The
  // amounts and the cooldown keep their stored values when no new ones are given.
  EXPECT_EQ(saved_block().dump(), R"({"charge_amount":10.0,"trigger_balance":2.0,"charge_cooldown":3600,"auto_charge":true})");
  EXPECT_EQ(ui.printed, (std::vector<Printed>{{"\nAuto-charge settings updated successfully:", "green"},
                                              {"  Enabled        : True", "default"},
                                              {"  Charge Amount  : $10.00", "default"},
                                              {"  Trigger Balance: $2.00", "default"}}));

  // Amounts given along with off are still checked in and stored, ready for the next time it is
  // switched on.
  cmd({"off", "20", "5"});
  EXPECT_EQ(ui.printed[1].text, "  Enabled        : False");
  EXPECT_EQ(ui.printed[2].text, "  Charge Amount  : $20.00");
  EXPECT_EQ(ui.printed[3].text, "  Trigger Balance: $5.00");
  const Json block = saved_block();
  EXPECT_EQ(block["auto_charge"], false);
  // Compared as text because the JSON library holds 20 and 20.0 to be equal as numbers; the dump
  // tells an integer from a float.
  EXPECT_EQ(block["charge_amount"].dump(), "20.0");
  EXPECT_EQ(block["trigger_balance"].dump(), "5.0");
  EXPECT_EQ(session().user_settings["balance"]["charge_amount"], 20.0) << "the session sees the change at once";

  // Both values sit exactly on their minimums, 5 and 1, and are accepted.
  cmd({"on", "5", "1"});
  EXPECT_EQ(saved_block()["charge_amount"].dump(), "5.0");
  cmd({"on", "1500", "1"});
  // Four-digit amounts are printed without a thousands separator.
  EXPECT_EQ(ui.printed[2].text, "  Charge Amount  : $1500.00");
}

TEST_F(AutotopupCmdTest, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> words;
    std::vector<Printed> printed;
  };
  const std::string pair = "\nError: Charge amount and trigger balance must be provided together or not at all. " + USAGE;
  // The charge amount is parsed and checked against its minimum before the trigger balance is
  // looked at: "abc" with "0" complains of the amount, and "3" with "xyz" reports the $5.00
  // minimum, not the bad number. Infinity is refused as no number, also when it comes from
  // overflow as with 1e999. A nan does parse, but fails the minimum check, since it compares false
  // with everything. An unknown sub-command is echoed in lower case.
  const std::vector<Case> cases = {
      {{"Foo"}, {{"\nError: unknown sub-command 'foo'.", "red"}, {USAGE, "white"}}},
      {{"on", "20"}, {{pair, "red"}}},
      {{"on", "20", "5", "1"}, {{pair, "red"}}},
      {{"on", "4.99", "1"}, {{"\nError: Charge amount must be at least $5.00.", "red"}}},
      {{"on", "5", "0.99"}, {{"\nError: Trigger balance must be at least $1.00.", "red"}}},
      {{"on", "abc", "0"}, {{"\nError: Invalid charge amount 'abc'. Must be a number. " + USAGE, "red"}}},
      {{"on", "3", "xyz"}, {{"\nError: Charge amount must be at least $5.00.", "red"}}},
      {{"on", "$20", "5"}, {{"\nError: Invalid charge amount '$20'. Must be a number. " + USAGE, "red"}}},
      {{"on", "1,000", "5"}, {{"\nError: Invalid charge amount '1,000'. Must be a number. " + USAGE, "red"}}},
      {{"on", "inf", "5"}, {{"\nError: Invalid charge amount 'inf'. Must be a number. " + USAGE, "red"}}},
      {{"on", "1e999", "5"}, {{"\nError: Invalid charge amount '1e999'. Must be a number. " + USAGE, "red"}}},
      {{"on", "10", "Infinity"}, {{"\nError: Invalid trigger balance 'Infinity'. Must be a number. " + USAGE, "red"}}},
      {{"on", "nan", "5"}, {{"\nError: Charge amount must be at least $5.00.", "red"}}},
      {{"on", "10", "nan"}, {{"\nError: Trigger balance must be at least $1.00.", "red"}}},
  };
  const std::string before = session().user_settings.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    cmd(c.words);
    EXPECT_EQ(ui.printed, c.printed);
  }
  // One comparison after the loop covers all the cases, as they share one session and a change
  // made by any of them would remain.
  EXPECT_EQ(session().user_settings.dump(), before);
  EXPECT_FALSE(saved());
}

TEST_F(AutotopupCmdTest, MissingSettingsAndBrokenStoredValues) {
  session().user_settings = Json::object();
  cmd({"on"});
  EXPECT_EQ(ui.printed, (std::vector<Printed>{{"\nError: Application configuration not loaded correctly.", "red"}}));

  // A stored amount that is no number falls back to the default, so the user can repair it.
  session().user_settings = config::DEFAULT_USER_SETTINGS();
  session().user_settings["balance"]["charge_amount"] = "lots";
  // Text that reads as a number is used as that number, so "3.5" shows as $3.50, unlike "lots"
  // above.
  session().user_settings["balance"]["trigger_balance"] = "3.5";
  cmd({});
  EXPECT_EQ(ui.printed[2].text, "  Charge Amount  : $10.00");
  EXPECT_EQ(ui.printed[3].text, "  Trigger Balance: $3.50");
  cmd({"on", "12", "3"});
  EXPECT_EQ(saved_block()["charge_amount"].dump(), "12.0");
}

}  // namespace
}  // namespace zembra::command_handlers
