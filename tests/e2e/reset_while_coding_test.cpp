// Ctrl+R at any moment of coding, through the real zembra binary in tmux: the goal's model writes
// app.py and notes.md, the user then saves notes.md in an editor beside the terminal, and the model
// goes on: it asks to run a command that needs approval, asks to call an MCP tool that needs
// approval, runs a command that takes its time, or thinks. Ctrl+R then puts app.py back as it was
// before the goal, keeps the user's save and names it in the log, whatever the goal was waiting on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mcp_toolbox.hpp"
#include "foundation/build_info.hpp"
#include "support/goal_tmux.hpp"
#include "support/waits.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The project's test command, which the model runs unasked: it notes that it runs in .ran, then
// holds while .hold exists.
constexpr const char* kHold = R"(import os, time
open(".ran", "w").write("ran\n")
while os.path.exists(".hold"):
    time.sleep(0.05)
)";

const std::string kUsersNotes = "the user's own uncommitted note\n";
const std::string kGoalsNotes = "the goal's notes\n";
const std::string kUsersSave = "the user's save after the goal's write\n";
const std::string kKeptLine = "Kept, as changed since the goal last changed them: notes.md.";

const std::string kMcpServer = "everything";
const std::string kMcpTool = "toggle-simulated-logging";

// What the goal waits on when the user presses Ctrl+R.
enum class Waits { SHELL_APPROVAL, MCP_APPROVAL, COMMAND, MODEL };

struct ResetCase {
  const char* name;
  Waits waits;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetWhileCodingInTmux : public GoalInTmux, public ::testing::WithParamInterface<ResetCase> {
 protected:
  void SetUp() override {
    GoalInTmux::SetUp();
    if (IsSkipped()) return;
    write_text(project() / "hold.py", kHold);
    {
      std::ofstream exclude(project() / ".git/info/exclude", std::ios::app);
      exclude << ".ran\n.hold\n";
    }
    Json rc = Json::parse(read_text(project() / ".zembrarc"));
    rc["testing"] = {{"enabled", true}, {"command", "python3 hold.py"}};
    write_text(project() / ".zembrarc", rc.dump(2));
    git({"add", "."});
    git({"commit", "-q", "-m", "the project's command"});
    // Uncommitted, as a user's work in progress is.
    write_text(project() / "notes.md", kUsersNotes);
  }

  // The project trusts server-everything; false where it is not installed.
  bool configure_mcp_server() {
    const auto script = fs::path(ZEMBRA_DEPS_DIR) / "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    if (!fs::exists(script)) return false;
    const Json server = {{"command", "node"}, {"args", Json::array({script.string(), "stdio"})}};
    write_text(project() / ".zembra" / "mcp.json", Json{{"mcpServers", {{kMcpServer, server}}}}.dump(2));
    return true;
  }

  // What the model does once the user has saved: the turns that lead to what the goal waits on.
  static Json turns_after_the_save(Waits waits) {
    auto call = [](const std::string& name, Json arguments) {
      return Json{{"tool_calls", Json::array({Json{{"name", name}, {"arguments", std::move(arguments)}}})}};
    };
    // Never answered: the reset comes first.
    const Json thinking = coding_turn({{"fault", {{"delay_ms", 600000}}}, {"final_reply", app_deltas_reply("never")}});
    switch (waits) {
      case Waits::SHELL_APPROVAL:
        return Json::array({call("shell_open", {{"command", "ls; rm -rf data"}, {"reason", "Clear the stale data."}}),
                            thinking});
      case Waits::COMMAND:
        return Json::array({call("shell_open", {{"command", "python3 hold.py"}, {"reason", "Run the tests."}}), thinking});
      case Waits::MCP_APPROVAL: {
        const std::string alias = ai::mcp_tool_alias(kMcpServer, kMcpTool);
        return Json::array({
            call("mcp_tool_finder", {{"query", "turn logging on"}}),
            Json{{"relay", "openai_relay"},
                 {"expect", {{"body_contains", "Capability request: turn logging on"}}},
                 {"final_reply", {{"candidates", Json::array({Json{{"server_name", kMcpServer}, {"tool_name", kMcpTool},
                                                                     {"read_only_guess", true}}})}}}},
            coding_turn(call("mcp_tool_fetch", {{"server_name", kMcpServer}, {"tool_name", kMcpTool}})),
            coding_turn(call(alias, {{"rationale", "Turn on logging"}, {"arguments", Json::object()}})),
            thinking,
        });
      }
      case Waits::MODEL:
        break;
    }
    return Json::array();
  }

  // Whether a request has taken the script's turn `turn` (from 1) or a later one.
  bool answered(std::size_t turn) {
    const Json state = script_state();
    for (const auto& entry : state["answered"])
      if (entry.value("turn", 0ul) >= turn) return true;
    return false;
  }

  std::string log_text() { return read_text(home_.path() / "logs" / "zembra.log"); }
};

TEST_P(ResetWhileCodingInTmux, PutsBackWhatTheAttemptChangedAndKeepsTheUsersSave) {
  const ResetCase& c = GetParam();
  if (c.waits == Waits::MCP_APPROVAL && !configure_mcp_server()) GTEST_SKIP() << "server-everything is not installed";
  // The model writes both files, then its next answer is held until the user has saved.
  Json coding = Json::array({
      coding_turn({{"tool_calls", Json::array({file_write_call("app.py", "half-way\n"), file_write_call("notes.md", kGoalsNotes)})}}),
  });
  const Json after = turns_after_the_save(c.waits);
  Json held = after.empty() ? coding_turn(Json::object()) : after[0];
  if (!held.contains("relay")) held = coding_turn(held);
  held["expect"]["last_message_contains"] = "Successfully wrote";
  held["fault"] = {{"held", true}};
  if (after.empty()) held["final_reply"] = app_deltas_reply("never");
  coding.push_back(held);
  for (std::size_t i = 1; i < after.size(); ++i) coding.push_back(after[i]);
  load_script(coding);
  const std::size_t held_turn = goal_planning_turns().size() + 2;

  if (c.waits == Waits::COMMAND) write_text(project() / ".hold", "");
  auto app = start();
  if (c.waits == Waits::MCP_APPROVAL) {
    ASSERT_TRUE(app->wait_for_text("Trust it and start it?", 60s)) << app->last_screen();
    app->send_keys({"y"});
    ASSERT_TRUE(app->wait_for_text("is trusted for this project.")) << app->last_screen();
  }
  run_goal_to_acceptance(*app);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testkit::wait_until([&] { return answered(held_turn); }, 180s))
      << app->last_screen() << script_state().dump(2);
  ASSERT_EQ(read_text(project() / "app.py"), "half-way\n");
  ASSERT_EQ(read_text(project() / "notes.md"), kGoalsNotes);
  // Saved while no command of the goal runs: the user's.
  write_text(project() / "notes.md", kUsersSave);

