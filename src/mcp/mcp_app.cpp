#include "mcp/mcp_app.hpp"

#include <algorithm>

#include "common/utils.hpp"
#include "config/settings_store.hpp"
#include "foundation/logger.hpp"
#include "foundation/ui.hpp"
#include "mcp/discovery_bounds.hpp"
#include "mcp/mcp_link.hpp"
#include "mcp/prompt_text.hpp"
#include "mcp/server_code.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::mcp {

namespace {

std::shared_ptr<spdlog::logger> app_log() { return logger::get("zembra.tui"); }

const char* const FATAL_MARKERS[] = {
    "Unable to read .zembra/mcp.json",
    ".zembra/mcp.json contains malformed JSON",
    ".zembra/mcp.json must contain a JSON object",
    "The 'mcpServers' value in .zembra/mcp.json must be an object",
};

// Lists every page of a server's tools within the discovery bounds; a cursor seen twice is a broken
// server, not an endless one.
rt::awaitable<std::size_t> list_all_tools(McpSession& session) {
  std::size_t count = 0;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  DiscoveryBudget budget(session.server_name(), "tools", discovery_bounds());
  for (;;) {
    if (!budget.next_page()) co_return count;
    auto listed = co_await budget.page(session.list_tools(cursor));
    if (!listed) co_return count;
    Json page = std::move(*listed);
    for (const auto& tool : page["tools"]) {
      if (!budget.take(tool)) co_return count;
      ++count;
    }
    if (!page.contains("nextCursor") || !page["nextCursor"].is_string()) co_return count;
    std::string next = page["nextCursor"];
    if (!seen.insert(next).second) throw std::runtime_error("repeated cursor");
    cursor = next;
  }
}

// Without the tool bridge, discovery only checks that each server lists its tools.
McpRegistryServices default_services() {
  McpRegistryServices services;
  services.refresh_mcp_server_tools = [](Json&, std::string, std::shared_ptr<McpSession> session) -> rt::awaitable<bool> {
    if (!session) co_return false;
    try {
      co_await list_all_tools(*session);
      co_return true;
    } catch (const std::exception&) {
      co_return false;
    }
  };
  services.refresh_mcp_tool_registry = [](Json&, const Json& servers,
                                          SessionLoader load_session) -> rt::awaitable<std::vector<std::string>> {
    std::vector<std::string> failures;
    for (const auto& [name, _] : servers.items()) {
      try {
        auto session = co_await load_session(name);
        if (!session) throw std::runtime_error("no session");
        co_await list_all_tools(*session);
      } catch (const std::exception&) {
        failures.push_back(name);
      }
    }
    co_return failures;
  };
  return services;
}

McpRegistryServices& services_slot() {
  static McpRegistryServices services = default_services();
  return services;
}

std::string joined_sorted(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Rethrows cancellation; returns the error otherwise.
std::exception_ptr ordinary_error() {
  auto error = std::current_exception();
  if (rt::is_cancellation(error)) std::rethrow_exception(error);
  return error;
}

// The URL without the user information of its authority: credentials are never shown.
std::string url_without_credentials(const std::string& url) {
  auto start = url.find("//");
  if (start == std::string::npos) return url;
  auto end = url.find_first_of("/?#", start + 2);
  if (end == std::string::npos) end = url.size();
  auto at = url.rfind('@', end);
  if (at == std::string::npos || at < start + 2) return url;
  return url.substr(0, start + 2) + url.substr(at + 1);
}

std::string quoted_entries(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string("'") + one_line(n) + "'";
  return out;
}

}  // namespace

void set_mcp_registry_services(McpRegistryServices services) {
  auto defaults = default_services();
  if (!services.refresh_mcp_server_tools) services.refresh_mcp_server_tools = defaults.refresh_mcp_server_tools;
  if (!services.refresh_mcp_tool_registry) services.refresh_mcp_tool_registry = defaults.refresh_mcp_tool_registry;
  services_slot() = std::move(services);
}

const McpRegistryServices& mcp_registry_services() { return services_slot(); }

std::string trust_question_text(const std::string& server_name, const Json& definition,
                                const std::map<std::string, std::string>& project_files, bool code_changed) {
  std::string what;
  if (definition.value("type", "") == "http") {
    what = "connects to " + one_line(url_without_credentials(definition.value("url", "")));
  } else {
    std::vector<std::string> args;
    if (definition.contains("args") && definition["args"].is_array())
      for (const auto& a : definition["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
    // The env entries the definition sets come first, as assignments, since they can change which
    // program runs and what it loads (PATH, LD_PRELOAD, NODE_OPTIONS).
    std::string assignments;
    if (definition.contains("env") && definition["env"].is_object())
      for (const auto& [name, value] : definition["env"].items())
        if (value.is_string()) assignments += shell_word(name) + "=" + shell_word(value.get<std::string>()) + " ";
    what = "runs the command " + assignments + shell_command_line(definition.value("command", ""), args);
  }
  // Values taken from the user's environment leave the machine once the server is trusted.
  const auto env_names = config::variable_entries(definition, "env");
  const auto header_names = config::variable_entries(definition, "headers");
  if (!env_names.empty()) what += ", with values of your environment variables in the env entries " + quoted_entries(env_names);
  if (!header_names.empty())
    what += std::string(env_names.empty() ? "," : " and") + " sends values of your environment variables in the headers " +
            quoted_entries(header_names);
  // The mark lets the server's tools run without asking, so the user sees it before trusting.
  if (definition.value("read_only", false)) what += ", and marks all its tools read-only (they run without asking)";
  std::string code;
  if (!project_files.empty()) {
    std::vector<std::string> paths;
    bool in_project = false, in_cache = false;
    for (const auto& [path, _] : project_files) {
      paths.push_back(path);
      // The cache's files are recorded by their whole path, the project's relative to it.
      (path.starts_with("/") ? in_cache : in_project) = true;
    }
    const char* where = !in_cache ? "in the project" : in_project ? "in the project and in ~/.cache" : "in ~/.cache";
    code = std::string(" The server's program lies ") + where + " (" + quoted_entries(paths) +
           "), where the model can change it" + (code_changed ? "; it has changed since you trusted it." : ".");
  }
  return "The project's .zembra/mcp.json configures the MCP server '" + one_line(server_name) + "', which " + what +
         "." + code + " Trust it and start it?";
}

McpApp::McpApp(SessionStore& session, std::function<rt::Task(rt::awaitable<void>)> start_task)
    : s_(session),
      start_task_(std::move(start_task)),
      save_user_settings_([](const Json& settings) { return config::save_user_settings(settings); }),
      reader_([](const std::filesystem::path& root) { return config::load_mcp_settings(root); }) {
  install_trust_gate();
}

void McpApp::install_trust_gate() {
  auto* manager = dynamic_cast<McpLinkManager*>(s_.mcp_link_manager.get());
  if (manager == nullptr) return;
  std::weak_ptr<McpApp*> weak = gate_token_;
  manager->set_trust_gate([weak](std::string server_name, Json definition) -> rt::awaitable<Json> {
    Json expanded;
    std::filesystem::path root;
    {
      auto token = weak.lock();
      if (!token || *token == nullptr) throw server_error(server_name, "' is not trusted for this project.");
      expanded = (*token)->admit_definition(server_name, definition);
      root = (*token)->s_.project.project_root;
    }
    // The project's files the server runs are read again at every start and use: a command the
    // model ran may have changed them since the user trusted the server. A server run from outside
    // the project starts with the trusted PATH entries only.
    auto [to_start, files] = co_await rt::run_blocking([root, expanded] {
      const auto cwd = std::filesystem::current_path();
      return std::pair(with_server_path(root, cwd, expanded), server_code_digests(root, cwd, expanded));
    });
    auto token = weak.lock();
    if (!token || *token == nullptr || !(*token)->admit_code(server_name, std::move(files)))
      throw server_error(server_name, "' is not trusted for this project.");
    co_return to_start;
  });
}

Json McpApp::admit_definition(const std::string& server_name, const Json& definition) const {
  // Only the configured definition, as the user trusted it, is started.
  auto configured = s_.mcp_servers.find(server_name);
  if (configured == s_.mcp_servers.end() || nlohmann::json(*configured) != nlohmann::json(definition) ||
      !is_trusted(server_name))
    throw server_error(server_name, "' is not trusted for this project.");
  try {
    return config::expand_mcp_definition(definition);
  } catch (const std::invalid_argument& e) {
    // The failure text reaches the model; the variable's name stays in the log.
    logger::get("zembra.mcp_link")->warn("MCP server {} cannot start: {}", config::quoted_name(server_name), e.what());
    throw server_error(server_name, "' has an invalid configuration.");
  }
}

bool McpApp::admit_code(const std::string& server_name, std::map<std::string, std::string> files) {
  code_digests_[server_name] = std::move(files);
  if (is_trusted(server_name)) return true;
  // Changed since the user trusted it: the question is asked again.
  app_log()->warn("MCP server {} runs files of the project that changed since it was trusted; it is not started.",
                  config::quoted_name(server_name));
  start_trust_questions();
  return false;
}

rt::awaitable<void> McpApp::refresh_code_digests() {
  Json servers = s_.mcp_servers;
  auto root = s_.project.project_root;
  auto digests = co_await rt::run_blocking([servers, root] {
    std::map<std::string, std::map<std::string, std::string>> out;
    const auto cwd = std::filesystem::current_path();
    for (const auto& [name, definition] : servers.items()) {
      Json expanded = definition;
      try {
        expanded = config::expand_mcp_definition(definition);
      } catch (const std::invalid_argument&) {
        // Known only at start; the PATH as written is what is looked at here.
      }
      out[name] = server_code_digests(root, cwd, expanded);
    }
    return out;
  });
  code_digests_ = std::move(digests);
}

rt::awaitable<config::McpSettings> McpApp::read_settings() {
  auto reader = reader_;
  auto root = s_.project.project_root;
  co_return co_await rt::run_blocking([reader, root] { return reader(root); });
}

// --- start-up load and discovery -------------------------------------------------------------------

rt::Task McpApp::start_load() {
  s_.tasks.current_mcp_settings_task = start_task_(_load_mcp_configuration());
  return s_.tasks.current_mcp_settings_task;
}

rt::awaitable<void> McpApp::_load_mcp_configuration() {
  // Not a coroutine itself: the event exists from the call on, before the load's body first runs.
  load_applied_ = std::make_shared<rt::Event>();
  return load_configuration(load_applied_);
}

rt::awaitable<void> McpApp::load_configuration(std::shared_ptr<rt::Event> applied) {
  struct Applied {
    std::shared_ptr<rt::Event> event;
    ~Applied() {
      if (event) event->set();
    }
  } applied_guard{std::move(applied)};
  install_trust_gate();
  config::McpSettings settings;
  try {
    settings = co_await read_settings();
  } catch (...) {
    ordinary_error();
    settings = {};
    settings.diagnostics = {UNEXPECTED_LOAD_ERROR};
  }
  s_.mcp_servers = settings.servers;
  s_.mcp_diagnostics = settings.diagnostics;
  fingerprints = settings.fingerprints;
  s_.mcp_server_status.clear();
  for (const auto& [name, _] : s_.mcp_servers.items())
    s_.mcp_server_status[name] = {{"connection", "pending"}, {"discovery", "pending"}};
  s_.mcp_pending_servers.clear();
  s_.mcp_settings_loaded = true;
  _mcp_server_sessions.clear();
  if (applied_guard.event) applied_guard.event->set();
  std::map<std::string, std::uint64_t> generations;
  for (const auto& [name, _] : s_.mcp_servers.items()) generations[name] = generations_[name];
  // Whether a reload replaced or removed the server while this discovery ran.
  auto reloaded = [&](const std::string& name) { return generations_[name] != generations[name]; };

  try {
    co_await refresh_code_digests();
  } catch (...) {
    ordinary_error();
    code_digests_.clear();
  }
  // Only servers the user trusts are started; the others wait for the trust question.
  Json trusted = Json::object();
  for (const auto& [name, definition] : s_.mcp_servers.items())
    if (is_trusted(name)) trusted[name] = definition;
  std::vector<std::string> failures;
  try {
    failures = co_await mcp_registry_services().refresh_mcp_tool_registry(
        s_.mcp_tool_registry, trusted,
        [this](std::string name) { return _load_configured_mcp_session(std::move(name)); });
  } catch (const rt::Cancelled&) {
    // A reset in the middle of discovery: the servers not reached stay pending, so the next use
    // (or a reload) discovers them.
    for (const auto& [name, _] : trusted.items())
      if (!reloaded(name) && !_mcp_server_sessions.count(name) && s_.mcp_server_status[name]["connection"] == "pending")
        s_.mcp_pending_servers.insert(name);
    throw;
  }
  // What a reload changed meanwhile is stale here: the reload left it pending or removed it.
  Json current = Json::object();
  for (const auto& [name, definition] : trusted.items()) {
    if (reloaded(name))
      drop_registered_tools(name);
    else
      current[name] = definition;
  }
  _record_initial_discovery_results(current, failures);
  for (const auto& d : s_.mcp_diagnostics) app_log()->warn("{}", d);
  start_trust_questions();
}

void McpApp::_record_initial_discovery_results(const Json& servers, const std::vector<std::string>& failures) {
  for (const auto& [name, _] : servers.items()) {
    auto& record = s_.mcp_server_status[name];
    if (std::find(failures.begin(), failures.end(), name) != failures.end()) {
      record["discovery"] = "failed";
      if (record["error"].empty()) record["error"] = UNABLE_TO_DISCOVER;
    } else {
      record["discovery"] = "discovered";
      record["error"] = "";
    }
  }
}

// --- readiness -----------------------------------------------------------------------------------------

rt::awaitable<void> McpApp::ensure_mcp_toolbox_ready() {
  const rt::Task current = co_await rt::current_task();
  // A load that a reset cancelled is not this caller's cancellation: what it left undone is done
  // now (a new load when it had not read the file, the pending servers otherwise).
  for (int round = 0; round < 3; ++round) {
    rt::Task task = s_.tasks.current_mcp_settings_task;
    if (task && task.done() && task.cancelled()) {
      s_.tasks.current_mcp_settings_task.reset();
      task.reset();
    }
    if (!task && !s_.mcp_settings_loaded) task = start_load();
    if (!task || task == current) break;
    bool load_cancelled = false;
    try {
      co_await rt::join(task);  // the waiter's cancellation leaves the load running
    } catch (...) {
      if (!(task.done() && task.cancelled())) throw;
      load_cancelled = true;
    }
    if (!load_cancelled) break;
  }
  // A discovery in flight (the trust question's, another caller's) has already taken its servers
  // off the pending set, and its tools are not in the registry yet: it is waited for. No lock is
  // held across the network, so a reload or the status report goes ahead meanwhile.
  for (;;) {
    if (auto in_flight = discovery_done_) {
      co_await in_flight->wait();
      continue;
    }
    if (s_.mcp_pending_servers.empty()) co_return;
    auto done = std::make_shared<rt::Event>();
    discovery_done_ = done;
    struct Finish {
      McpApp* app;
      std::shared_ptr<rt::Event> done;
      // However the discovery ends (a reset included), its waiters go on: one takes over what is
      // still pending.
      ~Finish() {
        if (app->discovery_done_ == done) app->discovery_done_.reset();
        done->set();
      }
    } finish{this, done};
    co_await _discover_pending_mcp_servers();
    co_return;
  }
}

rt::awaitable<void> McpApp::_discover_pending_mcp_servers() {
  std::vector<std::string> names(s_.mcp_pending_servers.begin(), s_.mcp_pending_servers.end());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!s_.mcp_pending_servers.erase(name)) continue;  // a reload took it meanwhile
    co_await _discover_pending_server(name);
  }
}

rt::awaitable<void> McpApp::_discover_pending_server(std::string server_name) {
  if (!s_.mcp_servers.contains(server_name)) co_return;
  auto& record = s_.mcp_server_status[server_name];
  record["connection"] = "connecting";
  record["discovery"] = "discovering";
  record["error"] = "";
  std::shared_ptr<McpSession> session;
  std::exception_ptr failure;
  try {
    session = co_await _get_configured_mcp_session(server_name);
  } catch (...) {
    failure = ordinary_error();
  }
  if (failure || !session) {
    if (s_.mcp_servers.contains(server_name)) _record_mcp_connection_failure(server_name, failure);
    co_return;
  }
  const std::uint64_t generation = generations_[server_name];
  _mcp_server_sessions[server_name] = session;
  bool discovered = co_await mcp_registry_services().refresh_mcp_server_tools(s_.mcp_tool_registry, server_name, session);
  if (generations_[server_name] != generation) {
    // A reload replaced or removed the definition meanwhile: what this listing found is stale.
    drop_registered_tools(server_name);
    co_return;
  }
  _record_mcp_discovery_result(server_name, discovered);
}

void McpApp::drop_registered_tools(const std::string& server_name) {
  std::vector<std::string> aliases;
  for (const auto& [alias, metadata] : s_.mcp_tool_registry.items())
    if (metadata.is_object() && metadata.value("server_name", Json()) == server_name) aliases.push_back(alias);
  for (const auto& alias : aliases) s_.mcp_tool_registry.erase(alias);
}

// --- status records ----------------------------------------------------------------------------------

void McpApp::_record_mcp_connection_failure(const std::string& server_name, std::exception_ptr error) {
  auto& record = s_.mcp_server_status[server_name];
  record["connection"] = "disconnected";
  record["discovery"] = "failed";
  std::string text = UNABLE_TO_CONNECT;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const McpServerError& e) {
      text = e.what();
    } catch (...) {
    }
  }
  record["error"] = text;
}

