// A scripted model in the stand-in edits files through the real tool loop: the registry finds the
// file tools, the gate runs them, and each result goes back to the model as the tool's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/model_call.hpp"
#include "checkpoints/checkpoints.hpp"
#include "foundation/state.hpp"
#include "support/model_fixtures.hpp"

namespace zembra::ai {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class FileToolsModelTest : public testkit::ModelCallFixture {};

TEST_F(FileToolsModelTest, AScriptedModelWritesPatchesViewsAndRemovesFiles) {
  // This file has to exist before the checkpoint is taken, and src/app.py must not. The revert at
  // the end can then be seen to work in both directions.
  root_.write("old.py", "obsolete\n");
  get_workflow_state().issue = Json{{"goal", "g"}};
  run(create_new_checkpoint({}));

  // Five scripted replies, one for each request to the model. Each "expect" ties a reply to the
  // result of the tool call before it, so the script also checks that results travel back as the
  // last message. The fourth reply makes two calls at once, and the second of them aims outside
  // the project root. It has to come back as an error text without ending the conversation.
  set_model_script(Json::parse(R"([
    {"relay": "generic_relay", "tool_calls": [
      {"name": "file_write", "arguments": {"filepath": "src/app.py", "contents": "def main():\n    pass\n"}}]},
    {"relay": "generic_relay", "expect": {"last_message_contains": "Successfully wrote to file: src/app.py"},
     "tool_calls": [{"name": "file_patch",
                     "arguments": {"filepath": "src/app.py", "old_string": "pass", "new_string": "return 1"}}]},
    {"relay": "generic_relay", "expect": {"last_message_contains": "Successfully performed 1 replacements"},
     "tool_calls": [{"name": "file_view", "arguments": {"filepath": "src/app.py"}}]},
    {"relay": "generic_relay", "expect": {"last_message_contains": "return 1"},
     "tool_calls": [{"name": "file_remove", "arguments": {"filepath": "old.py"}},
                    {"name": "file_write", "arguments": {"filepath": "../escape.txt", "contents": "x"}}]},
    {"relay": "generic_relay", "text": "done"}])"));
  ModelParams params;
  params.tools = std::vector<std::string>{"file_write", "file_patch", "file_view", "file_remove"};
  const Json reply = run(model_call({LlmModel::CLAUDE_HAIKU_5_5}, "Edit the code", params));
  EXPECT_EQ(reply, Json::array({"done"}));
  // Nothing pending means that each scripted reply was used. A loop that stopped early would leave
  // some behind.
  EXPECT_EQ(model_script_status()["pending"].size(), 0u);

  EXPECT_EQ(root_.read("src/app.py"), "def main():\n    return 1\n");
  EXPECT_FALSE(fs::exists(root() / "old.py"));
  // The parent folder is looked at directly, since the error text alone would not prove that
  // nothing was written.
  EXPECT_FALSE(fs::exists(root().parent_path() / "escape.txt"));

  const auto bodies = relay_bodies("generic_relay");
  // One opening request and one after each of the four rounds of tool calls.
  ASSERT_EQ(bodies.size(), 5u);
  // The last request carries the conversation so far, so the five tool answers can be read from it
  // alone: one from each of the first three rounds and two from the fourth, in the order of the
  // calls.
  const Json& messages = bodies[4]["call_params"]["messages"];
  std::vector<std::string> answers;
  for (const auto& m : messages)
    if (m["role"] == "tool") answers.push_back(m["content"].get<std::string>());
  EXPECT_THAT(answers, ::testing::ElementsAre(
                           "Successfully wrote to file: src/app.py", "Successfully performed 1 replacements in 'src/app.py'.",
                           "def main():\n    return 1\n", "Successfully deleted file: old.py",
                           "Error writing to file '../escape.txt': the path leads outside the project."));

  // The checkpoint taken before the call puts everything back.
  run(revert_to_checkpoint());
  // The removed file is back with its old text, and the file created after the checkpoint is gone.
  EXPECT_EQ(root_.read("old.py"), "obsolete\n");
  EXPECT_FALSE(fs::exists(root() / "src" / "app.py"));
}

}  // namespace
}  // namespace zembra::ai
