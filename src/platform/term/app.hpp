// The application shell: widget tree, style sheet, focus, event dispatch, redraw scheduling and
// the life cycle compose -> on_mount -> events -> on_unmount.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/term/keys.hpp"
#include "platform/term/screen.hpp"
#include "platform/term/style.hpp"
#include "platform/term/widget.hpp"

namespace term {

class TextArea;

struct ResizeEvent {
  int width = 0;
  int height = 0;
};

// Where frames go: the real terminal or the headless screen of the tests.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Size size() = 0;
  // Shows the frame; `full` asks for a complete repaint (first frame, after a resize).
  virtual void present(const Grid& frame, bool full) = 0;
};

class App {
 public:
  // All work of the application runs on this executor (the program's one loop).
  explicit App(asio::any_io_executor executor);
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- hooks for the concrete application --------------------------------------------------------
  // Builds the widget tree under the screen; called once before `on_mount`.
  virtual void compose(Widget& screen);
  virtual StyleSheet style_sheet() const;
  virtual asio::awaitable<void> on_mount();
  virtual asio::awaitable<void> on_unmount();
  // Keys that no widget stopped. Unless the event's default was prevented, the default pages the
  // scroll target on "pageup"/"pagedown" (also with shift) and moves it a row on "shift+up" /
  // "shift+down".
  virtual asio::awaitable<void> on_key(KeyEvent& event);
  virtual void on_paste(PasteEvent& event);
  virtual void on_resize(const ResizeEvent& event);
  // Posted after every text change of any text area of the application.
  virtual void on_text_area_changed(TextArea& text_area);
  // An error (a std::exception) escaped an event handler. The default ends the application; `run`
  // rethrows the error once the terminal has been restored. Anything else that escapes a handler
  // is taken for a cancellation and ends only that handler.
  virtual void on_handler_error(std::exception_ptr error);

  // --- running -----------------------------------------------------------------------------------
  // Runs on the real terminal: raw mode, alternate screen, input, signals. Returns once the
  // application has exited and `on_unmount` has finished; the terminal is restored on every way
  // out. The first stop signal (SIGTERM, SIGHUP, SIGINT; see `term::hold_stop_signals`, which it
  // calls) requests the exit (see `exit_signal`), and once the run ends a SIGTERM or SIGINT ends the
  // program at once; SIGTSTP hands the terminal back before the process stops, and SIGCONT enters
  // our modes again and redraws.
  asio::awaitable<void> run();
  // The signal that ended the application (one that came while `on_unmount` ran included), or 0.
  // Shells expect the status 128 + its number.
  int exit_signal() const;
  // Asks the application to end; `on_unmount` follows.
  void exit();
  bool exit_requested() const;
  bool is_running() const;
  bool is_mounted() const;
  // Screens on the stack: 1 once composed, 0 before and after.
  std::size_t screen_stack_size() const;
  Size size() const;
  asio::any_io_executor executor() const;
  ColorMode color_mode() const;
  void set_color_mode(ColorMode mode);

  // --- widgets -----------------------------------------------------------------------------------
  Widget& screen();
  Widget* query(std::string_view id) const;
  template <class T>
  T* query_as(std::string_view id) const {
    return dynamic_cast<T*>(query(id));
  }
  Widget* focused() const;
  void set_focus(Widget* widget);
  // Log that the application's page keys and the mouse wheel scroll when nothing else takes
  // them; by default the first log in the tree.
  void set_scroll_target(class LogView* log);

  // --- redraw ------------------------------------------------------------------------------------
  // Marks the screen dirty; one frame is drawn soon on the loop (at most ~60 a second), however
  // many requests come in. Nothing is drawn while nothing changed.
  void refresh();
  // Runs `fn` once, after the next frame has been drawn.
  void call_after_refresh(std::function<void()> fn);
  // Frames drawn so far.
  std::uint64_t frame_count() const;

  // --- used by the driver side (terminal reader, headless screen) --------------------------------
  // compose, style sheet, on_mount; the first frame is scheduled.
  asio::awaitable<void> start(Driver& driver);
  // Runs `on_unmount` once; later calls return at once.
  asio::awaitable<void> stop();
  // Delivers one input event and awaits every handler it reaches, in order.
  asio::awaitable<void> dispatch(InputEvent event);
  // The driver's size changed: relayout, full repaint and `on_resize`.
  void handle_resize(Size size);
  // Draws a frame now if anything is dirty (or `force`), then runs the after-refresh callbacks.
  void draw_frame(bool force = false);
  // Posts the change notification of a text area (called by TextArea).
  void post_text_area_changed(TextArea& text_area);
  // Called by widgets that leave the tree or lose focusability.
  void forget_widget(Widget* widget);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace term
