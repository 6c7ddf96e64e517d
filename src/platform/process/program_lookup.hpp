// Where the programs this process starts on its own account (git, the clipboard and browser
// openers, the package manager, MCP servers run from outside the project) are taken from, and the
// PATH they run with. A folder on PATH that something else can write into — the folder the
// program works in (an activated virtual environment, direnv's bin folder), the user's cache, an
// empty or relative PATH entry (which means the current folder) — could hold a planted program of
// the same name that would then run with this process's rights. So each name is looked up once,
// only in absolute PATH entries that lie outside the untrusted folders (the entry and the program
// itself after resolving links), and the program is then always started by the absolute path
// found. What that program starts by name in turn (git's filters and signing programs, an opener's
// helpers, the interpreter a script names through /usr/bin/env) is found on its PATH, so that
// PATH holds the same trusted entries only. Whether a folder lies in an untrusted one is asked of
// the kernel (device and inode along its route), never of the path's text: a bind mount, or any
// second route to the project, is still the project.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace program_lookup {

// The folders (with everything beneath them) no program is taken from, replacing the earlier set;
// the answers remembered so far are forgotten. The app sets the places commands run without
// approval may write (the list both confinements are built from), once the project is known;
// until then the set is the current folder at the first lookup and "$HOME/.cache".
void set_untrusted_folders(std::vector<std::filesystem::path> folders);

// Where a path lies among some folders.
struct Placement {
  enum class Where {
    outside,  // in none of them, on every route found
    inside,   // in `folder`, `rest` beneath it
    unknown,  // the path, or a folder on its route, could not be looked at: count it as inside
  };
  Where where = Where::outside;
  std::size_t folder = 0;      // inside: its index among the folders given
  std::filesystem::path rest;  // inside: the names beneath it on the route that found it
};

// Where `path` lies among `folders`: the path with its links resolved, and each folder on that
// route up to the root, is compared by device and inode with each of `folders` (one that does not
// exist matches nothing); and then where it lies in its own file system (mount_table::Regions)
// with where each folder lies in its own, whatever a mount below a folder shows counting as that
// folder: a bind mount, or a second mount of its file system, at any depth, is still the folder.
// The first folder found wins; where a place cannot be told, unknown.
Placement place(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// The absolute path of the executable regular file `name` (a bare name, no '/') in the first of
// the entries trusted_path() keeps of `path_value` (without its fallback when it keeps none) that
// holds one whose links do not lead into one of `untrusted`, written as that entry (its links
// resolved) followed by `name`. nullopt when there is none.
std::optional<std::filesystem::path> search(std::string_view name, std::string_view path_value,
                                            const std::vector<std::filesystem::path>& untrusted);

// The untrusted folders in force (the defaults, fixed at this call when nothing fixed them yet).
std::vector<std::filesystem::path> untrusted_folders();

// The PATH value for a program started on this process's own account: the absolute entries of
// `path_value` (the system folders when it is empty) whose folder exists and lies outside
// `untrusted` by place() (one it cannot look at goes), each written with its links resolved (no link in the project on the way can be
// turned elsewhere later), in order, each once. When none is left, the system folders that are;
// when not even one of those is, "/dev/null", which finds nothing. Never empty, never a relative
// entry.
std::string trusted_path(std::string_view path_value, const std::vector<std::filesystem::path>& untrusted);

// Forgets the answers and the folders set, back to the defaults (tests that change PATH).
void reset_for_tests();

// search() over this process's PATH and the untrusted folders, done once per name: later calls
// give the first answer, even when PATH or the folders' contents changed in between. Safe on any
// thread.
std::optional<std::filesystem::path> locate(std::string_view name);

// trusted_path() over this process's PATH and the untrusted folders, made once like locate()'s
// answers: the PATH every program found by locate() is started with. Safe on any thread.
std::string clean_path();

}  // namespace program_lookup
