/*
 * Runs a prompt editor on a headless screen, so that tests can drive it key by key and read the
 * text back. SetUp starts the app on an 80 by 24 screen, and each input helper runs its coroutine
 * to completion before it returns, so a test can check the outcome on its next line. TearDown
 * undoes the setup in reverse order.
 */
#include "support/editor_fixtures.hpp"

#include "command_handlers/registry.hpp"
#include "foundation/state.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/rt.hpp"

namespace zembra::testkit {

EditorApp::EditorApp() : term::App(rt::io().get_executor()) {}

void EditorApp::compose(term::Widget& screen) {
  input = &screen.mount_as(std::make_unique<PromptEditor>("input"));
  input->set_tab_behavior(term::TabBehavior::Indent);
}

asio::awaitable<void> EditorApp::on_mount() {
  set_focus(input);
  co_return;
}

void EditorFixture::SetUp() {
  SessionFixture::SetUp();
  functions_env_ = std::make_unique<ScopedEnv>("ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:1");
  command_handlers::reset_handlers();
  app = std::make_unique<EditorApp>();
  screen = std::make_unique<term::Headless>(*app, 80, 24);
  rt::run_until_complete(screen->start());
  // Must follow the start: editor() dereferences the pointer that compose() sets, which is null
  // until then.
  editor().set_clipboard_reader([this]() -> std::string {
    if (!clipboard) throw clipboard::Unavailable("no clipboard in tests");
    return *clipboard;
  });
  editor().set_reset_action([this]() -> asio::awaitable<void> {
    ++resets;
    co_return;
  });
}

void EditorFixture::TearDown() {
  // The screen was built on the app, so it is stopped and destroyed first. The check covers a
  // SetUp that failed before making it.
  if (screen) rt::run_until_complete(screen->stop());
  screen.reset();
  app.reset();
  command_handlers::reset_handlers();
  functions_env_.reset();
  SessionFixture::TearDown();
}

void EditorFixture::set_mode(InputMode mode) { get_workflow_state().input_mode = mode; }
InputMode EditorFixture::mode() { return get_workflow_state().input_mode; }

void EditorFixture::put(std::string_view text, std::optional<term::Location> cursor) {
  // The qualified call picks TextArea's own set_text, whatever PromptEditor declares under that
  // name.
  editor().term::TextArea::set_text(text);
  if (cursor) editor().set_cursor_location(*cursor);
}

void EditorFixture::press(std::string_view key) { rt::run_until_complete(screen->press(key)); }
void EditorFixture::press_all(const std::vector<std::string>& keys) {
  for (const auto& k : keys) press(k);
}
std::vector<std::string> EditorFixture::walk(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    press(k);
    out.push_back(text());
  }
  return out;
}
void EditorFixture::type(std::string_view text) {
  // One press per character, as the terminal delivers typing.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 character: 0xC3, which starts "é", gives 2, so
    // both bytes go in one press.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string ch(text.substr(i, n));
    i += n;
    press(ch == "\n" ? "enter" : ch == " " ? "space" : ch);
  }
}
void EditorFixture::paste(std::string_view text) { rt::run_until_complete(screen->paste(text)); }
void EditorFixture::settle() { rt::run_until_complete(screen->settle()); }

rt::InputFuturePtr EditorFixture::open_prompt() {
  app->input_future = rt::make_input_future();
  return app->input_future;
}

}  // namespace zembra::testkit
