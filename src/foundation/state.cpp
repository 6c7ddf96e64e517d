/*
 * Keeps the one session in a slot that init_state() fills and the getters read. The slot has no
 * lock, so it relies on callers staying on the event loop.
 */
#include "foundation/state.hpp"

namespace zembra {

namespace {

// Sole owner of the session: references from the getters die with the object it holds.
std::unique_ptr<SessionStore> _session_store;

SessionStore& installed() {
  if (!_session_store) throw std::runtime_error("Session state has not been initialized.");
  return *_session_store;
}

}  // namespace

void init_state(std::unique_ptr<SessionStore> state) {
  if (_session_store) throw std::runtime_error("Session state has already been initialized.");
  _session_store = std::move(state);
}

SessionStore& get_state() { return installed(); }
ProjectState& get_project_state() { return installed().project; }
ChatState& get_chat_state() { return installed().chat; }
WorkflowState& get_workflow_state() { return installed().workflow; }
Json& get_issue() { return installed().workflow.issue; }

SessionStore* try_get_state() noexcept { return _session_store.get(); }

// Moving out of a unique_ptr leaves it null, so init_state() can be called again afterwards.
std::unique_ptr<SessionStore> reset_state_for_tests() { return std::move(_session_store); }

}  // namespace zembra
