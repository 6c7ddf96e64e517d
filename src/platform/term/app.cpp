#include "platform/term/app.hpp"

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/term/log_view.hpp"
#include "platform/term/terminal.hpp"
#include "platform/term/text_area.hpp"

namespace term {

namespace {

using Clock = std::chrono::steady_clock;
// ~60 frames a second at most; a 10 Hz spinner needs far less.
constexpr auto kFrameInterval = std::chrono::milliseconds(16);
// How long a lone ESC waits for the rest of a sequence.
constexpr auto kEscapeTimeout = std::chrono::milliseconds(50);

class ScreenWidget : public Widget {
 public:
  ScreenWidget() : Widget("") {}
  bool is_type(std::string_view name) const override { return name == "Screen" || Widget::is_type(name); }
};

// Draws frames on the real terminal as differences to the frame shown before.
class TerminalDriver : public Driver {
 public:
  TerminalDriver(Terminal& terminal, const App& app) : terminal_(terminal), app_(app) {}
  Size size() override { return terminal_.size(); }
  void present(const Grid& frame, bool full) override {
    std::string bytes = render_diff(shown_, frame, app_.color_mode(), full);
    if (!bytes.empty()) terminal_.write(bytes);
    shown_ = frame;
  }

 private:
  Terminal& terminal_;
  const App& app_;
  Grid shown_;
};

void collect_path(Widget* w, std::vector<Widget*>& out) {
  for (; w; w = w->parent()) out.push_back(w);
}

LogView* first_log(Widget& w) {
  if (auto* log = dynamic_cast<LogView*>(&w)) return log;
  for (auto& c : w.children()) {
    if (auto* log = first_log(*c)) return log;
  }
  return nullptr;
}

Widget* widget_at(Widget& w, int x, int y) {
  if (!w.region().contains(x, y)) return nullptr;
  for (auto it = w.children().rbegin(); it != w.children().rend(); ++it) {
    if (auto* hit = widget_at(**it, x, y)) return hit;
  }
  return &w;
}

}  // namespace

struct App::Impl {
  explicit Impl(asio::any_io_executor ex) : executor(ex), frame_timer(ex), exit_timer(ex) {
    exit_timer.expires_at(Clock::time_point::max());
  }

