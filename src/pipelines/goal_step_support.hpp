#pragma once

// What the goal pipeline's steps share: their logger, the terminal application they ask through,
// the echo of a goal or a proposal, and a side step whose failure is only logged.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/ui.hpp"
#include "platform/rt.hpp"

namespace spdlog {
class logger;
}

namespace zembra::goal_pipeline {

using Json = nlohmann::ordered_json;

// The pipeline's logger ("goal_pipeline").
std::shared_ptr<spdlog::logger> log();

bool truthy(const Json& v);
// ASCII letters in lower case, the rest as it is.
std::string ascii_lower(std::string s);

// The terminal application; throws when it is not running.
Ui& tui();
// Through the terminal application, or as plain text when none runs.
void print_styled(const std::vector<StyledSegment>& segments);
// The text between two rules, as markdown.
void echo_markdown(const std::string& text);

// Runs `body`; false when it ended by an ordinary error (logged with `what`). A cancellation
// passes on.
rt::awaitable<bool> logged(std::function<rt::awaitable<void>()> body, const char* what);

}  // namespace zembra::goal_pipeline
