#pragma once

// The input box at the foot of the terminal application and the slash-command layer behind it:
// the command tables, command dispatch, key routing by input mode, submission and choice keys,
// the command history, large-paste placeholders and the three Tab completions (slash commands,
// "#" goal directives and "@" project paths).

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"
#include "platform/term/keys.hpp"
#include "platform/term/text_area.hpp"

namespace zembra {

// --- command tables -------------------------------------------------------------------------------

// The command tables below, the sign-in check and dispatch are views of the slash-command table
// (command_handlers/command_table.hpp), the chat-mode ones of the chat router's table
// (chat_command_handlers/chat_cmd_router.hpp); a command is added there, not here.

// Command words known in command mode, in table order (each row's word, then its aliases).
extern const std::vector<std::string_view> VALID_COMMANDS;

// Valid words that Tab completion never offers (none).
inline constexpr std::array<std::string_view, 0> HIDDEN_COMMANDS{};

struct SubcommandEntry {
  std::string_view command;
  std::vector<std::string_view> words;
};

// Subcommand words offered after a command word, in command mode (in table order; an alias is
// offered its row's words) and in chat mode.
extern const std::vector<SubcommandEntry> SUBCOMMAND_MAP;
extern const std::vector<SubcommandEntry> CHAT_SUBCOMMAND_MAP;

// The chat-mode command words ("/save", "/load", "/thinking", "/end", "/quit", "/exit", "/help").
const std::vector<std::string_view>& chat_command_words();

// Exact, case-sensitive membership of the bare command word.
bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

// --- command dispatch -------------------------------------------------------------------------------

using CommandLines = std::optional<std::vector<std::string>>;

// Runs a slash command (`command` lower-cased, with its "/") through the validity, end-of-life and
// sign-in gates, records the command event and runs its handler: plain handlers directly, the
// others as background tasks. False only for an unrecognised word (after printing so); true when
// the command was taken, also when a gate refused it with its own message.
bool dispatch_command(std::string_view command, CommandLines lines = std::nullopt,
                      CommandLines params = std::nullopt);

// The red line shown for an unknown command word.
inline constexpr std::string_view COMMAND_NOT_RECOGNISED =
    "\nCommand not recognised. Type '/help' for a list of commands.";

// --- the editor ------------------------------------------------------------------------------------

// What the editor needs of the application it runs in: the future on which a prompt waits for the
// next submission, and the keys an open choice prompt accepts. The terminal application derives
// from it; the editor finds it through its widget's application.
struct PromptHost {
  virtual ~PromptHost() = default;
  rt::InputFuturePtr input_future;                      // null, or the future a prompt waits on
  std::optional<std::vector<std::string>> picker_keys;  // lower-cased keys of the open choice prompt
};

// The input box. Every key passes through `on_key` first, which routes it by the session's current
// input mode (read afresh at each key); keys it does not take reach the text area's own handling.
// Write the whole text through PromptEditor::set_text (not through a TextArea reference), so
// that stored completion sessions end with the text they refer to.
class PromptEditor : public term::TextArea {
 public:
  // (row, column) of the text area; positions elsewhere are absolute code-point indexes.
  using Location = term::Location;
  using ClipboardReader = std::function<std::string()>;
  using ResetAction = std::function<asio::awaitable<void>()>;

  explicit PromptEditor(std::string id = {});
  bool is_type(std::string_view name) const override;

  // Replaces the whole text (the cursor goes to the end) and ends every completion session, so a
  // later Tab never rewrites a range of text that is gone.
  void set_text(std::string_view text);

  // Key routing by input mode; runs before the text area's own handling of the key.
  asio::awaitable<void> on_key(term::KeyEvent& event) override;
  asio::awaitable<void> _on_key(term::KeyEvent& event);
  void on_paste(term::PasteEvent& event) override;

  // Where the F2 key reads the clipboard from (default: the system clipboard; a reader throws
  // clipboard::Unavailable when there is none), and what the reset keys run (default: the reset
  // manager). Tests replace them.
  void set_clipboard_reader(ClipboardReader reader) { clipboard_reader_ = std::move(reader); }
  void set_reset_action(ResetAction action) { reset_action_ = std::move(action); }

  // The application's prompt fields, or null when the editor is not in such an application.
  PromptHost* host() const;

  // --- submission and choice keys ---
  void handle_picker(term::KeyEvent& event);
  void handle_enter(term::KeyEvent& event);
  void handle_ctrl_enter(term::KeyEvent& event);

  // --- large-paste placeholders ---
  std::string _maybe_restore_pasted_content(std::string_view user_input) const;
  void _clear_pasted_content_if_modified();
  void _reset_paste_state();

  // --- cursor positions and text ranges (absolute indexes in code points) ---
  int _cursor_absolute_index() const;
  Location _cursor_location_from_index(int index) const;
  static std::optional<int> _hash_candidate_position(std::u32string_view text, int cursor_abs);
  static int _next_whitespace_index(std::u32string_view text, int start);
  void _replace_text_range(int start, int end, std::string_view replacement);

