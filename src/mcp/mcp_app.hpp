#pragma once

// The application side of MCP: the start-up load of ".zembra/mcp.json" and the discovery of the
// servers' tools (in the background, never delaying the first frame or the prompt), the per-server
// status records, readiness with lazy discovery of servers a reload left pending, session
// acquisition for the tool bridge, the reload with its report, and the user's trust in a
// project's server definitions.
//
// One McpApp per application. The terminal application owns it and hands it out through
// Ui::mcp_app(); tests build their own over a session and a headless Ui.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/mcp_settings.hpp"
#include "foundation/session_store.hpp"
#include "platform/rt.hpp"

namespace zembra::mcp {

using Json = nlohmann::ordered_json;
using SessionLoader = std::function<rt::awaitable<std::shared_ptr<McpSession>>(std::string server_name)>;

// What the tool bridge supplies (its tool registry). Until it is installed, discovery lists each
// server's tools (all pages) to learn whether it works, and registers nothing.
struct McpRegistryServices {
  // Visits the servers one at a time in order, loading each session through `load_session`,
  // lists its tools, replaces the whole registry at the end; returns the names that failed.
  std::function<rt::awaitable<std::vector<std::string>>(Json& registry, const Json& servers, SessionLoader load_session)>
      refresh_mcp_tool_registry;
  // Replaces one server's registry entries by a fresh listing (removes them when `session` is null
  // or the listing fails); true on success.
  std::function<rt::awaitable<bool>(Json& registry, std::string server_name, std::shared_ptr<McpSession> session)>
      refresh_mcp_server_tools;
};
void set_mcp_registry_services(McpRegistryServices services);
const McpRegistryServices& mcp_registry_services();

// The fixed texts.
inline constexpr const char* UNEXPECTED_LOAD_ERROR = "Unable to load .zembra/mcp.json due to an unexpected error.";
inline constexpr const char* UNABLE_TO_CONNECT = "Unable to connect to this server.";
inline constexpr const char* UNABLE_TO_DISCOVER = "Unable to discover tools from this server.";

class McpApp {
 public:
  // `start_task` starts an owned background task (the application's _start_background_task).
  // `ui` asks the trust question; null means unattended.
  McpApp(SessionStore& session, std::function<rt::Task(rt::awaitable<void>)> start_task);
  McpApp(const McpApp&) = delete;
  McpApp& operator=(const McpApp&) = delete;

  // --- start-up load and discovery ---
  rt::awaitable<void> _load_mcp_configuration();
  // Starts the load as an owned task and stores it in tasks.current_mcp_settings_task.
  rt::Task start_load();
  void _record_initial_discovery_results(const Json& servers, const std::vector<std::string>& failures);

  // --- readiness ---
  // The start-up load has ended and servers left pending by a reload have been discovered.
  rt::awaitable<void> ensure_mcp_toolbox_ready();
  rt::awaitable<void> _discover_pending_mcp_servers();
  rt::awaitable<void> _discover_pending_server(std::string server_name);

  // --- status records ---
  void _record_mcp_connection_failure(const std::string& server_name, std::exception_ptr error = nullptr);
  void _record_mcp_discovery_result(const std::string& server_name, bool discovered);

  // --- sessions ---
  rt::awaitable<std::shared_ptr<McpSession>> _get_configured_mcp_session(std::string server_name);
  rt::awaitable<std::shared_ptr<McpSession>> _load_configured_mcp_session(std::string server_name);
  // The tool bridge's way to a server's session; refreshes the server's tools on a new connection.
  rt::awaitable<std::shared_ptr<McpSession>> acquire_mcp_session(std::string server_name);

  // --- reload ---
  // Rereads the file and applies it; returns the report lines.
  rt::awaitable<std::vector<std::string>> reload_mcp_configuration();
  static bool _has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics);
  struct Changes {
    std::set<std::string> added, removed, changed;
  };
  static Changes _mcp_server_changes(const Json& previous, const Json& current);
  static std::vector<std::string> _mcp_reload_report(const Changes& changes, const std::vector<std::string>& diagnostics,
                                                     const std::vector<std::string>& failures);