  switch (c.waits) {
    case Waits::SHELL_APPROVAL:
    case Waits::MCP_APPROVAL:
      standin_->control("POST", "/_standin/model-release", Json::object());
      ASSERT_TRUE(app->wait_for_text("(R) Deny, and provide a reason.", 120s))
          << app->last_screen() << script_state().dump(2);
      ASSERT_NE(app->capture().find(c.waits == Waits::MCP_APPROVAL ? "MCP action approval required:"
                                                                    : "Zembra needs your permission to run"),
                std::string::npos)
          << app->last_screen();
      break;
    case Waits::COMMAND:
      standin_->control("POST", "/_standin/model-release", Json::object());
      ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(project() / ".ran"); }, 120s))
          << app->last_screen() << script_state().dump(2);
      break;
    case Waits::MODEL:
      break;  // the held answer is still on its way
  }

  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  // The revert names what it kept in the log; the screen says nothing more than the reset.
  EXPECT_TRUE(testkit::wait_until([&] { return log_text().find(kKeptLine) != std::string::npos; }))
      << app->last_screen() << log_text();
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppV0);
  EXPECT_EQ(read_text(project() / "notes.md"), kUsersSave);
  EXPECT_EQ(git({"log", "--format=%s"}), "the project's command\ninit\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "?? notes.md\n");
  if (c.waits == Waits::COMMAND) fs::remove(project() / ".hold");
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetWhileCodingInTmux,
                         ::testing::Values(ResetCase{"AtTheShellApprovalPrompt", Waits::SHELL_APPROVAL},
                                           ResetCase{"AtTheMcpApprovalPrompt", Waits::MCP_APPROVAL},
                                           ResetCase{"WhileACommandRuns", Waits::COMMAND},
                                           ResetCase{"WhileTheModelThinks", Waits::MODEL}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembra::test
