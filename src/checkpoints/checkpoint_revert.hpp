#pragma once

// Putting a checkpoint back, and comparing the project with what a checkpoint recorded.
//
// The store lies inside the project, where commands run without approval can write. So a revert
// acts only on manifest lines and stored copies this process wrote (their SHA-256 digests are kept
// outside the project: see checkpoint_seal.hpp); any other line or copy, and any record of
// .zembrarc, .zembraignore, .zembra/ or a .git folder (in any letter case), is refused by name and
// makes Zembra write nothing.
//
// Revert works on each recorded path itself, never on what a link there points to, and touches
// nothing outside the recorded paths (and the folders recorded as created after the checkpoint):
// whatever stands at a path is replaced by what was recorded (a copy written beside it and renamed
// over, a link, a folder, or nothing), and each path that cannot be restored is reported.
//
// Blocking functions, safe on worker threads; they never touch the session.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoints/checkpoint_seal.hpp"

namespace zembra {

// One path a revert could not put back, and why.
struct PathFailure {
  std::string path;  // project-relative, as the manifest records it
  std::string reason;
};

enum class RevertOutcome {
  NOTHING_RECORDED,  // no checkpoint folder and no sealed record of one: nothing to do
  REFUSED,           // the checkpoint cannot be used (see `refusal`); no file was touched, and
                     // `failures` names each path the seal says was recorded
  REVERTED,          // every record was handled; `failures` lists the paths not restored
};

struct RevertReport {
  RevertOutcome outcome = RevertOutcome::REFUSED;
  std::string refusal;
  std::vector<PathFailure> failures;
  // REVERTED: the recorded paths that now hold what was recorded (those that already did too),
  // none of them in `failures`.
  std::vector<std::string> restored;
  // REVERTED: the recorded paths the judge kept as they stand.
  std::vector<std::string> kept;
  // REVERTED: the recorded paths where the seal notes a save of someone's made while the goal ran,
  // put back to it (or, where its bytes were not kept, left as they stand): an older checkpoint
  // leaves them as they are, for what it holds is older than that save.
  std::vector<std::string> saved;
  // REVERTED: of `saved`, the paths that already held that save: left as the user saved them.
  std::vector<std::string> at_save;
};

// Asked about each recorded path right before the revert puts it back (removes what stands there or
// restores it): true leaves the path as it stands.
using JudgeBeforePutBack = std::function<bool(const std::string& path)>;

// Puts every path the manifest records back as it was recorded: paths that held nothing are
// emptied (no link followed), folders made since the checkpoint are removed when empty, files,
// links and folders are restored. Only records and stored copies that `seal` vouches for are used;
// the rest, records of protected paths and records the seal holds but the manifest lost are listed
// in `failures`, as is every single path that cannot be restored (never raised). A checkpoint
// folder that is gone while the seal holds records of it is no empty checkpoint: each sealed path
// is listed as not restored. Without a seal, this process's own (checkpoint_seal::held) counts.
// The records of paths in `left_alone` are passed over: those paths keep what stands there; so do
// those `judge` (when given) keeps as the revert comes to them. A path where the seal notes a save
// of someone's made while the goal ran goes back to the newest such save (checkpoint_saves.hpp).
// `judge_only_changes`: a file that already holds what was recorded is not judged (nor read twice),
// only one the revert would change.
RevertReport revert_checkpoint_folder(const std::filesystem::path& project_root,
                                      std::string_view checkpoint_id, const std::set<std::string>& left_alone = {});
RevertReport revert_checkpoint_folder(const std::filesystem::path& project_root,
                                      std::string_view checkpoint_id,
                                      const checkpoint_seal::Seal& seal,
                                      const std::set<std::string>& left_alone = {},
                                      const JudgeBeforePutBack& judge = {}, bool judge_only_changes = false);

// Whether `relative_filepath` holds now what the first of the checkpoints `ids` (oldest first)
// that recorded it holds: the same bytes, the same link, or nothing. Only records and copies this
// process wrote count. A path none of them recorded, or one that cannot be compared, counts as
// changed (false).
bool unchanged_since_first_record(const std::filesystem::path& project_root,
                                  const std::vector<std::string>& ids,
                                  std::string_view relative_filepath);

}  // namespace zembra
