// Chat mode end to end: the real zembra binary in tmux, signed in at the stand-in backend whose
// relays answer from the chat example script. A conversation with a file view, /thinking, /save,
// /end, /chat continue and /load; a goal launched from the chat, reviewed, run to a commit, and the
// chat resumed with the outcome in the model's next request; Ctrl+R during a slow reply.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/build_info.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The example model script without its comment lines.
Json example_script(const std::string& name) {
  std::istringstream in(read_text(fs::path(ZEMBRA_SOURCE_DIR) / "tools/standin/examples" / name));
  std::string json;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
    json += line + "\n";
  }
  return Json::parse(json);
}

class ChatInTmux : public GoalInTmux {
 protected:
  // The opened bodies of the chat requests (those carrying the chat instruction marker).
  std::vector<std::string> chat_bodies() {
    std::vector<std::string> out;
    for (const auto& body : relay_bodies("openai_relay")) {
      std::string text = body.dump();
      if (text.find("CHAT_INSTRUCTIONS") != std::string::npos) out.push_back(std::move(text));
    }
    return out;
  }
};

TEST_F(ChatInTmux, ConversationTranscriptAndAGoalLaunchedFromTheChat) {
  // The README's chat walkthrough follows its one-goal walkthrough: greet() is already committed.
  write_text(project() / "app.py", kGoalAppGreet);
  git({"commit", "-qam", "Add greet(name) to app.py"});
  standin_->control("POST", "/_standin/model-script", example_script("chat-session.json"));
  auto app = start();
  command(*app, "/chat");
  ASSERT_TRUE(app->wait_for_text("Starting chat session.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("TIP: To make changes discussed in the chat")) << app->last_screen();

  say(*app, "What does app.py do?");
  ASSERT_TRUE(app->wait_for_text("which returns the sum of its arguments, and greet(name)", 60s))
      << app->last_screen() << script_state().dump(2);
  say(*app, "Thanks! Anything else?");
  ASSERT_TRUE(app->wait_for_text("Nothing else: app.py holds those two functions", 60s)) << app->last_screen();

  command(*app, "/thinking more");
  ASSERT_TRUE(app->wait_for_text("Thinking level set to: MORE")) << app->last_screen();
  command(*app, "/save session");
  ASSERT_TRUE(app->wait_for_text("Chat transcript saved to: ")) << app->last_screen();
  const std::string transcript = read_text(project() / ".zembra/session.md");
  EXPECT_EQ(transcript.rfind("### Zembra\nHow can I help?\n\n### User\nWhat does app.py do?\n\n### Zembra\napp.py defines", 0),
            0u)
      << transcript;
  command(*app, "/end");
  ASSERT_TRUE(app->wait_for_text("Chat session ended.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();

  command(*app, "/chat continue");
  ASSERT_TRUE(app->wait_for_text("Continuing previous chat conversation.")) << app->last_screen();
  command(*app, "/load session");
  ASSERT_TRUE(app->wait_for_text("Successfully loaded 5 messages from session.md.")) << app->last_screen();

  say(*app, "Please launch a goal for farewell(name)");
  ASSERT_TRUE(app->wait_for_text("Exiting chat and launching a goal.", 60s)) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("#no-clarify")) << app->last_screen();
  std::string review = app->capture();
  EXPECT_NE(review.find("Please review the proposed goal below"), std::string::npos) << review;
  EXPECT_NE(review.find("Add a farewell(name) function to app.py that returns 'Goodbye, <name>!'."), std::string::npos)
      << review;
  EXPECT_EQ(review.find("#yolo"), std::string::npos) << review;  // the model cannot grant it

  app->send_keys({"C-s"});
  ASSERT_TRUE(app->wait_for_text("Do you accept the proposal?", 60s)) << app->last_screen() << script_state().dump(2);
  app->send_keys({"y"});
  // The chat resumes once the goal is over (an earlier "Continuing" line may still be on screen).
  ASSERT_TRUE(app->wait_for(
      [](const std::string& screen) {
        const auto done = screen.find("Task completed! Zem on!");
        return done != std::string::npos &&
               screen.find("Continuing previous chat conversation.", done) != std::string::npos;
      },
      120s))
      << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(rstrip_lines(git({"log", "-1", "--format=%s"})), "Add farewell(name) to app.py");
  EXPECT_EQ(read_text(project() / "app.py"),
            "def add(a, b):\n    return a + b\n\n\ndef farewell(name):\n    return f\"Goodbye, {name}!\"\n\n\n"
            "def greet(name):\n    return f\"Hello, {name}!\"\n");

  say(*app, "Did it work?");
  ASSERT_TRUE(app->wait_for_text("the tests pass and the change is committed", 60s))
      << app->last_screen() << script_state().dump(2);
  const auto bodies = chat_bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string& last = bodies.back();
  EXPECT_NE(last.find("Launching the goal process with this proposed goal:"), std::string::npos) << last;
  EXPECT_NE(last.find("Goal completed.\\n\\nFinal goal: Add a farewell(name) function to app.py that returns "
                      "'Goodbye, <name>!'.\\n\\nChanges made:\\n- `app.py`: Added farewell(name)."),
            std::string::npos)
      << last;
  EXPECT_EQ(script_state()["misses"].size(), 0u) << script_state().dump(2);

  command(*app, "/end");
  ASSERT_TRUE(app->wait_for_text("Chat session ended.")) << app->last_screen();
}

TEST_F(ChatInTmux, CtrlRDuringASlowReplyLeavesChatMode) {
  standin_->control("POST", "/_standin/model-script",
                    Json::array({{{"relay", "openai_relay"}, {"expect", {{"body_contains", "CHAT_INSTRUCTIONS"}}},
                                  {"fault", {{"delay_ms", 120000}}}, {"text", "too late"}}}));
  auto app = start();
  command(*app, "/chat");
  ASSERT_TRUE(app->wait_for_text("How can I help?")) << app->last_screen();
  say(*app, "Take your time");
  ASSERT_TRUE(app->wait_for_text("Take your time")) << app->last_screen();
  // The request has reached the stand-in, which holds its reply back.
  ASSERT_TRUE(testkit::wait_until([&] { return !relay_bodies("openai_relay").empty(); })) << script_state().dump(2);
  app->send_keys({"C-r"});
  ASSERT_TRUE(app->wait_for_text("Zembra has been reset, enter a command to continue.")) << app->last_screen();
  ASSERT_TRUE(app->wait_for_text("Enter a command")) << app->last_screen();
  EXPECT_EQ(app->capture().find("too late"), std::string::npos);
  // Command mode again: a slash command runs.
  command(*app, "/goal");
  EXPECT_TRUE(app->wait_for_text("Please enter your goal.")) << app->last_screen();
}

}  // namespace
}  // namespace zembra::test
