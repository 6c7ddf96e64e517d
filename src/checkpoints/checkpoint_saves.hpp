#pragma once

// Saves of the user's made in the goal's files while the goal runs (an editor open beside the
// terminal), kept so that a revert gives them back: a later change of the goal's (a command, a file
// tool) writes over such a save, and putting the path back to what stood there before the goal would
// lose it. A save is noted in the newest of the goal's checkpoints that follows the path ("saved"
// records, checkpoint_seal.hpp), found where the path holds what the goal did not leave there:
// - as a command of the goal starts (GoalCommandNote::opened), with the notes of its start;
// - as a file tool is about to change the path (before_change);
// - as a checkpoint records a path an older checkpoint of the goal follows (as_recorded): what it
//   records then is the save, and older checkpoints must not put back anything older over it.
// A file's bytes are copied into the checkpoint folder (saves/<n>) and synced before the note, which
// is synced before the change that follows it. A revert puts the path back to its newest save, and
// older checkpoints of the chain leave it as that left it; a save whose bytes were not kept (a file
// too large, a folder) keeps the path as it stands, named, never put back to anything older.
//
// Blocking functions, for workers holding the disk lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoint_seal.hpp"

namespace zembra::checkpoint_saves {

// A save larger than this is not copied; nor is one past what is left of kMostBytesAtOnce for the
// saves found at one time (a checkout of another branch beside the goal changes every file).
inline constexpr std::uint64_t kLargestCopy = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kMostBytesAtOnce = std::uint64_t{128} << 20;

// What to note of the save found at `path` below the project root `root` (resolved) holding `state`,
// for checkpoint `id`: a regular file's bytes are copied into the checkpoint folder and synced, and
// the copy noted in the seal (the save's state is then that of the copy); `budget` is what is left
// to copy at this time. A folder, a file past the limits or one that cannot be copied: noted without
// a copy. Raises NoteError where the copy cannot be noted.
checkpoint_seal::Saved keep(const std::filesystem::path& root, std::string_view id, const std::string& path,
                            const std::string& state, std::uint64_t& budget);

// As a file tool is about to change `path` (as the current checkpoint, the last of `ids`, the goal's
// checkpoints oldest first, records it): notes, in that checkpoint, a save found there (`fresh`: it
// was recorded just now, so it holds what was recorded). Raises NoteError where it cannot be noted:
// the change must not go ahead.
void before_change(const std::filesystem::path& root, const std::vector<std::string>& ids, const std::string& path,
                   bool fresh);

// As checkpoint `ids.back()` has recorded its paths: notes, for each that an older checkpoint of
// `ids` follows and that held what that one's goal had not left there, that its record is a save.
// Raises NoteError where that cannot be noted.
void as_recorded(const std::filesystem::path& root, const std::vector<std::string>& ids);

}  // namespace zembra::checkpoint_saves