void McpApp::_record_mcp_discovery_result(const std::string& server_name, bool discovered) {
  auto& record = s_.mcp_server_status[server_name];
  record["discovery"] = discovered ? "discovered" : "failed";
  record["connection"] = s_.mcp_link_manager->get_server_status(server_name);
  record["error"] = discovered ? "" : UNABLE_TO_DISCOVER;
}

// --- sessions ------------------------------------------------------------------------------------------

rt::awaitable<std::shared_ptr<McpSession>> McpApp::_get_configured_mcp_session(std::string server_name) {
  install_trust_gate();
  Json definition = s_.mcp_servers.contains(server_name) ? s_.mcp_servers[server_name] : Json();
  // A project's server starts only once the user has trusted its definition.
  if (!definition.is_null() && !is_trusted(server_name))
    throw server_error(server_name, "' is not trusted for this project.");
  auto session = co_await s_.mcp_link_manager->get_session(server_name, std::move(definition));
  if (!session) throw server_error(server_name, "' cannot start: MCP dependencies are unavailable.");
  co_return session;
}

rt::awaitable<std::shared_ptr<McpSession>> McpApp::_load_configured_mcp_session(std::string server_name) {
  std::shared_ptr<McpSession> session;
  try {
    session = co_await _get_configured_mcp_session(server_name);
  } catch (...) {
    auto error = ordinary_error();
    _record_mcp_connection_failure(server_name, error);
    std::rethrow_exception(error);
  }
  _mcp_server_sessions[server_name] = session;
  auto& record = s_.mcp_server_status[server_name];
  record["connection"] = "connected";
  record["error"] = "";
  co_return session;
}

