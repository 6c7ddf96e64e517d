#include "chat_command_handlers/chat_end_cmd.hpp"

#include "common/utils.hpp"
#include "foundation/state.hpp"

namespace zembra::chat_command_handlers {

void chat_end_cmd() {
  WorkflowState& workflow = get_workflow_state();
  if (workflow.input_mode != InputMode::CHAT) return;
  // The mode changes first: the chat loop tests it as soon as the router returns.
  workflow.input_mode = InputMode::COMMAND;
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  cout("\nChat session ended.", "yellow");
  receive_command();
}

}  // namespace zembra::chat_command_handlers
