#pragma once

// The default project ignore patterns, written to .zembraignore by ignore_seed().

#include <string_view>

namespace zembra::config {

// 3715 ASCII characters: an empty first line, then commented sections of patterns.
extern const std::string_view IGNORE_DEFAULTS;

}  // namespace zembra::config
