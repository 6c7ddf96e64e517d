#pragma once

// The epic digest: one model call that shortens a long epic text (the caller decides what is
// long) to about MAX_EPIC_LENGTH characters.

#include <string>
#include <string_view>

#include "platform/rt.hpp"

namespace zembra::epic_digest {

// The summary, trimmed at both ends. Throws std::invalid_argument "The epic summarizer returned an
// empty or invalid summary." when the reply is empty or not a text; model-call errors pass on.
rt::awaitable<std::string> epic_digest(std::string epic_text);

namespace detail {
std::string build_prompt(std::string_view epic_text);
}  // namespace detail

}  // namespace zembra::epic_digest
