#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/prompt_editor.hpp"
#include "command_handlers/registry.hpp"
#include "foundation/state.hpp"
#include "platform/rt.hpp"
#include "support/core_fixtures.hpp"
#include "support/standin_server.hpp"
#include "support/waits.hpp"

namespace zembra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::ordered_json;
using CmdParams = command_handlers::Params;

const std::string kEolLine =
    "\nThis version of Zembra has reached end-of-life and has been deactivated. Please upgrade using /upgrade "
    "to continue to use Zembra.";

// Runs the loop until `done` holds or a generous limit passes.
void run_until(const std::function<bool()>& done) {
  rt::run_until_complete(testkit::co_wait_until(done));
}

class CommandDispatch : public testkit::StandinSessionFixture {
 protected:
  void SetUp() override {
    StandinSessionFixture::SetUp();
    // A handler left by another test must not answer here. The lambdas below capture `this`, so
    // they are valid only while this fixture lives.
    command_handlers::reset_handlers();
    using namespace command_handlers;
    handler<PlainTextHandler>("/help") = [this](std::optional<std::string> t) {
      calls.push_back("help:" + t.value_or("<none>"));
    };
    handler<PlainHandler>("/quit") = [this] { calls.push_back("quit"); };
    handler<AsyncHandler>("/upgrade") = [this] { return record("upgrade"); };
    handler<AsyncParamsHandler>("/login") = [this](CmdParams lines) { return record("login" + describe(lines)); };
    handler<AsyncParamsHandler>("/goal") = [this](CmdParams p) { return record("goal" + describe(p)); };
    handler<AsyncParamsHandler>("/mcp") = [this](CmdParams p) { return record("mcp" + describe(p)); };
    handler<AsyncTextHandler>("/add-funds") = [this](std::optional<std::string> a) {
      return record("topup:" + a.value_or("<none>"));
    };
  }
  void TearDown() override {
    // Has to precede the base teardown because it still polls server_ and turns the loop.
    drain();
    command_handlers::reset_handlers();
    StandinSessionFixture::TearDown();
  }

  // Lets the command events still on their way arrive, so none lands in the next test: waits
  // until the stand-in has seen no new request for a while.
  void drain() {
    // The largest size_t stands for "nothing seen yet", so the first poll counts as a change. With
    // 3 requests throughout, poll one stores 3 and leaves quiet at 0, polls two to eleven raise it
    // to 10, and a new request would set it back to 0.
    std::size_t seen = static_cast<std::size_t>(-1);
    int quiet = 0;
    run_until([&] {
      std::size_t now = server_->requests().size();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
      return quiet >= 10;
    });
  }

  static std::string describe(const CmdParams& p) {
    if (!p) return ":<none>";
    std::string out = ":";
    for (const auto& s : *p) out += "[" + s + "]";
    return out;
  }
  // Takes the string by value because an awaitable's body starts only when it is awaited or
  // spawned, after the handler's temporaries are gone. So `calls` grows when the loop runs, not
  // when the handler returns.
  asio::awaitable<void> record(std::string call) {
    calls.push_back(std::move(call));
    co_return;
  }
  void sign_in() {
    session().auth.firebase_id_token = "token";
    session().auth.user_id = "u";
  }

  // Dispatches "/clear" as a marker, waits for its event and then until nothing more arrives, and
  // returns the other command events recorded, as "name" or "name@user" (sends run concurrently,
  // so they may arrive in any order).
  std::vector<std::string> events_until_marker() {
    // The empty body keeps the marker out of `calls`.
    command_handlers::handler<command_handlers::PlainHandler>("/clear") = [] {};
    dispatch_command("/clear");
    auto collect = [&](bool* marker) {
      std::vector<std::string> out;
      for (const auto& r : server_->requests()) {
        if (!r.contains("sealed_json")) continue;
        const Json& body = r["sealed_json"];
        std::string name = body["events"][0]["name"].get<std::string>();
        if (name == "zc_cmd_clear") {
          *marker = true;
          continue;
        }
        out.push_back(body.contains("user_id") ? name + "@" + body["user_id"].get<std::string>() : name);
      }
      return out;
    };
    bool marker = false;
    run_until([&] {
      collect(&marker);
      return marker;
    });
    // The marker may overtake events sent before it, so seeing it is not enough; the request list
    // is read again after the quiet spell.
    drain();
    return collect(&marker);
  }

