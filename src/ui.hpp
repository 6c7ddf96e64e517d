#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace zembra {

// What pipelines, tools and commands may do with the screen. The terminal application implements
// it; tests and the plain fallback implement it headless. Nothing outside the application draws.
class Ui {
 public:
  virtual ~Ui() = default;

  // Appends one item to the output log. Style names: "default", "red", "yellow", "green", "blue",
  // "white", "bold", "markdown" (text rendered as Markdown) and the other colour names.
  virtual void print(std::string_view text, std::string_view style = "default") = 0;

  // Busy look with the spinner showing `custom_message`.
  virtual void disable_input(std::string_view custom_message = "Working") = 0;
  // Ready look: empty, enabled, focused box with the given grey hint.
  virtual void enable_input(std::string_view placeholder = "") = 0;

  // Waits for the text (or picker key) with which the input editor resolves the input future.
  virtual asio::awaitable<std::string> wait_for_input() = 0;
  // Lower-cased accepted key, always one of `keys` (default "y"/"n").
  virtual asio::awaitable<std::string> get_choice(std::vector<std::string> keys = {}) = 0;

  // Shown in brackets after the spinner message while a tool runs; nullopt clears it.
  virtual void set_spinner_action(std::optional<std::string> action) = 0;
};

}  // namespace zembra