rt::awaitable<std::shared_ptr<McpSession>> McpApp::acquire_mcp_session(std::string server_name) {
  co_await ensure_mcp_toolbox_ready();
  std::shared_ptr<McpSession> remembered;
  if (auto it = _mcp_server_sessions.find(server_name); it != _mcp_server_sessions.end()) remembered = it->second;
  std::shared_ptr<McpSession> session;
  std::exception_ptr failure;
  try {
    session = co_await _get_configured_mcp_session(server_name);
  } catch (...) {
    failure = ordinary_error();
  }
  const auto& services = mcp_registry_services();
  if (failure) {
    _mcp_server_sessions.erase(server_name);
    if (s_.mcp_server_status.count(server_name)) _record_mcp_connection_failure(server_name, failure);
    co_await services.refresh_mcp_server_tools(s_.mcp_tool_registry, server_name, nullptr);
    std::rethrow_exception(failure);
  }
  if (session == remembered) co_return session;
  bool refreshed = co_await services.refresh_mcp_server_tools(s_.mcp_tool_registry, server_name, session);
  if (refreshed) {
    _mcp_server_sessions[server_name] = session;
    if (s_.mcp_server_status.count(server_name)) _record_mcp_discovery_result(server_name, true);
  } else {
    _mcp_server_sessions.erase(server_name);
    if (s_.mcp_server_status.count(server_name)) _record_mcp_discovery_result(server_name, false);
    logger::root()->warn("Unable to refresh tools from MCP server {}.", pytext::py_repr(server_name));
  }
  co_return session;
}