  asio::any_io_executor executor;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::unique_ptr<ScreenWidget> root = std::make_unique<ScreenWidget>();
  Driver* driver = nullptr;
  Grid frame;
  Size size{80, 24};
  ColorMode color_mode = detect_color_mode();
  bool dirty = true;
  bool full_repaint = true;
  bool frame_scheduled = false;
  Clock::time_point last_frame{};
  asio::steady_timer frame_timer;
  asio::steady_timer exit_timer;
  std::vector<std::function<void()>> after_refresh;
  std::vector<TextArea*> changed;
  std::vector<TextArea*> flushing;  // batch being delivered; destroyed widgets become null
  bool change_flush_posted = false;
  Widget* focused = nullptr;
  LogView* scroll_target = nullptr;
  bool composed = false;
  bool running = false;
  bool stopping = false;
  bool stopped = false;
  bool exit_requested = false;
  int exit_signal = 0;
  std::exception_ptr handler_error;
  std::uint64_t frames = 0;
};

App::App(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(executor)) {}

App::~App() {
  *impl_->alive = false;
  impl_->frame_timer.cancel();
  impl_->root->attach(nullptr);
}

// --- hooks -------------------------------------------------------------------------------------------

void App::compose(Widget&) {}
StyleSheet App::style_sheet() const { return {}; }
asio::awaitable<void> App::on_mount() { co_return; }
asio::awaitable<void> App::on_unmount() { co_return; }

asio::awaitable<void> App::on_key(KeyEvent& event) {
  LogView* target = impl_->scroll_target ? impl_->scroll_target : first_log(*impl_->root);
  if (event.default_prevented() || !target) co_return;
  const std::string& k = event.key;
  if (k == "pageup" || k == "shift+pageup") {
    target->page_up();
  } else if (k == "pagedown" || k == "shift+pagedown") {
    target->page_down();
  } else if (k == "shift+up") {
    target->scroll_up(1);
  } else if (k == "shift+down") {
    target->scroll_down(1);
  }
  co_return;
}

void App::on_paste(PasteEvent&) {}
void App::on_resize(const ResizeEvent&) {}
void App::on_text_area_changed(TextArea&) {}

void App::on_handler_error(std::exception_ptr error) {
  if (!impl_->handler_error) impl_->handler_error = error;
  exit();
}

// --- state -------------------------------------------------------------------------------------------

void App::exit() {
  impl_->exit_requested = true;
  impl_->exit_timer.cancel();
}

bool App::exit_requested() const { return impl_->exit_requested; }
int App::exit_signal() const { return impl_->exit_signal; }
bool App::is_running() const { return impl_->running; }
bool App::is_mounted() const { return impl_->composed && !impl_->stopping; }
std::size_t App::screen_stack_size() const { return impl_->composed && !impl_->stopped ? 1 : 0; }
Size App::size() const { return impl_->size; }
asio::any_io_executor App::executor() const { return impl_->executor; }
ColorMode App::color_mode() const { return impl_->color_mode; }
void App::set_color_mode(ColorMode mode) {
  impl_->color_mode = mode;
  impl_->full_repaint = true;
  refresh();
}

Widget& App::screen() { return *impl_->root; }

Widget* App::query(std::string_view id) const { return impl_->root->find(id); }

Widget* App::focused() const { return impl_->focused; }

void App::set_focus(Widget* widget) {
  if (widget && !widget->focusable()) return;
  if (impl_->focused == widget) return;
  impl_->focused = widget;
  refresh();
}

void App::set_scroll_target(LogView* log) { impl_->scroll_target = log; }

void App::forget_widget(Widget* widget) {
  if (impl_->focused == widget) impl_->focused = nullptr;
  if (impl_->scroll_target == widget) impl_->scroll_target = nullptr;
  std::erase(impl_->changed, widget);
  for (auto& t : impl_->flushing) {
    if (t == widget) t = nullptr;
  }
}

// --- redraw ------------------------------------------------------------------------------------------

void App::refresh() {
  impl_->dirty = true;
  if (!impl_->driver || impl_->frame_scheduled) return;
  impl_->frame_scheduled = true;
  auto wait = impl_->last_frame + kFrameInterval - Clock::now();
  if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
  impl_->frame_timer.expires_after(wait);
  impl_->frame_timer.async_wait([this, alive = impl_->alive](const std::error_code& ec) {
    if (!*alive) return;
    impl_->frame_scheduled = false;
    if (ec) return;
    draw_frame(false);
  });
}

void App::call_after_refresh(std::function<void()> fn) {
  impl_->after_refresh.push_back(std::move(fn));
  bool was_dirty = impl_->dirty;
  refresh();
  impl_->dirty = was_dirty;  // a callback alone needs a refresh cycle, not a repaint
}

std::uint64_t App::frame_count() const { return impl_->frames; }

void App::draw_frame(bool force) {
  Impl& s = *impl_;
  if (!s.driver) return;
  if (s.dirty || force || s.full_repaint) {
    if (s.frame.width() != s.size.width || s.frame.height() != s.size.height) {
      s.frame.resize(s.size.width, s.size.height);
    }
    s.root->layout({0, 0, s.size.width, s.size.height});
    s.root->paint(s.frame, Color{}, Color{});  // the screen fills every cell first
    s.driver->present(s.frame, s.full_repaint);
    s.full_repaint = false;
    s.dirty = false;
    ++s.frames;
    s.last_frame = Clock::now();
  }
  std::vector<std::function<void()>> callbacks;
  callbacks.swap(s.after_refresh);
  for (auto& fn : callbacks) {
    try {
      fn();
    } catch (...) {
      on_handler_error(std::current_exception());
    }
  }
}

// --- life cycle --------------------------------------------------------------------------------------

asio::awaitable<void> App::start(Driver& driver) {
  Impl& s = *impl_;
  s.driver = &driver;
  s.size = driver.size();
  s.root->attach(this);
  compose(*s.root);
  s.root->apply_style_sheet(style_sheet());
  s.composed = true;
  s.running = true;
  s.full_repaint = true;
  refresh();
  co_await on_mount();
  refresh();
}

asio::awaitable<void> App::stop() {
  Impl& s = *impl_;
  if (s.stopping) co_return;
  s.stopping = true;
  s.exit_requested = true;
  s.exit_timer.cancel();
  try {
    co_await on_unmount();
  } catch (...) {
    s.stopped = true;
    s.running = false;
    throw;
  }
  s.stopped = true;
  s.running = false;
}

void App::handle_resize(Size size) {
  Impl& s = *impl_;
  if (size.width <= 0 || size.height <= 0) return;
  s.size = size;
  s.full_repaint = true;
  refresh();
  try {
    on_resize(ResizeEvent{size.width, size.height});
  } catch (...) {
    on_handler_error(std::current_exception());
  }
}

void App::post_text_area_changed(TextArea& text_area) {
  Impl& s = *impl_;
  s.changed.push_back(&text_area);
  if (s.change_flush_posted) return;
  s.change_flush_posted = true;
  asio::post(s.executor, [this, alive = s.alive] {
    if (!*alive) return;
    impl_->change_flush_posted = false;
    impl_->flushing.swap(impl_->changed);
    for (std::size_t i = 0; i < impl_->flushing.size(); ++i) {
      // A handler may destroy a text area of a later entry; forget_widget nulls it.
      TextArea* t = impl_->flushing[i];
      if (!t) continue;
      try {
        on_text_area_changed(*t);
      } catch (...) {
        on_handler_error(std::current_exception());
      }
    }
    impl_->flushing.clear();
  });
}

asio::awaitable<void> App::dispatch(InputEvent event) {
  Impl& s = *impl_;
  if (auto* key = std::get_if<KeyEvent>(&event)) {
    std::vector<Widget*> path;
    collect_path(s.focused, path);
    Widget* target = s.focused;
    for (Widget* w : path) {
      co_await w->on_key(*key);
      if (w == target && s.focused == target && !key->default_prevented() && !key->stopped()) {
        if (w->key_default(*key)) key->stop();
      }
      if (key->stopped()) co_return;
    }
    co_await on_key(*key);
    co_return;
  }
  if (auto* paste = std::get_if<PasteEvent>(&event)) {
    if (Widget* w = s.focused) {
      w->on_paste(*paste);
      if (!paste->default_prevented() && !paste->stopped() && s.focused == w) w->paste_default(*paste);
      if (paste->stopped()) co_return;
    }
    on_paste(*paste);
    co_return;
  }
  auto& mouse = std::get<MouseEvent>(event);
  Widget* hit = widget_at(*s.root, mouse.x, mouse.y);
  bool wheel = mouse.kind == MouseEvent::Kind::WheelUp || mouse.kind == MouseEvent::Kind::WheelDown;
  if (wheel) {
    for (Widget* w = hit; w; w = w->parent()) {
      if (auto* log = dynamic_cast<LogView*>(w)) {
        log->on_mouse(mouse);
        co_return;
      }
    }
    LogView* target = s.scroll_target ? s.scroll_target : first_log(*s.root);
    if (target) target->on_mouse(mouse);
    co_return;
  }
  if (hit) {
    hit->on_mouse(mouse);
    if (mouse.kind == MouseEvent::Kind::Press && hit->focusable()) hit->focus();
  }
  co_return;
}

// --- the real terminal -------------------------------------------------------------------------------

asio::awaitable<void> App::run() {
  Impl& s = *impl_;
  auto ex = s.executor;
  // The stop signals are held from the program's start to its end (no signal set of the loop's,
  // whose end would put their default action back while the clean-up still runs).
  hold_stop_signals();
  Terminal terminal;
  TerminalDriver driver(terminal, *this);
  auto alive = s.alive;
  // False once the run is ending. A signal that arrived just before its set was cancelled still
  // completes afterwards; its handler must then neither touch this frame (the terminal, the
  // re-arming functions) nor take the terminal again.
  auto running = std::make_shared<bool>(true);

  // A stop signal asks for the end. Until it is watched here a SIGTERM or SIGINT ends the program at
  // once (hold_stop_signals); a hang-up that came before ends the run as soon as it starts.
  auto stop_signals = std::make_shared<asio::posix::stream_descriptor>(ex);
  if (const int fd = ::fcntl(stop_signal_fd(), F_DUPFD_CLOEXEC, 3); fd >= 0) stop_signals->assign(fd);
  asio::co_spawn(
      ex,
      [this, alive, running, stop_signals]() -> asio::awaitable<void> {
        if (!stop_signals->is_open()) co_return;
        std::error_code ec;
        co_await stop_signals->async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !*alive || !*running) co_return;
        if (!impl_->exit_signal) impl_->exit_signal = first_stop_signal();
        exit();
      },
      asio::detached);
  if (stop_signals->is_open()) watch_stop_signals();