  // --- slash-command completion ---
  bool _handle_tab_key(term::KeyEvent& event, bool backwards = false);
  bool _get_cursor_at_end() const;
  std::vector<std::string> _compute_candidates_for_prefix(std::string_view prefix_lower) const;
  void _start_tab_session(std::string prefix_lower, std::vector<std::string> candidates,
                          term::KeyEvent& event, bool backwards = false);
  void _advance_tab_session_and_apply(term::KeyEvent& event, bool backwards = false);
  void _apply_completion(std::string_view completion, term::KeyEvent& event);
  void _reset_tab_completion();

  // --- directive completion ---
  struct CursorContext {
    std::string prefix_lower;  // text between the marker and the cursor, lower-cased
    int marker_abs_index = 0;  // absolute index of the "#" or "@"
    int token_end_abs_index = 0;
  };
  bool _handle_goal_directive_tab_key(term::KeyEvent& event, bool backwards = false);
  bool _continue_dir_tab_session(term::KeyEvent& event, bool backwards = false);
  bool _start_dir_tab_session_from_cursor(term::KeyEvent& event, bool backwards = false);
  std::optional<CursorContext> _directive_prefix_at_cursor() const;
  static std::vector<std::string> _compute_directive_candidates_for_prefix(
      std::optional<std::string_view> prefix_lower);
  void _start_dir_tab_session(std::string prefix_lower, std::vector<std::string> candidates,
                              int hash_abs_index, int token_end_abs_index, term::KeyEvent& event,
                              bool backwards = false);
  void _advance_dir_tab_session_and_apply(term::KeyEvent& event, bool backwards = false);
  int _apply_directive_completion(std::string_view directive_name, int hash_abs_index,
                                  int token_end_abs_index, term::KeyEvent& event);
  void _reset_dir_tab_session();
  void _maybe_reset_dir_tab_session();

  // --- path completion (one session per input mode) ---
  std::optional<CursorContext> _at_prefix_at_cursor() const;
  std::vector<std::string> _compute_repo_candidates_for_prefix(std::string_view prefix_lower) const;
  int _apply_at_completion(std::string_view path, int at_abs_index, int token_end_abs_index,
                           term::KeyEvent& event);
  bool _start_at_tab_session(std::string prefix_lower, std::vector<std::string> candidates,
                             int at_abs_index, int token_end_abs_index, term::KeyEvent& event,
                             bool backwards = false);
  bool _advance_at_tab_session_and_apply(term::KeyEvent& event, bool backwards = false);
  bool _continue_at_tab_session(term::KeyEvent& event, bool backwards = false);
  bool _start_at_tab_session_from_cursor(term::KeyEvent& event, bool backwards = false);
  void _reset_at_tab_session_for_mode(InputMode mode);

  // Ends the slash, directive and every mode's path session.
  void _reset_all_completion_sessions();

  // --- state (read by the history functions and by tests) ---
  // Slash-command completion.
  std::optional<std::string> _tab_prefix;
  std::optional<std::vector<std::string>> _tab_candidates;
  int _tab_index = 0;
  // Directive completion.
  std::optional<std::string> _dir_tab_prefix;
  std::optional<std::vector<std::string>> _dir_tab_candidates;
  int _dir_tab_index = 0;
  std::optional<int> _dir_tab_hash_index;
  std::optional<int> _dir_tab_token_end;
  // Path completion, keyed by input mode.
  std::map<InputMode, std::string> _at_tab_prefix_by_mode;
  std::map<InputMode, std::vector<std::string>> _at_tab_candidates_by_mode;
  std::map<InputMode, int> _at_tab_index_by_mode;
  std::map<InputMode, int> _at_tab_at_abs_by_mode;
  std::map<InputMode, int> _at_tab_token_end_by_mode;
  // Command history: oldest first; the index is set while the user walks it.
  std::vector<std::string> _command_history;
  std::optional<int> _history_index;
  // Large pastes: placeholder -> pasted text, in the order they were made.
  std::vector<std::pair<std::string, std::string>> _pastes_map;
  int _next_paste_number = 1;
  int PASTE_THRESHOLD_LINES = 20;

 private:
  // Writes the whole text without ending completion sessions (the completions' own writes).
  void write_text(std::string_view text);
  void place_cursor_at_end();
  void resolve_input(PromptHost& host, std::string value);

  ClipboardReader clipboard_reader_;
  ResetAction reset_action_;
};

// --- command history (free functions over the editor's two history fields) -------------------------

std::vector<std::string>& _ensure_history_for_widget(PromptEditor& widget);
void _append_to_history(PromptEditor& widget, std::string s);
void _apply_history_entry(PromptEditor& widget, int idx, term::KeyEvent& event);
std::optional<int> _compute_up_index(PromptEditor& widget);
std::optional<int> _compute_down_index(PromptEditor& widget);
bool _navigate_history_up(PromptEditor& widget, term::KeyEvent& event);
bool _navigate_history_down(PromptEditor& widget, term::KeyEvent& event);

// Lines of a pasted text as a placeholder counts them: split at every line boundary (LF, CR, CRLF,
// VT, FF, FS, GS, RS, NEL, LS, PS); a boundary at the very end starts no further line.
int count_paste_lines(std::string_view text);

}  // namespace zembra
