#include "config/settings_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>

#include <unistd.h>

#include "common/utils.hpp"
#include "config/settings_defaults.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/files/user_home.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::config {

namespace fs = std::filesystem;

namespace {

auto root_log() { return logger::root(); }

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// `path` with every link along it followed, also a last link that points nowhere.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return {};
  for (int hops = 0; hops < 40; ++hops) {
    p = fs::weakly_canonical(p, ec);
    if (ec) return {};
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return {};
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return {};  // a loop of links
}

// True when `path`, with every link followed, lies inside the folder `root`.
bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path target = resolved(path);
  if (target.empty()) return false;
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty()) continue;  // a trailing separator
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

// The whole file as text; throws pyjson::ReadError when it cannot be read or is not UTF-8. With
// `confine`, a file that a link takes out of that folder counts as unreadable: its contents
// belong to somebody else and are never read, shown or copied.
std::string read_text(const fs::path& path, const std::optional<fs::path>& confine = std::nullopt) {
  if (confine && !resolves_inside(*confine, path))
    throw pyjson::ReadError(path.string() + " links to a file outside the project");
  std::string bytes;
  try {
    bytes = pytext::read_file(path);
  } catch (const pytext::FileError& e) {
    throw pyjson::ReadError(e.what());
  }
  if (!pytext::is_valid_utf8(bytes)) throw pyjson::ReadError("'utf-8' codec can't decode the file " + path.string());
  return bytes;
}

