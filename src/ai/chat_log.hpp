#pragma once

// The provider-neutral chat history a stage hands to a model call: checked, copied, and ended by
// the current prompt exactly once.

#include <string_view>

#include <nlohmann/json.hpp>

namespace zembra::ai {

// A new list of {"role", "content"} copies. `messages` null means no history. Throws
// std::invalid_argument "messages must be a list of message dictionaries" (not a list), "every
// history message must be a dictionary" (an item that is not a map), and std::domain_error
// "history messages must contain only text system, user, or assistant messages".
nlohmann::ordered_json copy_canonical_history(const nlohmann::ordered_json& messages);

// The copy, with {"role": "user", "content": prompt} appended unless it already ends with it.
nlohmann::ordered_json build_provider_history(const nlohmann::ordered_json& messages, std::string_view prompt);

}  // namespace zembra::ai
