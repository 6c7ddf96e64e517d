#include "ai/llm.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::ai {
namespace {

using Json = nlohmann::ordered_json;

TEST(ModelHelper, CountTokensUsesTheByteLevelEncoding) {
  EXPECT_EQ(count_tokens("Hello, world!"), 4);
  EXPECT_EQ(count_tokens("Hello, world!", std::nullopt), 4);
  // Every model id counts with the same table.
  EXPECT_EQ(count_tokens("Hello, world!", "claude-haiku-5-5"), 4);
  EXPECT_EQ(count_tokens(""), 0);
  auto enc = get_encoding_for_model("gpt-4o-mini");
  EXPECT_EQ(enc.get(), get_encoding_for_model("gemini-3.8-flash").get())
      << "loaded once and shared";
  EXPECT_EQ(enc->decode(enc->encode("round trip ✓")), "round trip ✓");
}

TEST(ModelHelper, CountFileTokensReadsLineEndsAsNewlines) {
  const zembra::testkit::TempDir tmp;
  const auto& dir = tmp.path();
  std::ofstream(dir / "crlf.txt", std::ios::binary) << "line one\r\nline two\r\n";
  std::ofstream(dir / "lf.txt", std::ios::binary) << "line one\nline two\n";
  std::ofstream(dir / "empty.txt", std::ios::binary) << "";
  EXPECT_EQ(count_file_tokens(dir / "crlf.txt"), count_file_tokens(dir / "lf.txt"));
  EXPECT_EQ(count_file_tokens(dir / "lf.txt"), count_tokens("line one\nline two\n"));
  EXPECT_EQ(count_file_tokens(dir / "empty.txt"), 0);
  try {
    count_file_tokens(dir / "absent.txt");
    ADD_FAILURE() << "expected a not-found error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // Above the size limit the file is refused before anything is read.
  std::ofstream(dir / "eleven.txt", std::ios::binary) << "eleven byte";
  EXPECT_EQ(count_file_tokens(dir / "eleven.txt", 11), count_tokens("eleven byte"));
  try {
    count_file_tokens(dir / "eleven.txt", 10);
    ADD_FAILURE() << "expected a too-large error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
}

TEST(ModelHelper, CountInputTokensCoversEveryInputShape) {
  const std::int64_t hello = count_tokens("hello there");
  EXPECT_EQ(count_input_tokens(Json("hello there")), hello);
  EXPECT_EQ(count_input_tokens(Json::array()), 0);

  Json chat = Json::parse(R"([{"role": "user", "content": "hello there"},
                              {"role": "assistant", "content": null, "tool_calls": [{"id": "c1", "function": {"name": "f", "arguments": "{}"}}]}])");
  Json gemini = Json::parse(R"([{"role": "user", "parts": [{"text": "hello there"}]}])");
  // Every text counts, plus a little per item; more input never counts less.
  EXPECT_GT(count_input_tokens(chat, "gpt-4o"), hello);
  EXPECT_GT(count_input_tokens(gemini), hello);
  Json longer = chat;
  longer.push_back({{"role", "user"}, {"content", std::string(5000, 'x')}});
  EXPECT_GT(count_input_tokens(longer), count_input_tokens(chat));
  // The same long message counted twice (from the cache) gives the same figure.
  EXPECT_EQ(count_input_tokens(longer), count_input_tokens(longer));
}

TEST(ModelHelper, TimeoutGrowsWithInputAndIsBounded) {
  EXPECT_EQ(get_timeout_for_tokens(0), 180.0);
  EXPECT_EQ(get_timeout_for_tokens(-5), 180.0);
  EXPECT_LT(get_timeout_for_tokens(1000), get_timeout_for_tokens(200000));
  EXPECT_EQ(get_timeout_for_tokens(100000000), 900.0);
}

TEST(ModelHelper, UsageIsAddedFromBillingMaps) {
  reset_state_for_tests();
  init_state(std::make_unique<SessionStore>());
  update_usage_if_available(
      Json::parse(R"({"input_tokens": 1200, "output_tokens": 30, "cost": 0.25})"));
  update_usage_if_available(
      Json::parse(R"({"input_tokens": 34.0, "output_tokens": 5, "cost": 1})"));
  update_usage_if_available(nullptr);                          // no billing
  update_usage_if_available(Json::object());                   // empty billing
  update_usage_if_available(Json::parse(R"({"cost": 0.5})"));  // figures that are absent count 0
  const auto& usage = get_state().usage;
  EXPECT_EQ(usage.input_tokens, 1234);
  EXPECT_EQ(usage.output_tokens, 35);
  EXPECT_DOUBLE_EQ(usage.session_cost, 1.75);
  reset_state_for_tests();
}

TEST(ModelHelper, SanitisersDropNulAndRepairUtf8) {
  using namespace std::string_literals;
  EXPECT_EQ(sanitise_text_for_openai("a\0b\xff"s), "ab\uFFFD");
  EXPECT_EQ(sanitise_text_for_openai("plain ✓", "gpt-6-luna"), "plain ✓");
  EXPECT_EQ(sanitise_text_for_gemini("x\0y"s), "xy");
}

}  // namespace
}  // namespace zembra::ai
