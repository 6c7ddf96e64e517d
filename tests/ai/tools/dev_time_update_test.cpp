// The developer-time update tool: its reading of the estimate and the thinking boost.
#include "ai/tools/dev_time_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ai/tool_dispatch.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

// Each JSON value goes through parse_dev_time and the whole optional is compared, so a refusal
// cannot pass for a number. Booleans count as 1 and 0, surrounding whitespace is dropped, and a
// single underscore between digits is allowed ("1_000" is 1000), while a leading, trailing or
// doubled one is refused. "1e999" overflows to infinity instead of failing.
TEST(DevTimeParse, ReadsNumbersTheWayPythonFloatDoes) {
  struct Case {
    Json value;
    std::optional<double> expected;  // nullopt: refused; NaN checked apart
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {17, 17.0},           {3.5, 3.5},          {true, 1.0},          {false, 0.0},        {"17", 17.0},
      {" 3.5\n", 3.5},      {"+2", 2.0},         {"-1e1", -10.0},      {"1_000", 1000.0},   {".5", 0.5},
      {"5.", 5.0},          {"1E3", 1000.0},     {"inf", inf},         {"-Infinity", -inf}, {"1e999", inf},
      {"3 hours", {}},      {"3,5", {}},         {"1__0", {}},         {"_1", {}},          {"1_", {}},
      {"", {}},             {".", {}},           {"0x10", {}},         {"e5", {}},          {Json::array({1}), {}},
      {Json::object(), {}}, {nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_dev_time(c.value), c.expected) << c.value.dump();
  // NaN is unequal to itself, so an equality row in the table would fail even for a right answer;
  // has_value and isnan are asked instead.
  auto nan = detail::parse_dev_time("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// Fixture that sends arguments through the tool dispatcher, as a model's call would go. The tool
// reports back in two ways: the returned text, and the thinking_boost key it sets in the global
// workflow state's issue, which issue() exposes.
class DevTimeUpdateTest : public testkit::LoggingSessionFixture {
 protected:
  std::string call(const Json& args) {
    start_tool_call_session(ctx);
    return rt::run_until_complete(tool_dispatch(ctx, *find_tool("dev_time_update"), args));
  }
  Json& issue() { return get_workflow_state().issue; }
  ToolCallContext ctx;
};

// The threshold is strict: 16 leaves the boost off and 16.5 turns it on. It applies only when the
// thinking level is absent or DEFAULT, so 40 hours under MORE, FAST or MAX changes nothing. "nan"
// is accepted as input but is not above any threshold.
TEST_F(DevTimeUpdateTest, SwitchesTheBoostOnAboveTheThresholdAtTheDefaultLevel) {
  struct Case {
    Json thinking;  // null: absent
    Json dev_time;
    bool boost;
  };
  const std::vector<Case> cases = {
      {nullptr, 16, false},      {nullptr, 16.5, true},    {nullptr, 17, true},       {"DEFAULT", "17", true},
      {"MORE", 40, false},       {"FAST", 40, false},      {"MAX", 40, false},        {nullptr, true, false},
      {nullptr, "inf", true},    {nullptr, "nan", false},  {nullptr, "3 hours", false},
  };
  for (const auto& c : cases) {
    issue() = Json{{"goal", "g"}};
    if (!c.thinking.is_null()) issue()["thinking"] = c.thinking;
    const std::string result = call({{"dev_time", c.dev_time}});
    if (c.dev_time == "3 hours")
      EXPECT_EQ(result, DEV_TIME_USAGE_ERROR);
    else
      EXPECT_EQ(result, DEV_TIME_RECEIVED) << c.dev_time.dump();
    // A missing key reads as false, so a row passes whether the tool leaves the flag out or stores
    // false.
    EXPECT_EQ(issue().value("thinking_boost", false), c.boost) << c.thinking << " " << c.dev_time.dump();
  }
}

TEST_F(DevTimeUpdateTest, BadInputChangesNothingAndTheBoostStaysOn) {
  issue() = Json{{"goal", "g"}};
  EXPECT_EQ(call(Json::object()), DEV_TIME_USAGE_ERROR);
  EXPECT_EQ(call({{"dev_time", Json::array({1})}}), DEV_TIME_USAGE_ERROR);
  EXPECT_FALSE(issue().contains("thinking_boost"));
  // A missing or unusable dev_time gives the usage text, but an argument name the tool does not
  // know throws.
  EXPECT_THROW(call({{"hours", 3}}), std::invalid_argument);
  EXPECT_EQ(call({{"dev_time", 20}}), DEV_TIME_RECEIVED);
  // The boost is one-way: 20 switches it on, and the later estimate of 2, though below the
  // threshold, does not take it back.
  EXPECT_EQ(call({{"dev_time", 2}}), DEV_TIME_RECEIVED);
  EXPECT_EQ(issue()["thinking_boost"], true);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("info|[TOOL] dev_time_update(None)"));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("info|[TOOL] dev_time_update(20)"));
  call({{"dev_time", 3.5}});
  call({{"dev_time", "3.5"}});
  // A text argument is logged without quotes, so 3.5 and "3.5" leave the same log line.
  EXPECT_EQ(sink->text().find("dev_time_update(\"3.5\")"), std::string::npos);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("info|[TOOL] dev_time_update(3.5)"));
}

}  // namespace
}  // namespace zembra::ai::tools
