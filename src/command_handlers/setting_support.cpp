/*
 * Holds the shared work of the setting commands: trimming arguments, turning JSON values into
 * status text, guarding saves, and running a whole on/off/set/clear command on one block. Both
 * save functions first ask why_not_replaceable() about the target file and reach the config store
 * only when it gives no reason. command_block_cmd() makes sure the block exists, edits it inside
 * the loaded configuration, saves the whole configuration, and prints success only when the save
 * returned true.
 */
#include "command_handlers/setting_support.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "config/settings_store.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {

namespace fs = std::filesystem;

namespace {

auto root_log() { return logger::root(); }

// Settings files are small; anything larger is not taken for one.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Why a present file may not be written over, or nullopt when it may (missing, blank, or a JSON
// object). The file is opened without blocking, so a FIFO planted under the name cannot hang us.
std::optional<std::string> why_not_replaceable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file has no content to lose, so it may be created. Other errors, such as a denied
    // directory, do not prove that it is absent and refuse the save.
    if (errno == ENOENT) return std::nullopt;
    return "the file cannot be examined";
  }
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsBytes) return "the file is too large";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "the file cannot be read";
  std::string bytes;
  // The name may point to something else by now than when stat looked, so the type is checked
  // again on the descriptor that is really read.
  bool read_ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[16384];
  while (read_ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried and must be tested before the general error case. After it, a
    // negative count marks a failure and 0 is the normal end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after the size check, so the limit is applied again to what was read.
    // Exactly 1048576 bytes still pass, and the buffer never holds more than one 16384-byte chunk
    // beyond that.
    if (bytes.size() > kMaxSettingsBytes) {
      ::close(fd);
      return "the file is too large";
    }
  }
  ::close(fd);
  if (!read_ok) return "the file cannot be read";
  if (!pytext::is_valid_utf8(bytes)) return "the file is not UTF-8 text";
  // A blank file would fail as JSON, so it is let through before the parser sees it.
  if (pytext::py_strip(bytes).empty()) return std::nullopt;
  // The same reader the loaders use, so "could be loaded" and "may be replaced" never disagree.
  try {
    // Valid JSON is not enough: a file holding [] or 3 parses but is refused, because it is no
    // settings map.
    if (pyjson::loads(bytes).is_object()) return std::nullopt;
    return "the file does not hold a JSON object";
  } catch (const std::exception&) {
    return "the file could not be parsed";
  }
}

}  // namespace

std::vector<std::string> stripped_params(const Params& params) {
  std::vector<std::string> out;
  if (!params) return out;
  out.reserve(params->size());
  for (const auto& p : *params) out.push_back(pytext::py_strip(p));
  return out;
}

std::string enabled_text(const Json& block, std::string_view key) {
  if (!block.is_object()) return "False";
  auto it = block.find(std::string(key));
  // Reading the value with get<bool>() would throw on a hand-edited number or text, so py_truthy
  // judges it instead.
  return (it != block.end() && pyjson::py_truthy(*it)) ? "True" : "False";
}

std::string command_text(const Json& block, std::string_view key) {
  if (!block.is_object()) return {};
  auto it = block.find(std::string(key));
  if (it == block.end() || !pyjson::py_truthy(*it)) return {};
  if (it->is_string()) return pytext::py_strip(it->get<std::string>());
  // get<std::string>() would throw on a number, list or map, so such a value is written out as
  // JSON.
  return pyjson::dumps_default(*it);
}

bool save_project_setting(const Json& config) {
  const fs::path path = get_project_state().project_root / std::string(env::PROJECT_RC_FILE);
  if (auto reason = why_not_replaceable(path)) {
    root_log()->error("Error saving project config file {}: {}, so it is left unchanged", path.string(), *reason);
    cout("\nFailed to save project configuration: " + *reason + " (" + path.string() +
             "), so it is left unchanged. Correct or remove the file, then try again.",
         "yellow");
    return false;
  }
  return config::save_project_config(config);
}

