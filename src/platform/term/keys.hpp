// Input events and the decoder that turns terminal bytes (xterm, kitty keyboard protocol,
// modifyOtherKeys, bracketed paste, SGR mouse) into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace term {

// A key press. `key` is the key's name: "a", "A", "é", "1", "space", "enter", "tab", "shift+tab",
// "backspace", "delete", "escape", "up", "down", "left", "right", "home", "end", "pageup",
// "pagedown", "insert", "f1".."f12", with modifiers in front in the order "ctrl+", "meta+",
// "shift+" ("ctrl+r", "meta+enter", "ctrl+shift+up"). A printable key carries its text in
// `character`.
struct KeyEvent {
  std::string key;
  std::optional<std::string> character;

  // A key event as the terminal would have produced it, from its name ("ctrl+s", "x", "space").
  static KeyEvent from_name(std::string_view name);

  bool is_printable() const { return character.has_value(); }
  // Keeps the focused widget's built-in action (typing, cursor movement) from running.
  void prevent_default() { default_prevented_ = true; }
  // Keeps the event from travelling on to the enclosing widgets and the application.
  void stop() { stopped_ = true; }
  bool default_prevented() const { return default_prevented_; }
  bool stopped() const { return stopped_; }

 private:
  bool default_prevented_ = false;
  bool stopped_ = false;
};

// Text pasted by the user (bracketed paste); line breaks normalised to "\n".
struct PasteEvent {
  std::string text;

  void prevent_default() { default_prevented_ = true; }
  void stop() { stopped_ = true; }
  bool default_prevented() const { return default_prevented_; }
  bool stopped() const { return stopped_; }

 private:
  bool default_prevented_ = false;
  bool stopped_ = false;
};

struct MouseEvent {
  enum class Kind : std::uint8_t { Press, Release, Move, WheelUp, WheelDown };
  Kind kind = Kind::Press;
  int button = 0;  // 0 left, 1 middle, 2 right
  int x = 0;       // 0-based cell column
  int y = 0;       // 0-based cell row
  bool shift = false, meta = false, ctrl = false;
};

using InputEvent = std::variant<KeyEvent, PasteEvent, MouseEvent>;

// Incremental decoder: feed it bytes as they arrive; complete events come out of `take()`. A lone
// ESC (or an incomplete sequence) is held until more bytes arrive or `flush()` is called after a
// short quiet period.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  std::vector<InputEvent> take();
  // Bytes are held that may still be the start of a sequence.
  bool pending() const { return !buffer_.empty() && !in_paste_; }
  // Gives up waiting: a held ESC becomes "escape", a held partial sequence its keys.
  void flush();

 private:
  void decode(bool final);
  std::string buffer_;
  std::string paste_;
  bool in_paste_ = false;
  std::vector<InputEvent> out_;
};

// Convenience for tests and tools: decodes the bytes as if they arrived at once, then flushes.
std::vector<InputEvent> decode_all(std::string_view bytes);
// Names of decoded key events, pastes as "paste:<text>", mouse as "wheelup@x,y" and similar.
std::string describe(const InputEvent& event);

}  // namespace term
