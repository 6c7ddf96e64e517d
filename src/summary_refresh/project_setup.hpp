#pragma once

// Project initialisation: the sign-in, balance and permission checks, the default configuration
// and ignore files, the .gitignore entry for the per-project folder, the review of the files to
// index with the user, and the first build of the summary index.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt.hpp"

namespace zembra::project_setup {

// Runs every step; reports its own outcome, refusals and failures through the output and always
// hands the prompt back at the end. Only a cancellation leaves it (after the hand-back).
rt::awaitable<void> project_setup();

// The file review: the files the index would cover, with the counts by extension and the Y/N menu
// (N appends ignore patterns to .zembraignore and counts again). The list after Y or in full-auto
// mode; an empty list when no file was found; none when the reset key ended the pattern prompt.
rt::awaitable<std::optional<std::vector<std::string>>> prompt_file_analysis();

// The "N files found" line and the two-column table of counts by extension.
void print_file_counts(const std::vector<std::string>& all_files);

namespace detail {

// True when nothing is in the way of writing; otherwise prints the list of problems.
bool check_permissions();
// Appends ".zembra/" to an existing, writable .gitignore that lacks it.
void update_gitignore();
// The counting key of a path: "*.tar.gz", "(no ext.)".
std::string extension_key(std::string_view path);
// The patterns of an answer: split at commas and line breaks, trimmed, blanks dropped.
std::vector<std::string> split_patterns(std::string_view answer);

// The write-access test (access(W_OK) by default); tests running as root replace it.
using WritableCheck = std::function<bool(const std::filesystem::path&)>;
void set_writable_check(WritableCheck check);  // empty: back to the default

}  // namespace detail

}  // namespace zembra::project_setup
