#pragma once

// Shared utilities: output, handing the prompt back, background tasks, settings completion, the
// last goal, the initialised test, the README download and the slash-command parser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/session_store.hpp"

namespace zembra {

// Shows `text` in the output log in a named style (the application's print). Before a Ui is
// installed (or without a session) it writes the text and a line break to standard output.
void cout(std::string_view text, std::string_view style = "default");

// The placeholder of the ready look that receive_command() shows.
inline constexpr std::string_view COMMAND_PLACEHOLDER = "Enter a command (/help for help)";

// Hands the input back for the next slash command: mode COMMAND and the ready look.
void receive_command();

// Starts `work` as a task of the loop and returns its handle at once; the work does not run before
// the caller yields.
rt::Task background_task(asio::awaitable<void> work, std::string name = {});

// The completed settings map: everything of `values`, plus every key of `defaults` it lacks
// (recursively where both sides hold objects; values' keys first, then missing defaults in order).
nlohmann::ordered_json apply_defaults(nlohmann::ordered_json values, nlohmann::ordered_json defaults);

// The text of LAST_GOAL_FILE under the project root, or none when missing or unreadable.
std::optional<std::string> load_last_goal();

// Saves the last goal text to LAST_GOAL_FILE (atomically); false on failure (logged).
bool save_last_goal(std::string_view text);
// Saves the last proposal to LAST_PROPOSAL_FILE (atomically); false on failure (logged).
bool save_last_proposal(std::string_view text);

// True when /init has set the project up: its configuration file and its ignore file exist.
bool is_initialised();

// The README's Markdown from the deployment's README_URL; empty on any failure.
asio::awaitable<std::string> download_readme();

struct ParsedCommand {
  std::string command;              // the first word, with its leading "/"
  std::vector<std::string> params;  // the words after it; a double-quoted parameter stays one item
};

// Splits a command line at whitespace. A double-quoted run ("two words") becomes one parameter
// without its quotes; an unterminated quote runs to the end of the line. Returns nullopt when the
// line holds no command, that is when its first word does not begin with "/".
std::optional<ParsedCommand> parse_command(std::string_view text);

// Runs a command line with /bin/sh -c in the project root, in a process group of its own, with
// standard input from /dev/null, and completes with the shell run record, in this order:
// "command", "stdout", "stderr" (texts; bytes that are not UTF-8 become U+FFFD, and each stream
// keeps at most SHELL_OUTPUT_CAP bytes with a note of what was dropped), "returncode" (the exit
// status, -signal when a signal ended it, null when it never started), "timed_out" and "error"
// (null, or the text of a time-out or of a failure to start). After `timeout` seconds, and once the
// shell has ended, whatever still runs in its group is ended too (SIGTERM, then SIGKILL).
// Cancellation ends the whole group at once and passes on. Git in the command never runs what
// project files name: no implicit bare repositories, no file-system monitor, hooks or pager.
//
// `sandboxed` is for what runs without the user's approval (see sandbox_confinement.hpp): under
// bubblewrap where it works, else under Landlock in a new session with everything it leaves
// running ended afterwards; either way with a private temporary folder (its TMPDIR, removed
// afterwards), without the environment's pointers to outside services, and with the project's
// settings and git's configuration put back if it changed them. Where the sandbox's guard cannot
// vouch for every repository of the project, such a command is not started (the log says why) and
// the record's error is the guard's refusal; where what a later start trusts would lie in its reach,
// or a secret the layout hides could be uncovered for a later command, likewise, with the sentence
// that says so (see sandbox_refusal).
asio::awaitable<Json> run_shell_command(std::string command, double timeout, bool sandboxed = false);
// The sentence of `record`'s error where it is that of a sandboxed command not let start (it would
// have run without anybody's approval where the guard could not vouch for the project, where what a
// later start trusts lay in its reach, or where a hidden secret could be uncovered); empty otherwise.
std::string_view sandbox_refusal(const Json& record);
// Whether `record` is that of a sandboxed command not let start, for any of these reasons.
bool refused_by_guard(const Json& record);
// The run record of `command` before it runs: empty outputs, no return code, no error.
Json shell_run_record(const std::string& command);

inline constexpr std::size_t SHELL_OUTPUT_CAP = 1024 * 1024;

// The repository instructions of the project's AGENTS.md (at the project root), trimmed at both
// ends; the empty text when there is none, or it is not a regular file inside the project, is too
// large, or is not UTF-8 text.
std::string get_agents_file_contents(const std::filesystem::path& project_root);

// The goal's question/answer list as prompt text: "Q1: <question>\nA1: <answer>" per entry, the
// entries separated by a blank line; the empty text for an empty list. Missing members read as
// empty texts.
std::string print_clarification(const nlohmann::ordered_json& clarification);

// The key under which a granted command is remembered: the trimmed text with every run of unquoted
// blanks and tabs made one blank. Quoted text and everything the shell reads differently are
// kept, so two commands share a key only when the shell runs them alike.
std::string canonicalize_command(std::string_view command);

}  // namespace zembra
