/*
 * Stands in for the terminal so that code can drive an application: each input call builds events,
 * hands them to the app's dispatch and then settles, and the app answers through present, which
 * stores the frame that text reads back. start has to come first, because App draws nothing until
 * it has been given its driver.
 */
#include "platform/term/headless.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace term {

Headless::Headless(App& app, int width, int height) : app_(app), grid_(width, height), size_{width, height} {}

Headless::~Headless() = default;

Size Headless::size() { return size_; }

void Headless::present(const Grid& frame, bool) {
  // The frame is copied, since App goes on painting into its own grid.
  grid_ = frame;
  ++presents_;
}

void Headless::draw() { app_.draw_frame(false); }

asio::awaitable<void> Headless::settle() {
  // Change notifications and work started by handlers are posted; give them a few turns.
  for (int i = 0; i < 4; ++i) {
    // Awaiting a post queues this coroutine behind work already waiting, so a handler's follow-up
    // runs before the draw.
    co_await asio::post(app_.executor(), asio::use_awaitable);
    draw();
  }
}

asio::awaitable<void> Headless::start() {
  co_await app_.start(*this);
  co_await settle();
}

asio::awaitable<void> Headless::press(std::string_view key) {
  InputEvent event = KeyEvent::from_name(key);
  co_await app_.dispatch(std::move(event));
  co_await settle();
}

asio::awaitable<void> Headless::type(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length: 0xC3 gives 2, 0xE2 gives 3. substr clips a
    // character cut off at the end.
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    std::string ch(text.substr(i, n));
    i += n;
    // Built before the co_await: GCC 12 mishandles temporaries of a conditional inside one.
    std::string name = ch == "\n" ? "enter" : ch == " " ? "space" : ch;
    InputEvent event = KeyEvent::from_name(name);
    co_await app_.dispatch(std::move(event));
  }
  co_await settle();
}

asio::awaitable<void> Headless::feed(std::string_view bytes) {
  for (auto& event : decode_all(bytes)) co_await app_.dispatch(std::move(event));
  co_await settle();
}

asio::awaitable<void> Headless::paste(std::string_view text) {
  PasteEvent p;
  p.text = std::string(text);
  InputEvent event = std::move(p);
  co_await app_.dispatch(std::move(event));
  co_await settle();
}

asio::awaitable<void> Headless::resize(int width, int height) {
  size_ = {width, height};
  app_.handle_resize(size_);
  co_await settle();
}

asio::awaitable<void> Headless::stop() {
  app_.exit();
  co_await app_.stop();
}

std::string Headless::text() const {
  std::string out;
  // Blank rows at the bottom leave only newlines, which are stripped: "hi" on three rows gives
  // "hi\n\n", then "hi".
  for (int y = 0; y < grid_.height(); ++y) {
    if (y) out += '\n';
    out += grid_.row_text(y);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace term
