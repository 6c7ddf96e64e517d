#pragma once

#include <string_view>

namespace zembra {

// The installed program's version, as printed by --version and compared by the update checks.
std::string_view version();

}  // namespace zembra
