#pragma once

// What the code-change stages (coding, tests, lint, build) share: the time-out of the project
// commands they run, the consent gate for a command that a model wrote outside the shell tools,
// the reading of the goal's issue record, the change list shown in prompts, the AGENTS.md text,
// and the two-colour result lines.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "foundation/ui.hpp"
#include "platform/rt.hpp"

namespace zembra::stage_commands {

using Json = nlohmann::ordered_json;

// The time-out, in seconds, of every project command the stages run themselves (the test command,
// a repair's check command, the lint and build commands). Ten minutes: a slow test suite or build
// finishes, a hung one does not hold the goal for ever.
inline constexpr double STAGE_COMMAND_TIMEOUT = 600.0;

// Why the test command that the model discovered runs, as the approval prompt says it.
inline constexpr std::string_view DISCOVERED_TEST_PURPOSE =
    "Run the project's tests with the test command that the model discovered (for this goal only).";

// Runs a command line with run_shell_command and the stage time-out; the shell run record. A
// command the user does not stand behind (a model wrote it and only the policy passed it) runs in
// the sandbox, and only where the sandbox's guard can vouch for the project: else the user is asked
// first as approve_model_command asks (`purpose` is the prompt's reason), and a refused one is not
// run (the record's error says why, and its "declined" is true).
rt::awaitable<Json> run_stage_command(std::string command, std::string purpose = std::string(DISCOVERED_TEST_PURPOSE));

// Why the command of a run record did not run, as the record's error tells the model (a refusal of
// the sandbox or its guard, a note of the goal's checkpoints that could not be kept, a start that
// failed), on one line; empty where it ran, a time-out included.
std::string why_not_run(const Json& record);

// Prints a stage's red line for a command that failed: `sentence`, then `why` it did not run (see
// why_not_run), where there is a why.
void print_command_failure(std::string_view sentence, const std::string& why);

// Whether the user stands behind a command: the goal is in YOLO mode, the user granted this
// command for the goal, or it is one of the project's configured test, build or lint commands.
bool user_stands_behind(const std::string& command);

// Test support: replaces the stage time-out; returns the previous one.
double set_stage_command_timeout(double seconds);
// Test support: gives the command line `command`, as the stage runs it, a time-out of its own
// instead of the stage time-out (one of two commands may time out while the other has time to
// spare); an empty `command` takes every such time-out back.
void set_stage_command_timeout_for(const std::string& command, double seconds);

// Whether a command that a model wrote, and that runs outside the shell tools, may run: the same
// rules as the permission-checked shell tool. It passes at once under the goal's YOLO flag, when
// the goal granted the same command earlier, or when the command policy lets it through (it then
// runs sandboxed through run_stage_command, which asks where the sandbox's guard cannot vouch for
// the project when it runs); else the user is asked (Y: YOLO for the goal, G: grant for the goal,
// D: deny). A full-auto goal, a
// goal given on the command line and a session without a screen cannot ask: the command is
// skipped with a yellow message. `purpose` says in the prompt why the command would run.
// `command` is judged as the shell will read it after surrounding white space is cut; callers run
// that text.
rt::awaitable<bool> approve_model_command(std::string command, std::string purpose);

// A copy of the workflow's issue record; an empty map when it is not a map.
Json current_issue();
// The value of `key` in a map, or null when the map lacks it (or is no map).
const Json& value_or_null(const Json& map, std::string_view key);
// The goal text of a prompt: the issue's "clarified_goal" when present and not empty, else
// its "goal"; none when neither gives a text.
std::optional<std::string> goal_text(const Json& issue);
// The issue's model family ("llm_family" as a member name); none when absent or unknown.
std::optional<LlmFamily> issue_llm_family(const Json& issue);
// A thinking level from a stored value: the member of that name in any letter case, or of that
// number (1..4); DEFAULT for anything else.
ThinkingLevel thinking_from_value(const Json& value);
// The texts of a list value; non-text items and non-list values are left out / give [].
std::vector<std::string> text_list(const Json& value);

// The goal's file changes (FileDelta maps) as prompt text: one "- <path>" line per change, with
// " (deleted)" for a deletion, then its explanation indented on the next line. An empty or
// missing list gives "No files were modified.".
std::string collate_deltas(const Json& deltas);

// Prints one output entry made of styled pieces (through the Ui's styled print; without a Ui, the
// joined text).
void print_segments(const std::vector<StyledSegment>& segments);

}  // namespace zembra::stage_commands