// The bytes of a regular file, with the same confinement as read_text but no UTF-8 check.
std::string read_text_bytes(const fs::path& path, const std::optional<fs::path>& confine) {
  if (confine && !resolves_inside(*confine, path))
    throw pyjson::ReadError(path.string() + " links to a file outside the project");
  return pytext::read_file(path);
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// True when a file is present at `path` but cannot be read as text: such a file is never written
// over, so nothing the user has is lost because this program could not read it. With `confine`,
// a link out of that folder also counts, dangling or not: nothing is ever written through it.
bool present_but_unreadable(const fs::path& path, const std::optional<fs::path>& confine = std::nullopt) {
  if (confine && is_link(path) && !resolves_inside(*confine, path)) return true;
  if (!exists_at(path)) return false;
  try {
    read_text(path, confine);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// Where a save of ~/.zembra.json writes: through a link to the file it names, so a dotfiles
// manager's link stays a link and its target is replaced atomically beside itself.
fs::path write_target(const fs::path& path) {
  if (!is_link(path)) return path;
  fs::path target = resolved(path);
  if (target.empty()) throw std::runtime_error("cannot follow the link " + path.string());
  return target;
}

// Copies a file that is about to be replaced by defaults to "<path>.bak", or to "<path>.bak.N"
// with the first free N when earlier back-ups exist, so no back-up is ever overwritten. Returns
// the backup path, or nullopt when the copy failed (logged).
std::optional<fs::path> back_up(const fs::path& path, const std::string& content) {
  constexpr int kMaxBackups = 1000;
  for (int n = 0; n < kMaxBackups; ++n) {
    fs::path bak = path;
    bak += n == 0 ? std::string(".bak") : ".bak." + std::to_string(n);
    // The same bad content is read again by every command and goal: one back-up of it is enough.
    try {
      if (!is_link(bak) && fs::is_regular_file(bak) && fs::file_size(bak) == content.size() &&
          pytext::read_file(bak, content.size() + 1) == content)
        return bak;
    } catch (const std::exception&) {
      // An unreadable back-up is left alone; the next free name is tried.
    }
    try {
      if (pytext::create_seed_file(bak, content, 0600)) return bak;
    } catch (const std::exception& e) {
      root_log()->error("Unable to back up {} to {}: {}", path.string(), bak.string(), e.what());
      return std::nullopt;
    }
  }
  root_log()->error("Unable to back up {}: {} back-ups exist already", path.string(), kMaxBackups);
  return std::nullopt;
}

std::string backup_note(const std::optional<fs::path>& bak) {
  return bak ? " A copy of the file was saved as `" + bak->string() + "`." : std::string();
}

// What went wrong, for a message that names the file itself: the system's reason for a failed
// read or write ("Read-only file system"), else the error's own text.
std::string failure_cause(const std::exception& e) {
  if (const auto* file_error = dynamic_cast<const pytext::FileError*>(&e); file_error && file_error->code())
    return file_error->code().message();
  return e.what();
}

fs::path project_config_path() { return get_project_state().project_root / std::string(env::PROJECT_RC_FILE); }

}  // namespace

std::vector<std::string> validate_project_config(Json& config) {
  std::vector<std::string> problems;
  const Json& defaults = DEFAULT_PROJECT_CONFIG();
  auto shown = [](const Json& value) { return pyjson::dumps_default(value); };
  auto reset = [&](Json& slot, const Json& fallback, const std::string& name, const char* expected) {
    std::string text = shown(slot);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    problems.push_back("\"" + name + "\" should be " + expected + ", not " + text);
    slot = fallback;
  };
  for (const char* block : {"linting", "testing", "building"}) {
    Json& value = config[block];
    if (!value.is_object()) {
      reset(value, defaults.at(block), block, "a map");
      continue;
    }
    for (const auto& [key, fallback] : defaults.at(block).items()) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      const bool fits = fallback.is_boolean() ? it->is_boolean() : it->is_string();
      if (!fits) reset(*it, fallback, std::string(block) + "." + key, fallback.is_boolean() ? "true or false" : "a text");
    }
  }
  if (!config["auto_commit"].is_boolean()) reset(config["auto_commit"], defaults.at("auto_commit"), "auto_commit", "true or false");
  Json& rate = config["dev_rate"];
  if (!rate.is_null() && !(rate.is_number() && !rate.is_boolean() && std::isfinite(rate.get<double>()) && rate.get<double>() >= 0))
    reset(rate, defaults.at("dev_rate"), "dev_rate", "a number of 0 or more");
  Json& ignore = config["ignore_files"];
  const bool names = ignore.is_array() && std::all_of(ignore.begin(), ignore.end(), [](const Json& v) { return v.is_string(); });
  // null reads as "no ignore files".
  if (!names && !ignore.is_null())
    reset(ignore, defaults.at("ignore_files"), "ignore_files", "a list of file names");
  return problems;
}

Json& load_project_config() {
  ProjectState& project = get_project_state();
  const fs::path path = project.project_root / std::string(env::PROJECT_RC_FILE);
  const std::string shown = path.string();
  Json config = DEFAULT_PROJECT_CONFIG();

  std::error_code stat_error;
  const bool present = fs::exists(path, stat_error) || (is_link(path) && !resolves_inside(project.project_root, path));
  if (present || stat_error) {
    try {
      // A path that cannot even be looked at (no permission on the folder) is a read failure.
      if (stat_error) throw std::filesystem::filesystem_error("cannot access the file", path, stat_error);
      const std::string content = read_text(path, project.project_root);
      if (!pytext::py_strip(content).empty()) {
        Json parsed;
        bool parsed_ok = true;
        try {
          parsed = pyjson::loads(content);
        } catch (const pyjson::ParseError& e) {
          parsed_ok = false;
          root_log()->error("Error parsing project config file {}: {}", shown, e.what());
          cout("Error parsing `" + shown + "`, using default settings." + backup_note(back_up(path, content)), "red");
        }
        if (parsed_ok) {
          if (!parsed.is_object()) {
            root_log()->error("Project config file {} must contain a JSON object (dictionary), but found {}.", shown,
                              pyjson::py_type_name(parsed));
            cout("`" + shown + "` is malformed, using default settings." + backup_note(back_up(path, content)), "red");
          } else {
            config = apply_defaults(std::move(parsed), DEFAULT_PROJECT_CONFIG());
            for (const auto& problem : validate_project_config(config))
              cout("`" + shown + "`: " + problem + "; the default is used.", "yellow");
          }
        }
      }
    } catch (const std::exception& e) {
      root_log()->error("Error reading project config file {}: {}", shown, e.what());
      cout("Error reading `" + shown + "`, using default settings.", "red");
      config = DEFAULT_PROJECT_CONFIG();
    }
  }

  project.project_config = std::move(config);
  Json& stored = *project.project_config;

  try {
    const Json none = Json::array();
    auto it = stored.find("ignore_files");
    project.ignore = load_ignore_files(it != stored.end() ? *it : none, project.project_root);
  } catch (const std::exception& e) {
    root_log()->warn("Error loading ignore files via load_ignore_files: {}", e.what());
    project.ignore = {};
  }
  return stored;
}

bool save_project_config(const Json& config) {
  const fs::path path = project_config_path();  // outside the guard: no session reaches the caller
  try {
    const fs::path root = get_project_state().project_root;
    if (present_but_unreadable(path, root))
      throw std::runtime_error("the existing file cannot be read, so it is left unchanged");
    std::string text = pyjson::dumps_indent2(config);
    // A link inside the project is replaced by the file itself, as before.
    pytext::atomic_write_file(path, text);
    get_project_state().project_config = config;
    return true;
  } catch (const std::exception& e) {
    root_log()->error("Error saving project config file {}: {}", path.string(), e.what());
    // The line says only that it failed; the log above keeps the file and the cause.
    cout("\nFailed to save project configuration.", "yellow");
    return false;
  }
}

fs::path user_settings_path() {
  // Never a relative HOME: it would read the settings, trust answers included, from the project.
  const fs::path dir = user_home::home_folder();
  if (dir.empty()) throw std::runtime_error("Could not determine the home folder.");
  return dir / std::string(env::USER_SETTINGS_FILE);
}

std::optional<Json> load_user_settings() {
  const fs::path path = user_settings_path();
  if (!exists_at(path)) return std::nullopt;
  const std::string name(env::USER_SETTINGS_FILE);
  std::string content;
  try {
    content = read_text(path);
  } catch (const std::exception& e) {
    // Not overwritten by the save that follows (see save_user_settings): defaults in memory only.
    root_log()->error("Unable to read user settings {}: {}", path.string(), e.what());
    cout("\nError reading " + name + "; using default settings. The file is left unchanged.", "red");
    return std::nullopt;
  }
  const std::string trimmed = pytext::py_strip(content);
  if (trimmed.empty()) return std::nullopt;
  Json parsed;
  try {
    parsed = pyjson::loads(trimmed);
  } catch (const pyjson::ParseError&) {
    // The start-up save writes the defaults over this file: keep a copy first.
    cout("\nError loading " + name + ": Invalid JSON format." + backup_note(back_up(path, content)), "red");
    return std::nullopt;
  }
  if (!parsed.is_object())
    cout("\n" + name + " does not hold a JSON object; default settings are used." + backup_note(back_up(path, content)),
         "red");
  return parsed;
}

Json ensure_default_user_settings(Json user_settings) {
  if (!user_settings.is_object()) user_settings = Json::object();
  return apply_defaults(std::move(user_settings), DEFAULT_USER_SETTINGS());
}

bool save_user_settings(const Json& settings) {
  fs::path path;
  try {
    path = user_settings_path();
    if (present_but_unreadable(path))
      throw std::runtime_error("the file there cannot be read");
    path = write_target(path);
    pytext::atomic_write_file(path, pyjson::dumps_indent2(settings), 0600);
    return true;
  } catch (const std::exception& e) {
    root_log()->error("Unable to save user settings:\n{}{}", path.empty() ? "" : path.string() + ": ", e.what());
    report_user_settings_not_saved(path, failure_cause(e));
    return false;
  }
}

void report_user_settings_not_saved(const fs::path& path, std::string_view cause) {
  // The log may be as unwritable as the settings (a read-only home): the screen always says it.
  std::string text = "\nCould not save your settings";
  if (!path.empty()) text += " to " + path.string();
  std::string reason(cause);
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  cout(text + ": " + reason + ". The file keeps its former content.", "red");
}

namespace {

// Applies the line rules to one line; returns the pattern or an empty text.
std::string pattern_of(std::string_view line) {
  std::string s = pytext::py_strip(line);
  if (s.empty() || s[0] == '#') return {};
  if (auto hash = s.find('#'); hash != std::string::npos) s = pytext::py_strip(std::string_view(s).substr(0, hash));
  return s;
}

void read_patterns(const fs::path& path, const std::optional<fs::path>& confine, std::vector<std::string>& out,
                   std::unordered_set<std::string>& seen) {
  std::string data;
  try {
    // Regular files only, size-capped, never out of the project: unreadable files are skipped.
    data = read_text_bytes(path, confine);
  } catch (const std::exception&) {
    return;
  }
  std::size_t line_start = 0;
  while (line_start < data.size()) {
    std::size_t line_end = data.find('\n', line_start);
    if (line_end == std::string::npos) line_end = data.size();
    std::string_view raw = std::string_view(data).substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // Universal newlines: a lone "\r" also ends a line (empty pieces are skipped anyway).
    if (!pytext::is_valid_utf8(raw)) return;  // undecodable: stop reading this file
    std::size_t start = 0;
    while (start <= raw.size()) {
      std::size_t end = raw.find('\r', start);
      if (end == std::string::npos) end = raw.size();
      std::string pattern = pattern_of(raw.substr(start, end - start));
      if (!pattern.empty() && seen.insert(pattern).second) out.push_back(std::move(pattern));
      start = end + 1;
    }
  }
}

}  // namespace

std::vector<std::string> load_ignore_files(const Json& ignore_files, std::optional<fs::path> project_root) {
  if (ignore_files.is_null()) return {};
  if (!ignore_files.is_array())
    throw std::invalid_argument("ignore_files must be a list of file names, not " + pyjson::py_type_name(ignore_files));
  std::vector<std::string> names;
  for (const auto& element : ignore_files) {
    if (!element.is_string())
      throw std::invalid_argument("expected str, bytes or os.PathLike object, not " + pyjson::py_type_name(element));
    names.push_back(element.get<std::string>());
  }
  return load_ignore_files(names, std::move(project_root));
}

std::vector<std::string> load_ignore_files(const std::vector<std::string>& ignore_files,
                                           std::optional<fs::path> project_root) {
  std::vector<std::string> result;
  if (ignore_files.empty()) return result;
  std::unordered_set<std::string> seen;
  const fs::path base = project_root ? *project_root : fs::current_path();
  for (const auto& name : ignore_files) {
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    fs::path path(name);
    if (!path.is_absolute()) path = base / path;
    if (!exists_at(path)) continue;
    // A name inside the project never leads out of it through a link.
    std::optional<fs::path> confine;
    fs::path lexical = fs::path(name).lexically_normal();
    if (!lexical.is_absolute() && (lexical.empty() || *lexical.begin() != "..")) confine = base;
    read_patterns(path, confine, result, seen);
  }
  return result;
}

}  // namespace zembra::config
