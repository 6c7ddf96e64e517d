#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace zembra {

namespace mcp {
class McpApp;
}

// One piece of a line printed in several styles: its text and its style name.
struct StyledSegment {
  std::string text;
  std::string style = "default";
};

// What pipelines, tools and commands may do with the screen. The terminal application implements
// it; tests and the plain fallback implement it headless. Nothing outside the application draws.
// The prompt fields that the input editor and the reset manager share with the application (the
// pending prompt's future, the accepted choice keys) live in PromptHost (prompt_editor.hpp), which
// the terminal application also derives from.
class Ui {
 public:
  virtual ~Ui() = default;

  // Appends one item to the output log. Style names: "default", "red", "yellow", "green", "blue",
  // "white", "bold", "markdown" (text rendered as Markdown, any letter case) and the other colour
  // names; several names may be combined with spaces ("bold red").
  virtual void print(std::string_view text, std::string_view style = "default") = 0;
  // Appends one item made of several styled pieces, in order, with no breaks between them.
  virtual void print_styled(const std::vector<StyledSegment>& segments) {
    std::string all;
    for (const auto& s : segments) all += s.text;
    print(all, "default");
  }

  // Busy look with the spinner showing `custom_message`.
  virtual void disable_input(std::string_view custom_message = "Working") = 0;
  // Ready look: empty, enabled, focused box with the given grey hint.
  virtual void enable_input(std::string_view placeholder = "") = 0;

  // Waits for the text (or picker key) with which the input editor resolves the input future.
  virtual asio::awaitable<std::string> wait_for_input() = 0;
  // Lower-cased accepted key, always one of `keys` (default "y"/"n").
  virtual asio::awaitable<std::string> get_choice(std::vector<std::string> keys = {}) = 0;

  // The MCP action approval prompt: shows the invocation text and answers (decision, reason),
  // the decision one of "y", "g", "d", "r", the reason the trimmed text typed after "r" (none for
  // the others). Restores the input state however it ends. A Ui without the prompt answers false
  // to offers_mcp_tool_approval().
  virtual bool offers_mcp_tool_approval() const { return false; }
  virtual asio::awaitable<std::pair<std::string, std::optional<std::string>>> request_mcp_tool_approval(
      std::string invocation_details) {
    throw std::logic_error("This screen has no MCP approval prompt.");
    co_return std::pair<std::string, std::optional<std::string>>{};
  }

  // Shown in brackets after the spinner message while a tool runs; nullopt clears it.
  virtual void set_spinner_action(std::optional<std::string> action) = 0;

  // The input box (the editor widget): its text and whether it is disabled. Headless Uis without
  // a box keep the defaults.
  virtual std::string input_text() const { return {}; }
  virtual void set_input_text(std::string_view text) {}
  virtual bool is_input_disabled() const { return false; }

  // Empties the output log (the clear command).
  virtual void clear_output() {}
  // Asks the application to end; the shut-down follows (the quit command, the command-line goal).
  virtual void exit() {}

  // The application's MCP side (configuration, readiness, sessions, reload); null without one.
  virtual mcp::McpApp* mcp_app() { return nullptr; }
};

}  // namespace zembra
