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

}  // namespace zembra::file_manifest
