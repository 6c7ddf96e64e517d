/*
 * Checks what happens around a tool's own function when it is dispatched: identical calls in a row
 * are refused, long output is replaced, effects are applied on the event loop, and the spinner
 * text is filled in. The fixture's ToolCallContext remembers the previous call, so within a test
 * the order and number of calls decide the outcome. A run counter in the sample tool tells a real
 * run from a refusal, since both come back as plain text.
 */
#include "ai/tool_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/mcp_bridge_seam.hpp"
#include "ai/tool_catalog_seam.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/waits.hpp"

namespace zembra::ai {
namespace {

using Json = nlohmann::ordered_json;
using tools::ToolFunction;
using tools::ToolResult;

class ToolDispatchTest : public testkit::LoggingSessionFixture {
 protected:
  void TearDown() override {
    // Spinner texts added by a test live outside the fixture, so they are removed before the base
    // class shuts down; otherwise they would carry over into later tests.
    tool_catalog_seam::clear_test_additions();
    LoggingSessionFixture::TearDown();
  }

  // A plain tool that counts its runs and echoes its arguments.
  ToolFunction counting_tool(std::string name) {
    // The lambda holds the fixture's this pointer, so the tool must not be kept beyond the test.
    return ToolFunction{std::move(name),
                        [this](const ToolCallContext&, const Json& args) {
                          ++runs;
                          return ToolResult{"ran " + args.dump(), {}};
                        },
                        {}};
  }

  // Every call in a test passes the same ctx, which is what lets the dispatcher notice a repeat.
  std::string call(const ToolFunction& tool, const Json& args) {
    return rt::run_until_complete(tool_dispatch(ctx, tool, args));
  }

