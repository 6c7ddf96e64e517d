#pragma once

// The session object of one run and its six state records. Records have no behaviour: every rule
// about their contents belongs to the module that writes the field. All access happens on the
// event loop; work on a worker thread builds a new value and the loop assigns it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "platform/rt.hpp"

namespace zembra {

class Ui;

// A task field: an empty handle means "none" (`if (h)`, `h->cancel()`, `h.reset()`, `h == task`).
using TaskHandle = rt::Task;

using Json = nlohmann::ordered_json;

// A live MCP server session (defined by the MCP client).
class McpSession;

// The MCP client manager seam. The MCP client module provides the real one and installs its factory
// with set_mcp_link_manager_factory(); until then every session gets this inert manager.
class McpLinkManager {
 public:
  virtual ~McpLinkManager() = default;
  McpLinkManager() = default;
  McpLinkManager(const McpLinkManager&) = delete;
  McpLinkManager& operator=(const McpLinkManager&) = delete;

  // The live session of the named server; `definition` may be null. Inert manager: null.
  virtual asio::awaitable<std::shared_ptr<McpSession>> get_session(std::string server_name, Json definition);
  // "not connected", "disconnected", "connecting" or "connected".
  virtual std::string get_server_status(const std::string& server_name);
  virtual asio::awaitable<void> close_server(std::string server_name, std::optional<double> timeout = std::nullopt);
  virtual asio::awaitable<void> aclose(std::optional<double> timeout = std::nullopt);
};

void set_mcp_link_manager_factory(std::function<std::shared_ptr<McpLinkManager>()> factory);
std::shared_ptr<McpLinkManager> make_mcp_link_manager();

struct ProjectState {
  std::filesystem::path project_root = std::filesystem::current_path();
  std::optional<Json> project_config;  // none until first loaded
  std::vector<std::string> project_files;
  std::vector<std::string> ignore;
};

struct AuthState {
  std::optional<std::string> firebase_id_token;
  std::optional<std::string> firebase_refresh_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
};

struct UsageState {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double session_cost = 0.0;
  double total_dev_time = 0.0;
  std::optional<double> last_auto_charge_time;  // wall-clock seconds of the last automatic top-up
};

// (server name, tool name, canonical arguments text)
using McpInvocation = std::tuple<std::string, std::string, std::string>;

struct WorkflowState {
  InputMode input_mode = InputMode::COMMAND;
  std::string workflow_mode = "goal";
  Json issue = Json::object();
  std::optional<Json> epic;
  std::optional<std::string> last_goal;
  std::optional<std::string> goal_status;  // "success", "failure", "cancelled"
  std::set<McpInvocation> approved_mcp_invocations;
  std::set<std::string> approved_shell_commands;
  TaskHandle current_goal_task;
  TaskHandle current_goal_loader_task;
  TaskHandle current_goals_iteration_task;
  bool epic_input_restoration_owned = false;
};

struct ChatState {
  std::vector<Json> chat_log;
  std::vector<Json> visible_chat_log;
  ThinkingLevel thinking_level = ThinkingLevel::DEFAULT;
  TaskHandle current_chat_task;
};

struct TaskState {
  TaskHandle current_init_task;
  TaskHandle current_reindex_task;
  TaskHandle auto_login_task;
  TaskHandle current_mcp_settings_task;
  TaskHandle current_login_task;  // a running /login: the reset ends it with its sign-in server
};

// cli_options keys (see cli.hpp): "goal" and "usage" (text), "exit" and "no_index" (true when
// given), and each goal directive given, under its issue key: true/false for a flag, the member
// name of ThinkingLevel / LlmFamily ("MORE", "GEMINI") for thinking / llm_family, a list of
// patterns for focus / ignore. Absent keys were not given.
struct SessionStore {
  ProjectState project;
  AuthState auth;
  UsageState usage;
  ChatState chat;
  WorkflowState workflow;
  TaskState tasks;
  Json cli_options = Json::object();
  Json user_settings = Json::object();
  std::map<std::string, std::string> command_ref;
  Json mcp_servers = Json::object();        // name -> normalised definition, in file order
  Json mcp_tool_registry = Json::object();  // alias -> metadata
  std::map<std::string, std::vector<Json>> mcp_resource_cache;
  std::vector<std::string> mcp_diagnostics;
  std::map<std::string, std::map<std::string, std::string>> mcp_server_status;
  std::set<std::string> mcp_pending_servers;
  bool mcp_settings_loaded = false;
  std::shared_ptr<McpLinkManager> mcp_link_manager = make_mcp_link_manager();
  Ui* tui = nullptr;  // set by the terminal application; not owned
  bool is_eol = false;

  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
};

// Typed accessors for cli_options.
std::optional<std::string> cli_option_text(const SessionStore& s, std::string_view key);
bool cli_option_flag(const SessionStore& s, std::string_view key);

}  // namespace zembra
