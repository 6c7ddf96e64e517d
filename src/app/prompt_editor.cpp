/*
 * Implements the input box: it routes each key, submits text as a command or as the answer to a
 * waiting prompt, and offers tab completion, paste placeholders and command history. The current
 * input mode decides what a key means, and a key not marked as handled is left to the text area.
 * Completion sessions store positions counted in code points of the current text, so replacing the
 * text from outside must end them, while a completion's own edit must not. Submitted commands go
 * through the command table, which names the handler and the checks to pass first.
 */
#include "app/prompt_editor.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include "account/analytics.hpp"
#include "account/login.hpp"
#include "app/completions.hpp"
#include "app/release_watch.hpp"
#include "app/task_board.hpp"
#include "chat_command_handlers/chat_cmd_router.hpp"
#include "command_handlers/command_table.hpp"
#include "command_handlers/registry.hpp"
#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/term/app.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {

namespace et = editor_text;

// --- command tables -------------------------------------------------------------------------------

namespace {

using command_handlers::SlashCommand;

// Every alias is listed beside its main word, so validation and completion treat both alike. The
// views do not own their text, which must live as long as the constants built from them.
std::vector<std::string_view> command_words() {
  std::vector<std::string_view> words;
  for (const SlashCommand& c : command_handlers::slash_commands()) {
    words.push_back(c.word);
    words.insert(words.end(), c.aliases.begin(), c.aliases.end());
  }
  return words;
}

// Aliases get entries of their own because completion looks up subcommands by the exact word being
// completed.
std::vector<SubcommandEntry> subcommand_entries() {
  std::vector<SubcommandEntry> entries;
  for (const SlashCommand& c : command_handlers::slash_commands()) {
    if (c.subcommands.empty()) continue;
    entries.push_back({c.word, c.subcommands});
    for (std::string_view alias : c.aliases) entries.push_back({alias, c.subcommands});
  }
  return entries;
}

// The chat router's rows that take words after them.
std::vector<SubcommandEntry> chat_subcommand_entries() {
  std::vector<SubcommandEntry> entries;
  for (const chat_command_handlers::ChatCommand& c : chat_command_handlers::chat_commands()) {
    if (c.subcommands.empty()) continue;
    entries.push_back({c.word, std::vector<std::string_view>(c.subcommands.begin(), c.subcommands.end())});
  }
  return entries;
}

// An exact comparison: letter case counts, so callers lower-case typed words beforehand.
template <class Table>
bool contains(const Table& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace

// These constants are filled during static initialisation, before main runs, through functions
// that build their result from the command tables. Later changes to a table would not show up
// here.
const std::vector<std::string_view> VALID_COMMANDS = command_words();

const std::vector<SubcommandEntry> SUBCOMMAND_MAP = subcommand_entries();

const std::vector<SubcommandEntry> CHAT_SUBCOMMAND_MAP = chat_subcommand_entries();

// Built on the first call and then reused; the initialisation of a function-local static is
// thread-safe in C++.
const std::vector<std::string_view>& chat_command_words() {
  static const std::vector<std::string_view> words = [] {
    const auto& keys = chat_command_handlers::chat_command_keys();
    return std::vector<std::string_view>(keys.begin(), keys.end());
  }();
  return words;
}

bool is_valid_command(std::string_view command) { return contains(VALID_COMMANDS, command); }
// A word without a row needs no sign-in as far as this check goes; dispatch_command rejects
// unknown words before it asks.
bool is_login_required(std::string_view command) {
  const SlashCommand* row = command_handlers::find_slash_command(command);
  return row != nullptr && row->needs_sign_in;
}
// Decides whether plain Enter may run the command. The other commands wait for one of the submit
// keys, so that more lines can be typed below the first.
bool is_single_line_command(std::string_view command) {
  const SlashCommand* row = command_handlers::find_slash_command(command);
  return row != nullptr && row->single_line;
}

// --- command dispatch -------------------------------------------------------------------------------

namespace {

// Separates "no parameters" from an empty text: both a missing list and an empty list give none.
std::optional<std::string> first_param(const CommandLines& params) {
  if (!params || params->empty()) return std::nullopt;
  return params->front();
}

void report_failure(std::string_view command, const std::exception& e) {
  logger::get("prompt_editor")->error("Command {} failed: {}", command, e.what());
  cout("\nThe " + std::string(command) + " command failed: " + e.what(), "red");
}

// A handler reports its own failures; should one escape anyway, it is shown, and a prompt the
// handler left disabled is handed back, so the user is never locked out. Cancellation (the reset)
// passes through: the reset hands the prompt back itself.
asio::awaitable<void> run_guarded(std::string command, asio::awaitable<void> handler) {
  try {
    co_await std::move(handler);
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    report_failure(command, e);
    SessionStore* state = try_get_state();
    if (state != nullptr && state->tui != nullptr && state->tui->is_input_disabled()) receive_command();
  }
}

// Starts an asynchronous handler in the background and returns its task without waiting for it.
// The command name is copied into a string because the coroutine can outlive the view it came
// from. An unset slot prints a notice and gives an empty task.
template <class Slot, class... Args>
rt::Task start_slot(std::string_view command, Slot& slot, Args&&... args) {
  // The slot itself is called (not a copy): a coroutine lambda reads its captures from it.
  if (!slot) {
    cout(command_handlers::not_available_message(command), "yellow");
    return {};
  }
  return background_task(run_guarded(std::string(command), slot(std::forward<Args>(args)...)));
}

// The counterpart for plain handlers, which run to their end inside the key handler and so hold up
// the interface while they work. An exception derived from std::exception is reported here and
// goes no further.
template <class Slot, class... Args>
void call_slot(std::string_view command, Slot& slot, Args&&... args) {
  if (!slot) {
    cout(command_handlers::not_available_message(command), "yellow");
    return;
  }
  try {
    slot(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    // A failing command must not take the whole program down with the key handler.
    report_failure(command, e);
  }
}

// Calls or starts the row's handler with what the row says it takes; the slot's kind (plain or
// asynchronous) follows from the row.
void run_handler(const SlashCommand& row, std::string_view command, const CommandLines& lines,
                 const CommandLines& params) {
  namespace ch = command_handlers;
  // Rows marked Lines receive all submitted lines, the others the parsed parameters. After a plain
  // Enter the lines are none, because that path passes no list of them.
  const CommandLines& list = row.passes == ch::Passes::Lines ? lines : params;
  // One overload for each handler kind; std::visit picks the one that fits the row's slot. The
  // plain kinds return an empty task, so that all of them share one return type. The references
  // only need to last for the visit itself.
  struct Run {
    std::string_view command;
    const CommandLines& params;
    const CommandLines& list;
    rt::Task operator()(ch::PlainHandler& h) const {
      call_slot(command, h);
      return {};
    }
    rt::Task operator()(ch::PlainTextHandler& h) const {
      call_slot(command, h, first_param(params));
      return {};
    }
    rt::Task operator()(ch::PlainParamsHandler& h) const {
      call_slot(command, h, list);
      return {};
    }
    rt::Task operator()(ch::AsyncHandler& h) const { return start_slot(command, h); }
    rt::Task operator()(ch::AsyncTextHandler& h) const { return start_slot(command, h, first_param(params)); }
    rt::Task operator()(ch::AsyncParamsHandler& h) const { return start_slot(command, h, list); }
  };
  rt::Task task = std::visit(Run{command, params, list}, ch::slot(row));
  // Kept where the reset finds it: a reset ends the sign-in and closes its local server.
  if (row.kept_as_login_task) get_state().tasks.current_login_task = std::move(task);
}

}  // namespace

// The result says whether the command was recognised, not whether it ran. A refusal for end of
// life or a missing sign-in also returns true, so the editor stores the text in the history and
// clears the box just as after a run. The end-of-life check comes first, so that nobody is asked
// to sign in to a deactivated program. An unknown word returns false and the text stays for
// correction.
bool dispatch_command(std::string_view command, CommandLines lines, CommandLines params) {
  const SlashCommand* row = command_handlers::find_slash_command(command);
  if (!is_valid_command(command) || row == nullptr) {
    cout(COMMAND_NOT_RECOGNISED, "red");
    return false;
  }
  if (is_login_required(command) && get_state().is_eol) {
    cout("\n" + std::string(EOL_DEACTIVATION_MESSAGE), "red");
    return true;
  }
  if (is_login_required(command) && !is_logged_in()) {
    cout("\nYou must be logged in before you can run the " + std::string(command) +
             " command. Log in using /login",
         "red");
    return true;
  }
  // Reached only after the checks above, so refused commands are not counted.
  analytics::track_command(command, get_state().auth.user_id);
  run_handler(*row, command, lines, params);
  return true;
}

// --- text helpers ---------------------------------------------------------------------------------

namespace {

// Lines split at "\n" only (the text area's own rows).
std::vector<std::u32string_view> rows_of(std::u32string_view text) {
  // There is at least one row, even for an empty text, and a final "\n" adds an empty last row:
  // "ab\n" gives "ab" and "". The cursor arithmetic relies on this when it indexes the rows. The
  // views point into `text`, which must outlive them.
  std::vector<std::u32string_view> rows;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find(U'\n', start);
    if (nl == std::u32string_view::npos) {
      rows.push_back(text.substr(start));
      return rows;
    }
    rows.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The search continues after the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. An empty `from` is refused because it would match at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// True only while someone still waits for an answer. Every use of resolve_input in the submit and
// choice handlers is guarded by this check, which also covers a missing host.
bool is_pending(const PromptHost* host) {
  return host != nullptr && host->input_future && !host->input_future->done();
}

InputMode current_mode() { return get_workflow_state().input_mode; }

// Command words start with "/"; a quoted first word may still turn out to be one.
bool starts_like_command(std::string_view stripped) {
  // A cheap look at the first character, made before the full parse. It expects text whose leading
  // white space is already stripped.
  return !stripped.empty() && (stripped.front() == '/' || stripped.front() == '"');
}

// Brings an index into 0 to size, with size itself allowed as the position after the last
// character. For size 10, -3 becomes 0 and 12 becomes 10.
int clamp_index(long long index, std::size_t size) {
  return static_cast<int>(std::max<long long>(0, std::min<long long>(index, static_cast<long long>(size))));
}

}  // namespace

int count_paste_lines(std::string_view text) {
  // Counted on the UTF-8 text itself: a huge paste is never copied to count its lines.
  int lines = 0;
  // next_code_point moves `i` past the character it returns, so only the ASCII shortcut below
  // advances it by hand.
  std::size_t i = 0;
  bool open_line = false;  // characters since the last line break
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80) {
      // Plain ASCII text: skip to the next byte that could start a line break.
      open_line = true;
      ++i;
      continue;
    }
    char32_t cp = pytext::next_code_point(text, i);
    if (pytext::is_line_break(cp)) {
      ++lines;
      open_line = false;
      // "\r\n" is one line break. "a\r\nb\n" therefore counts 2: one at the pair, one at the last
      // "\n", and nothing more because no characters follow.
      if (cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
    } else {
      open_line = true;
    }
  }
  // A last line without a break still counts, so "a\nb" gives 2, while an empty text gives 0.
  return lines + (open_line ? 1 : 0);
}

// --- the editor: construction, text and host --------------------------------------------------------

PromptEditor::PromptEditor(std::string id) : term::TextArea(std::move(id)) {}

bool PromptEditor::is_type(std::string_view name) const {
  return name == "PromptEditor" || term::TextArea::is_type(name);
}

// For replacing the text from outside a completion. The sessions end first because their stored
// ranges refer to the old text. The cursor is placed last, since its position is worked out from
// the new text.
void PromptEditor::set_text(std::string_view text) {
  _reset_all_completion_sessions();
  write_text(text);
  place_cursor_at_end();
}

// Calls the base class directly so that completion sessions survive. Completions write through
// here; with set_text each one would wipe its own session, and the next Tab could not move on to
// the following candidate.
void PromptEditor::write_text(std::string_view text) { term::TextArea::set_text(text); }

void PromptEditor::place_cursor_at_end() {
  set_cursor_location(_cursor_location_from_index(static_cast<int>(et::length(text()))));
}

// Prefers the app this widget belongs to and falls back to the one in the session state. Gives
// null when neither is a PromptHost, so callers must check.
PromptHost* PromptEditor::host() const {
  if (auto* h = dynamic_cast<PromptHost*>(app())) return h;
  if (SessionStore* state = try_get_state(); state != nullptr && state->tui != nullptr) {
    return dynamic_cast<PromptHost*>(state->tui);
  }
  return nullptr;
}

// Requires a pending future, which callers test with is_pending: `input_future` is dereferenced
// here without another check.
void PromptEditor::resolve_input(PromptHost& host, std::string value) {
  host.input_future->set_result(std::move(value));
}

// --- key routing ------------------------------------------------------------------------------------

asio::awaitable<void> PromptEditor::on_key(term::KeyEvent& event) { co_await _on_key(event); }

// The steps run in order and the first one that takes the key ends the walk. The order matters:
// reset comes before everything so that it works in every mode, and the choice prompt takes all
// remaining keys before editing or submitting can see them. The editing step does not return,
// because it only tidies state before the text area applies the key.
asio::awaitable<void> PromptEditor::_on_key(term::KeyEvent& event) {
  const std::string& key = event.key;

  // 1. Reset, in every mode; the key returns only when the reset has finished.
  if (key == "ctrl+r" || key == "meta+r") {
    // Marked as handled before the wait, since the coroutine is suspended while the reset runs.
    event.prevent_default();
    event.stop();
    if (reset_action_) {
      co_await reset_action_();
    } else {
      co_await abort_process();
    }
    co_return;
  }

  // 2. Clipboard paste.
  if (key == "f2" && current_mode() != InputMode::PICKER) {
    try {
      std::string clip = clipboard_reader_ ? clipboard_reader_() : clipboard::paste();
      if (!clip.empty()) set_text(text() + clip);  // cursor at the end of the whole text
    } catch (const clipboard::Unavailable&) {
      cout("\nClipboard functionality is not available.", "yellow");
    }
    event.prevent_default();
    co_return;
  }

  // 3. The last goal into an empty goal box.
  if (key == "up" && current_mode() == InputMode::WAITING_FOR_GOAL && text().empty()) {
    std::optional<std::string> goal = load_last_goal();
    // The key is consumed even when no goal is stored, so Up in an empty goal box has no other
    // effect.
    if (goal && !goal->empty()) set_text(*goal);
    event.prevent_default();
    co_return;
  }

  // 4. Command history.
  if ((key == "up" || key == "down") && app() != nullptr && current_mode() == InputMode::COMMAND) {
    bool consumed = key == "up" ? _navigate_history_up(*this, event) : _navigate_history_down(*this, event);
    if (consumed) co_return;
  }

  // 5. Choice prompt: every key.
  if (current_mode() == InputMode::PICKER) {
    handle_picker(event);
    co_return;
  }

  // 6. Editing keys end the completion sessions and drop stale paste placeholders; the text area
  //    still applies the key.
  std::u32string key32 = et::to_u32(key);
  // The terminal editing keys the text area also takes move the cursor or change the text like
  // the keys above, so they end the sessions too.
  bool editing = key == "left" || key == "right" || key == "home" || key == "end" || key == "backspace" ||
                 key == "delete" || key == "ctrl+a" || key == "ctrl+e" || key == "ctrl+k" || key == "ctrl+u" ||
                 key == "ctrl+w" || key == "ctrl+left" || key == "ctrl+right" ||
                 (key32.size() == 1 && !et::is_space(key32[0]));
  // This runs before the text area applies the key, so the checks below see the text as it was
  // before the edit.
  if (editing) {
    _reset_tab_completion();
    _maybe_reset_dir_tab_session();
    _reset_at_tab_session_for_mode(current_mode());
    _clear_pasted_content_if_modified();
  }

  // 7. Tab completion: directives, then paths, then slash commands.
  if (key == "tab" || key == "shift+tab") {
    bool backwards = key == "shift+tab";
    InputMode mode = current_mode();
    if ((mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT) &&
        _handle_goal_directive_tab_key(event, backwards)) {
      co_return;
    }
    mode = current_mode();
    if (mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::CHAT || mode == InputMode::WAITING_FOR_TEXT) {
      // Continuing must be tried before starting. After a completion the cursor stands behind the
      // inserted path, and starting anew would take that whole path as the prefix instead of
      // moving to the next candidate.
      if (_continue_at_tab_session(event, backwards)) co_return;
      if (_start_at_tab_session_from_cursor(event, backwards)) co_return;
    }
    // Also reached in chat mode when no "@" path applied. If this declines as well, Tab is not
    // marked as handled and goes on to the text area.
    if (_handle_tab_key(event, backwards)) co_return;
  }

  // 8. Enter.
  if (key == "enter") {
    handle_enter(event);
    co_return;
  }

  // 9. The submit keys.
  if (key == "ctrl+j" || key == "ctrl+s" || key == "ctrl+enter" || key == "ctrl+return" || key == "meta+s" ||
      key == "meta+enter") {
    handle_ctrl_enter(event);
    co_return;
  }
  // 10. Anything else goes to the text area.
}

// --- submission and choice keys ----------------------------------------------------------------------

void PromptEditor::handle_enter(term::KeyEvent& event) {
  // Worked on as UTF-8: a huge paste is never widened to 32-bit characters.
  std::string submitted = pytext::py_strip(_maybe_restore_pasted_content(text()));
  // In chat mode Enter submits only a text whose first word is a chat command; in command mode it
  // runs only single-line commands. In all other cases the key stays unhandled and the text area
  // deals with it, so longer input is sent with a submit key.
  InputMode mode = current_mode();

  if (mode == InputMode::CHAT) {
    std::u32string word;
    for (std::size_t i = 0; i < submitted.size();) {
      char32_t c = pytext::next_code_point(submitted, i);
      // Only the first word is needed, so the scan stops at the first white space and the rest of
      // a long message is not looked at.
      if (et::is_space(c)) break;
      word.push_back(et::lower(c));
    }
    const auto& words = chat_command_words();
    bool is_chat_command = std::find(words.begin(), words.end(), et::to_utf8(word)) != words.end();
    PromptHost* h = host();
    if (is_chat_command && is_pending(h)) {
      // `submitted` is moved away and not used afterwards. The box and the paste state are cleared
      // together, because the placeholders lose their meaning once the text is gone.
      resolve_input(*h, std::move(submitted));
      set_text("");
      _reset_paste_state();
      event.prevent_default();
    }
    return;
  }
  if (mode != InputMode::COMMAND) return;

  std::string trimmed = std::move(submitted);
  // Only a text that starts like a command (or a quoted word) can name one: anything else, a
  // huge paste above all, is never split into words.
  if (!starts_like_command(trimmed)) return;
  std::optional<ParsedCommand> parsed = parse_command(trimmed);
  if (!parsed) return;
  std::string word = et::lower(parsed->command);
  // The order of the two conditions matters: a command that takes several lines must not be
  // dispatched by Enter. No line list is passed, only the parameters from the parse.
  if (is_single_line_command(word) && dispatch_command(word, std::nullopt, parsed->params)) {
    // The history gets the text with its pastes restored. A placeholder would be useless there, as
    // the paste map is emptied just below.
    _append_to_history(*this, trimmed);
    set_text("");
    _reset_paste_state();
    event.prevent_default();
  }
}

// In command mode the first line names the command and the handler can receive all lines. In the
// goal and text modes the whole text answers the waiting prompt, and the mode returns to COMMAND;
// in chat it answers too, but the mode stays. An empty answer is accepted there, whereas an empty
// command is ignored. With nobody waiting, the text stays in the box.
void PromptEditor::handle_ctrl_enter(term::KeyEvent& event) {
  std::string submitted = pytext::py_strip(_maybe_restore_pasted_content(text()));
  InputMode mode = current_mode();

  if (mode == InputMode::COMMAND) {
    if (submitted.empty()) return;
    std::vector<std::string> lines = pytext::splitlines(submitted);
    // `submitted` is not empty at this point, so there is a first line to read.
    const std::string first_line = pytext::py_strip(lines.front());
    std::optional<ParsedCommand> parsed =
        starts_like_command(first_line) ? parse_command(first_line) : std::nullopt;
    std::string word = parsed ? et::lower(parsed->command) : std::string();
    if (parsed && is_valid_command(word)) {
      if (dispatch_command(word, lines, parsed->params)) {
        _append_to_history(*this, submitted);
        set_text("");
        _reset_paste_state();
        event.prevent_default();
      }
      return;
    }
    // The message is shown and the text stays, so a typing mistake can be corrected.
    cout(COMMAND_NOT_RECOGNISED, "red");
    event.prevent_default();
    return;
  }

  if (mode == InputMode::WAITING_FOR_TEXT || mode == InputMode::WAITING_FOR_GOAL) {
    PromptHost* h = host();
    if (!is_pending(h)) return;
    resolve_input(*h, submitted);
    set_text("");
    _reset_paste_state();
    get_workflow_state().input_mode = InputMode::COMMAND;
    event.prevent_default();
    return;
  }

  if (mode == InputMode::CHAT) {
    PromptHost* h = host();
    if (!is_pending(h)) return;
    resolve_input(*h, submitted);
    set_text("");
    _reset_paste_state();
    event.prevent_default();
  }
}

// Accepts a key only if it is in the host's list, compared after lower-casing the pressed key, so
// the listed keys must be lower-case to match. An accepted key ends the choice mode. Another key
// leaves the mode in place, but either way the box is emptied and the key consumed, so nothing
// typed here stays in the text.
void PromptEditor::handle_picker(term::KeyEvent& event) {
  std::string key = et::lower(event.key);
  PromptHost* h = host();
  if (h != nullptr && h->picker_keys) {
    const auto& keys = *h->picker_keys;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      if (is_pending(h)) resolve_input(*h, key);
      get_workflow_state().input_mode = InputMode::COMMAND;
    }
  }
  set_text("");
  _reset_paste_state();
  event.prevent_default();
}

// --- large-paste placeholders ------------------------------------------------------------------------

void PromptEditor::on_paste(term::PasteEvent& event) {
  if (event.text.empty()) return;
  // The paste changes the text under any stored completion range.
  _reset_all_completion_sessions();
  int count = count_paste_lines(event.text);
  // Short pastes, up to and including the threshold, leave the event unhandled and the text area
  // inserts them itself. Only longer ones are replaced by a placeholder.
  if (count <= PASTE_THRESHOLD_LINES) return;
  std::string placeholder =
      "[paste #" + std::to_string(_next_paste_number) + ", " + std::to_string(count) + " lines]";
  // The event is consumed here: its text moves into the map instead of being copied.
  _pastes_map.emplace_back(placeholder, std::move(event.text));
  // The running number keeps placeholders apart: two pastes of 40 lines become "[paste #1, 40
  // lines]" and "[paste #2, 40 lines]", so each finds its own content.
  ++_next_paste_number;
  insert(placeholder);
  event.stop();
  event.prevent_default();
}

// Expands every occurrence, so a placeholder that was copied within the text yields its content
// twice. The map is left as it is, because a submission may still be turned down and the box keeps
// its placeholders then.
std::string PromptEditor::_maybe_restore_pasted_content(std::string_view user_input) const {
  std::string out(user_input);
  for (const auto& [placeholder, content] : _pastes_map) {
    if (out.find(placeholder) != std::string::npos) replace_all(out, placeholder, content);
  }
  return out;
}

void PromptEditor::_clear_pasted_content_if_modified() {
  if (_pastes_map.empty()) return;  // nothing to check: no copy of the text on every key
  std::string current = text();
  // An entry lives only while its exact placeholder is in the text. Once a character of it has
  // been deleted, it no longer matches and is submitted as the literal text that remains; its
  // content is released at a later editing key.
  std::erase_if(_pastes_map, [&](const auto& entry) { return current.find(entry.first) == std::string::npos; });
}

// Swapping with an empty vector also gives back the vector's own storage, which clear() need not
// do. Numbering can restart at 1 because no stored placeholder is left to clash with.
void PromptEditor::_reset_paste_state() {
  std::vector<std::pair<std::string, std::string>>().swap(_pastes_map);
  _next_paste_number = 1;
}

// --- cursor positions and text ranges ----------------------------------------------------------------

int PromptEditor::_cursor_absolute_index() const {
  // Turns row and column into one index over the whole text by adding the lengths of the earlier
  // rows plus one for each "\n". In "ab\ncd", row 1 and column 1 give 2 + 1 + 1 = 4. Row and
  // column are limited to the existing text from above, so the result can be used to cut it.
  std::u32string text32 = et::to_u32(text());
  auto rows = rows_of(text32);
  Location loc = cursor_location();
  int row = std::max(0, std::min(loc.row, static_cast<int>(rows.size()) - 1));
  int start = 0;
  for (int r = 0; r < row; ++r) start += static_cast<int>(rows[static_cast<std::size_t>(r)].size()) + 1;
  int column = std::min(loc.column, static_cast<int>(rows[static_cast<std::size_t>(row)].size()));
  return start + column;
}

// The reverse of _cursor_absolute_index. In "ab\ncd", index 4 has "ab\nc" before it: one "\n"
// makes row 1, and with that "\n" at 2 the column is 4 - 2 - 1 = 1. An index outside the text is
// moved to its nearest end.
PromptEditor::Location PromptEditor::_cursor_location_from_index(int index) const {
  std::u32string text32 = et::to_u32(text());
  int i = clamp_index(index, text32.size());
  std::u32string_view before(text32.data(), static_cast<std::size_t>(i));
  int row = static_cast<int>(std::count(before.begin(), before.end(), U'\n'));
  std::size_t last_nl = before.rfind(U'\n');
  int column = last_nl == std::u32string_view::npos ? i : i - static_cast<int>(last_nl) - 1;
  return Location{row, column};
}

// Finds the last "#" before the cursor, on the cursor's own line, and accepts it only at the line
// start or after white space. "fix #ta" with the cursor at 7 gives 4, while "C#" gives none
// because a letter precedes the sign.
std::optional<int> PromptEditor::_hash_candidate_position(std::u32string_view text, int cursor_abs) {
  std::size_t c = static_cast<std::size_t>(clamp_index(cursor_abs, text.size()));
  std::u32string_view before = text.substr(0, c);
  std::size_t nl = before.rfind(U'\n');
  std::size_t line_start = nl == std::u32string_view::npos ? 0 : nl + 1;
  std::size_t hash = before.rfind(U'#');
  if (hash == std::u32string_view::npos || hash < line_start) return std::nullopt;
  if (hash != line_start && !et::is_space(text[hash - 1])) return std::nullopt;
  return static_cast<int>(hash);
}

// The character at `start` is tested too, and without any white space the end of the text is the
// answer. Callers use the result as the end of a token.
int PromptEditor::_next_whitespace_index(std::u32string_view text, int start) {
  for (std::size_t i = static_cast<std::size_t>(clamp_index(start, text.size())); i < text.size(); ++i) {
    if (et::is_space(text[i])) return static_cast<int>(i);
  }
  return static_cast<int>(text.size());
}

// Replaces the range from `start` up to but not including `end` and puts the cursor behind the
// replacement. In "see @ma now", replacing 5 to 7 with "src/main.cpp" puts the cursor at 5 + 12 =
// 17. An end before the start counts as an empty range. Writing through write_text keeps the
// running session alive.
void PromptEditor::_replace_text_range(int start, int end, std::string_view replacement) {
  std::u32string text32 = et::to_u32(text());
  std::size_t s = static_cast<std::size_t>(clamp_index(start, text32.size()));
  std::size_t e = std::max(s, static_cast<std::size_t>(clamp_index(end, text32.size())));
  std::u32string repl = et::to_u32(replacement);
  std::u32string updated = text32.substr(0, s) + repl + text32.substr(e);
  write_text(et::to_utf8(updated));
  set_cursor_location(_cursor_location_from_index(static_cast<int>(s + repl.size())));
}

// --- slash-command completion -----------------------------------------------------------------------

bool PromptEditor::_handle_tab_key(term::KeyEvent& event, bool backwards) {
  // Completes the whole text, not a word in it, so it must start with "/" and have the cursor at
  // its end. A live session goes on with its stored candidates; they are not computed again, as
  // the text now holds the last completion rather than what was typed. Returns false when nothing
  // applies, so the caller can pass the key on.
  InputMode mode = current_mode();
  if (mode != InputMode::COMMAND && mode != InputMode::CHAT) return false;
  if (!_get_cursor_at_end()) return false;
  std::u32string t = et::strip(et::to_u32(text()));
  if (t.empty() || t.front() != U'/') return false;
  std::string prefix_lower = et::to_utf8(et::lower(t));
  bool live = _tab_prefix && !_tab_prefix->empty() && _tab_candidates && !_tab_candidates->empty();
  if (live) {
    _advance_tab_session_and_apply(event, backwards);
    return true;
  }
  std::vector<std::string> candidates = _compute_candidates_for_prefix(prefix_lower);
  if (candidates.empty()) return false;
  _start_tab_session(std::move(prefix_lower), std::move(candidates), event, backwards);
  return true;
}

bool PromptEditor::_get_cursor_at_end() const {
  // Compares the column with the length of the whole text, which can only agree when the text is a
  // single row. Command completion is thus limited to one-line texts.
  return cursor_location().column == static_cast<int>(et::length(text()));
}

// A candidate is a command word alone or the word followed by one subcommand. A prefix that
// already contains a space therefore matches just the combined forms. Outside chat, hidden
// commands are left out together with their subcommands, because subcommands are only looked up
// for words in `base`.
std::vector<std::string> PromptEditor::_compute_candidates_for_prefix(std::string_view prefix_lower) const {
  bool chat = current_mode() == InputMode::CHAT;
  std::vector<std::string_view> base;
  if (chat) {
    base = chat_command_words();
  } else {
    for (std::string_view w : VALID_COMMANDS) {
      if (!contains(HIDDEN_COMMANDS, w)) base.push_back(w);
    }
  }
  const auto& subcommands = chat ? CHAT_SUBCOMMAND_MAP : SUBCOMMAND_MAP;
  std::string p = et::lower(prefix_lower);

  std::vector<std::string> collected;
  auto starts_with_p = [&](const std::string& s) { return et::lower(s).starts_with(p); };
  for (std::string_view w : base) {
    std::string word(w);
    if (starts_with_p(word)) collected.push_back(word);
    for (const auto& entry : subcommands) {
      if (entry.command != w) continue;
      for (std::string_view s : entry.words) {
        std::string full = word + " " + std::string(s);
        if (starts_with_p(full)) collected.push_back(full);
      }
    }
  }
  std::sort(collected.begin(), collected.end());
  // std::unique removes only neighbouring duplicates, hence the sort just before it.
  collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
  return collected;
}

// Stores the candidates before applying one, so that the next Tab finds the session. Going
// backwards starts at the last candidate, going forwards at the first.
void PromptEditor::_start_tab_session(std::string prefix_lower, std::vector<std::string> candidates,
                                      term::KeyEvent& event, bool backwards) {
  _tab_prefix = std::move(prefix_lower);
  _tab_candidates = std::move(candidates);
  _tab_index = backwards ? static_cast<int>(_tab_candidates->size()) - 1 : 0;
  _apply_completion((*_tab_candidates)[static_cast<std::size_t>(_tab_index)], event);
}

void PromptEditor::_advance_tab_session_and_apply(term::KeyEvent& event, bool backwards) {
  if (!_tab_candidates || _tab_candidates->empty()) return;
  int n = static_cast<int>(_tab_candidates->size());
  // Wraps around in both directions. The remainder of a negative number is negative in C++, so `n`
  // is added: with n = 3, stepping back from 0 gives (-1 + 3) % 3 = 2.
  _tab_index = ((_tab_index + (backwards ? -1 : 1)) % n + n) % n;
  _apply_completion((*_tab_candidates)[static_cast<std::size_t>(_tab_index)], event);
}

void PromptEditor::_apply_completion(std::string_view completion, term::KeyEvent& event) {
  // The trailing space lets a parameter be typed at once. It does not disturb a further Tab, since
  // _handle_tab_key strips the text before its checks.
  write_text(std::string(completion) + " ");
  place_cursor_at_end();
  event.prevent_default();
  event.stop();
}

void PromptEditor::_reset_tab_completion() {
  _tab_prefix.reset();
  _tab_candidates.reset();
  _tab_index = 0;
}

// --- directive completion ---------------------------------------------------------------------------

bool PromptEditor::_handle_goal_directive_tab_key(term::KeyEvent& event, bool backwards) {
  // An existing session has priority: the inserted directive ends in a space or "(", so the text
  // at the cursor no longer shows the prefix that was typed.
  if (_continue_dir_tab_session(event, backwards)) return true;
  return _start_dir_tab_session_from_cursor(event, backwards);
}

bool PromptEditor::_continue_dir_tab_session(term::KeyEvent& event, bool backwards) {
  if (!_dir_tab_prefix || !_dir_tab_candidates || _dir_tab_candidates->empty()) return false;
  _advance_dir_tab_session_and_apply(event, backwards);
  return true;
}

bool PromptEditor::_start_dir_tab_session_from_cursor(term::KeyEvent& event, bool backwards) {
  std::optional<CursorContext> ctx = _directive_prefix_at_cursor();
  if (!ctx) return false;
  std::vector<std::string> candidates = _compute_directive_candidates_for_prefix(ctx->prefix_lower);
  if (candidates.empty()) return false;
  _start_dir_tab_session(ctx->prefix_lower, std::move(candidates), ctx->marker_abs_index,
                         ctx->token_end_abs_index, event, backwards);
  return true;
}

// Completion applies only with the cursor at the very end of the token, so no characters behind it
// are overwritten. In "fix #ta" the "#" is at 4 and the cursor at 7, which gives the prefix "ta".
// A bare "#" is allowed and its empty prefix matches all directives.
std::optional<PromptEditor::CursorContext> PromptEditor::_directive_prefix_at_cursor() const {
  std::u32string text32 = et::to_u32(text());
  int c = _cursor_absolute_index();
  std::optional<int> h = _hash_candidate_position(text32, c);
  if (!h) return std::nullopt;
  int e = _next_whitespace_index(text32, *h + 1);
  if (c != e) return std::nullopt;
  std::u32string prefix = text32.substr(static_cast<std::size_t>(*h + 1), static_cast<std::size_t>(c - *h - 1));
  return CursorContext{et::to_utf8(et::lower(prefix)), *h, e};
}

// Expects a lower-cased prefix; a missing one counts as empty. Directives that are equal apart
// from case stay in table order through the stable sort.
std::vector<std::string> PromptEditor::_compute_directive_candidates_for_prefix(
    std::optional<std::string_view> prefix_lower) {
  std::string p(prefix_lower.value_or(""));
  std::vector<std::pair<std::string, std::string>> matched;  // (lower-cased, name)
  for (const auto& directive : env::CLI_DIRECTIVES) {
    std::string low = et::lower(directive.word);
    if (low.starts_with(p)) matched.emplace_back(low, std::string(directive.word));
  }
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& m : matched) out.push_back(std::move(m.second));
  return out;
}

void PromptEditor::_start_dir_tab_session(std::string prefix_lower, std::vector<std::string> candidates,
                                          int hash_abs_index, int token_end_abs_index, term::KeyEvent& event,
                                          bool backwards) {
  // Besides the candidates, the session remembers where the "#" stands and where the inserted text
  // ends. The next step replaces exactly that range.
  _dir_tab_prefix = std::move(prefix_lower);
  _dir_tab_candidates = std::move(candidates);
  _dir_tab_index = backwards ? static_cast<int>(_dir_tab_candidates->size()) - 1 : 0;
  _dir_tab_hash_index = hash_abs_index;
  _dir_tab_token_end = _apply_directive_completion((*_dir_tab_candidates)[static_cast<std::size_t>(_dir_tab_index)],
                                                   hash_abs_index, token_end_abs_index, event);
}

void PromptEditor::_advance_dir_tab_session_and_apply(term::KeyEvent& event, bool backwards) {
  if (!_dir_tab_candidates || _dir_tab_candidates->empty() || !_dir_tab_token_end) return;
  int n = static_cast<int>(_dir_tab_candidates->size());
  _dir_tab_index = ((_dir_tab_index + (backwards ? -1 : 1)) % n + n) % n;
  // The new end must be stored each time because candidates differ in length. Say "#tag " was put
  // at 0 with its end at 5: the next candidate replaces 0 to 5, trailing space included, and a
  // "#task(" there makes the new end 6.
  _dir_tab_token_end = _apply_directive_completion((*_dir_tab_candidates)[static_cast<std::size_t>(_dir_tab_index)],
                                                   _dir_tab_hash_index.value_or(0), *_dir_tab_token_end, event);
}

int PromptEditor::_apply_directive_completion(std::string_view directive_name, int hash_abs_index,
                                              int token_end_abs_index, term::KeyEvent& event) {
  const env::CliDirective* directive = env::find_cli_directive(directive_name);
  // A directive that takes a value gets an opening bracket, ready for the value; others, and names
  // that are not found, get a space.
  std::string replacement = "#" + std::string(directive_name) + (directive && directive->accept_value ? "(" : " ");
  _replace_text_range(hash_abs_index, token_end_abs_index, replacement);
  event.prevent_default();
  event.stop();
  // The length is counted in code points, like all stored positions. A byte count would be too
  // large as soon as the text held a character outside ASCII.
  return hash_abs_index + static_cast<int>(et::length(replacement));
}

void PromptEditor::_reset_dir_tab_session() {
  _dir_tab_prefix.reset();
  _dir_tab_candidates.reset();
  _dir_tab_index = 0;
  _dir_tab_hash_index.reset();
  _dir_tab_token_end.reset();
}

// Compares the token at the cursor with the prefix that began the session. After "#ta" has become
// "#tag ", the cursor is past the space and no token is found, so an editing key ends the session.
void PromptEditor::_maybe_reset_dir_tab_session() {
  if (!_dir_tab_prefix) return;
  std::optional<CursorContext> ctx = _directive_prefix_at_cursor();
  if (!ctx || ctx->prefix_lower != *_dir_tab_prefix) _reset_dir_tab_session();
}

// --- path completion --------------------------------------------------------------------------------

std::optional<PromptEditor::CursorContext> PromptEditor::_at_prefix_at_cursor() const {
  std::u32string text32 = et::to_u32(text());
  int c = _cursor_absolute_index();
  std::u32string_view before(text32.data(), static_cast<std::size_t>(c));
  std::size_t a = before.rfind(U'@');
  // The search is not limited to the cursor's line, but an "@" on an earlier line is ruled out
  // below: the line break counts as white space and ends its token before the cursor.
  if (a == std::u32string_view::npos) return std::nullopt;
  // An "@" right after a word character, as in an e-mail address, does not introduce a path.
  if (a > 0 && et::is_word(text32[a - 1])) return std::nullopt;
  int e = _next_whitespace_index(text32, static_cast<int>(a) + 1);
  if (c != e) return std::nullopt;
  std::u32string prefix = text32.substr(a + 1, static_cast<std::size_t>(c) - a - 1);
  // Unlike "#", a bare "@" offers nothing; at least one character is needed before the project's
  // files are searched.
  if (prefix.empty()) return std::nullopt;
  return CursorContext{et::to_utf8(et::lower(prefix)), static_cast<int>(a), e};
}

// The prefix may match anywhere in a path, not only at its beginning. Without project files there
// are no candidates, and Tab is free for the next kind of completion.
std::vector<std::string> PromptEditor::_compute_repo_candidates_for_prefix(std::string_view prefix_lower) const {
  const std::vector<std::string>& files = get_project_state().project_files;
  if (files.empty()) return {};
  return completions::get_repo_path_candidates(files, prefix_lower);
}

// The "@" stays and only the text behind it is replaced. Unlike the other completions, no space is
// added. With "@" at 4, the path "my file.txt" is inserted in backticks, 13 characters long, and
// the returned end is 4 + 1 + 13 = 18.
int PromptEditor::_apply_at_completion(std::string_view path, int at_abs_index, int token_end_abs_index,
                                       term::KeyEvent& event) {
  std::string formatted = completions::format_path_for_insertion(path);
  _replace_text_range(at_abs_index + 1, token_end_abs_index, formatted);
  event.prevent_default();
  event.stop();
  return at_abs_index + 1 + static_cast<int>(et::length(formatted));
}

bool PromptEditor::_start_at_tab_session(std::string prefix_lower, std::vector<std::string> candidates,
                                         int at_abs_index, int token_end_abs_index, term::KeyEvent& event,
                                         bool backwards) {
  // Path sessions are kept per input mode, in five maps that share the mode as key. They are
  // filled together here and erased together in _reset_at_tab_session_for_mode, so one mode never
  // finds half a session.
  InputMode mode = current_mode();
  _at_tab_prefix_by_mode[mode] = std::move(prefix_lower);
  // The reference stays valid while the completion is applied, because that writes the text
  // without resetting the sessions.
  auto& stored = _at_tab_candidates_by_mode[mode] = std::move(candidates);
  int index = backwards ? static_cast<int>(stored.size()) - 1 : 0;
  _at_tab_index_by_mode[mode] = index;
  _at_tab_at_abs_by_mode[mode] = at_abs_index;
  _at_tab_token_end_by_mode[mode] =
      _apply_at_completion(stored[static_cast<std::size_t>(index)], at_abs_index, token_end_abs_index, event);
  return true;
}

bool PromptEditor::_advance_at_tab_session_and_apply(term::KeyEvent& event, bool backwards) {
  InputMode mode = current_mode();
  auto found = _at_tab_candidates_by_mode.find(mode);
  if (found == _at_tab_candidates_by_mode.end() || found->second.empty()) return false;
  const auto& candidates = found->second;
  int n = static_cast<int>(candidates.size());
  int stored = _at_tab_index_by_mode.contains(mode) ? _at_tab_index_by_mode[mode] : 0;
  int index = ((stored + (backwards ? -1 : 1)) % n + n) % n;
  _at_tab_index_by_mode[mode] = index;
  int at = _at_tab_at_abs_by_mode.contains(mode) ? _at_tab_at_abs_by_mode[mode] : 0;
  // The end stored by the previous step is where the last inserted path stops, so a candidate
  // takes the place of the one before it instead of being added to it.
  int end = _at_tab_token_end_by_mode.contains(mode) ? _at_tab_token_end_by_mode[mode] : 0;
  _at_tab_token_end_by_mode[mode] = _apply_at_completion(candidates[static_cast<std::size_t>(index)], at, end, event);
  return true;
}

// A session counts as live when its mode has stored candidates; one begun in another mode is not
// continued.
bool PromptEditor::_continue_at_tab_session(term::KeyEvent& event, bool backwards) {
  auto found = _at_tab_candidates_by_mode.find(current_mode());
  if (found == _at_tab_candidates_by_mode.end() || found->second.empty()) return false;
  return _advance_at_tab_session_and_apply(event, backwards);
}

bool PromptEditor::_start_at_tab_session_from_cursor(term::KeyEvent& event, bool backwards) {
  std::optional<CursorContext> ctx = _at_prefix_at_cursor();
  if (!ctx) return false;
  std::vector<std::string> candidates = _compute_repo_candidates_for_prefix(ctx->prefix_lower);
  if (candidates.empty()) return false;
  return _start_at_tab_session(ctx->prefix_lower, std::move(candidates), ctx->marker_abs_index,
                               ctx->token_end_abs_index, event, backwards);
}

void PromptEditor::_reset_at_tab_session_for_mode(InputMode mode) {
  _at_tab_prefix_by_mode.erase(mode);
  _at_tab_candidates_by_mode.erase(mode);
  _at_tab_index_by_mode.erase(mode);
  _at_tab_at_abs_by_mode.erase(mode);
  _at_tab_token_end_by_mode.erase(mode);
}

void PromptEditor::_reset_all_completion_sessions() {
  _reset_tab_completion();
  _reset_dir_tab_session();
  // All modes are cleared, not just the current one, since they share one text and every stored
  // range is stale once it changes.
  for (const auto& member : enum_members<InputMode>()) _reset_at_tab_session_for_mode(member.member);
}

// --- command history --------------------------------------------------------------------------------

std::vector<std::string>& _ensure_history_for_widget(PromptEditor& widget) {
  // Keeps the walking position inside the list.
  if (widget._history_index &&
      (*widget._history_index < 0 || *widget._history_index >= static_cast<int>(widget._command_history.size()))) {
    // An index outside the list means that no walk is in progress, so the next Up begins at the
    // newest entry.
    widget._history_index.reset();
  }
  return widget._command_history;
}

// A command equal to the newest entry, ignoring case, is not stored again, and the earlier
// spelling stays. Repeats further back are kept. Each submission also ends the walk, even when
// nothing is added.
void _append_to_history(PromptEditor& widget, std::string s) {
  auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || et::lower(history.back()) != et::lower(s)) history.push_back(std::move(s));
  widget._history_index.reset();
}

