#pragma once

// The files manifest for the planning and coding prompts: one line per file with its stored short
// summary.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rt.hpp"

namespace zembra::file_manifest {

using Paths = std::vector<std::string>;

inline constexpr std::string_view FALLBACK_SUMMARY = "Unable to retrieve summary";

// "- <path> : <short summary>" per path, in the given order, joined by "\n". Errors of the
// summary read reach the caller.
rt::awaitable<std::string> file_manifest(Paths filepaths);

namespace detail {
// Stand-in for the file summaries module's short-summary reader: path -> stored short summary (as
// stored, empty texts included). Empty when the database file does not exist (nothing is created);
// database errors are thrown. Replace with that module's reader once it exists.
rt::awaitable<std::unordered_map<std::string, std::string>> brief_digests(Paths filepaths);
}  // namespace detail

}  // namespace zembra::file_manifest
