#include "goal_pipeline.hpp"

#include "state.hpp"

namespace zembra::goal_pipeline {

// Interim body so callers build while the pipeline is written: every goal fails.
rt::awaitable<void> goal_pipeline(std::string, bool, bool, std::optional<std::string>) {
  get_workflow_state().goal_status = "failure";
  co_return;
}

}  // namespace zembra::goal_pipeline
