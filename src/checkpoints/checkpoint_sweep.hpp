#pragma once

// The start-up clean-up of the checkpoint store: what no live instance owns (checkpoint_owner.hpp)
// is cleared, and the checkpoints of an interrupted goal are either reverted or discarded, as the
// user chooses. Blocking functions, safe on worker threads.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_revert.hpp"

namespace zembra {

// What a start-up sweep left for the user to decide: checkpoints of dead instances whose goal
// never ended, oldest first, and the project paths they recorded (sorted, each once).
struct LeftoverCheckpoints {
  std::vector<std::string> ids;
  std::vector<std::string> paths;
};

// Clears the store of everything no live instance owns (temporary folders, closed or empty
// checkpoints, stale lock files) and returns the unfinished checkpoints of dead instances, which
// stay on disk. Never follows a store that is a link.
LeftoverCheckpoints sweep_checkpoint_store(const std::filesystem::path& base);

// Reverts the leftover checkpoints newest first, so the project returns to where the oldest began,
// and removes each one that reverted completely. Each is checked against the seal its process left
// in the user's state folder (checkpoint_seal::stored). The paths in `left_alone` are not touched.
// Returns the paths that could not be restored.
std::vector<PathFailure> revert_leftover_checkpoints(const std::filesystem::path& base,
                                                     const std::vector<std::string>& ids,
                                                     const std::set<std::string>& left_alone = {});

// Of the interrupted goal's `paths`, those that no longer hold what the goal left there: someone
// changed them since. Each is judged by the newest of the checkpoints `ids` whose seal follows it
// (checkpoint_seal.hpp); a path no seal follows (one an earlier version recorded) is not judged.
std::vector<std::string> changed_since_goal(const std::filesystem::path& base, const std::vector<std::string>& ids,
                                            const std::vector<std::string>& paths);

// Removes the named checkpoints of the store.
void discard_checkpoints(const std::filesystem::path& base, const std::vector<std::string>& ids);

}  // namespace zembra
