#include "utils.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <memory>

#include "deployment.hpp"
#include "env.hpp"
#include "logger.hpp"
#include "platform/http.hpp"
#include "platform/git.hpp"
#include "platform/landlock.hpp"
#include "platform/process.hpp"
#include "platform/pytext.hpp"
#include "sandbox_confinement.hpp"
#include "sandbox_guard.hpp"
#include "state.hpp"
#include "ui.hpp"
#include "utils_editor.hpp"
#include "zembra_folder.hpp"

namespace zembra {

namespace fs = std::filesystem;

namespace {

auto log() { return logger::get("utils"); }

fs::path project_root() {
  if (auto* s = try_get_state()) return s->project.project_root;
  return fs::current_path();
}

}  // namespace

void cout(std::string_view text, std::string_view style) {
  if (auto* s = try_get_state(); s && s->tui) {
    s->tui->print(text, style);
    return;
  }
  std::cout << text << '\n' << std::flush;
}

void receive_command() {
  auto& session = get_state();
  session.workflow.input_mode = InputMode::COMMAND;
  if (session.tui) session.tui->enable_input(COMMAND_PLACEHOLDER);
}

rt::Task background_task(asio::awaitable<void> work, std::string name) { return rt::spawn(std::move(work), std::move(name)); }

nlohmann::ordered_json apply_defaults(nlohmann::ordered_json values, nlohmann::ordered_json defaults) {
  if (!values.is_object() || !defaults.is_object()) return values;
  for (auto& [key, default_value] : defaults.items()) {
    auto it = values.find(key);
    if (it == values.end()) {
      values[key] = std::move(default_value);
    } else if (it->is_object() && default_value.is_object()) {
      *it = apply_defaults(std::move(*it), std::move(default_value));
    }
  }
  return values;
}

std::optional<std::string> load_last_goal() {
  const fs::path path = project_root() / std::string(env::LAST_GOAL_FILE);
  try {
    return pytext::read_file(path);
  } catch (const pytext::FileError&) {
    return std::nullopt;
  }
}

namespace {

bool save_state_file(std::string_view relative, std::string_view text) {
  const fs::path path = project_root() / std::string(relative);
  try {
    // Never through a link: a linked .zembra would carry the file out of the project.
    zembra_folder::write_file(project_root(), relative, text);
    return true;
  } catch (const std::exception& e) {
    log()->error("Failed to write {}: {}", path.string(), e.what());
    return false;
  }
}

}  // namespace

bool save_last_goal(std::string_view text) { return save_state_file(env::LAST_GOAL_FILE, text); }

bool save_last_proposal(std::string_view text) { return save_state_file(env::LAST_PROPOSAL_FILE, text); }

bool is_initialised() {
  const fs::path root = project_root();
  std::error_code ec;
  // Both seed files come from /init; the summary index is refreshed by every goal anyway, and a
  // --no-index run never builds it, so it cannot be the mark.
  return fs::is_regular_file(root / std::string(env::PROJECT_RC_FILE), ec) &&
         fs::is_regular_file(root / std::string(env::PROJECT_IGNORE_FILE), ec);
}

asio::awaitable<std::string> download_readme() {
  const std::string url = deployment().README_URL;
  if (url.empty()) co_return std::string();
  http::Request request;
  request.method = http::Method::Get;
  request.url = url;
  try {
    http::Response response = co_await http::fetch(std::move(request));
    co_return std::move(response.body);
  } catch (const std::exception& e) {
    // Error texts of the HTTP layer name method, path and status only.
    log()->warn("README download failed: {}", e.what());
  }
  co_return std::string();
}

std::optional<ParsedCommand> parse_command(std::string_view text) {
  std::u32string line = editor_text::to_u32(text);
  std::vector<std::u32string> words;
  std::u32string current;
  bool in_word = false;
  bool in_quotes = false;
  for (char32_t c : line) {
    if (in_quotes) {
      if (c == U'"') {
        in_quotes = false;
      } else {
        current.push_back(c);
      }
      continue;
    }
    if (c == U'"') {
      in_quotes = true;
      in_word = true;
    } else if (editor_text::is_space(c)) {
      if (in_word) words.push_back(std::move(current));
      current.clear();
      in_word = false;
    } else {
      current.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(current));
  if (words.empty() || words.front().empty() || words.front().front() != U'/') return std::nullopt;

  ParsedCommand parsed;
  parsed.command = editor_text::to_utf8(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) parsed.params.push_back(editor_text::to_utf8(words[i]));
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Shell commands of the model tools.

namespace {

struct Capture {
  std::string kept;
  std::size_t dropped = 0;
};

// Reads a pipe to its end, keeping the first SHELL_OUTPUT_CAP bytes and draining the rest so the
// child never blocks on a full pipe.
asio::awaitable<void> drain_pipe(std::shared_ptr<proc::Process> p, bool from_stderr, std::shared_ptr<Capture> into) {
  char buf[16384];
  for (;;) {
    auto* d = from_stderr ? p->stderr_pipe() : p->stdout_pipe();
    if (!d) co_return;
    std::error_code ec;
    std::size_t n = co_await d->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t room = SHELL_OUTPUT_CAP - std::min(SHELL_OUTPUT_CAP, into->kept.size());
    into->kept.append(buf, std::min(n, room));
    into->dropped += n - std::min(n, room);
    if (ec == asio::error::operation_aborted) co_await rt::raise_cancelled();
    if (ec) co_return;
  }
}

std::string output_text(const Capture& c) {
  std::string text;
  text.reserve(c.kept.size());
  std::size_t i = 0;
  while (i < c.kept.size()) pytext::append_utf8(text, pytext::next_code_point(c.kept, i));
  if (c.dropped) text += "\n[Output truncated: " + std::to_string(c.dropped) + " more bytes were not kept.]";
  return text;
}

std::string seconds_text(double s) {
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  return pytext::py_float_str(s);
}

// Git must not take a folder the model wrote (HEAD, config, objects/, refs/) for a bare repository
// whose configuration names programs to run; passed through git's own environment settings.
std::map<std::string, std::optional<std::string>> shell_environment() {
  // Given as command-line configuration, these outrank every configuration file a project holds.
  auto env = git::config_environment(git::protective_settings());
  env["GIT_PAGER"] = "cat";
  return env;
}

// A private temporary folder for one sandboxed command, removed with this object.
struct SandboxTemp {
  fs::path path;
  SandboxTemp() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "zembra-sandbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~SandboxTemp() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  SandboxTemp(const SandboxTemp&) = delete;
  SandboxTemp& operator=(const SandboxTemp&) = delete;
};

// The write confinement of a sandboxed command; none where the kernel has no Landlock (said once
// in the log).
std::shared_ptr<landlock::WriteConfinement> sandbox_rules(const fs::path& root, const fs::path& temp) {
  std::vector<fs::path> writable = {root, "/dev/null"};
  if (!temp.empty()) writable.push_back(temp);
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    std::error_code ec;
    fs::create_directories(fs::path(home) / ".cache", ec);  // tools expect to keep caches there
    writable.push_back(fs::path(home) / ".cache");
  }
  auto rules = landlock::WriteConfinement::create(writable);
  if (!rules) return nullptr;  // sandbox_confinement() has said so in the log
  return std::make_shared<landlock::WriteConfinement>(std::move(*rules));
}

// Tells the user and the log what a sandboxed command changed of the guarded files; the sentence
// also goes to the command's output, so the model learns it too.
std::string report_sandbox_guard(const SandboxGuard::Outcome& outcome) {
  std::string report = sandbox_guard_report(outcome);
  if (report.empty()) return report;
  log()->warn("{}", report);
  cout(report, outcome.unrestorable.empty() ? "yellow" : "red");
  return report;
}

// Whether anything of the command's process group still runs, the shell itself included. Killed
// orphans stay as zombies until init reaps them; where /proc tells, they do not count.
bool group_has_members(const proc::Process& p) {
  if (!p.returncode()) return true;
  if (::kill(-p.pid(), 0) != 0) return false;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  if (ec) return true;
  for (; it != end; it.increment(ec)) {
    if (ec) return true;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == p.pid() && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// SIGTERM to the group, a grace period, then SIGKILL. True when the wait was cancelled: the group
// has then been killed at once and the caller passes the cancellation on.
asio::awaitable<bool> end_group(proc::Process& p) {
  p.send_signal(SIGTERM);
  const auto deadline = rt::now() + std::chrono::seconds(3);
  while (rt::now() < deadline && group_has_members(p)) {
    bool cancelled = false;
    try {
      if (p.returncode())
        co_await rt::sleep(std::chrono::milliseconds(20));
      else
        co_await p.wait_for(std::chrono::milliseconds(20));
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
    if (cancelled) {
      p.send_signal(SIGKILL);
      co_return true;
    }
  }
  if (group_has_members(p)) p.send_signal(SIGKILL);
  if (!p.returncode()) co_await p.wait_for(std::chrono::seconds(5));
  co_return false;
}

}  // namespace

asio::awaitable<Json> run_shell_command(std::string command, double timeout, bool sandboxed) {
  Json record = Json::object();
  record["command"] = command;
  record["stdout"] = "";
  record["stderr"] = "";
  record["returncode"] = nullptr;
  record["timed_out"] = false;
  record["error"] = nullptr;

  proc::Options options;
  options.argv = {"/bin/sh", "-c", command};
  options.cwd = project_root();
  options.env_overrides = shell_environment();
  std::optional<SandboxTemp> sandbox_temp;
  // The sandbox lets the command write in the project; what names later unasked commands it may not keep.
  std::shared_ptr<SandboxGuard> guard;
  // What the command leaves running is found among the orphans handed to us and ended: without a
  // PID namespace, whatever left its group; with one, bubblewrap's own init, which the outer
  // bubblewrap may leave behind for a moment when it reports the exit (its namespace goes with it).
  bool end_orphans = false;
  if (sandboxed) {
    sandbox_temp.emplace();
    const SandboxConfinement confinement = sandbox_confinement();
    for (auto& [name, value] : sandbox_environment_scrub()) options.env_overrides[name] = value;
    if (!sandbox_temp->path.empty())
      // The multiplexers' default sockets live under these too: a plain `tmux` finds no server.
      for (const char* name : {"TMPDIR", "TMP", "TEMP", "TMUX_TMPDIR", "SCREENDIR"})
        options.env_overrides[name] = sandbox_temp->path.string();
    if (confinement == SandboxConfinement::Bubblewrap) {
      const auto spec = sandbox_bwrap_spec(*options.cwd, sandbox_temp->path);
      options.argv = bwrap::arguments(bwrap::program(), spec, options.argv);
    } else {
      std::shared_ptr<landlock::WriteConfinement> rules;
      try {
        if (confinement == SandboxConfinement::Landlock) rules = sandbox_rules(*options.cwd, sandbox_temp->path);
      } catch (const std::exception& e) {
        // Rules the kernel refuses leave nothing to run under: the command does not run.
        record["error"] = std::string("Failed to start the command: ") + e.what();
        co_return record;
      }
      if (rules) options.confine = [rules] { return rules->restrict_calling_thread(); };
      options.new_session = true;
    }
    proc::become_child_subreaper();
    end_orphans = true;
    guard = co_await rt::run_blocking([root = *options.cwd] { return std::make_shared<SandboxGuard>(root); });
  }
  options.stdin_mode = proc::Stdio::Null;
  options.stdout_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Pipe;
  options.new_process_group = true;
  std::shared_ptr<proc::Process> p;
  try {
    p = std::make_shared<proc::Process>(proc::Process::start(options));
  } catch (const proc::SpawnError& e) {
    record["error"] = std::string("Failed to start the command: ") + e.what();
    co_return record;
  }
  // Read before the child is reaped: every descendant started at or after this.
  const unsigned long long started = end_orphans ? proc::start_ticks(p->pid()) : 0;
  auto end_leftovers = [&] {
    // Unconfined, what left the group lives on as before; only the zombies of ended orphans go.
    if (!end_orphans) return proc::reap_adopted_zombies();
    if (const std::size_t n = proc::end_adopted_orphans(started))
      log()->info("Ended {} process(es) that a sandboxed command left running.", n);
  };

  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  std::vector<rt::Task> readers;
  readers.push_back(rt::spawn(drain_pipe(p, false, out), "shell stdout"));
  readers.push_back(rt::spawn(drain_pipe(p, true, err), "shell stderr"));
  auto stop_readers = [&]() -> asio::awaitable<void> {
    co_await rt::wait_all_done(readers, std::chrono::seconds(2));
    for (auto& t : readers) t.cancel();
    co_await rt::wait_all_done(readers, std::chrono::seconds(2));
  };

  std::optional<int> rc;
  bool cancelled = false;
  try {
    rc = co_await p->wait_for(rt::from_seconds(timeout));
    if (!rc) {
      record["timed_out"] = true;
      record["error"] = "Command timed out after " + seconds_text(timeout) + " seconds";
      cancelled = co_await end_group(*p);
    } else {
      // Output still in the pipes arrives at once; a background child that keeps them open, or
      // any other, is ended with the rest of the group, so nothing outlives the command.
      co_await rt::wait_all_done(readers, std::chrono::milliseconds(200));
      if (group_has_members(*p)) cancelled = co_await end_group(*p);
    }
    // Before the guard looks, so nothing left behind can rewrite what it puts back.
    if (!cancelled) end_leftovers();
    if (!cancelled) co_await stop_readers();
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // The reset key: nothing of the command may go on running.
    p->send_signal(SIGKILL);
    for (auto& t : readers) t.cancel();
    if (!p->returncode()) co_await p->wait_for(std::chrono::seconds(5));
    end_leftovers();
    if (guard) report_sandbox_guard(guard->restore());  // a few small files: done here, not awaited
    throw rt::Cancelled{};
  }
  record["stdout"] = output_text(*out);
  record["stderr"] = output_text(*err);
  if (guard) {
    const std::string report = report_sandbox_guard(co_await rt::run_blocking([guard] { return guard->restore(); }));
    if (!report.empty())
      record["stderr"] = record["stderr"].get<std::string>() + (record["stderr"].get<std::string>().empty() ? "" : "\n") + report;
  }
  record["returncode"] = p->returncode() ? Json(*p->returncode()) : Json(nullptr);
  co_return record;
}

std::string canonicalize_command(std::string_view command) {
  const std::string trimmed = pytext::py_strip(command);
  std::string out;
  char quote = 0;
  bool after_blank = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    const bool was_after_blank = std::exchange(after_blank, false);
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (quote == '"') {
      if (c == '\\' && i + 1 < trimmed.size()) {
        out += c;
        c = trimmed[++i];
      } else if (c == '"') {
        quote = 0;
      }
    } else if (c == '\\' && i + 1 < trimmed.size()) {
      out += c;
      c = trimmed[++i];
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      if (!was_after_blank) out += ' ';
      after_blank = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace zembra

namespace zembra {

namespace {

// Repository instructions are a page or two; anything far larger is not meant for a prompt.
constexpr std::size_t AGENTS_FILE_LIMIT = std::size_t{1} << 20;

bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

std::string get_agents_file_contents(const fs::path& project_root) {
  const fs::path path = project_root / "AGENTS.md";
  try {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    // A link may point anywhere: only follow it while it stays inside the project.
    const fs::path real_root = fs::canonical(project_root);
    const fs::path real = fs::canonical(path);
    if (!inside(real_root, real)) {
      log()->warn("Ignoring {}: it leads out of the project.", path.string());
      return {};
    }
    const std::string bytes = pytext::read_file(real, AGENTS_FILE_LIMIT);
    if (!pytext::is_valid_utf8(bytes)) {
      log()->warn("Ignoring {}: it is not UTF-8 text.", path.string());
      return {};
    }
    return pytext::py_strip(pytext::universal_newlines(bytes));
  } catch (const std::exception& e) {
    log()->warn("Unable to read {}: {}", path.string(), e.what());
    return {};
  }
}

std::string print_clarification(const nlohmann::ordered_json& clarification) {
  auto text_of = [](const nlohmann::ordered_json& entry, const char* key) -> std::string {
    if (!entry.is_object()) return {};
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string out;
  if (!clarification.is_array()) return out;
  std::size_t i = 0;
  for (const auto& entry : clarification) {
    ++i;
    if (i > 1) out += "\n\n";
    out += "Q" + std::to_string(i) + ": " + text_of(entry, "question") + "\nA" + std::to_string(i) + ": " +
           text_of(entry, "answer");
  }
  return out;
}

}  // namespace zembra
