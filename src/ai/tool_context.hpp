#pragma once

// What a tool call may know about the call that made it. Tools run on worker threads, so the
// context is handed down by reference (never thread-local) and read-only for plain tools; what a
// tool changes in the session comes back as effects that the tool gate applies on the loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zembra::ai {

// The tool gate's record of the last admitted call of one model attempt.
struct ToolRepeatState {
  std::optional<std::string> last_tool;
  std::optional<std::string> last_params_json;
  int count = 0;
};

// The count of rejected final replies of one model attempt.
struct FinalReplyState {
  int count = 0;
};

struct ToolCallContext {
  // The project root every model-supplied path is confined to.
  std::filesystem::path project_root;
  // The configured ignore-file names (the project configuration's "ignore_files", [] when none is
  // loaded); tools that hide ignored entries read them afresh at each call.
  std::vector<std::string> ignore_files;
  // The deletion authorisation of the running stage: the normalised project-relative paths its
  // plan lets the file remove tool delete (an empty set allows none); none puts no plan limit on
  // deletion (the path checks still apply).
  std::optional<std::set<std::string>> delete_authorization;
  // Per-attempt state owned by the tool gate and the MCP bridge (opaque here).
  std::shared_ptr<void> repeat_state;
  std::shared_ptr<void> mcp_scope;
  // Per-attempt counters, replaced with fresh ones before every request of an attempt (the
  // payment retry included) so counts never carry over from one candidate to the next. Only the
  // loop thread touches them.
  std::shared_ptr<ToolRepeatState> tool_repeat = std::make_shared<ToolRepeatState>();
  std::shared_ptr<FinalReplyState> final_reply = std::make_shared<FinalReplyState>();
};

}  // namespace zembra::ai
