#pragma once

// What Zembra keeps for a later start (the state folder, the log folder) as a command under
// bubblewrap sees it: read-only, wherever it lies, as the project's ".git" is.
//
// Two kinds of folder are shown read-only, each at every route this mount namespace shows it by
// (every mount of its file system whose root holds it, and every mount of a part of it: compared by
// device and path as command_reach compares places), so that a second route to it, a bind of the
// home folder from a workspace say, is no way round. The folders this run holds
// (sandbox/state_folder), found from their open descriptors, checked to be the same folders by
// identity, never found again from a configured name: a link repointed since leads nowhere else.
// And the folders a later start would take, wherever they lie in a place commands may write (a home
// folder as the project, $XDG_STATE_HOME or $ZEMBRA_LOG_DIR in the project or in ~/.cache): this
// run may have refused them, but the next start in another project, where they lie outside that
// project, trusts what is in them. Such a folder is made (0700) where it is missing at a route a
// command may write, so that it can be shown read-only rather than made by a command, and every
// folder on the way to it inside the writable place is bound onto itself: a mount point can be
// neither renamed nor removed from inside, so no command can move it aside and put a folder of its
// own in its place. Every configured path is followed as the kernel follows it when a later start
// opens it (platform/files/link_walk: links on the way and at the end, ".." from where the walk has
// got to, never from a link's text), the settings files' too. Where such a folder can only be
// reached through a link that lies in a writable place (which a command could repoint), or through a
// ".." up into one (a command could put a link or another folder in place of the one it leaves),
// where it (or the way to it) is also written by a route no bind closes (an overlay's folder, a loop
// device's file, a mount below it, lying where commands may write: CommandReach), where a held
// folder's route cannot be told, or where a FUSE or network file system is mounted in a place
// commands may write (what it shows there cannot be told, and no bind of the folders closes a route
// through it), the command does not run: it asks.
//
// The user settings file (which holds the MCP trust answers a later start acts on) and its key file
// are hidden (a file that cannot be opened) at every route that shows them, where they really lie: a
// link the user keeps to them outside every writable place followed, the folders on the way to them
// inside a writable place bound onto themselves, as above. A file cannot be shown read-only where it
// is missing, and one made empty in its place would be read by a later start; so where either is
// missing at a route a command may write, is reached through a link or a ".." as above, has another
// name (a hard link, which no route shows), or is written by a route no bind closes, the command
// asks.
//
// The fallback (Landlock) cannot show a folder read-only inside a place it lets commands write, and
// a guard that puts things back after the command is no help where Zembra is killed first. So where
// a folder a later start would take lies in such a place (judged where it lies in its own file
// system, as the state folder is: CommandReach), or is missing where a command could make it, or is
// reached through a link that lies there or a ".." up into one, or a FUSE or network file system
// is mounted in such a place, commands that would run without approval ask instead.
//
// The mount table is read again only where the kernel reports a change (mount_table::current());
// the folders themselves are looked at afresh at every call.
//
// Blocking file work (a few system calls per folder); callers run it off the loop.

#include <filesystem>
#include <string>

#include "platform/confine/bwrap.hpp"
#include "sandbox/command_reach.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace zembra {

// Adds the read-only binds of what Zembra keeps, the settings files hidden, and the folders on the
// way bound onto themselves, to `spec` (as sandbox_bwrap_spec built it for the project at `root`).
// Returns why they cannot be shown read-only or hidden (the command must not run unasked then);
// empty where they are. `reach`, where given, is what commands reach (CommandReach::of `root`, made
// for this command's preparation and shared with sandbox_secrets_held); else it is made here.
std::string sandbox_kept_folders_read_only(bwrap::Spec& spec, const std::filesystem::path& root,
                                           const CommandReach* reach = nullptr);

// Why a secret of the hidden list (sandbox_hidden_files) that exists could be uncovered for a later
// command by one that `spec` (as sandbox_bwrap_spec built it for the project at `root`) confines:
// the secret is hidden where its name leads now, and a link on the way or at the end, or a ".." up
// out of a folder, that lies in a place commands may write at any route (or where that place is
// written by a route no bind closes, or cannot be told) is theirs to change: repointed, the next
// layout hides something else and leaves the secret readable. Judged by the walk and the steps that
// place the settings file. Empty where none is (a missing secret, a dangling link, a link the user
// keeps outside every writable place: a dotfiles folder, a store).
// Where `found` is given (what the hiding in sandbox_bwrap_spec found), the files and folders it holds
// open are judged instead of looking each name up again, and the walk must reach the very one held
// (else the way changed meanwhile, and that is the reason). `reach`, where given, is the preparation's
// own (as for sandbox_kept_folders_read_only), judged with the mount table it was made with.
std::string sandbox_secrets_held(const bwrap::Spec& spec, const std::filesystem::path& root,
                                 const SecretsFound* found = nullptr, const CommandReach* reach = nullptr);

// The secrets `layout` (of `spec`, for the project at `root`) only covers rather than leaves out of
// their folders (an existing hidden file or folder where commands may write, in a place they see
// read-only, in a folder too crowded to be shown fresh or that cannot be read): a cover the kernel
// drops when the host saves the file by rename while the command runs, so each is watched for that
// (sandbox/covered_watch). Not those in the project, which the model reads through its file tools
// anyway, nor those in a folder the view replaces with a private one, where nothing of the host's is.
// Why a command that `layout` confines could change the user settings file or its key file (which
// a later start trusts) while it runs: the layout (of `spec`) only covers one, where commands may write, and a
// save by rename on the host (a second start's sign-in) would uncover it, if only until the watch
// ended the command. Empty where neither is covered.
std::string sandbox_settings_only_covered(const bwrap::Spec& spec, const bwrap::Layout& layout);

std::vector<std::filesystem::path> sandbox_covers_to_watch(const bwrap::Spec& spec, const bwrap::Layout& layout,
                                                           const std::filesystem::path& root);

// In the fallback, for the project at `root`: why a command could change what a later start
// trusts, the folders above and the user settings file and its key file alike (the command must
// not run unasked then); empty where it cannot. Judged afresh at each call (the mount table as the
// kernel last reported it, the folders and files as they are now): a command run with approval may
// have changed the answer.
std::string sandbox_kept_folders_out_of_reach(const std::filesystem::path& root);

}  // namespace zembra
