#pragma once

// The one installed session and the getters through which every module reaches it. Getters read
// the slot at each call; callers fetch fields afresh rather than keep old references.

#include <memory>
#include <stdexcept>

#include "foundation/session_store.hpp"

namespace zembra {

// Installs the session (the slot takes ownership). A second call throws std::runtime_error
// "Session state has already been initialized." and keeps the first; null leaves the slot empty.
void init_state(std::unique_ptr<SessionStore> state);

// Each throws std::runtime_error "Session state has not been initialized." while the slot is empty.
SessionStore& get_state();
ProjectState& get_project_state();
ChatState& get_chat_state();
WorkflowState& get_workflow_state();
Json& get_issue();  // the map currently held in workflow.issue

// The installed session, or null; never throws (for code that also runs without a session).
SessionStore* try_get_state() noexcept;

// Test support: empties the slot and returns the session it held (null when empty).
std::unique_ptr<SessionStore> reset_state_for_tests();

}  // namespace zembra
