#pragma once

#include <filesystem>
#include <string_view>

namespace zembra::config {

// Writes DEFAULT_PROJECT_CONFIG as <project root>/.zembrarc when nothing exists at that path, and
// prints the green "\nCreated <path>". A failed create is logged and shown in yellow.
void settings_seed();

// The step both seed writers share: creates `path` with `content` unless anything (file, folder,
// symlink) is there already (O_CREAT|O_EXCL|O_NOFOLLOW). Prints "\nCreated <path>" (green) on
// success; on failure logs "Failed to create <path>: <error>" and prints "\nFailed to create
// <path>." (yellow). Never throws for the create itself.
void seed_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zembra::config