// --- reload --------------------------------------------------------------------------------------------

bool McpApp::_has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics) {
  for (const auto& d : diagnostics)
    for (const char* marker : FATAL_MARKERS)
      if (d.rfind(marker, 0) == 0) return true;
  return false;
}

McpApp::Changes McpApp::_mcp_server_changes(const Json& previous, const Json& current) {
  Changes changes;
  for (const auto& [name, definition] : current.items()) {
    if (!previous.contains(name)) {
      changes.added.insert(name);
    } else {
      // Compared as values: key order does not matter, list order does.
      if (nlohmann::json(previous[name]) != nlohmann::json(definition)) changes.changed.insert(name);
    }
  }
  for (const auto& [name, _] : previous.items())
    if (!current.contains(name)) changes.removed.insert(name);
  return changes;
}

std::vector<std::string> McpApp::_mcp_reload_report(const Changes& changes, const std::vector<std::string>& diagnostics,
                                                    const std::vector<std::string>& failures) {
  std::vector<std::string> lines = {"MCP configuration reloaded.", "Added: " + joined_sorted(changes.added),
                                    "Removed: " + joined_sorted(changes.removed),
                                    "Changed: " + joined_sorted(changes.changed)};
  for (const auto& name : failures) lines.push_back("Failure: Unable to close MCP server " + name + ".");
  for (const auto& d : diagnostics)
    lines.push_back(d.rfind("MCP server ", 0) == 0 ? "Failure: " + d : "Configuration warning: " + d);
  if (!changes.added.empty() || !changes.changed.empty())
    lines.push_back("New and changed servers will connect when MCP tools are next needed.");
  return lines;
}