  // Job control. A stop request gives the terminal back first, then stops the process the way
  // the default action would; whoever continues it (fg, or a SIGCONT after any kind of stop)
  // gets our modes and a full picture back.
  asio::signal_set job_signals(ex, SIGTSTP, SIGCONT);
  std::function<void()> wait_job;
  wait_job = [&, alive, running] {
    job_signals.async_wait([this, alive, running, &wait_job, &terminal](const std::error_code& ec, int sig) {
      if (ec || !*alive || !*running) return;
      if (sig == SIGTSTP) {
        terminal.suspend();
        struct sigaction dfl {}, ours {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGTSTP, &dfl, &ours);
        ::raise(SIGTSTP);  // stops here until continued
        ::sigaction(SIGTSTP, &ours, nullptr);
      }
      terminal.resume();
      handle_resize(terminal.size());
      wait_job();
    });
  };
  wait_job();

  asio::signal_set winch(ex, SIGWINCH);
  std::function<void()> wait_winch;
  wait_winch = [&, alive, running] {
    winch.async_wait([this, alive, running, &wait_winch, &terminal](const std::error_code& ec, int) {
      if (ec || !*alive || !*running) return;
      handle_resize(terminal.size());
      wait_winch();
    });
  };
  wait_winch();

  // Input: bytes -> decoder -> queue; one dispatcher awaits each event's handlers in turn.
  struct Input {
    explicit Input(asio::any_io_executor ex) : wake(ex), esc_timer(ex) { wake.expires_at(Clock::time_point::max()); }
    KeyDecoder decoder;
    std::deque<InputEvent> queue;
    asio::steady_timer wake;
    asio::steady_timer esc_timer;
    bool closed = false;
  };
  auto input = std::make_shared<Input>(ex);
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(ex, ::dup(terminal.input_fd()));

