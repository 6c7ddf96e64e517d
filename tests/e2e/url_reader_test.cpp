// The web page reader as a goal meets it: during the coding stage the scripted model reads a page
// from a loopback server through the real program, gets the page as Markdown under its header,
// and the goal goes on to its commit.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/doc_page_server.hpp"
#include "support/goal_tmux.hpp"

namespace zembra::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class UrlReaderInTmux : public GoalInTmux {
 protected:
  testkit::DocPageServer docs_;
};

TEST_F(UrlReaderInTmux, TheCodingModelReadsAPage) {
  docs_.serve("/style.html",
              "<!DOCTYPE html><html><head><title>House style</title><script>x()</script></head><body>"
              "<h1>Greetings</h1><p>Greet with <code>Hello, {name}!</code> &mdash; never <b>Hi</b>.</p></body></html>",
              "text/html");
  const std::string url = docs_.url("/style.html");
  load_script(Json::array({
      coding_turn({{"tool_calls", Json::array({{{"name", "url_reader"}, {"arguments", {{"url", url}}}}})}}),
      {{"relay", "openai_relay"},
       {"expect", {{"body_contains", "CODE_WRITER_INSTRUCTIONS"}, {"last_message_contains", "Title: House style"}}},
       {"tool_calls", Json::array({file_write_call("app.py", kGoalAppGreet)})}},
      coding_turn({{"final_reply", app_deltas_reply("Added greet(name).")}}),
  }));
  auto app = start();
  run_goal_to_acceptance(*app);
  ASSERT_TRUE(app->wait_for_text("Task completed! Zem on!", 120s)) << app->last_screen() << script_state().dump(2);
  EXPECT_EQ(script_state()["misses"], Json::array()) << script_state().dump(2);
  EXPECT_EQ(read_text(project() / "app.py"), kGoalAppGreet);

  const auto replies = tool_outputs("URL: ");
  ASSERT_FALSE(replies.empty()) << script_state().dump(2);
  for (const auto& r : replies)
    EXPECT_EQ(r, "URL: " + url + "\nTitle: House style\n\n# Greetings\n\nGreet with `Hello, {name}!` \xe2\x80\x94 never **Hi**.\n");
  EXPECT_EQ(docs_.hits("/style.html"), 1);
}

}  // namespace
}  // namespace zembra::test