rt::awaitable<std::vector<std::string>> McpApp::reload_mcp_configuration() {
  rt::Task task = s_.tasks.current_mcp_settings_task;
  if (task && task != co_await rt::current_task()) {
    // Only until the start-up load has applied the file: its discovery may be waiting on a slow
    // server, and a reload must answer meanwhile. A failed or cancelled load is what a reload
    // recovers from.
    if (auto applied = load_applied_) co_await applied->wait();
  }
  config::McpSettings settings;
  try {
    settings = co_await read_settings();
  } catch (...) {
    ordinary_error();
    co_return std::vector<std::string>{"Failure: Unable to load .zembra/mcp.json."};
  }
  if (_has_fatal_mcp_diagnostic(settings.diagnostics)) {
    std::vector<std::string> lines = {
        "Failure: Configuration was not applied because .zembra/mcp.json could not be read or parsed."};
    lines.insert(lines.end(), settings.diagnostics.begin(), settings.diagnostics.end());
    co_return lines;
  }
  std::vector<std::string> report;
  {
    auto guard = co_await _mcp_reload_lock.lock();
    report = co_await _apply_mcp_reload(std::move(settings));
  }
  start_trust_questions();
  co_return report;
}

rt::awaitable<std::vector<std::string>> McpApp::_apply_mcp_reload(config::McpSettings settings) {
  Json previous = s_.mcp_servers;
  Changes changes = _mcp_server_changes(previous, settings.servers);
  // A definition whose trust changed (edited "${VAR}" text with the same value) is a new one too.
  for (const auto& [name, fp] : settings.fingerprints)
    if (previous.contains(name) && !changes.changed.count(name) && fingerprints.count(name) && fingerprints[name] != fp)
      changes.changed.insert(name);
  std::set<std::string> closing = changes.removed;
  closing.insert(changes.changed.begin(), changes.changed.end());
  // A discovery still listing one of these (no lock holds a reload back) finds its work stale.
  for (const auto* set : {&changes.removed, &changes.changed, &changes.added})
    for (const auto& name : *set) ++generations_[name];
  auto failures = co_await _invalidate_mcp_servers(closing);
  s_.mcp_servers = settings.servers;
  s_.mcp_diagnostics = settings.diagnostics;
  fingerprints = settings.fingerprints;
  s_.mcp_settings_loaded = true;
  try {
    co_await refresh_code_digests();
  } catch (...) {
    ordinary_error();
    code_digests_.clear();
  }
  for (const auto& n : changes.added) s_.mcp_pending_servers.insert(n);
  for (const auto& n : changes.changed) s_.mcp_pending_servers.insert(n);
  _reset_reloaded_server_status(changes);
  co_return _mcp_reload_report(changes, settings.diagnostics, failures);
}

