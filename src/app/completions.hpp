#pragma once

// Candidates for "@" path completion in the input box, from the project's file list, and the
// form in which a chosen path is put into the text. Plain functions: no state, no I/O.

#include <string>
#include <string_view>
#include <vector>

namespace zembra::completions {

// The project files (relative paths; backslashes, leading "./" and leading "/" are tolerated)
// whose path contains `prefix` ignoring case, sorted, followed by the matching directories they
// imply ("src/", "src/app/"), sorted. An empty prefix matches everything.
std::vector<std::string> get_repo_path_candidates(const std::vector<std::string>& project_files,
                                                  std::string_view prefix);

// The path wrapped in backticks when it holds any whitespace, else unchanged.
std::string format_path_for_insertion(std::string_view path);

}  // namespace zembra::completions
