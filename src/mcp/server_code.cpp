#include "mcp/server_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

#include "mcp/stdio_transport.hpp"
#include "platform/crypto/file_hash.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/process/program_lookup.hpp"
#include "sandbox/sandbox_confinement.hpp"

namespace zembra::mcp {

namespace {

namespace fs = std::filesystem;

// Where execvp looks when the environment has no PATH (as proc::Process::start does).
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

using Components = std::vector<std::string>;

// The names of a path, without empty and "." ones (".." kept: it is resolved where it stands).
Components names_of(const fs::path& path) {
  Components out;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") out.push_back(name);
  }
  return out;
}

std::string joined(const Components& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

// The names of `path` (absolute) beneath the folder `base`, compared name by name as written;
// none when it does not lie there.
std::optional<Components> beneath(const fs::path& path, const fs::path& base) {
  const Components p = names_of(path), b = names_of(base);
  if (!path.is_absolute() || p.size() < b.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i] || b[i] == "..") return std::nullopt;
  return Components(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

// A folder whose files a server may run and that commands run without asking may change: the
// project, the user's cache. Known as given and with its own links resolved (a path may be
// written either way), and by identity where neither text matches (a bind mount, a second route).
struct CodePlace {
  fs::path given;
  fs::path real;
  std::string prefix;  // before the names beneath it in the record
  std::optional<::platform::rooted_fs::Root> root;  // opened when first read
  CodePlace(const fs::path& folder, std::string record_prefix)
      : given(folder.lexically_normal()), prefix(std::move(record_prefix)) {
    std::error_code ec;
    real = fs::weakly_canonical(folder, ec);
    if (ec) real = given;
  }
  std::optional<Components> inside(const fs::path& absolute) const {
    if (auto names = beneath(absolute, given)) return names;
    return beneath(absolute, real);
  }
  const ::platform::rooted_fs::Root& opened() {
    if (!root) root.emplace(given);
    return *root;
  }
};

bool has_parent_step(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

struct Located {
  std::size_t place;
  Components names;
};

// The places commands run without approval may write, the one list both confinements use: the
// project (as given), then the others (the user's cache). Paths beneath those are recorded under
// their whole path, which no project path (relative) can be.
std::vector<CodePlace> code_places(const fs::path& project_root) {
  std::vector<CodePlace> places;
  places.emplace_back(project_root, "");
  const std::vector<fs::path> writable = sandbox_writable_places(project_root).folders;
  for (std::size_t i = 1; i < writable.size(); ++i) {
    const fs::path place = writable[i].lexically_normal();
    places.emplace_back(place, place.string() + "/");
  }
  return places;
}

// Where `absolute` lies as written (no "..": a link on the way is followed hop by hop later),
// the deepest place holding it (the names empty for a place itself).
std::optional<Located> written_place(const std::vector<CodePlace>& places, const fs::path& absolute) {
  if (has_parent_step(absolute)) return std::nullopt;
  std::optional<Located> found;
  for (std::size_t i = 0; i < places.size(); ++i)
    if (auto names = places[i].inside(absolute); names && (!found || names->size() < found->names.size()))
      found = Located{i, std::move(*names)};
  return found;
}

// Where the kernel's resolution of `path` ends, by identity (device and inode along the route):
// a bind mount of the project, or a link outside that leads into it, is the project.
std::optional<Located> resolved_place(const std::vector<CodePlace>& places, const fs::path& path) {
  std::vector<fs::path> folders;
  for (const auto& place : places) folders.push_back(place.given);
  const auto found = program_lookup::place(path, folders);
  if (found.where != program_lookup::Placement::Where::inside) return std::nullopt;
  return Located{found.folder, names_of(found.rest)};
}

// Where a file a definition names lies: as written, else as the kernel resolves it. None for a
// place itself.
std::optional<Located> locate(const std::vector<CodePlace>& places, const fs::path& path) {
  auto found = written_place(places, path);
  if (!found) found = resolved_place(places, path);
  if (!found || found->names.empty()) return std::nullopt;
  return found;
}

// Whether a link's relative text, read in the folder `depth` names below the root, climbs out of
// it as written.
bool climbs_out(const Components& text, std::size_t depth) {
  for (const auto& name : text) {
    if (name != "..") {
      ++depth;
    } else if (depth == 0) {
      return true;
    } else {
      --depth;
    }
  }
  return false;
}

std::string contents_digest(const ::platform::rooted_fs::Root& root, const std::string& rel, const struct stat& st) {
  using ::platform::file_hash::sha256_hex;
  if (!S_ISREG(st.st_mode)) return "other";
  // Too big to read: its size and the time its inode last changed, which every write sets and no
  // process can set back (a modification time can be). Records made with the modification time
  // were written "large:" and so ask once more.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_CODE_FILE_BYTES)
    return "large-changed:" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  return "sha256:" + sha256_hex(root.read(rel, MAX_CODE_FILE_BYTES));
}

// Records what lies at `names` in a place, following its links one at a time (each read beneath
// the place's root without following any, so nothing swapped in meanwhile leads a read outside):
// each link under its own path by its text, and the file they lead to by its contents. A link
// that leaves the place as written is recorded, and the walk goes on only where the kernel's
// resolution of it ends in one of the places (the other one, or back in this one). A folder at
// the end is not recorded.
void record_code(std::vector<CodePlace>& places, Located start, std::map<std::string, std::string>& digests) {
  using ::platform::file_hash::sha256_hex;
  std::size_t at = start.place;
  std::deque<std::string> rest(start.names.begin(), start.names.end());
  Components done;  // the names resolved so far: no link among them
  int hops = 0;
  auto key = [&](const Components& names) { return places[at].prefix + joined(names); };
  auto with_rest = [&] {
    Components all = done;
    all.insert(all.end(), rest.begin(), rest.end());
    return key(all);
  };
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      if (done.empty()) return;  // climbs out of the place
      done.pop_back();
      continue;
    }
    done.push_back(std::move(name));
    const std::string here = joined(done);
    try {
      const auto& root = places[at].opened();
      const auto st = root.stat(here);
      if (!st) {
        digests[with_rest()] = "missing";
        return;
      }
      if (S_ISLNK(st->st_mode)) {
        if (++hops > MAX_CODE_LINK_HOPS) {
          digests[key(done)] = "unreadable";
          return;
        }
        const std::string text = root.read_link(here);
        digests[key(done)] = "link:" + sha256_hex(text);
        const fs::path text_path(text);
        Components target = names_of(text_path);
        done.pop_back();
        std::optional<Located> jump;
        if (text_path.is_absolute()) {
          jump = written_place(places, text_path);
        } else if (climbs_out(target, done.size())) {
          jump = std::nullopt;
        } else {
          rest.insert(rest.begin(), target.begin(), target.end());
          continue;
        }
        if (!jump) {
          // It leaves as written; the kernel says where the whole chain ends (nothing is read on
          // the way). Outside every place, it is not code commands can change and nothing more is
          // recorded; inside one, the walk goes on from there.
          std::error_code ec;
          const fs::path real = fs::canonical(places[at].given / here, ec);
          if (!ec) jump = resolved_place(places, real);
          if (!jump) return;
        }
        at = jump->place;
        done.clear();
        rest.insert(rest.begin(), jump->names.begin(), jump->names.end());
        continue;
      }
      if (!rest.empty()) {
        if (!S_ISDIR(st->st_mode)) {
          digests[with_rest()] = "missing";
          return;
        }
        continue;
      }
      if (!S_ISDIR(st->st_mode)) digests[key(done)] = contents_digest(root, here, *st);
    } catch (const std::system_error&) {
      // A file swapped while read, a link put on the way, a place that cannot be opened: not what
      // was trusted.
      digests[with_rest()] = "unreadable";
      return;
    }
  }
}

// The file execvp would run for `command` with this PATH, as the path written (not resolved).
std::optional<fs::path> path_lookup(const std::string& command, const std::string& path_value,
                                    const fs::path& working_dir) {
  std::size_t start = 0;
  for (;;) {
    const auto end = path_value.find(':', start);
    std::string entry = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path folder = entry.empty() ? working_dir : (fs::path(entry).is_absolute() ? fs::path(entry) : working_dir / entry);
    const fs::path candidate = folder / command;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

ServerLaunch server_launch(const fs::path& project_root, const fs::path& working_dir,
                           const nlohmann::ordered_json& definition) {
  ServerLaunch launch;
  launch.env = server_environment(definition.value("env", nlohmann::ordered_json::object()));
  const std::string command = definition.value("command", "");
  auto path = launch.env.find("PATH");
  const std::string path_value = path != launch.env.end() ? path->second : kDefaultPath;
  if (command.find('/') != std::string::npos)
    launch.program = fs::path(command).is_absolute() ? fs::path(command) : working_dir / command;
  else if (!command.empty())
    launch.program = path_lookup(command, path_value, working_dir);
  launch.project_program = false;
  if (launch.program) {
    std::vector<CodePlace> project;
    project.emplace_back(project_root, "");
    launch.project_program = locate(project, *launch.program).has_value();
  }
  if (!launch.project_program) {
    std::vector<fs::path> untrusted = program_lookup::untrusted_folders();
    untrusted.push_back(project_root);
    launch.env["PATH"] = program_lookup::trusted_path(path_value, untrusted);
    // What that PATH finds is what runs (a link in a trusted folder may still lead into the
    // project: then its code is recorded like any other).
    if (command.find('/') == std::string::npos && !command.empty())
      launch.program = path_lookup(command, launch.env["PATH"], working_dir);
  }
  return launch;
}

nlohmann::ordered_json with_server_path(const fs::path& project_root, const fs::path& working_dir,
                                        const nlohmann::ordered_json& definition) {
  if (!definition.is_object() || definition.value("type", "stdio") != "stdio") return definition;
  nlohmann::ordered_json out = definition;
  const ServerLaunch launch = server_launch(project_root, working_dir, definition);
  if (!out.contains("env") || !out["env"].is_object()) out["env"] = nlohmann::ordered_json::object();
  if (auto path = launch.env.find("PATH"); path != launch.env.end()) out["env"]["PATH"] = path->second;
  return out;
}

std::map<std::string, std::string> server_code_digests(const fs::path& project_root, const fs::path& working_dir,
                                                        const nlohmann::ordered_json& definition) {
  std::map<std::string, std::string> digests;
  if (!definition.is_object() || definition.value("type", "stdio") != "stdio") return digests;
  std::vector<fs::path> named;
  if (auto program = server_launch(project_root, working_dir, definition).program) named.push_back(*program);
  if (definition.contains("args") && definition["args"].is_array()) {
    for (const auto& a : definition["args"]) {
      if (!a.is_string()) continue;
      const std::string arg = a.get<std::string>();
      // The argument itself, and the value of an "--option=value" form.
      std::vector<std::string> words = {arg};
      if (auto eq = arg.find('='); eq != std::string::npos) words.push_back(arg.substr(eq + 1));
      for (const auto& word : words) {
        if (word.empty()) continue;
        const fs::path p = fs::path(word).is_absolute() ? fs::path(word) : working_dir / word;
        std::error_code ec;
        const auto status = fs::symlink_status(p, ec);
        if (ec || !fs::exists(status) || fs::is_directory(status)) continue;
        named.push_back(p);
      }
    }
  }
  if (named.empty()) return digests;
  std::vector<CodePlace> places = code_places(project_root);
  for (const auto& p : named)
    if (auto found = locate(places, p)) record_code(places, std::move(*found), digests);
  return digests;
}

}  // namespace zembra::mcp
