#pragma once

// What a later start trusts, kept from the model's file tools: the state and log folders (the ones
// this run holds, and the ones a later start would take: the usual state folder, $ZEMBRA_LOG_DIR,
// the fallback folder in the temporary folder) and the user settings file with its key file.
// Judged where things really lie, as commands' places are (CommandReach): each kept thing and the
// file a tool would write are placed in their own file systems (device, and path there), so that a
// link, a bind mount, a second route to the home folder or a letter case are no way round; what a
// mount below a kept folder's route shows counts as that folder, and so do the folders of an
// overlay and the file of a loop device that keep it. Each configured path is followed as the
// kernel follows it when a later start opens it (platform/files/link_walk, the walk the commands'
// judgements make too). A kept thing not made yet is judged where it would be made; names are
// compared as loosely as any case-insensitive file system compares them (platform/text/name_fold).
// Where the file's place cannot be told, it is refused.
//
// Blocking (reads the mount table, follows the configured paths); reads only, changes nothing.

#include <filesystem>
#include <string>
#include <string_view>

namespace zembra {

// Why a file tool of the model may not make, replace or remove the file at `rel` (a resolved path:
// "/"-joined names, no link, "." or "..") below the project at `root`; `why` empty where it may.
struct KeptVerdict {
  std::string why;
  bool untold = false;  // not found to be what a later start trusts: where it lies cannot be told
};
KeptVerdict sandbox_kept_from_file_tools(const std::filesystem::path& root, std::string_view rel);

}  // namespace zembra
