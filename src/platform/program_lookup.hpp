// Where the programs this process starts on its own account (git, the clipboard and browser
// openers, the package manager) are taken from. A folder on PATH that something else can write
// into — the folder the program works in (an activated virtual environment, direnv's bin folder),
// the user's cache, an empty or relative PATH entry (which means the current folder) — could hold
// a planted program of the same name that would then run with this process's rights. So each name
// is looked up once, only in absolute PATH entries that lie outside the untrusted folders (the
// entry and the program itself after resolving links), and the program is then always started by
// the absolute path found.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace program_lookup {

// The folders (with everything beneath them) no program is taken from, replacing the earlier set;
// the answers remembered so far are forgotten. Until this is called, the set is the current
// folder at the first lookup and "$HOME/.cache".
void set_untrusted_folders(std::vector<std::filesystem::path> folders);

// The absolute path of the executable regular file `name` (a bare name, no '/') in the first
// absolute entry of `path_value` (a PATH value; the system folders /usr/local/bin, /usr/bin and
// /bin when it is empty) that does not lie in one of `untrusted`, links resolved. nullopt when
// there is none.
std::optional<std::filesystem::path> search(std::string_view name, std::string_view path_value,
                                            const std::vector<std::filesystem::path>& untrusted);

// Forgets the answers and the folders set, back to the defaults (tests that change PATH).
void reset_for_tests();

// search() over this process's PATH and the untrusted folders, done once per name: later calls
// give the first answer, even when PATH or the folders' contents changed in between. Safe on any
// thread.
std::optional<std::filesystem::path> locate(std::string_view name);

}  // namespace program_lookup
