#pragma once

// The codebase overview handed to the models: a Markdown text with the project tree (files and
// folders with their stored short summaries) and, for the target files, their full stored summaries.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::project_index {

using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

// Above this many paths (after the focus and ignore filter) the tree shows folders only.
inline constexpr std::size_t MAX_FILES = 5000;

// The overview of `file_list` filtered by `focus` and `ignore` (an empty list counts as none), with a
// detailed section for `target_files` when that list is not empty.
rt::awaitable<std::string> project_index(Paths file_list, std::optional<Paths> target_files = std::nullopt,
                                         std::optional<Paths> focus = std::nullopt,
                                         std::optional<Paths> ignore = std::nullopt);

namespace detail {

// "# Codebase File Structure" and the tree of the sorted paths.
rt::awaitable<std::string> build_structure_string(Paths sorted_paths);
// The detailed body for (path, stored record) pairs; an empty record means none is stored.
std::string build_summaries_string(const std::vector<std::pair<std::string, Json>>& summaries_subset);

}  // namespace detail
}  // namespace zembra::project_index