// Requires an index inside the list, as `at` throws otherwise. The entry goes in through set_text,
// so completion sessions of the replaced text end.
void _apply_history_entry(PromptEditor& widget, int idx, term::KeyEvent& event) {
  auto& history = _ensure_history_for_widget(widget);
  std::string entry = history.at(static_cast<std::size_t>(idx));
  widget.set_text(entry);  // the cursor ends at the end of the entry, also when it has several lines
  event.prevent_default();
  event.stop();
}

// Up starts at the newest entry and stops at the oldest: with three entries the indexes go 2, 1, 0
// and then stay at 0. Only an empty history gives none, which leaves the key to the text area.
std::optional<int> _compute_up_index(PromptEditor& widget) {
  auto& history = _ensure_history_for_widget(widget);
  if (history.empty()) return std::nullopt;
  if (!widget._history_index) return static_cast<int>(history.size()) - 1;
  return std::max(*widget._history_index - 1, 0);
}

// None has two meanings here: no walk is in progress, or the walk is already at the newest entry.
// _navigate_history_down tells them apart before it calls.
std::optional<int> _compute_down_index(PromptEditor& widget) {
  auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || !widget._history_index) return std::nullopt;
  int candidate = *widget._history_index + 1;
  if (candidate >= static_cast<int>(history.size())) return std::nullopt;
  return candidate;
}

bool _navigate_history_up(PromptEditor& widget, term::KeyEvent& event) {
  std::optional<int> position = _compute_up_index(widget);
  if (!position) return false;
  widget._history_index = *position;
  _apply_history_entry(widget, *position, event);
  return true;
}

bool _navigate_history_down(PromptEditor& widget, term::KeyEvent& event) {
  auto& history = _ensure_history_for_widget(widget);
  // Without a walk in progress, Down is not consumed and still moves the cursor in the text area
  // as usual.
  if (history.empty() || !widget._history_index) return false;
  std::optional<int> position = _compute_down_index(widget);
  if (!position) {
    // Stepping past the newest entry ends the walk with an empty box. With three entries, Down at
    // index 2 would need index 3, which does not exist.
    widget._history_index.reset();
    widget.set_text("");
    event.prevent_default();
    event.stop();
    return true;
  }
  widget._history_index = *position;
  _apply_history_entry(widget, *position, event);
  return true;
}

}  // namespace zembra