  std::vector<std::string> calls;
};

// /thinking is not a command, so dispatch returns false. /goal returns true although it was
// refused: true means the word was taken, not that its handler ran. Neither refusal sends an
// event, hence only zc_cmd_help.
TEST_F(CommandDispatch, UnknownWordsAndSignedOutUsersAreStoppedAtTheGates) {
  EXPECT_FALSE(dispatch_command("/thinking"));
  EXPECT_TRUE(dispatch_command("/goal", std::nullopt, std::vector<std::string>{}));
  EXPECT_TRUE(dispatch_command("/help"));
  run_until([&] { return !calls.empty(); });

  EXPECT_THAT(ui.texts_in("red"),
              ElementsAre(std::string(COMMAND_NOT_RECOGNISED),
                          "\nYou must be logged in before you can run the /goal command. Log in using /login"));
  EXPECT_THAT(calls, ElementsAre("help:<none>"));
  EXPECT_THAT(events_until_marker(), ElementsAre("zc_cmd_help"));
}

// Both /goal attempts, signed out and signed in, print the same line, so the end-of-life check
// wins over the sign-in check. They send no event either.
TEST_F(CommandDispatch, EndOfLifeLocksOnlyTheCommandsThatNeedSignIn) {
  session().is_eol = true;
  EXPECT_TRUE(dispatch_command("/goal"));  // signed out: still only the end-of-life line
  sign_in();
  EXPECT_TRUE(dispatch_command("/goal"));
  for (const char* word : {"/upgrade", "/login", "/help", "/quit"}) EXPECT_TRUE(dispatch_command(word));
  run_until([&] { return calls.size() >= 4; });

  EXPECT_THAT(ui.texts_in("red"), ElementsAre(kEolLine, kEolLine));
  EXPECT_THAT(calls, UnorderedElementsAre("upgrade", "login:<none>", "help:<none>", "quit"));
  EXPECT_THAT(events_until_marker(),
              UnorderedElementsAre("zc_cmd_upgrade@u", "zc_cmd_login@u", "zc_cmd_help@u", "zc_cmd_quit@u"));
}

// Text handlers get the first parameter only, so {"25", "extra"} becomes "topup:25", and an empty
// list looks the same as none. The /login handler is given the lines, the second argument, instead
// of the parameters.
TEST_F(CommandDispatch, HandlersReceiveTheArgumentsOfTheirCommand) {
  sign_in();
  dispatch_command("/help", std::nullopt, std::vector<std::string>{});
  dispatch_command("/help", std::nullopt, std::vector<std::string>{"goal", "continue"});
  dispatch_command("/add-funds", std::nullopt, std::vector<std::string>{"25", "extra"});
  dispatch_command("/add-funds");
  dispatch_command("/goal", std::nullopt, std::vector<std::string>{"continue"});
  dispatch_command("/login", std::vector<std::string>{"/login", "second"}, std::vector<std::string>{});
  run_until([&] { return calls.size() >= 6; });
  EXPECT_THAT(calls, UnorderedElementsAre("help:<none>", "help:goal", "topup:25", "topup:<none>", "goal:[continue]",
                                          "login:[/login][second]"));
}

