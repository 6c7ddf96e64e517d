#pragma once

#include <array>
#include <string_view>

namespace zembra::config {

// The new-feature lines the start-up sequence prints as bullets, in order.
inline constexpr std::array<std::string_view, 5> WHATS_NEW{
    "Multiple large paste operations supported in text inputs.",
    "/epic to decompose an epic into smaller goals.",
    "/load-goals to work on multiple goals defined in a file.",
    "Support for Gemini 3.8 Flash, GPT 6.1 and fast service tiers.",
    "MCP support for tools and resources.",
};

}  // namespace zembra::config
