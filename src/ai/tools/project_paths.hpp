#pragma once

// The one gate for paths that a model hands to a tool. Every tool that touches the disk on a
// model's behalf resolves the model's text here first and refuses what does not come back `ok()`,
// answering with its own "Error: ..." text (the refusal kinds below let it say why).
//
// A path is accepted when it is relative, stays inside the project root after "." and ".." are
// applied, and its real location (following every symbolic link on the way, including the last
// component, existing or dangling) is inside the project root too. The root itself is refused
// unless the caller allows it (only the folder listing does). In write mode any component named
// ".git" (any case) and the ".zembra" folder at the top (any case) are refused as well, on the written path
// and on its real location, and so are the settings files at the top (".zembrarc", which names
// the commands the program runs without asking, and ".zembraignore"): only the user edits them.
// So is what a later start trusts (the state and log folders, the user settings file and its key
// file), judged where the file really lies (sandbox/kept_places), however the path is written.
//
// Resolution reads the file system (links) and never changes it. It is safe on worker threads.

#include <filesystem>
#include <string>
#include <string_view>

namespace zembra::ai::tools {

enum class PathAccess { Read, Write };

enum class PathRefusal {
  None,
  Invalid,      // empty text, or a NUL byte in it
  Absolute,     // starts with "/"
  Escapes,      // ".." leads above the project root
  LinkOutside,  // a symbolic link on the way leads out of the project (or loops)
  IsRoot,       // names the project root itself
  Protected,    // write mode: under a ".git" component or under ".zembra/"
  Settings,     // write mode: the project's settings files ".zembrarc" and ".zembraignore"
  Kept,         // write mode: what a later start trusts
  Untold,       // write mode: where a write to it lands cannot be told (so not that it is not the above)
};

struct ProjectPath {
  PathRefusal refusal = PathRefusal::None;
  std::filesystem::path absolute;  // project root joined with `relative` (links not resolved)
  std::string relative;            // normalised, "/"-joined; "" for the root
  // Where the path really leads, relative to the root: every link on the way resolved (each hop
  // checked to stay inside); "" for the root. The tools open this with the root-confined file
  // access, which follows no link at all, so a link swapped in after resolution makes the
  // operation fail instead of leading it out.
  std::string real;
  bool ok() const { return refusal == PathRefusal::None; }
};

struct PathOptions {
  PathAccess access = PathAccess::Read;
  bool allow_root = false;
};

// `project_root` must be an absolute path of an existing folder.
ProjectPath resolve_project_path(const std::filesystem::path& project_root, std::string_view model_path,
                                 PathOptions options = {});

// Whether a symbolic link anywhere below the project root leads out of it (or loops), found by one
// walk that follows no link and does not skip ignored or hidden folders (.git included): a program
// told to follow links while it recurses would read through any of them. A tree larger or deeper
// than the walk's bounds, or one that changes under the walk, counts as holding such a link.
// Reads only; safe on worker threads.
bool project_holds_outward_link(const std::filesystem::path& project_root);

}  // namespace zembra::ai::tools
