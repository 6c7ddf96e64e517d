/*
 * Prints the chat help: a heading, the rows of kCommandLines in order, then two closing lines on
 * keys and goals. The rows are separate from the router's command table, so a command added there
 * has to be added here too.
 */
#include "chat_command_handlers/chat_help_cmd.hpp"

#include <array>
#include <utility>

#include "common/utils.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"

namespace zembra::chat_command_handlers {

namespace {

// (command part, description part); the level list is fixed text, not the enumeration's order.
constexpr std::array<std::pair<const char*, const char*>, 5> kCommandLines{{
    {"  /thinking [level]", " - to set thinking level (default, fast, more, max)"},
    {"  /save [filename]", " - to save the chat transcript"},
    {"  /load <filename>", " - to restore a previously saved chat transcript"},
    {"  /end, /quit, /exit", " - to end the chat session"},
    {"  /help", " - to list all chat commands"},
}};

void print_two_styles(const std::string& command, const std::string& description) {
  // Help can be asked for with no session state or no interface attached; both pointers are tested
  // before print_styled is used.
  SessionStore* state = try_get_state();
  if (state != nullptr && state->tui != nullptr) {
    state->tui->print_styled({{command, "green"}, {description, "white"}});
    return;
  }
  // Without an interface the two parts go out as one uncoloured line.
  cout(command + description);
}

}  // namespace

void chat_help_cmd() {
  cout("\nAvailable Chat Commands:", "bold");
  for (const auto& [command, description] : kCommandLines) print_two_styles(command, description);
  cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.", "white");
  cout("\nTIP: To make changes discussed in the chat, ask Zembra to launch a goal", "white");
}

}  // namespace zembra::chat_command_handlers
