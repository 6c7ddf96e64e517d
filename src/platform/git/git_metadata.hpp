#pragma once

// Where a work tree's ".git" sends git, and whether that is a redirection git itself made: the
// project's own ".git" folder; a linked worktree (`git worktree add`), whose ".git" file names
// "<repository>/worktrees/<name>", whose "gitdir" names this work tree's ".git" back and whose
// "commondir" names that repository; or a submodule's checkout, whose ".git" file names a folder
// under a repository's "modules/" whose core.worktree names this work tree back. Anything else
// that sends git elsewhere (a ".git" link, a gitfile or "commondir" pointing anywhere else, a
// back-pointer that does not match, metadata inside the work tree itself) is named, for the
// auto-commit to refuse and for Zembra's git to trust nothing of its configuration.
// Every file is read without following a link, regular files only, within a size cap; paths are
// compared by the file they name (device and inode), not by their text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_identity.hpp"
#include "platform/files/rooted_fs.hpp"

namespace git {

// A redirection git made, with the folders it leads to (real paths).
struct MetadataLayout {
  enum class Kind { Own, LinkedWorktree, Submodule };
  Kind kind = Kind::Own;
  // For a linked worktree or a submodule's checkout: the metadata folder the ".git" file names,
  // and the folder of the repository's shared configuration, info/ and hooks/ (the main
  // repository's metadata for a linked worktree; the same folder for a submodule). Empty for Own.
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};

// The layout of the repository whose work tree is `work_tree` (".git" in it; none there is Own),
// or why its redirection is not one git made.
struct MetadataCheck {
  std::optional<MetadataLayout> layout;
  std::string refusal;  // set exactly when there is no layout
};
MetadataCheck check_metadata(const std::filesystem::path& work_tree);

// Why the repository's metadata for `folder` (the ".git" in it or, where it holds none, in its
// nearest parent that does) is not its own ".git" folder nor one git made for a linked worktree or
// a submodule's checkout (see check_metadata). nullopt when it is one of those, or there is none.
std::optional<std::string> redirected_metadata(const std::filesystem::path& folder);

// The nearest folder from `folder` up (itself included) that holds a ".git" entry, as git finds a
// repository's work tree from where it runs; empty where none does.
std::filesystem::path work_tree_of(const std::filesystem::path& folder);

// One metadata folder of a repository, held open.
struct MetadataFolder {
  std::filesystem::path path;  // for the log
  file_identity::FileId id;
  platform::rooted_fs::OwnedFd fd;
};

// The folders of the repository whose work tree holds `folder` (work_tree_of).
struct RepositoryFolders {
  std::filesystem::path work_tree;  // empty where there is no repository
  // Its ".git" folder and its linked worktrees' folders, or the folders git made for a linked
  // worktree or a submodule's checkout (never anything else a ".git" file names: see
  // check_metadata), each once.
  std::vector<MetadataFolder> metadata;
  // The work trees these folders serve: this one, the main one of a ".git" folder, and the one each
  // linked worktree's folder names back (its "gitdir").
  std::vector<std::filesystem::path> work_trees;
};
RepositoryFolders repository_folders(const std::filesystem::path& folder);

// The last value of "<section>.<key>" (no subsection; names compared without case) in a git
// configuration file's text, as git reads it (quotes, escapes, comments). nullopt when it is not
// set there, or a line it lies in cannot be read for certain (a continued line). Included files
// are not followed.
std::optional<std::string> config_file_value(std::string_view text, std::string_view section, std::string_view key);

}  // namespace git
