#pragma once

// Test helpers of the code-change stages: a signed-in session against the stand-in whose relays
// answer from a model script, a temporary project with its configuration, a goal record, and
// minimal file tools for runs on a tree where the real file tools are not registered yet.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/model_fixtures.hpp"

namespace zembra::testkit {

class StageFixture : public ModelCallFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a project file (relative to the project root) and adds it to the project file list.
  void write_project_file(std::string_view rel, std::string_view bytes);
  std::string read_project_file(std::string_view rel);
  // Replaces the project configuration (the loaded .zembrarc map).
  void set_project_config(const Json& config);
  // The goal record: a fresh issue for `goal` (files [], modified_files [], deltas [], full_auto
  // false, llm_family OPENAI so every candidate goes to openai_relay).
  Json& new_issue(std::string_view goal = "Fix the calculator");

  // A model-script turn on openai_relay answering with `text` when the last message contains
  // `last_message_contains` (empty: no condition).
  static Json text_turn(std::string_view text, std::string_view last_message_contains = {});
  static Json tool_turn(const Json& tool_calls, std::string_view last_message_contains = {});
  static Json final_turn(const Json& final_reply, std::string_view last_message_contains = {});

  // The "input" of each openai_relay request, oldest first, and the first user message's text.
  std::vector<Json> openai_requests();
  static std::string first_user_text(const Json& request_body);
  // The names of the tools a request offered, in order.
  static std::vector<std::string> offered_tools(const Json& request_body);

  // Texts printed in the given style.
  std::vector<std::string> printed(std::string_view style) { return styled_ui.texts_in(style); }
  std::string all_printed() { return styled_ui.all_text(); }

 private:
  double previous_timeout_ = 0;
};

}  // namespace zembra::testkit