// /exit runs the /quit handler, so "quit" is logged twice, yet its event keeps the typed name,
// zc_cmd_exit.
TEST_F(CommandDispatch, PlainHandlersRunBeforeDispatchReturnsAndCoroutinesAfter) {
  EXPECT_TRUE(dispatch_command("/mcp", std::nullopt, std::vector<std::string>{"reload"}));
  // Nothing has turned the loop yet, so /mcp logs behind both quits although it was dispatched
  // first.
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_TRUE(dispatch_command("/quit"));
  EXPECT_TRUE(dispatch_command("/exit"));
  EXPECT_THAT(calls, ElementsAre("quit", "quit"));
  run_until([&] { return calls.size() >= 3; });
  EXPECT_THAT(calls, ElementsAre("quit", "quit", "mcp:[reload]"));
  EXPECT_THAT(events_until_marker(), UnorderedElementsAre("zc_cmd_mcp", "zc_cmd_quit", "zc_cmd_exit"));
}

TEST_F(CommandDispatch, AFailingPlainHandlerIsReportedAndTheCommandCountsAsTaken) {
  command_handlers::handler<command_handlers::PlainParamsHandler>("/linting") = [](CmdParams) {
    throw std::runtime_error("disk full");
  };
  // No loop run is needed: the exception is caught within dispatch_command, and its what() text
  // ends the red line.
  EXPECT_TRUE(dispatch_command("/linting", std::nullopt, std::vector<std::string>{"on"}));
  EXPECT_THAT(ui.texts_in("red"), ElementsAre("\nThe /linting command failed: disk full"));
}

// A Ui whose input box reports the disabled look.
class BoxUi : public testkit::RecordingUi {
 public:
  bool is_input_disabled() const override { return input_disabled; }
};

TEST_F(CommandDispatch, AFailingBackgroundHandlerIsReportedAndHandsThePromptBack) {
  BoxUi box;
  session().tui = &box;
  sign_in();
  command_handlers::handler<command_handlers::AsyncHandler>("/usage") = []() -> asio::awaitable<void> {
    get_state().tui->disable_input("Fetching usage");
    throw std::runtime_error("backend down");
    // Never reached, but it makes the lambda a coroutine, so the throw surfaces when the awaitable
    // is awaited and not from the handler call itself.
    co_return;
  };
  EXPECT_TRUE(dispatch_command("/usage"));
  run_until([&] { return !box.texts_in("red").empty(); });
  EXPECT_THAT(box.texts_in("red"), ElementsAre("\nThe /usage command failed: backend down"));
  EXPECT_FALSE(box.input_disabled);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);

  // A handler that fails with the box still enabled leaves the box alone.
  box.clear();
  command_handlers::handler<command_handlers::AsyncHandler>("/usage") = []() -> asio::awaitable<void> {
    throw std::runtime_error("again");
    co_return;
  };
  EXPECT_TRUE(dispatch_command("/usage"));
  run_until([&] { return !box.texts_in("red").empty(); });
  // The record was emptied above, so this covers the second failure alone. Printed text is not
  // kept in `events`, or the red line would show here.
  EXPECT_THAT(box.events, IsEmpty());
  // `box` dies with this scope, and the fixture's teardown must not find the session pointing at
  // it.
  session().tui = &ui;
}

TEST_F(CommandDispatch, CommandsWithoutAHandlerSaySoPlainly) {
  // /usage needs sign-in, so a signed-out user would be stopped before the empty slot mattered.
  sign_in();
  command_handlers::reset_handlers();
  EXPECT_TRUE(dispatch_command("/clear"));
  EXPECT_THAT(ui.texts_in("yellow"), ElementsAre("\nThe /clear command is not available yet."));
  EXPECT_TRUE(dispatch_command("/usage"));
  run_until([&] { return ui.texts_in("yellow").size() >= 2; });
  EXPECT_THAT(ui.texts_in("yellow"), ElementsAre("\nThe /clear command is not available yet.",
                                                 "\nThe /usage command is not available yet."));
  command_handlers::handler<command_handlers::PlainParamsHandler>("/dev-rate") = nullptr;  // an emptied slot behaves the same
  EXPECT_TRUE(dispatch_command("/dev-rate"));
  EXPECT_EQ(ui.texts_in("yellow").back(), "\nThe /dev-rate command is not available yet.");
}

}  // namespace
}  // namespace zembra
