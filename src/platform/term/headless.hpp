// A screen without a terminal: tests drive an application with key names, raw bytes, pastes and
// resizes, and read the frame back as text and per-cell colours.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/term/app.hpp"
#include "platform/term/screen.hpp"

namespace term {

class Headless : public Driver {
 public:
  Headless(App& app, int width = 80, int height = 24);
  ~Headless() override;

  // compose, on_mount and the first frame.
  asio::awaitable<void> start();
  // One key by name ("ctrl+r", "a", "enter"), then a frame.
  asio::awaitable<void> press(std::string_view key);
  // Each character of the text as its key press ("space" for a blank, "enter" for "\n").
  asio::awaitable<void> type(std::string_view text);
  // Raw terminal bytes through the decoder (pending escapes are flushed), then a frame.
  asio::awaitable<void> feed(std::string_view bytes);
  asio::awaitable<void> paste(std::string_view text);
  asio::awaitable<void> resize(int width, int height);
  // Lets posted work (change notifications, tasks started by handlers) run, then draws.
  asio::awaitable<void> settle();
  // exit + on_unmount.
  asio::awaitable<void> stop();

  // Draws a frame if anything changed (and runs the after-refresh callbacks).
  void draw();
  const Grid& grid() const { return grid_; }
  // Every row, trailing blanks removed, joined with "\n".
  std::string text() const;
  std::string row(int y) const { return grid_.row_text(y); }
  const Cell& cell(int x, int y) const { return grid_.at(x, y); }
  int presents() const { return presents_; }

  Size size() override;
  void present(const Grid& frame, bool full) override;

 private:
  App& app_;
  Grid grid_;
  Size size_;
  int presents_ = 0;
};

}  // namespace term