rt::awaitable<std::vector<std::string>> McpApp::_invalidate_mcp_servers(std::set<std::string> server_names) {
  std::vector<std::string> failures;
  for (const auto& name : server_names) {
    try {
      co_await s_.mcp_link_manager->close_server(name);
    } catch (...) {
      ordinary_error();
      failures.push_back(name);
    }
    _mcp_server_sessions.erase(name);
    s_.mcp_resource_cache.erase(name);
    drop_registered_tools(name);
    s_.mcp_pending_servers.erase(name);
    refused_.erase(name);
  }
  co_return failures;
}

void McpApp::_reset_reloaded_server_status(const Changes& changes) {
  for (const auto& n : changes.removed) s_.mcp_server_status.erase(n);
  for (const auto* set : {&changes.added, &changes.changed})
    for (const auto& n : *set) s_.mcp_server_status[n] = {{"connection", "pending"}, {"discovery", "pending"}};
}

// --- trust ---------------------------------------------------------------------------------------------

Json McpApp::trusted_definition(const std::string& server_name) const {
  const Json& settings = s_.user_settings;
  if (!settings.is_object() || !settings.contains("mcp_trust") || !settings["mcp_trust"].is_object()) return nullptr;
  const Json& projects = settings["mcp_trust"];
  const std::string root = s_.project.project_root.string();
  if (!projects.contains(root) || !projects[root].is_object() || !projects[root].contains(server_name)) return nullptr;
  return projects[root][server_name];
}

