#pragma once

// The file picker stage: a model with read-only tools selects the project files that matter for
// the goal; the selection is cleaned against the project file list and the user's focus and
// ignore patterns.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::file_picker {

using Json = nlohmann::ordered_json;

// The selected project-relative paths, each once, in no defined order; empty when the model's
// tool loop ended without a reply. `issue` must hold "files" and "user_lists" (focus, ignore).
// Errors of the prompt build and the model call reach the caller.
rt::awaitable<std::vector<std::string>> file_picker(Json issue);

namespace detail {
rt::awaitable<std::string> build_prompt(Json issue);
}  // namespace detail

}  // namespace zembra::file_picker
