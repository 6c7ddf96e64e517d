#pragma once

// The chat model's way to hand a goal over to the goal pipeline: the model tool notes the launch
// in the chat and ends the chat reply; the hand-over lets the user review the proposed goal, runs
// it, writes the outcome into the chat and resumes the conversation.

#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/session_store.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

inline constexpr const char* EMPTY_GOAL_REPLY = "No goal was launched because the proposed goal was empty.";
inline constexpr const char* GOAL_INPUT_PLACEHOLDER = "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)";

// For a blank goal, the text EMPTY_GOAL_REPLY. Otherwise it records the launch note in both chat
// histories, starts the hand-over in the background and throws ZembraAbortChat.
rt::awaitable<std::string> goal_launcher(std::string goal);

// The hand-over; never ends with an exception.
asio::awaitable<void> _handle_goal_launcher(std::string goal);

// Writes the completion message when the goal succeeded; true when it did.
bool _append_goal_completion_to_chat(const WorkflowState& workflow_state, const std::string& submitted_goal);
void _append_goal_failure_to_chat();
nlohmann::ordered_json _build_goal_completion_message(const nlohmann::ordered_json& issue,
                                                      const std::string& submitted_goal);
std::string _get_final_goal(const nlohmann::ordered_json& issue, const std::string& submitted_goal);
std::string _format_goal_delta(const nlohmann::ordered_json& delta);

// Only the user grants blanket approval: "#yolo" and "#full-auto" written by the model are
// removed (the rest trimmed); a goal without them comes back unchanged.
std::string drop_model_grants(const std::string& goal);

// What the hand-over runs: the goal pipeline and the chat loop, and the pipeline's note that a
// goal task was submitted at the user's own goal prompt (tests put stand-ins here).
struct GoalLauncherServices {
  std::function<asio::awaitable<void>(std::string goal_text)> goal_pipeline;
  std::function<asio::awaitable<void>(bool should_continue)> chat_pipeline;
  std::function<void(const rt::Task& task)> mark_prompt_goal;
};
GoalLauncherServices& goal_launcher_services();
void reset_goal_launcher_services();

// The registered tool: "goal" (required text).
rt::awaitable<std::string> goal_launcher_tool(std::string goal);

}  // namespace zembra::ai::tools