  // --- trust ---
  // Whether the server's current definition may be started: trusted by the user for this project
  // (asked once per definition; remembered in the user settings).
  bool is_trusted(const std::string& server_name) const;
  // Asks about every configured server not yet trusted, once the prompt is free (unattended runs
  // skip them with a warning). Servers the user trusts become pending and are discovered.
  rt::awaitable<void> ask_trust();
  // Starts ask_trust as an owned task when a configured server is not trusted yet.
  void start_trust_questions();
  // Whether this run has nobody to ask (a command-line goal, or no Ui).
  bool unattended() const;
  // The running or last trust-question task (none before the first).
  rt::Task trust_task() const { return trust_task_; }
  // Who answers the trust question; null (the default) means unattended.
  void set_ui(Ui* ui) { ui_ = ui; }
  // Persists the user settings after a trust answer (default: the user settings store).
  void set_save_user_settings(std::function<bool(const Json&)> save) { save_user_settings_ = std::move(save); }

  // The settings reader (a test seam; default config::load_mcp_settings).
  void set_settings_reader(std::function<config::McpSettings(const std::filesystem::path&)> reader) {
    reader_ = std::move(reader);
  }

  // Held by a reload while it applies a new file (never across a network wait).
  rt::AsyncMutex _mcp_reload_lock;
  std::map<std::string, std::shared_ptr<McpSession>> _mcp_server_sessions;
  // Fingerprints of the loaded definitions (see config::McpSettings).
  std::map<std::string, std::string> fingerprints;

 private:
  rt::awaitable<config::McpSettings> read_settings();
  // The load's body; `applied` is set once the file's servers are in the session (or the load
  // ended before that).
  rt::awaitable<void> load_configuration(std::shared_ptr<rt::Event> applied);
  rt::awaitable<std::vector<std::string>> _apply_mcp_reload(config::McpSettings settings);
  rt::awaitable<std::vector<std::string>> _invalidate_mcp_servers(std::set<std::string> server_names);
  void _reset_reloaded_server_status(const Changes& changes);
  Json trusted_definition(const std::string& server_name) const;
  void drop_registered_tools(const std::string& server_name);

  bool prompt_is_free() const;
  void hand_prompt_back();
  // Hands the session's client manager this application's trust gate.
  void install_trust_gate();
  Json admit_definition(const std::string& server_name, const Json& definition) const;
  // Takes the digests of the project files the server runs, read just now; false (and the trust
  // question started) when they are not those the user trusted.
  bool admit_code(const std::string& server_name, std::map<std::string, std::string> files);
  // Reads the digests of every configured server's code files in the project and the user's cache
  // (on a worker thread).
  rt::awaitable<void> refresh_code_digests();
  // What the user's trust in the server is recorded as: the definition's fingerprint, or with
  // code files, {"definition": fingerprint, "files": {path: digest}}. Null when not configured.
  Json trust_record(const std::string& server_name) const;
  const std::map<std::string, std::string>& project_files(const std::string& server_name) const;

  SessionStore& s_;
  // Set when the running start-up load has applied the file (a reload waits for no more).
  std::shared_ptr<rt::Event> load_applied_;
  // Set when the discovery in flight ends; null when none runs.
  std::shared_ptr<rt::Event> discovery_done_;
  // Bumped whenever a reload adds, changes or removes a server: a discovery that began under an
  // older one drops what it found.
  std::map<std::string, std::uint64_t> generations_;
  // server name -> the files of the project and the cache it runs, with their digests as last read.
  std::map<std::string, std::map<std::string, std::string>> code_digests_;
  std::set<std::string> refused_;   // refused in this run (asked again at the next start)
  std::set<std::string> warned_;    // unattended warnings already given
  rt::Task trust_task_;
  std::function<rt::Task(rt::awaitable<void>)> start_task_;
  Ui* ui_ = nullptr;
  std::function<bool(const Json&)> save_user_settings_;
  std::function<config::McpSettings(const std::filesystem::path&)> reader_;
  // The gate holds this weakly: once the application is gone, nothing is trusted.
  std::shared_ptr<McpApp*> gate_token_ = std::make_shared<McpApp*>(this);
};

// The trust question's text for one definition: the command with its arguments in shell quoting,
// or the URL, and the env entries and headers that take ${...} values; on one line.
// When the server runs files of the project or of ~/.cache (`project_files`, the cache's written
// whole), the text says where, and that they changed since the user trusted the server when
// `code_changed`.
std::string trust_question_text(const std::string& server_name, const Json& definition,
                                const std::map<std::string, std::string>& project_files = {},
                                bool code_changed = false);

}  // namespace zembra::mcp
