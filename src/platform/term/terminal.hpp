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
// Restoration for the crash paths outside a signal handler (the terminate handler, an error out of
// the run) and the orderly end; it waits for the terminal's output to drain. Async-signal-safe. The
// handlers of the signals that end the program restore the terminal without waiting for its reader.
void restore_terminal_now() noexcept;
// Every signal whose default action ends the process (SIGQUIT, SIGUSR1, SIGSEGV...) restores the
// terminal first, also a stack overflow (handled on an alternate signal stack); the signal then
// ends the process as it would have. Signals a caller already handles or ignores are left alone.
// Called when the full screen is entered; idempotent.
void install_crash_handlers();
// One more thing a crash does before the process dies (after the terminal is restored). `fn` must
// be async-signal-safe.
void set_crash_cleanup(void (*fn)() noexcept);

// The stop signals (SIGTERM, SIGINT, SIGHUP), held by one handler from the start of the program to
// its end, so that no moment of the run falls back to their default action. The first one is
// recorded and asks for the orderly end (the application's loop reads stop_signal_fd()); until a
// loop reads it (watch_stop_signals()), as during start-up, a SIGTERM or SIGINT ends the program
// at once with the status 128 + its number, after what a crash does (below). A hang-up
// never ends the program: a terminal that goes away sends it more than once (from the terminal's
// side, again from the shell that held it), and the clean-up must run to its end. A SIGTERM or
// SIGINT that comes once an end is under way (a stop signal came before, or mark_ending() was
// called) ends the program at once, as a crash does: the terminal restored, the crash clean-up,
// then the signal's default action. Call it first thing in main(); App::run calls it too.
// Idempotent.
void hold_stop_signals();
// The first stop signal received, or 0.
int first_stop_signal();
// A descriptor that becomes readable once a stop signal came (non-blocking, close-on-exec; one
// byte per signal, drained by the reader). -1 before hold_stop_signals().
int stop_signal_fd();
// A loop now reads stop_signal_fd(): from here a first SIGTERM or SIGINT asks for the orderly end.
void watch_stop_signals();
// The run's own stop is done: from now on a SIGTERM or SIGINT ends the program at once.
void mark_ending();
// For the last of the clean-up, once the screen is gone and the crash clean-up has nothing left to
// end: SIGTERM and SIGINT at their default action again, which ends the program even in a wait
// that only a fatal signal breaks (a file on a hung network mount). A hang-up stays held.
void let_stop_signals_end();
// Before a sanitizer build's leak check, which stops every thread: the program leaves its
// controlling terminal (its own session where it can have one, else it drops the terminal), so a
// terminal that goes away meanwhile sends it nothing. The SIGCONT that comes with a hang-up would
// take away the stop the checker waits for.
void leave_controlling_terminal() noexcept;

}  // namespace term