Json McpApp::trust_record(const std::string& server_name) const {
  auto fingerprint = fingerprints.find(server_name);
  if (fingerprint == fingerprints.end()) return nullptr;
  const auto files = project_files(server_name);
  if (files.empty()) return fingerprint->second;
  Json record = {{"definition", fingerprint->second}, {"files", Json::object()}};
  for (const auto& [path, digest] : files) record["files"][path] = digest;
  return record;
}

const std::map<std::string, std::string>& McpApp::project_files(const std::string& server_name) const {
  static const std::map<std::string, std::string> none;
  auto it = code_digests_.find(server_name);
  return it == code_digests_.end() ? none : it->second;
}

bool McpApp::is_trusted(const std::string& server_name) const {
  Json wanted = trust_record(server_name);
  if (wanted.is_null()) return false;
  // Compared as values: the order of the recorded files does not matter.
  return nlohmann::json(trusted_definition(server_name)) == nlohmann::json(wanted);
}

bool McpApp::unattended() const {
  if (!ui_) return true;
  const Json& cli = s_.cli_options;
  return cli.is_object() && cli.contains("goal") && cli["goal"].is_string() && !cli["goal"].get<std::string>().empty();
}

bool McpApp::prompt_is_free() const {
  if (s_.tasks.auto_login_task && !s_.tasks.auto_login_task.done()) return false;
  return s_.workflow.input_mode == InputMode::COMMAND && ui_ && !ui_->is_input_disabled() &&
         ui_->input_text().empty();
}

