/*
 * Gives commands and model tools their shared services: output and the prompt, small state files,
 * command-line parsing, shell runs and prompt text. Output and project_root() work without a
 * session too, falling back to standard output and the current folder. A shell run goes from
 * shell_run_record, which sets up the record, through run_shell_command, which fills it, to
 * sandbox_refusal, which recognises a refused start by its text. The file and download helpers
 * turn failed reads, writes and requests into empty or false results.
 */
#include "common/utils.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <memory>

#include "common/utils_editor.hpp"
#include "foundation/deployment.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "foundation/zembra_folder.hpp"
#include "platform/git/git.hpp"
#include "platform/process/process.hpp"
#include "platform/text/pytext.hpp"
#include "platform/web/http.hpp"
#include "sandbox/confined_run.hpp"
#include "sandbox/sandbox_guard.hpp"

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

// Example: values {"a":{"x":1}} with defaults {"a":{"x":0,"y":2},"b":3} become
// {"a":{"x":1,"y":2},"b":3}. Only missing keys are filled, so an explicit null or a value of
// another type is kept.
nlohmann::ordered_json apply_defaults(nlohmann::ordered_json values, nlohmann::ordered_json defaults) {
  if (!values.is_object() || !defaults.is_object()) return values;
  for (auto& [key, default_value] : defaults.items()) {
    auto it = values.find(key);
    if (it == values.end()) {
      // Adding to an ordered_json can move its members, so `it` must not be used after this.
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
  // Works on code points, so that is_space judges whole characters and not single UTF-8 bytes.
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
      // A quote opens a word even if nothing follows, so "" yields an empty parameter. It does not
      // end a word either: ab"c d" gives the one word abc d.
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

std::string seconds_text(double s) {
  if (s == static_cast<double>(static_cast<long long>(s))) return std::to_string(static_cast<long long>(s));
  return pytext::py_float_str(s);
}

// Git must not take a folder the model wrote (HEAD, config, objects/, refs/) for a bare repository
// whose configuration names programs to run; passed through git's own environment settings.
std::map<std::string, std::optional<std::string>> shell_environment() {
  // Given as command-line configuration, these outrank every configuration file a project holds.
  auto env = git::config_environment(git::protective_settings());
  // Takes precedence over a core.pager setting, so git output is not held back by a pager waiting
  // for keys.
  env["GIT_PAGER"] = "cat";
  return env;
}

}  // namespace

Json shell_run_record(const std::string& command) {
  Json record = Json::object();
  record["command"] = command;
  record["stdout"] = "";
  record["stderr"] = "";
  record["returncode"] = nullptr;
  record["timed_out"] = false;
  record["error"] = nullptr;
  return record;
}

asio::awaitable<Json> run_shell_command(std::string command, double timeout, bool sandboxed) {
  // Made before the command is moved into the request below; each early return hands back this
  // record with empty outputs and a null return code.
  Json record = shell_run_record(command);

  ShellRunRequest request;
  request.command = std::move(command);
  request.cwd = project_root();
  request.env_overrides = shell_environment();
  request.timeout = rt::from_seconds(timeout);
  request.sandboxed = sandboxed;
  request.output_cap = SHELL_OUTPUT_CAP;
  const ShellRunResult run = co_await run_shell(std::move(request));
  // The refusal flags are tested in turn and the first one set gives the error. A new one also
  // needs its sentence in sandbox_refusal, or refused_by_guard will miss it.
  if (run.guard_refusal) {
    record["error"] = std::string(SANDBOX_GUARD_REFUSAL);
    co_return record;
  }
  if (run.kept_refusal) {
    record["error"] = std::string(KEPT_FOLDERS_REFUSAL);
    co_return record;
  }
  if (run.secret_refusal) {
    record["error"] = std::string(SECRET_LINKS_REFUSAL);
    co_return record;
  }
  if (run.cover_refusal) {
    record["error"] = std::string(SECRET_COVER_REFUSAL);
    co_return record;
  }
  if (run.unjudged_refusal) {
    record["error"] = std::string(SECRET_UNJUDGED_REFUSAL);
    co_return record;
  }
  if (run.start_error) {
    record["error"] = *run.start_error;
    co_return record;
  }
  // Unlike the refusals, a time-out does not return here: what the run captured of the command's
  // output still goes into the record.
  if (run.timed_out) {
    record["timed_out"] = true;
    record["error"] = "Command timed out after " + seconds_text(timeout) + " seconds";
  }
  record["stdout"] = run.out;
  record["stderr"] = run.err;
  record["returncode"] = run.returncode ? Json(*run.returncode) : Json(nullptr);
  co_return record;
}

std::string_view sandbox_refusal(const Json& record) {
  const auto error = record.find("error");
  if (error == record.end() || !error->is_string()) return {};
  // Compares whole sentences, so a time-out message is not taken for a refusal. The result views
  // the constant and not the record's text, so it may outlive the record.
  for (std::string_view sentence : {SANDBOX_GUARD_REFUSAL, KEPT_FOLDERS_REFUSAL, SECRET_LINKS_REFUSAL,
                                     SECRET_COVER_REFUSAL, SECRET_UNJUDGED_REFUSAL})
    if (error->get_ref<const std::string&>() == sentence) return sentence;
  return {};
}

bool refused_by_guard(const Json& record) { return !sandbox_refusal(record).empty(); }

// Copies the text while tracking the open quote. With three blanks after git, git   commit -m "a
// b" becomes git commit -m "a  b": the run outside quotes shrinks to one blank, the two inside
// stay. Line breaks within the text are not blanks here and stay, since they separate commands.
std::string canonicalize_command(std::string_view command) {
  const std::string trimmed = pytext::py_strip(command);
  std::string out;
  char quote = 0;
  bool after_blank = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    // Reads and clears the flag together, so whatever is not a blank ends the run.
    const bool was_after_blank = std::exchange(after_blank, false);
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (quote == '"') {
      // Copies the backslash with its partner, so an escaped quote does not close the string. In
      // single quotes, above, a backslash is an ordinary character, as in the shell.
      if (c == '\\' && i + 1 < trimmed.size()) {
        out += c;
        c = trimmed[++i];
      } else if (c == '"') {
        quote = 0;
      }
    } else if (c == '\\' && i + 1 < trimmed.size()) {
      // The escaped character is copied without being examined: an escaped blank is part of a
      // word, and a plain blank after it is still written.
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

// Compares component by component, so /a/project is not inside /a/proj although the text begins
// alike; the root itself counts as inside. Both paths must be canonical, because ".." and links
// are not resolved here.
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
    // symlink_status looks at the link itself: no entry at all returns quietly, while a dangling
    // link goes on to canonical(), which throws and is logged.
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
    // Values that are not texts appear as JSON, so the number 5 reads "5" and true reads "true".
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string out;
  if (!clarification.is_array()) return out;
  std::size_t i = 0;
  for (const auto& entry : clarification) {
    // Counts every entry, so one that is not a map still takes its number, with empty question and
    // answer.
    ++i;
    if (i > 1) out += "\n\n";
    out += "Q" + std::to_string(i) + ": " + text_of(entry, "question") + "\nA" + std::to_string(i) + ": " +
           text_of(entry, "answer");
  }
  return out;
}

}  // namespace zembra
