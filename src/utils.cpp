#include "utils.hpp"

#include <iostream>

#include "deployment.hpp"
#include "env.hpp"
#include "logger.hpp"
#include "platform/http.hpp"
#include "platform/pytext.hpp"
#include "state.hpp"
#include "ui.hpp"
#include "utils_editor.hpp"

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
    fs::create_directories(path.parent_path());
    pytext::atomic_write_file(path, text);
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

}  // namespace zembra
