#pragma once

// One shell command run to its end with its output read: unconfined, or confined as commands run
// without the user's approval are (bubblewrap or the Landlock fallback, the guard of the files
// that name what runs later, and every process the command leaves behind ended). What a sandboxed
// command may reach is decided in sandbox_confinement; this runs it.

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt.hpp"

namespace zembra {

struct ShellRunRequest {
  std::string command;  // run by /bin/sh -c
  std::filesystem::path cwd;
  std::map<std::string, std::optional<std::string>> env_overrides;
  rt::Duration timeout{};
  bool sandboxed = false;
  std::size_t output_cap = 0;  // bytes kept of each stream; the rest is drained and counted
};

struct ShellRunResult {
  std::string out, err;  // as text, with a note of what the cap dropped; a guard report ends err
  std::optional<int> returncode;
  bool timed_out = false;
  std::optional<std::string> start_error;  // the command could not be started
  // Sandboxed, and the guard could not vouch for the project: nothing was started; why (logged).
  std::optional<std::string> guard_refusal;
  // Sandboxed, and what a later start trusts would lie in the command's reach: nothing was started;
  // why (logged, and said once on the screen).
  std::optional<std::string> kept_refusal;
  // Sandboxed, and a secret the layout hides is reached through a link (or a "..") that the command
  // could change, so that a later command's layout would leave it readable: nothing was started;
  // why (logged, and said once on the screen).
  std::optional<std::string> secret_refusal;
  // Sandboxed, and a secret the layout hides could only be covered, which a save by rename on the
  // host lifts while the command runs, and the way to it cannot be watched for that: nothing was
  // started; why (logged, and said once on the screen). (Where it is watched, the command runs, and
  // is ended at once should the secret change: err then ends with the sentence that says so.)
  std::optional<std::string> cover_refusal;
  // Sandboxed, and what leads to a secret the layout hides could not be judged whole: nothing was
  // started; why (logged, and said once on the screen).
  std::optional<std::string> unjudged_refusal;
};

// Why a command that would run without asking needs the user's permission where what a later start
// trusts lies in its reach: on the screen, and (as the sentence below) for the model.
inline constexpr std::string_view KEPT_FOLDERS_REASON =
    "files Zembra keeps for later starts lie where commands could change them";
// What such a command gets instead, for the model: the run record's error, and the shell tools'
// refusal. Checking the repositories again would change nothing, so the guard's sentence is not it.
inline constexpr std::string_view KEPT_FOLDERS_REFUSAL =
    "BLOCKED: While files Zembra keeps for later starts lie where commands could change them, commands need the "
    "user's permission.";

// The same where a secret the sandbox hides is reached through a link a command could change.
inline constexpr std::string_view SECRET_LINKS_REASON =
    "a secret that commands cannot read is reached through a link that commands could change";
inline constexpr std::string_view SECRET_LINKS_REFUSAL =
    "BLOCKED: While a secret that commands cannot read is reached through a link that commands could change, "
    "commands need the user's permission.";

// The same where a secret the sandbox hides could only be covered, and the way to it cannot be
// watched.
inline constexpr std::string_view SECRET_COVER_REASON =
    "a secret that commands cannot read can only be covered, and a save on the host would uncover it";
inline constexpr std::string_view SECRET_COVER_REFUSAL =
    "BLOCKED: While a secret that commands cannot read can only be covered, and a save on the host would uncover "
    "it, commands need the user's permission.";

// The same where what leads to a secret the sandbox hides could not be judged whole (a folder on the
// way made again at every look, or a folder hidden whole too big for the links in it to be followed).
inline constexpr std::string_view SECRET_UNJUDGED_REASON =
    "a secret that commands cannot read could not be judged whole";
inline constexpr std::string_view SECRET_UNJUDGED_REFUSAL =
    "BLOCKED: While a secret that commands cannot read cannot be judged whole, commands need the user's "
    "permission.";

// The reason for the screen that goes with the refusal sentence `refusal` (one of those above);
// empty for any other.
constexpr std::string_view sandbox_ask_reason(std::string_view refusal) {
  if (refusal == KEPT_FOLDERS_REFUSAL) return KEPT_FOLDERS_REASON;
  if (refusal == SECRET_LINKS_REFUSAL) return SECRET_LINKS_REASON;
  if (refusal == SECRET_COVER_REFUSAL) return SECRET_COVER_REASON;
  if (refusal == SECRET_UNJUDGED_REFUSAL) return SECRET_UNJUDGED_REASON;
  return {};
}

// Runs the command; the reset (cancellation) ends everything it started and passes on.
rt::awaitable<ShellRunResult> run_shell(ShellRunRequest request);

// Test seam: how long a command's group is given to end after a SIGTERM before it is killed (3 s),
// or as found (nullopt).
void set_end_grace_for_tests(std::optional<std::chrono::milliseconds> grace);

// The temporary folder the sandboxed commands' private folders are made in ($TMPDIR, else /tmp).
std::filesystem::path sandbox_temp_folder();

// This run's own folder in the temporary folder, which holds each sandboxed command's private one
// (and, unlinked, the guard's copies of large files); given the folder the caller found gone
// (`missing`), another is made in its place. Empty (errno set) when none can be made.
std::filesystem::path sandbox_run_folder(const std::filesystem::path& missing = {});

// Removes the private temporary folders of sandboxed commands that earlier runs left behind when
// they were killed (their owner is gone). Blocking; run once at start-up. Returns how many.
std::size_t remove_stale_sandbox_folders();

// Kills and removes the cgroups that sandboxed commands of earlier runs left behind where those
// runs were killed (their owner is gone), beneath this program's own cgroup; a group of a Zembra
// still running is never touched. Blocking; run once at start-up. Returns how many.
std::size_t remove_stale_command_groups();

}  // namespace zembra
