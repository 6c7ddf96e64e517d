#pragma once

// The checkpoint store: the folders that hold what the project's paths were before the models
// changed them, their manifests, and the checks every path and folder of the store passes.
//
// A checkpoint is a folder .zembra/checkpoints/<id>/ holding files/ (copies of project files at
// their project-relative paths, taken before the first change after the checkpoint was made) and
// checkpoint_manifest.jsonl (one JSON line per recorded path).
//
// Manifest records. "filepath" (the project-relative path; folders on the way resolved, the last
// component never followed) and "is_new" (true: no regular file or link stood there) are always
// written first; the fields after them say exactly what the path was when first recorded:
//   "type": "file"       a regular file; its copy lies at files/<filepath>, or at "copy" (a path
//                        inside the checkpoint folder) when that place was taken. "mode", "uid",
//                        "gid", "size", "atime_ns" and "mtime_ns" give its metadata.
//   "type": "symlink"    a symbolic link; "link_target" is its target text. Nothing is copied.
//   "type": "directory"  a folder ("mode"); what it holds is recorded path by path.
//   "type": "none"       nothing; "new_dirs" lists the folders above it that did not exist either.
// Records without "type" (stored by earlier versions) still revert: "is_new" true removes a file
// or link standing there, otherwise the copy at files/<filepath> is restored with its own mode.
//
// The store lies inside the project, where commands run without approval can write: every line
// and copy this process writes is noted in its seal (checkpoint_seal.hpp), which the revert checks.
//
// Every function here is blocking, takes the project root and identifier as arguments and never
// touches the session: safe on worker threads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/exceptions.hpp"

namespace zembra {

inline constexpr std::string_view CHECKPOINTS_DIR = "checkpoints";
inline constexpr std::string_view CHECKPOINT_FILES_DIR = "files";
inline constexpr std::string_view CHECKPOINT_MANIFEST_FILE = "checkpoint_manifest.jsonl";

// A path could not be recorded in the current checkpoint before its change, so the change must not
// go ahead: the file tools answer with this message as their tool error and leave the path alone.
// The message names the path and the reason: "Cannot save 'a.txt' in checkpoint
// 2025-03-07_14.05.09.12 before changing it: Permission denied: '/p/a.txt'".
class CheckpointError : public ZembraError {
 public:
  using ZembraError::ZembraError;
};

// ---- Path checks --------------------------------------------------------------------------------

// A checked path inside the project, as a checkpoint names it. (Not ai::tools::ProjectPath, which
// the file tools open files by.)
struct CheckpointPath {
  std::string project_relative;         // relative to the project root, with forward slashes
  std::filesystem::path absolute_path;  // the absolute path it names, its folders resolved
};

// Resolves `relative_filepath` against the project root, symbolic links followed, and accepts it
// only when it names something strictly inside the root. Absolute paths, escapes ("../x", a link
// leading out), the root itself, NUL characters and non-UTF-8 names are refused with the warning
// "Skipping unsafe checkpoint path '<path>': <reason>". The file need not exist.
std::optional<CheckpointPath> validate_project_filepath(
    const std::filesystem::path& project_root, const std::filesystem::path& relative_filepath);

// The resolved `source_path` when it lies inside the resolved files folder (the folder itself
// included); else a warning "Skipping unsafe checkpoint source '<path>': <reason>" and nullopt.
std::optional<std::filesystem::path> validate_checkpoint_source(
    const std::filesystem::path& checkpoint_files_dir, const std::filesystem::path& source_path);

// True when `checkpoint_path` resolves inside the project root (the root itself included); else a
// warning "Skipping unsafe checkpoint path '<path>': <reason>" and false.
bool validate_checkpoint_location(const std::filesystem::path& checkpoint_path,
                                  const std::filesystem::path& project_root);

// The location check, then whether the folder exists as a folder (no log when it does not).
bool validate_checkpoint_directory(const std::filesystem::path& checkpoint_files_dir,
                                   const std::filesystem::path& project_root);

// True for identifiers of the form create_new_checkpoint makes: "2025-03-07_14.05.09.12".
bool is_checkpoint_id(std::string_view checkpoint_id);

// The folder of checkpoint `checkpoint_id`, when the identifier has the checkpoint form and the
// folder resolves to exactly <resolved store>/<id> (so it is no link), with the store inside the
// project root. Otherwise a warning and nullopt.
std::optional<std::filesystem::path> checkpoint_folder(const std::filesystem::path& project_root,
                                                       std::string_view checkpoint_id);

// ---- Manifest -----------------------------------------------------------------------------------

// The object lines of a manifest, in file order. A missing manifest (or anything but a regular
// file in its place, a link included) gives an empty list; unreadable or oversized files and bad
// lines (invalid UTF-8 or JSON) are logged, never raised.
std::vector<nlohmann::ordered_json> read_manifest_entries(
    const std::filesystem::path& manifest_path);

// Whether a record's "filepath" equals `relative_filepath` exactly.
bool manifest_contains_filepath(const std::vector<nlohmann::ordered_json>& entries,
                                std::string_view relative_filepath);

// Appends {"filepath": <path>, "is_new": <bool>} and LF, ASCII only. Errors are raised.
void append_manifest_entry(const std::filesystem::path& manifest_path,
                           std::string_view relative_filepath, bool is_new);

// Each distinct text once, in order of first occurrence; no normalisation.
std::vector<std::string> unique_filepaths(const std::vector<std::string>& filepaths);

// ---- Recording ----------------------------------------------------------------------------------

struct BuiltCheckpoint {
  std::string checkpoint_id;
  std::filesystem::path folder;
  std::size_t requested = 0;  // distinct requested texts
};

// Builds a complete checkpoint of `files_to_save` under a temporary name and renames it into place.
// An empty root means the current folder. Failures are raised (see create_new_checkpoint).
BuiltCheckpoint build_checkpoint(const std::filesystem::path& project_root,
                                 const std::vector<std::string>& files_to_save);

// Records one path in checkpoint `checkpoint_id` before its first change: what stands there (a
// file with its metadata, a link, a folder, or nothing), and, when it is a link inside the project,
// the path it leads to as well, since a write through the link changes that one. A path already
// recorded is left as it is. Raises CheckpointError, after logging it, whenever the path is not
// recorded (unsafe path or checkpoint, unreadable file, special file, store failure). Returns the
// recorded path whose content a change of `relative_filepath` changes (the link's destination for
// a link). `fresh`, when given, tells whether that path was recorded by this call.
std::string add_file_to_checkpoint_folder(const std::filesystem::path& project_root,
                                   std::string_view checkpoint_id,
                                   std::string_view relative_filepath, bool* fresh = nullptr);

// Removes <base>/.zembra/checkpoints with everything below it, ignoring every error.
void remove_checkpoint_store(const std::filesystem::path& base);

}  // namespace zembra