  ToolCallContext ctx;
  // Atomic because plain tools run on a worker thread while the test reads the count on its own
  // thread.
  std::atomic<int> runs{0};
};

TEST_F(ToolDispatchTest, IdenticalCallsAreRefusedTwiceThenFailTheAttempt) {
  auto tool = counting_tool("file_view");
  const Json args = Json::parse(R"({"filepath": "a.py"})");
  EXPECT_EQ(call(tool, args), "ran {\"filepath\":\"a.py\"}");
  const std::string blocked =
      "BLOCKED: Tool calls that are identical to the previous call are not allowed: file_view with parameters "
      "{\"filepath\":\"a.py\"}.";
  EXPECT_EQ(call(tool, args), blocked);
  EXPECT_EQ(call(tool, args), blocked);
  // Call one runs, calls two and three return the BLOCKED text, and call four throws. The tool
  // itself has run once by then.
  try {
    call(tool, args);
    FAIL() << "expected the repeat error";
  } catch (const ZembraToolCallRepeatError& e) {
    EXPECT_STREQ(e.what(), "Repeated tool call limit reached: file_view with parameters {\"filepath\":\"a.py\"}.");
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(ToolDispatchTest, AnotherCallOrANewSessionBreaksTheSeries) {
  auto a = counting_tool("file_view");
  auto b = counting_tool("dir_listing");
  const Json args = Json::parse(R"({"start_line": 1, "filepath": "a.py"})");
  call(a, args);
  // The same arguments in another key order still count as identical, because the comparison uses
  // the sorted argument text.
  EXPECT_NE(call(a, Json::parse(R"({"filepath": "a.py", "start_line": 1})")).find("BLOCKED"), std::string::npos);
  call(b, Json::object());
  EXPECT_EQ(call(a, args).rfind("ran", 0), 0u);
  // The call just before this was the same one, so without a new session the next call would be
  // blocked.
  start_tool_call_session(ctx);
  EXPECT_EQ(call(a, args).rfind("ran", 0), 0u);
  // The runs are a, b, a and a again after the new session; the blocked call did not reach the
  // tool.
  EXPECT_EQ(runs, 4);
}

TEST_F(ToolDispatchTest, McpLoaderIsExemptAndMcpCallsAreKeyedByDigest) {
  auto fetch = counting_tool(MCP_TOOL_FETCH);
  const Json args = Json::parse(R"({"server_name": "s", "tool_name": "t"})");
  // Five identical calls in a row run, where another tool would already have thrown on the fourth.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(fetch, args).rfind("ran", 0), 0u);

  auto invoke = counting_tool(INVOKE_MCP_TOOL);
  Json mcp = Json::parse(R"({"alias": "mcp__s__t", "arguments": {"secret": "x"}, "rationale": "why"})");
  call(invoke, mcp);
  const std::string refused = call(invoke, mcp);
  EXPECT_EQ(refused.find("secret"), std::string::npos);
  // "with parameters " is 16 characters long, so the key starts right after it. It must be 64 hex
  // digits, which keeps the arguments themselves out of the refusal text.
  const auto key = refused.substr(refused.find("with parameters ") + 16, 64);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Changing just the rationale makes it a different call, so the rationale is part of what the
  // digest covers.
  mcp["rationale"] = "another reason";
  EXPECT_EQ(call(invoke, mcp).rfind("ran", 0), 0u);
}

TEST_F(ToolDispatchTest, OutputLimitCountsCharactersNotBytes) {
  auto sized = [](std::string name) {
    return ToolFunction{std::move(name),
                        [](const ToolCallContext&, const Json& args) {
                          std::string text;
                          const int n = args["n"].get<int>();
                          for (int i = 0; i < n; ++i) text += "\xC3\xA9";  // one character, two bytes
                          return ToolResult{text, {}};
                        },
                        {}};
  };
  auto tool = sized("file_view");
  // 50000 characters of two bytes each give 100000 bytes and still pass. One character more is
  // replaced by the message, so the limit is inclusive.
  EXPECT_EQ(call(tool, Json{{"n", 50000}}).size(), 100000u);
  EXPECT_EQ(call(tool, Json{{"n", 50001}}),
            "Tool output is over 50000 characters, modify your request to reduce the output length.");
  auto fetch = sized(MCP_TOOL_FETCH);
  // The MCP loader is exempt from this limit too: all 50001 characters come back, which is 100002
  // bytes.
  EXPECT_EQ(call(fetch, Json{{"n", 50001}}).size(), 100002u);
}

TEST_F(ToolDispatchTest, PlainToolsRunOnAWorkerAndTheirEffectsOnTheLoop) {
  // run_until_complete drives the loop on the calling thread, so the test's own thread id is the
  // loop's.
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id tool_thread, effect_thread;
  ToolFunction tool{"file_write",
                    [&](const ToolCallContext&, const Json&) {
                      tool_thread = std::this_thread::get_id();
                      ToolResult r{"written", {}};
                      // Changes to session state are queued in the result instead of being made by
                      // the tool, so that they happen on the loop thread and not on the worker.
                      r.apply_on_loop.push_back([&] {
                        effect_thread = std::this_thread::get_id();
                        get_issue()["modified"] = true;
                      });
                      return r;
                    },
                    {}};
  EXPECT_EQ(call(tool, Json::object()), "written");
  EXPECT_NE(tool_thread, loop_thread);
  EXPECT_EQ(effect_thread, loop_thread);
  EXPECT_EQ(get_issue()["modified"], true);
}

TEST_F(ToolDispatchTest, CancelledWhileAPlainToolRunsStillAppliesItsEffects) {
  // Two flags steer the worker: started tells the test that the tool is running, and release lets
  // it finish. Atomics are needed as two threads use them.
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  ToolFunction tool{"file_write",
                    [&](const ToolCallContext&, const Json&) {
                      started = true;
                      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      ToolResult r{"written", {}};
                      r.apply_on_loop.push_back([] { get_issue()["modified"] = true; });
                      return r;
                    },
                    {}};
  bool cancelled = false;
  rt::run_until_complete([&]() -> rt::awaitable<void> {
    rt::Task task = rt::spawn([&]() -> rt::awaitable<void> {
      try {
        co_await tool_dispatch(ctx, tool, Json::object());
      } catch (const rt::Cancelled&) {
        cancelled = true;
        throw;
      }
    });
    // Cancelling before the tool has started would test something else, a call that never ran.
    co_await testkit::co_wait_until([&] { return started.load(); });
    task.cancel();
    co_await rt::sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(task.done());  // still waiting for the worker
    // The worker loops until this is set, so it has to come before the wait for the task.
    release = true;
    co_await rt::wait_done(task, testkit::kConditionLimit);
    EXPECT_TRUE(task.cancelled());
  }());
  EXPECT_TRUE(cancelled);
  // The tool did its work despite the cancellation, so the session has to record it, while the
  // caller still sees Cancelled.
  EXPECT_EQ(get_issue()["modified"], true);
}

TEST_F(ToolDispatchTest, ToolErrorsPassAndTheFailedCallStaysRecorded) {
  ToolFunction tool{"file_view", [](const ToolCallContext&, const Json&) -> ToolResult {
                      throw std::runtime_error("boom");
                    },
                    {}};
  EXPECT_THROW(call(tool, Json::object()), std::runtime_error);
  // The second call is blocked although the first one threw, so a call is recorded whether or not
  // its tool succeeds.
  EXPECT_NE(call(tool, Json::object()).find("BLOCKED"), std::string::npos);
}

TEST_F(ToolDispatchTest, ArgumentTextIsSortedCompactAndAsciiOnly) {
  EXPECT_EQ(detail::serialize_tool_params(Json::parse(R"({"start_line": 1, "filepath": "a.py"})")),
            R"({"filepath":"a.py","start_line":1})");
  // Nested objects are sorted as well, arrays keep their order, and a character beyond 16 bits is
  // written as a surrogate pair of escapes.
  EXPECT_EQ(detail::serialize_tool_params(
                Json::parse(R"({"b": {"y": 1, "x": "caf\u00e9 \ud83d\ude00"}, "a": [1.5, true, null]})")),
            R"({"a":[1.5,true,null],"b":{"x":"caf\u00e9 \ud83d\ude00","y":1}})");
}

TEST_F(ToolDispatchTest, ToolsWithoutASpinnerTextAndCallsWithoutASessionStillRun) {
  // A text set beforehand shows that a tool without a spinner entry leaves the spinner alone
  // instead of clearing it.
  ui.spinner_action = "before";
  call(counting_tool("dev_time_update"), Json{{"dev_time", 3}});
  EXPECT_EQ(ui.spinner_action, std::optional<std::string>("before"));
  // Drops the session state; dispatch must cope with its absence and still run the tool.
  reset_state_for_tests();
  EXPECT_EQ(call(counting_tool("file_view"), Json{{"filepath", "a.py"}}), R"(ran {"filepath":"a.py"})");
}

TEST_F(ToolDispatchTest, SpinnerTextIsFilledFromTheArguments) {
  struct Case {
    const char* action;
    const char* args;
    const char* expected;  // null: spinner untouched
  };
  // {file} is the last path part, so "a/" gives an empty name. {cmd} turns line breaks into spaces
  // and is cut to 30 characters plus "...". A missing folder becomes empty and a number is
  // printed, but a command that is not text leaves the spinner untouched. An unknown placeholder
  // keeps the text as written.
  const Case cases[] = {
      {"reading {file}", R"({"filepath": "src/app/main.py"})", "reading main.py"},
      {"executing `{cmd}`", R"({"command": "echo a\necho b"})", "executing `echo a echo b`"},
      {"executing `{cmd}`", R"({"command": "0123456789012345678901234567890123456789"})",
       "executing `012345678901234567890123456789...`"},
      {"listing {folder}", R"({})", "listing "},
      {"listing {folder}", R"({"folder_path": 3})", "listing 3"},
      {"{{literal}} {file}", R"({"filepath": "a/"})", "{literal} "},
      {"unknown {nope}", R"({"filepath": "x"})", "unknown {nope}"},
      {"executing `{cmd}`", R"({"command": 5})", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case keeps its spinner text apart from the others and prevents two cases
    // from counting as a repeated call.
    const std::string name = "tool" + std::to_string(n++);
    tool_catalog_seam::set_test_action(name, c.action);
    // Cleared each time, so that the null case cannot be met or spoiled by the text of the case
    // before it.
    ui.spinner_action = std::nullopt;
    call(counting_tool(name), Json::parse(c.args));
    if (c.expected)
      EXPECT_EQ(ui.spinner_action, std::optional<std::string>(c.expected)) << c.action;
    else
      EXPECT_EQ(ui.spinner_action, std::nullopt) << c.action;
  }
}

}  // namespace
}  // namespace zembra::ai