  auto push_events = [input] {
    for (auto& e : input->decoder.take()) input->queue.push_back(std::move(e));
    if (!input->queue.empty()) input->wake.cancel();
  };

  asio::co_spawn(
      ex,
      [this, alive, input, descriptor, push_events]() -> asio::awaitable<void> {
        char buf[4096];
        while (!input->closed) {
          std::error_code ec;
          std::size_t n = co_await descriptor->async_read_some(asio::buffer(buf),
                                                               asio::redirect_error(asio::use_awaitable, ec));
          if (input->closed || !*alive) break;
          if (ec) {
            // The terminal is gone (hang-up, end of input): nothing more can be asked of the user.
            if (ec != asio::error::operation_aborted) exit();
            break;
          }
          input->decoder.feed(std::string_view(buf, n));
          push_events();
          if (input->decoder.pending()) {
            input->esc_timer.expires_after(kEscapeTimeout);
            input->esc_timer.async_wait([input, push_events](const std::error_code& e) {
              if (e || input->closed) return;
              input->decoder.flush();
              push_events();
            });
          } else {
            input->esc_timer.cancel();
          }
        }
      },
      asio::detached);

  asio::co_spawn(
      ex,
      [this, input, alive]() -> asio::awaitable<void> {
        while (!input->closed && *alive) {
          if (input->queue.empty()) {
            std::error_code ec;
            input->wake.expires_at(Clock::time_point::max());
            co_await input->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
          }
          InputEvent event = std::move(input->queue.front());
          input->queue.pop_front();
          std::exception_ptr error;
          try {
            co_await dispatch(std::move(event));
          } catch (const std::exception&) {
            error = std::current_exception();
          } catch (...) {
            // Not an error but a cancellation that reached the end of a handler: only that
            // handler ends.
          }
          if (!*alive) co_return;
          if (error) on_handler_error(error);
        }
      },
      asio::detached);

  std::exception_ptr failure;
  try {
    co_await start(driver);
    if (!s.exit_requested) {
      std::error_code ec;
      co_await s.exit_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  *running = false;
  input->closed = true;
  input->wake.cancel();
  input->esc_timer.cancel();
  std::error_code ignored;
  descriptor->cancel(ignored);
  stop_signals->cancel(ignored);
  job_signals.cancel();
  winch.cancel();

  // The run's own stop (the commit's wait and the index put back among it, bounded) is an orderly
  // end a first SIGTERM or SIGINT does not cut short; once it is done, one ends the program at once.
  try {
    co_await stop();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // One that came while it ran ended the run all the same.
  if (!s.exit_signal) s.exit_signal = first_stop_signal();
  mark_ending();
  draw_frame(false);
  s.driver = nullptr;
  s.frame_timer.cancel();
  terminal.restore();
  if (failure) std::rethrow_exception(failure);
  if (s.handler_error) std::rethrow_exception(s.handler_error);
}

}  // namespace term
