#pragma once

// Shared test helpers of the input editor: a small application that composes only the input box
// and carries the prompt fields, driven through the headless screen with real key names.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/prompt_editor.hpp"
#include "foundation/enums.hpp"
#include "platform/term/app.hpp"
#include "platform/term/headless.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::testkit {

// The input box alone, focused, with Tab set to indent as the real application sets it.
class EditorApp : public term::App, public PromptHost {
 public:
  EditorApp();
  void compose(term::Widget& screen) override;
  asio::awaitable<void> on_mount() override;

  PromptEditor* input = nullptr;
};

// A session (see SessionFixture) plus a running EditorApp on a headless screen. The clipboard
// reader answers `clipboard` (nullopt: no clipboard) and the reset keys only count `resets`.
class EditorFixture : public SessionFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  PromptEditor& editor() { return *app->input; }
  std::string text() { return editor().text(); }
  term::Location cursor() { return editor().cursor_location(); }
  void set_mode(InputMode mode);
  InputMode mode();
  // Puts text in the box as if typed, with the cursor at its end (or at `cursor`).
  void put(std::string_view text, std::optional<term::Location> cursor = std::nullopt);

  // Each goes through the whole application, then lets posted work run.
  void press(std::string_view key);
  void press_all(const std::vector<std::string>& keys);
  // Presses each key in turn; the inputs the run leaves in the box, one per key.
  std::vector<std::string> walk(const std::vector<std::string>& keys);
  void type(std::string_view text);
  void paste(std::string_view text);
  void settle();

  // A pending input future, as wait_for_input leaves it.
  rt::InputFuturePtr open_prompt();
  // Texts printed in a style through the session's Ui.
  std::vector<std::string> printed(std::string_view style) { return ui.texts_in(style); }

  std::unique_ptr<EditorApp> app;
  std::unique_ptr<term::Headless> screen;
  std::optional<std::string> clipboard;
  int resets = 0;

 private:
  // Command events go to a closed local port, so they fail at once and quietly.
  std::unique_ptr<ScopedEnv> functions_env_;
};

}  // namespace zembra::testkit
