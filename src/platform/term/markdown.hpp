// Markdown to styled lines for the log (md4c): headings, emphasis, code, lists, quotes, links,
// rules and tables as plain aligned text.
#pragma once

#include <string_view>
#include <vector>

#include "platform/term/log_view.hpp"

namespace term {

std::vector<StyledLine> render_markdown(std::string_view markdown);

}  // namespace term
