#pragma once

// The goal breakdown stage: a model splits an epic into ordered goals, or revises a goal set it
// made before from the user's feedback. Reads the workflow's current issue and writes nothing.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::goal_breakdown {

using Json = nlohmann::ordered_json;

// {"slug", "goals": [{"short_desc", "text", "dev_time"}, ...]}. A "#yolo" the model wrote into a
// goal is dropped. Throws when the model call gives no reply.
rt::awaitable<Json> goal_breakdown(std::optional<Json> previous_goals = std::nullopt,
                                   std::optional<std::string> feedback = std::nullopt);

namespace detail {
rt::awaitable<std::string> build_prompt(std::optional<Json> previous_goals = std::nullopt,
                                        std::optional<std::string> feedback = std::nullopt);

struct RefinementSections {
  std::string previous_goals;
  std::string feedback;
  std::string instructions;
};
RefinementSections build_refinement_sections(const std::optional<Json>& previous_goals,
                                             const std::optional<std::string>& feedback);
}  // namespace detail

}  // namespace zembra::goal_breakdown
