#pragma once

// The project's own Zembra entries: the hidden folder ".zembra/" and the settings files beside it.
// A project can ship any of them as a link (git commits links), and a command run in the project
// can make one; writing through it would put Zembra's files wherever the link leads. So every
// write under ".zembra/" goes through the rooted layer (no link followed, on the way or at the
// end), and a project whose entries are links is refused at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::zembra_folder {

// The line that refuses a project whose ".zembra", ".zembrarc" or ".zembraignore" is a link,
// naming the first such entry and where it leads; nullopt when none is.
std::optional<std::string> linked_entry_refusal(const std::filesystem::path& root);

// Creates ".zembra" under `root` when missing. Throws std::system_error (ELOOP, ENOTDIR, EEXIST)
// when it is a link or not a folder: nothing is created through it.
void ensure_folder(const std::filesystem::path& root);

// Replaces (or creates) the file at `rel` (relative to `root`, under ".zembra/", e.g.
// env::LAST_GOAL_FILE) atomically, creating the folders on its way as needed, never following a
// link. Throws std::system_error (also for an absolute `rel` or one holding "..").
void write_file(const std::filesystem::path& root, std::string_view rel, std::string_view bytes);

}  // namespace zembra::zembra_folder
