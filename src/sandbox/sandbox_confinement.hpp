#pragma once

// Which confinement a command run without the user's approval gets, and what it consists of.
// Bubblewrap where the kernel lets it create namespaces: the file system read-only but for the
// project, a private temporary folder and ~/.cache; the project's settings, Zembra's own folder
// and every repository's metadata read-only, and what Zembra keeps for a later start wherever it
// lies (sandbox/kept_folders); the user's credentials hidden; no host /tmp or /run;
// a new session, PID, network and IPC namespace, no capabilities. Otherwise Landlock write rules,
// no capabilities, a new session, and every process the command leaves behind is ended
// afterwards (see SurvivorEnding for how). Both install the one system-call filter
// (platform/confine/syscall_filter: no unix socket, no datagram pair, no io_uring, no keyring; in the
// fallback, which shares the user's IPC namespace, no System V IPC or POSIX message queue). Without
// either, the command policy alone. In every case the environment is stripped of pointers to
// outside services and of secrets.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confine/bwrap.hpp"
#include "platform/files/mount_table.hpp"
#include "platform/files/rooted_fs.hpp"

namespace zembra {

enum class SandboxConfinement { Bubblewrap, Landlock, None };

// What the hiding of a layout found at each name of the hide list that leads to something
// (sandbox_hide_where_they_lie): what it reached, held open (O_PATH), and whether the name itself is
// a route to it (no link or ".." on the way). The judgement of the ways to the secrets
// (sandbox_secrets_held) takes these instead of looking each name up again, and judges the very
// files the layout hides.
struct SecretsFound {
  struct Found {
    std::filesystem::path name;
    ::platform::rooted_fs::OwnedFd reached;
    bool direct = false;
  };
  std::vector<Found> found;
  // A folder hidden whole that holds more than the hiding walks to find the links in it: a link
  // past that would lead to a target left readable.
  std::filesystem::path unwalked;
  // A folder on the way to a secret, missing, that would be made in the root folder (which is never
  // shown fresh) by this user (sandbox_leave_out_names).
  std::filesystem::path unmade_in_root;
};

// Found out at the first call (bubblewrap is tried once) and said once in the log.
SandboxConfinement sandbox_confinement();

// Test seam: makes sandbox_confinement() answer `forced` (nullopt: detect again as usual).
void force_sandbox_confinement(std::optional<SandboxConfinement> forced);

// How the fallback ends every process a command leaves running, before the guard looks: one kill
// across the command's own Landlock domain where the kernel scopes signals; else one kill of a
// cgroup of its own where one can be made beneath ours; else a search among the orphans handed to
// us, which a process that keeps changing its PID can outrun.
enum class SurvivorEnding { LandlockDomain, CgroupKill, Search };

// Found out once (a cgroup is made and removed to see), and said in the log with the confinement.
SurvivorEnding sandbox_survivor_ending();

// Where the kill across a command's domain could not be proven to stay inside it (a process of
// this user outside the domain was still in reach): says so in the log, once, and from then on
// sandbox_survivor_ending() answers the next way, which this returns (a cgroup of the command's
// own, else the search).
SurvivorEnding sandbox_domain_kill_unproven();

// Test seam: makes sandbox_survivor_ending() answer `forced` (nullopt: as found).
void force_sandbox_survivor_ending(std::optional<SurvivorEnding> forced);

// Environment entries removed for a confined command, given the environment (name to value):
// pointers to outside services (terminal multiplexers, the session bus, agents, display servers,
// the runtime folder, credential caches), every ZEMBRA_* variable, whatever is named like a secret
// (any name holding TOKEN, SECRET, PASSWORD, PASSWD, PWD but for PWD and OLDPWD themselves,
// CREDENTIAL, API_KEY, APIKEY, ACCESS_KEY, PRIVATE_KEY, AUTH_KEY, WEBHOOK or AUTH_CONFIG; names
// ending in _PAT, _JWT or _DSN; AWS_*, AZURE_*), and any variable whose value holds a URL with a
// password ("scheme://user:password@host").
std::map<std::string, std::optional<std::string>> sandbox_environment_scrub(
    const std::map<std::string, std::string>& environment);
// The same for this process's environment.
std::map<std::string, std::optional<std::string>> sandbox_environment_scrub();

// The places a confined command may write, the one list both confinements are built from and every
// judgement of whether a command could write somewhere uses (command_reach): the project and
// ~/.cache (created if missing), each resolved as the confinements resolve them, and, in the
// temporary folder, only the command's own private folder, which lies in a run folder named
// kSandboxRunFolderPrefix + an owner id (confined_run).
inline constexpr std::string_view kSandboxRunFolderPrefix = "zembra-sandbox-";
struct SandboxWritablePlaces {
  std::vector<std::filesystem::path> folders;  // the project, ~/.cache
  std::filesystem::path temp_folder;           // where the run folders are made ($TMPDIR, else /tmp)
};
SandboxWritablePlaces sandbox_writable_places(const std::filesystem::path& root);
// The list's temporary folder alone.
std::filesystem::path sandbox_writable_temp_folder();

// What one confinement grants a command whose private temporary folder is `temp`: the places above
// (those of `root`, or `places` as looked at already) with that folder for the temporary folder's part.
std::vector<std::filesystem::path> sandbox_writable_folders(const std::filesystem::path& root,
                                                            const std::filesystem::path& temp);
std::vector<std::filesystem::path> sandbox_writable_folders(const SandboxWritablePlaces& places,
                                                            const std::filesystem::path& temp);

// The user's files hidden from a confined command, under `home`: credentials, histories, browser
// profiles, keyrings, as they are named; those of them below ~/.config, ~/.local/share and
// ~/.local/state also where $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_STATE_HOME put them. Each is
// hidden where it really lies (sandbox_hide_where_they_lie). Not exhaustive: a secret kept
// elsewhere stays readable. The user settings file and its key file are hidden where they really
// lie too, at every route (sandbox/kept_folders).
std::vector<std::filesystem::path> sandbox_hidden_files(const std::filesystem::path& home);

// Those of `paths` (names of the list above) that may lead somewhere: a name below `home` one of
// whose steps from it is missing is left out (the lookup would find nothing), found by one listing
// of `home`, and of each folder below it that several names go through (~/.config), rather than a
// lookup of each name. All of them where `home` cannot be listed.
std::vector<std::filesystem::path> sandbox_hidden_files_present(const std::vector<std::filesystem::path>& paths,
                                                                const std::filesystem::path& home);
// The same for the list sandbox_hidden_files(home) gives (made once for a home folder and the
// XDG variables it reads).
std::vector<std::filesystem::path> sandbox_hidden_files_present(const std::filesystem::path& home);

// Hides what each of `paths` leads to in `spec` (whose writable places, read-only binds and private
// folders are set), where it really lies: the kernel's own lookup follows every link on the way and
// at the end, as it does for the command, so a link (absolute or relative, into a dotfiles folder or
// a store outside the home) is no way round and the name and its target alike show nothing; and at
// every other route the mount table shows it by (`mount_table::routes_to`). Each route given to
// bubblewrap holds no link. Where a route lies in a place commands may write, the folders on the way
// there are bound onto themselves (sandbox_bind_the_way). Nothing is added for a missing name, a
// dangling link or a loop of links (the command finds nothing there either), for a device (a
// history linked to /dev/null), or for what lies where the layout shows folders of its own (/dev,
// /proc, the host's /tmp and /run). The links a hidden folder holds (a few levels down) are hidden
// where they lead too, so that a per-file dotfiles link leads only to what is hidden as well.
// Outside the places commands may write, each route is left out of its folder
// (sandbox_leave_out), not covered: the host may rename over it, remove it or make it again
// while a command runs, and the command still sees nothing there.
// Where `found` is given, what each of `paths` leads to is kept there (SecretsFound).
void sandbox_hide_where_they_lie(bwrap::Spec& spec, const std::vector<std::filesystem::path>& paths,
                                 const std::vector<mount_table::Mount>& mounts, SecretsFound* found = nullptr);

// Hides `route` (which holds no link, and lies in no place commands may write) by leaving it out of
// the command's view of its folder: that folder, and the folders that hold it up to the home folder
// where it lies there, are shown fresh (bwrap::Spec::fresh) with their other entries bound in.
// `home` is the home folder as sandbox_real_home() gives it.
void sandbox_leave_out(bwrap::Spec& spec, const std::filesystem::path& route, const std::filesystem::path& home);
// The home folder, links resolved (empty without one).
std::filesystem::path sandbox_real_home();

// Holds the folders between the outermost writable place of `spec` that `target` lies in and
// `target` itself in place (bwrap::Spec::held_in_place): no command can move the way aside and put a
// folder of its own, with a file of its own, in its place. Nothing where `target` lies in no
// writable place.
void sandbox_bind_the_way(bwrap::Spec& spec, const std::filesystem::path& target);

// The user settings file (~/.zembra.json, which holds the MCP trust answers a later start acts on)
// and its key file, as a start names them; none without a home folder.
std::vector<std::filesystem::path> sandbox_settings_files();

// Each folder that exists on the way to a name of `paths` (the hide list), from the home folder or,
// for a name elsewhere, from the XDG folder it lies in, where it really lies (links followed, as a
// command's lookup follows them), with the folders that hold it up to the home folder: shown fresh
// where the fresh folders' entries leave room (bwrap::Spec::fresh_if_room), and each name left out
// of its folder by name (added to what `spec` hides), there or not. A secret first made while a
// command runs (gh signed in to beside it: ~/.config/gh/hosts.yml) is not there for the command,
// nor one made between the naming and the binds. A folder past the room is left as the host has it:
// one first made there while a command runs is that command's to read. Nothing in a place commands
// may write. A folder on the way that is missing (a dangling link's target among them, or the folder
// an XDG variable names) is looked for where it would be made: the nearest folder on its way that
// exists, reached through the links there, is shown fresh too, and the missing one is noted
// (bwrap::Spec::missing_on_the_way); a name that is itself a link leading nowhere yet has the
// folder its target would be made in shown fresh so, with the target left out by name. Where that nearest folder is the root, which is never shown
// fresh, and this user could make the missing one there, `unjudged` (where given, and empty) gets
// the missing folder's name.
void sandbox_leave_out_names(bwrap::Spec& spec, const std::vector<std::filesystem::path>& paths,
                             std::filesystem::path* unjudged = nullptr);

// The bubblewrap layout for a command in `root` with the private temporary folder `temp`. The
// nested repositories' ".git" entries (relative to `root`) are shown read-only too, and every
// mount of a POSIX message queue file system of the host's that the command would see is shown
// empty (its queues are the host's, whatever the command's own IPC namespace). The caller adds the
// system-call filter's descriptor.
// Where `found` is given, what the hiding found at each name of the hide list is kept there, for
// the judgement of the ways to them (sandbox_secrets_held). Where `places` is given, they are the
// places commands may write as the caller looked at them for `root` (sandbox_writable_places), shared
// with what commands reach (CommandReach).
bwrap::Spec sandbox_bwrap_spec(const std::filesystem::path& root, const std::filesystem::path& temp,
                               const std::vector<std::filesystem::path>& nested_git = {},
                               SecretsFound* found = nullptr, const SandboxWritablePlaces* places = nullptr);

}  // namespace zembra
