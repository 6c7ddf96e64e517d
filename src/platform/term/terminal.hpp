// The controlling terminal in full-screen mode: raw input, alternate screen, bracketed paste,
// mouse and extended key reporting, and its restoration on every way out.
#pragma once

#include <string_view>

#include "platform/term/screen.hpp"

namespace term {

class Terminal {
 public:
  struct Options {
    bool mouse = true;            // SGR mouse reporting (wheel scrolling)
    bool bracketed_paste = true;  // pastes arrive as one event
    bool extended_keys = true;    // kitty keyboard protocol / xterm modifyOtherKeys (ctrl+enter)
  };

  // Enters full-screen mode on stdin/stdout; throws std::runtime_error when they are not a
  // terminal. While it lives, text written to stderr is held and written out on restore.
  explicit Terminal(Options options);
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Leaves full-screen mode and writes out held stderr text. Idempotent.
  void restore();
  // Hands the terminal back for a while (job-control stop): the user's modes and the normal
  // screen come back, and stderr stays held. `resume` enters our modes again; both idempotent.
  void suspend();
  void resume();
  Size size() const;
  int input_fd() const;
  // Writes all bytes to the terminal.
  void write(std::string_view bytes);

  // stdin and stdout are both terminals.
  static bool available();
};

// Writes text meant for stderr: held while the full screen is up, written at once otherwise.
void write_stderr(std::string_view text);
// Emergency restoration for crash paths (terminate handler, fatal signals); async-signal-safe.
void restore_terminal_now() noexcept;
// Every signal whose default action ends the process (SIGQUIT, SIGUSR1, SIGSEGV...) restores the
// terminal first, also a stack overflow (handled on an alternate signal stack); the signal then
// ends the process as it would have. Signals a caller already handles or ignores are left alone.
// Called when the full screen is entered; idempotent.
void install_crash_handlers();
// One more thing a crash does before the process dies (after the terminal is restored). `fn` must
// be async-signal-safe.
void set_crash_cleanup(void (*fn)() noexcept);

}  // namespace term
