/*
 * Hands out ZEMBRA_VERSION as a view, without copying the text.
 */
#include "foundation/version.hpp"

namespace zembra {

std::string_view version() { return ZEMBRA_VERSION; }

}  // namespace zembra
