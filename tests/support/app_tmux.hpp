#pragma once

// Drives a real program inside a private tmux server for end-to-end tests: start it in a
// detached session of a fixed size, type keys, paste, resize and read the screen.
//
// The server is the session's own: a socket in a folder of its own, named by its whole path
// (tmux -S), and every tmux command runs without the caller's TMUX, so the tests never reach
// the tmux server a developer runs them from. (A socket named by -L lies in TMUX_TMPDIR, which
// tmux silently swaps for its default folder when TMUX_TMPDIR is gone: a test would then look for
// its server among the user's.) The pane's programs inherit that folder as TMUX_TMPDIR: a plain
// `tmux` in them finds this server or none, never the user's. When the server has gone while the
// session lasts, every wait stops at once and says so, naming the socket.
//
// The server and the session's folders are known to the test program's watch (leftover_watch.hpp)
// while they exist, so a program stopped before its destructors run leaves neither. When a session
// ends, the program in it has ended too (the server's hang-up), and the log folder it was given
// (ZEMBRA_LOG_DIR, in a home that goes with the test) is copied into the test's kept logs. In a
// sanitizer build, a report of the sanitizers on a program of the pane (a leak the program's end
// found, a fault) fails the running test when the session goes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/waits.hpp"

namespace zembra::test {

// A temp folder removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zembra-e2e-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs argv (no shell) and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv);
// `s` as one word of a POSIX shell's command line.
std::string quote_for_shell(const std::string& s);

class TmuxSession {
 public:
  // Starts `argv` in `cwd` with the extra environment `env`, on a screen of cols x rows.
  TmuxSession(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              const std::map<std::string, std::string>& env, int cols = 100, int rows = 30);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // tmux key names ("C-r", "Enter", "PageUp") or literal text.
  void send_keys(const std::vector<std::string>& keys);
  void type(const std::string& text);
  // Pastes text as one bracketed paste (when the program asked for it).
  void paste(const std::string& text);
  void resize(int cols, int rows);

  // The visible screen as text, one line per row, trailing blanks trimmed.
  std::string capture() const;
  // The same with the text styles as SGR escape sequences (tmux capture-pane -e).
  std::string capture_styled() const;
  // Polls the screen until `ok` holds or `timeout` passes; returns whether it held. The last
  // screen seen is kept in last_screen() for failure messages.
  bool wait_for(const std::function<bool(const std::string&)>& ok,
                std::chrono::milliseconds timeout = testkit::kConditionLimit);
  bool wait_for_text(const std::string& needle,
                     std::chrono::milliseconds timeout = testkit::kConditionLimit);
  const std::string& last_screen() const { return last_screen_; }
  // Runs one tmux command (its arguments after `tmux`) against the session's private server.
  CommandResult tmux(std::vector<std::string> args) const;
  // Once the private server has ended, or its socket has gone, while the session lasts: a line
  // naming the socket and saying whether its folder is still there. Empty while it serves.
  std::string server_report() const;

  // Whether the program is still running in the pane.
  bool program_running() const;
  // Polls until the program has ended; returns whether it did within `timeout`.
  bool wait_for_exit(std::chrono::milliseconds timeout = testkit::kConditionLimit);
  // Exit status of the ended program, as the pane's witness printed it; -1 while it runs.
  int exit_status() const;
  // When the program has ended by a fault signal (SIGSEGV, SIGABRT, ...): a line naming the
  // signal and the exit status. Empty while it runs or after any other end. A session whose
  // program crashed fails the running test when it goes, and wait_for stops at the crash.
  std::string crash_report() const;
  // A session whose program is zembra, ended by a stop signal (SIGHUP, SIGTERM, SIGINT; the
  // server's hang-up as the session goes included), fails the running test too as it goes: zembra
  // ends by its own exit then, its clean-up done.
  // How the program ended, as the pane's witness recorded it; nothing while it runs. Known also
  // after the server has gone.
  struct Ending {
    bool by_signal = false;
    int number = 0;  // exit status, or signal
  };
  std::optional<Ending> recorded_end() const;

 private:
  // The program's exit status as a shell would give it, once it has ended.
  std::optional<int> recorded_status() const;

  // Copies the program's log folder (the ZEMBRA_LOG_DIR it was given) into the test's logs.
  void keep_logs() const;
  // In a sanitizer build: what the sanitizers reported on the pane's programs so far (empty: nothing).
  std::string sanitizer_reports() const;
  static constexpr const char* kSanitizerReport = "sanitizer";

  TempDir status_dir_{"zembra-e2e-status-"};
  TempDir server_dir_{"zembra-e2e-tmux-"};  // TMUX_TMPDIR of the private server
  int number_ = 0;                          // of the sessions this program started
  std::vector<std::string> reach_;          // the command up to tmux's own arguments
  long pane_session_ = -1;                  // the pane's witness, which leads its session
  bool runs_zembra_ = false;
  std::filesystem::path logs_;
  std::filesystem::path socket_;
  pid_t server_ = -1;                       // the private server, and when it started
  unsigned long long server_start_ = 0;
  std::string target_;
  std::string last_screen_;
};

// The zembra binary of the build under test.
std::filesystem::path zembra_binary();

// The SGR sequences written right before `text` on a styled screen (capture_styled(), e.g.
// "\x1b[1m\x1b[32m"), or "<missing>" when the text is not on it.
std::string sgr_before(const std::string& styled, const std::string& text);
// Whether the SGR sequences set attribute `code` (1 bold, 4 underline) or foreground colour
// `code` - 30 as an ANSI or a 256-colour index.
bool sgr_sets(const std::string& sgr, int code);

}  // namespace zembra::test
