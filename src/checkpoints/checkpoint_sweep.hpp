#pragma once

// The start-up clean-up of the checkpoint store: what no live instance owns (checkpoint_owner.hpp)
// is cleared, and the checkpoints of an interrupted goal are either reverted or discarded, as the
// user chooses. Blocking functions, safe on worker threads.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoints/checkpoint_revert.hpp"
#include "checkpoints/checkpoint_seal.hpp"

namespace zembra {

// What a start-up sweep left for the user to decide: checkpoints of dead instances whose goal
// never ended, oldest first by the sequence their seals record (checkpoint_seal::made_before), the
// project paths they recorded (sorted, each once), and each checkpoint's seal as its process kept
// it in the user's state folder (checkpoint_seal::stored), read once, in the order of `ids`.
struct LeftoverCheckpoints {
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  std::shared_ptr<const std::vector<checkpoint_seal::Seal>> seals;
};

// Clears the store of everything no live instance owns (temporary folders, closed or empty
// checkpoints, stale lock files) and returns the unfinished checkpoints of dead instances, which
// stay on disk. Never follows a store that is a link.
LeftoverCheckpoints sweep_checkpoint_store(const std::filesystem::path& base);

// What R did with the leftover checkpoints.
struct LeftoverRevert {
  std::vector<PathFailure> failures;   // paths that could not be restored
  std::vector<std::string> kept;       // changed since the goal as R came to them, so left as they stand
  std::vector<std::string> undecided;  // of `kept`, those changed as a command of the goal ended
};

// Reverts the leftover checkpoints newest first, so the project returns to where the oldest began,
// and removes each one that reverted completely. Each is checked against its seal. The paths in
// `left_alone` are not touched; every other path is judged (as judge_since_goal does) right before
// it is put back, and one that changed since the goal, or as a command of the goal ended, is left
// as it stands and named in `kept`. A checkpoint that records a path in `keep_copies` or one judged
// undecided stays, whole, for its copy from before the goal (the next start offers it again), and so
// does every checkpoint older than one that stays (or one that could not be reverted whole).
LeftoverRevert revert_leftover_checkpoints(const std::filesystem::path& base, const LeftoverCheckpoints& leftover,
                                           const std::set<std::string>& left_alone = {},
                                           const std::set<std::string>& keep_copies = {});

// What stood at a path before the goal, as the oldest of the leftover checkpoints whose seal
// followed it holds it.
struct BeforeGoal {
  enum class Kind {
    UNKNOWN,  // no seal followed the path
    NOTHING,
    FILE,
    LINK,
    FOLDER,
  };
  Kind kind = Kind::UNKNOWN;
  std::string checkpoint;           // that checkpoint's folder: ".zembra/checkpoints/<id>"
  std::optional<std::string> copy;  // FILE: its copy (".zembra/checkpoints/<id>/files/..."), where the
                                    // seal vouches for it
  std::string link_target;          // LINK
};
BeforeGoal before_goal(const std::filesystem::path& base, const LeftoverCheckpoints& leftover, const std::string& path);

// Removes the named checkpoints of the store.
void discard_checkpoints(const std::filesystem::path& base, const std::vector<std::string>& ids);

}  // namespace zembra