void McpApp::hand_prompt_back() {
  s_.workflow.input_mode = InputMode::COMMAND;
  if (ui_) ui_->enable_input(COMMAND_PLACEHOLDER);
}

void McpApp::start_trust_questions() {
  bool any = false;
  for (const auto& [name, _] : s_.mcp_servers.items())
    if (!is_trusted(name) && !refused_.count(name)) any = true;
  if (!any || (trust_task_ && !trust_task_.done())) return;
  trust_task_ = start_task_(ask_trust());
}

rt::awaitable<void> McpApp::ask_trust() {
  bool granted_any = false;
  for (;;) {
    std::string name;
    for (const auto& [n, _] : s_.mcp_servers.items())
      if (!is_trusted(n) && !refused_.count(n)) {
        name = n;
        break;
      }
    if (name.empty()) break;
    if (unattended()) {
      refused_.insert(name);
      if (warned_.insert(name).second) {
        std::string text = "MCP server " + config::quoted_name(name) +
                           " is skipped: it is not trusted for this project. Start Zembra interactively to trust it.";
        app_log()->warn("{}", text);
        if (ui_) ui_->print("\n" + text, "yellow");
      }
      s_.mcp_server_status[name] = {{"connection", "disconnected"},
                                    {"discovery", "failed"},
                                    {"error", "MCP server '" + name + "' is not trusted for this project."}};
      continue;
    }
    // Ask only when nobody else holds the prompt; the question never takes it from a goal.
    while (!prompt_is_free()) co_await rt::sleep(std::chrono::milliseconds(200));
    // A server trusted before under the same definition has had its project files changed.
    const Json granted = trusted_definition(name);
    const Json granted_definition = granted.is_object() ? granted.value("definition", Json()) : granted;
    const bool code_changed = granted_definition.is_string() && granted_definition == fingerprints[name];
    ui_->print("\n" + trust_question_text(name, s_.mcp_servers[name], project_files(name), code_changed), "yellow");
    const std::string answer = co_await ui_->get_choice({"y", "n"});
    hand_prompt_back();
    if (!s_.mcp_servers.contains(name) || !fingerprints.count(name)) continue;  // reloaded meanwhile
    if (answer == "y") {
      Json& settings = s_.user_settings;
      if (!settings.is_object()) settings = Json::object();
      if (!settings.contains("mcp_trust") || !settings["mcp_trust"].is_object()) settings["mcp_trust"] = Json::object();
      const std::string root = s_.project.project_root.string();
      if (!settings["mcp_trust"].contains(root) || !settings["mcp_trust"][root].is_object())
        settings["mcp_trust"][root] = Json::object();
      settings["mcp_trust"][root][name] = trust_record(name);
      // The saver says in red when the answer could not be kept; the server is still trusted for
      // this run, but the success line would claim it was remembered.
      const bool saved = !save_user_settings_ || save_user_settings_(settings);
      s_.mcp_server_status[name] = {{"connection", "pending"}, {"discovery", "pending"}};
      s_.mcp_pending_servers.insert(name);
      granted_any = true;
      if (saved) ui_->print("\nMCP server " + config::quoted_name(name) + " is trusted for this project.", "green");
    } else {
      refused_.insert(name);
      s_.mcp_server_status[name] = {{"connection", "disconnected"},
                                    {"discovery", "failed"},
                                    {"error", "MCP server '" + name + "' is not trusted for this project."}};
    }
  }
  if (granted_any) co_await ensure_mcp_toolbox_ready();
}

}  // namespace zembra::mcp