bool save_user_setting(const Json& settings) {
  std::optional<std::string> reason;
  fs::path path;
  // Finding the path can itself throw. The exception text then becomes the reason and `path` stays
  // empty, so this case takes the same refusal route as an unsuitable file.
  try {
    path = config::user_settings_path();
    reason = why_not_replaceable(path);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (reason) {
    root_log()->error("Unable to save user settings:\n{} is left unchanged: {}", path.string(), *reason);
    config::report_user_settings_not_saved(path, *reason);
    return false;
  }
  return config::save_user_settings(settings);
}

// --- one shell command in a block (/building, /testing) ----------------------------------------

namespace {

std::string usage_line(const CommandBlockWords& w) {
  return "Usage: " + std::string(w.command) + " <on|off|set|clear|status> [\"" + std::string(w.usage_argument) +
         "\"]";
}

// operator[] adds a null entry when the key is missing, which ensure_command_block() then replaces
// with a full block. `config` must be an object or null, since other types throw here.
Json& block_of(Json& config, const CommandBlockWords& w) { return config[std::string(w.key)]; }

}  // namespace

Json& ensure_command_block(Json& config, const CommandBlockWords& words) {
  Json& block = block_of(config, words);
  if (!block.is_object()) {
    block = Json::object();
    block["enabled"] = false;
    block["command"] = "";
    return config;
  }
  // Existing values are kept: {"command": "make"} only gains "enabled": false.
  if (!block.contains("enabled")) block["enabled"] = false;
  if (!block.contains("command")) block["command"] = "";
  return config;
}

void print_command_block_status(const Json& config, const CommandBlockWords& words) {
  // The status is read from a copy that starts empty, so a missing or malformed block prints
  // "enabled: False" and "command: (none)" and `config` stays unchanged.
  Json block = Json::object();
  if (auto it = config.find(std::string(words.key)); it != config.end() && it->is_object()) block = *it;
  const std::string command = command_text(block, "command");
  cout("\n" + std::string(words.title) + " status:", "bold");
  cout("  enabled: " + enabled_text(block, "enabled"));
  cout("  command: " + (command.empty() ? std::string("(none)") : command));
  cout("\n" + usage_line(words), "default");
}

void command_block_cmd(const CommandBlockWords& words, const Params& params) {
  // `config` refers to the object the loader returned and is no copy, so the edits below change
  // that object before anything is saved.
  Json& config = ensure_command_block(config::load_project_config(), words);
  const std::vector<std::string> args = stripped_params(params);
  if (args.empty()) {
    print_command_block_status(config, words);
    return;
  }
  // Only the subcommand is lowered, so "SET" works while the words of the shell command keep their
  // case.
  const std::string sub = editor_text::lower(args[0]);
  const std::string title(words.title);
  const std::string noun(words.lower_noun);
  if (sub == "status") {
    print_command_block_status(config, words);
  } else if (sub == "on" || sub == "off") {
    // The stored command is left alone, so turning the block off and on again brings the same
    // command back.
    block_of(config, words)["enabled"] = sub == "on";
    if (save_project_setting(config)) cout("\n" + title + (sub == "on" ? " enabled." : " disabled."), "green");
  } else if (sub == "set") {
    const std::string command_word(words.command);
    if (args.size() == 1) {
      cout("\nError: " + command_word + " set requires a command. Usage: " + command_word + " set [\"" +
               std::string(words.usage_argument) + "\"]",
           "red");
      return;
    }
    // The words after "set" are joined by single spaces: "set", "make", "-j4" gives "make -j4".
    // White space around each word is already gone, so spacing at the edges of an argument is not
    // kept.
    std::string joined;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (i > 1) joined += ' ';
      joined += args[i];
    }
    // Blank arguments pass the count check above: two empty ones join to a single space, which
    // becomes empty here and is refused.
    const std::string command = pytext::py_strip(joined);
    if (command.empty()) {
      cout("\nError: The " + noun + " command cannot be empty.", "red");
      return;
    }
    Json& block = block_of(config, words);
    block["command"] = command;
    // Setting a command also switches the block on, so no separate "on" is needed.
    block["enabled"] = true;
    if (save_project_setting(config)) cout("\nSaved " + noun + " command: " + command, "green");
  } else if (sub == "clear") {
    // The block stays in the configuration with both keys reset; it is not removed.
    Json& block = block_of(config, words);
    block["enabled"] = false;
    block["command"] = "";
    if (save_project_setting(config))
      cout("\nCleared " + noun + " command and disabled " + noun + ".", "green");
  } else {
    cout("\nError: Unknown subcommand '" + sub + "'. " + usage_line(words), "red");
  }
}

}  // namespace zembra::command_handlers
