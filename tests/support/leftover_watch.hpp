#pragma once

// What a test program leaves behind when it is stopped before its destructors run: Ctrl+C (SIGINT
// to the whole foreground group) or a time-out's SIGKILL. Its private tmux servers are daemons, in
// sessions of their own, so neither signal reaches them or the programs in their panes, and its
// folders stay in the temporary folder.
//
// Each test program therefore starts, before anything else of it runs, a small watch: a process
// of its own (forked twice, in a session of its own, so that no signal to the program's group
// reaches it, and not a child of the program, which waits for or kills its own children) that
// reads a pipe whose writing end only the program holds. The kernel closes that end however the
// program ends, SIGKILL included; the watch then kills the tmux servers the program still had
// (and what runs in their panes), and removes the folders it still had, each only if it is still
// the very folder the program made (its device and inode), never by its name alone. What the
// program ended itself, it has told the watch to forget; after an ordinary end the watch has
// nothing left to do.
//
// Only the process that started the watch tells it anything: a forked child of a test that
// exits through a destructor or an exit handler leaves the program's folders alone.

#include <filesystem>
#include <string>
#include <vector>

namespace zembra::testkit::leftovers {

// A folder the program made and removes itself; the watch removes it should the program end first.
void own_folder(const std::filesystem::path& folder);
// The program removed the folder (or keeps it on purpose): the watch forgets it.
void forget_folder(const std::filesystem::path& folder);

// A private tmux server, named by the command that reaches it (everything before the tmux
// command, e.g. {"env", "-u", "TMUX", "TMUX_TMPDIR=...", "tmux", "-L", "name"}).
void own_tmux_server(const std::vector<std::string>& reach);
void forget_tmux_server(const std::vector<std::string>& reach);

// Removes `folder` and all in it, giving back first the permissions a test took away inside (links
// are not followed). The watch removes its leftovers so; a test's own folders go the same way.
void remove_folder(const std::filesystem::path& folder);

// Whether the watch runs (it does unless the pipe or the fork failed).
bool watching();

}  // namespace zembra::testkit::leftovers
