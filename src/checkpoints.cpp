#include "checkpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "env.hpp"
#include "exceptions.hpp"
#include "logger.hpp"
#include "platform/line_diff.hpp"
#include "platform/pyjson.hpp"
#include "platform/pytext.hpp"
#include "platform/rt.hpp"
#include "state.hpp"

namespace zembra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = logger::get("checkpoints");
  return *logger;
}

// A path or value that must not be used (the path checks' own refusals).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolution met more links than the system follows.
class SymlinkLoopError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system failure naming the file: "Permission denied: '/p/a.txt'".
class OsError : public std::system_error {
 public:
  OsError(int error, const fs::path& path)
      : std::system_error(error, std::generic_category()),
        text_(std::generic_category().message(error) + ": '" + path.string() + "'") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// ---- Path resolution --------------------------------------------------------------------------

void push_components(std::vector<std::string>& stack, const std::string& path) {
  // The stack is popped from the back, so components go on in reverse.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(*it);
}

std::string parent_of(const std::string& path) {
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// An absolute path with "." and ".." removed and every existing symbolic link on it replaced by its
// target, component by component (so "missing/../link" still resolves the link). Parts that do not
// exist stay as written.
fs::path resolve_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::vector<std::string> stack;
  push_components(stack, path.is_absolute() ? raw : fs::current_path().native() + "/" + raw);
  std::string result = "/";
  int links_followed = 0;
  while (!stack.empty()) {
    std::string part = std::move(stack.back());
    stack.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      result = parent_of(result);
      continue;
    }
    std::string next = result == "/" ? "/" + part : result + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      result = std::move(next);
      continue;
    }
    if (++links_followed > 40) throw SymlinkLoopError("Symlink loop from '" + next + "'");
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t len = 0;
    while (true) {
      len = ::readlink(next.c_str(), target.data(), target.size());
      if (len < 0 || static_cast<std::size_t>(len) < target.size()) break;
      target.resize(target.size() * 2);
    }
    if (len < 0) {
      result = std::move(next);
      continue;
    }
    target.resize(static_cast<std::size_t>(len));
    if (!target.empty() && target[0] == '/') result = "/";
    push_components(stack, target);
  }
  return fs::path(result);
}

// `target` relative to `root` (both resolved), as text with forward slashes; empty for the root
// itself. Throws ValueError when the target lies outside the root.
std::string relative_inside(const fs::path& target, const fs::path& root) {
  const std::string& t = target.native();
  const std::string& r = root.native();
  if (t == r) return {};
  if (r == "/") return t.substr(1);
  if (t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/')
    return t.substr(r.size() + 1);
  throw ValueError("'" + t + "' is not in the subpath of '" + r + "'");
}

bool is_regular_file_noexcept(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_directory_noexcept(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ---- Copying ----------------------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies the content of `source` over `destination`, then its permission bits and its access and
// modification times. The destination's last component is never followed as a link.
void copy_with_metadata(const fs::path& source, const fs::path& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw OsError(errno, source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw OsError(errno, source);
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) throw OsError(errno, destination);
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, source);
    }
    if (got == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t put =
          ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, destination);
      }
      written += static_cast<std::size_t>(put);
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw OsError(errno, destination);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw OsError(errno, destination);
  if (::close(out.release()) != 0) throw OsError(errno, destination);
}

// ---- Manifest ---------------------------------------------------------------------------------

// A JSON string as the standard serialiser writes it with ASCII escapes.
std::string json_ascii_string(std::string_view text) {
  if (!pytext::is_valid_utf8(text)) throw std::invalid_argument("path text is not valid UTF-8");
  return pyjson::dumps_default(pyjson::json(std::string(text)));
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\v\f\x1c\x1d\x1e\x1f") == std::string_view::npos;
}

// ---- Identifiers and checkpoint folders -------------------------------------------------------

// Local time as "%Y-%m-%d_%H.%M.%S" plus the hundredths of a second: 22 characters.
std::string make_checkpoint_id() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H.%M.%S", &local);
  return fmt::format("{}.{:02d}", text, static_cast<int>(micros / 10000));
}

fs::path store_path(const fs::path& project_root) {
  return project_root / env::ZEMBRA_DIR / CHECKPOINTS_DIR;
}

// The store must resolve inside the project root; returns the resolved store.
fs::path resolved_store(const fs::path& project_root) {
  const fs::path root = resolve_path(project_root);
  const fs::path store = resolve_path(store_path(project_root));
  if (relative_inside(store, root).empty())
    throw ValueError("the checkpoint store is the project root");
  return store;
}

// Runs a path check. What a check throws for an unsafe path (not inside, a link where none may
// be, a link loop, an OS error on the way) is logged as "Skipping unsafe checkpoint <what> <path>:
// <reason>" and makes the result false.
template <class Check>
bool passes_path_check(std::string_view what, const fs::path& path, Check&& check) {
  try {
    check();
    return true;
  } catch (const ValueError& e) {
    log().warn("Skipping unsafe checkpoint {} {}: {}", what, quoted(path), e.what());
  } catch (const SymlinkLoopError& e) {
    log().warn("Skipping unsafe checkpoint {} {}: {}", what, quoted(path), e.what());
  } catch (const std::system_error& e) {
    log().warn("Skipping unsafe checkpoint {} {}: {}", what, quoted(path), e.what());
  }
  return false;
}

// A child folder of a checked checkpoint folder that must not be a link ("files").
std::optional<fs::path> checked_child(const fs::path& folder, std::string_view name) {
  const fs::path child = folder / name;
  const bool safe = passes_path_check("path", child, [&] {
    if (resolve_path(child) != resolve_path(folder) / name) {
      throw ValueError("'" + child.string() + "' is a link");
    }
  });
  if (!safe) return std::nullopt;
  return child;
}

// Whether a project path lies inside the checkpoint store: a manifest never gets to delete or
// overwrite the checkpoints themselves.
bool inside_store(const fs::path& project_root, const ProjectPath& path) {
  try {
    relative_inside(path.absolute, resolve_path(store_path(project_root)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- Store, manifest and path checks ----------------------------------------------------------

std::optional<ProjectPath> validate_project_filepath(const fs::path& project_root,
                                                     const fs::path& relative_filepath) {
  std::optional<ProjectPath> checked;
  passes_path_check("path", relative_filepath, [&] {
    if (relative_filepath.is_absolute()) throw ValueError("absolute paths are not allowed");
    const fs::path root = resolve_path(project_root);
    const fs::path target = resolve_path(root / relative_filepath);
    std::string relative = relative_inside(target, root);
    if (relative.empty()) throw ValueError("the project root is not a file path");
    if (!pytext::is_valid_utf8(relative)) throw ValueError("the path is not valid UTF-8");
    checked = ProjectPath{std::move(relative), target};
  });
  return checked;
}

std::optional<fs::path> validate_checkpoint_source(const fs::path& checkpoint_files_dir,
                                                   const fs::path& source_path) {
  std::optional<fs::path> checked;
  passes_path_check("source", source_path, [&] {
    const fs::path folder = resolve_path(checkpoint_files_dir);
    const fs::path source = resolve_path(source_path);
    relative_inside(source, folder);
    checked = source;
  });
  return checked;
}

bool validate_checkpoint_location(const fs::path& checkpoint_path, const fs::path& project_root) {
  return passes_path_check("path", checkpoint_path, [&] {
    relative_inside(resolve_path(checkpoint_path), resolve_path(project_root));
  });
}

bool validate_checkpoint_directory(const fs::path& checkpoint_files_dir,
                                   const fs::path& project_root) {
  if (!validate_checkpoint_location(checkpoint_files_dir, project_root)) return false;
  return is_directory_noexcept(checkpoint_files_dir);
}

bool is_checkpoint_id(std::string_view id) {
  static constexpr std::string_view shape = "dddd-dd-dd_dd.dd.dd.dd";
  if (id.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (id[i] < '0' || id[i] > '9') : id[i] != shape[i]) return false;
  }
  return true;
}

std::optional<fs::path> checkpoint_folder(const fs::path& project_root,
                                          std::string_view checkpoint_id) {
  const fs::path folder = store_path(project_root) / fs::path(std::string(checkpoint_id));
  const bool safe = passes_path_check("path", folder, [&] {
    if (!is_checkpoint_id(checkpoint_id)) {
      throw ValueError("'" + std::string(checkpoint_id) + "' is not a checkpoint identifier");
    }
    const fs::path store = resolved_store(project_root);
    if (resolve_path(folder) != store / checkpoint_id) {
      throw ValueError("the checkpoint folder does not resolve to '" +
                       (store / checkpoint_id).string() + "'");
    }
  });
  if (!safe) return std::nullopt;
  return folder;
}

std::vector<Json> read_manifest_entries(const fs::path& manifest_path) {
  std::vector<Json> entries;
  if (!is_regular_file_noexcept(manifest_path)) return entries;
  std::string text;
  {
    std::ifstream in(manifest_path, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in || in.bad()) {
      log().error("Unable to read checkpoint manifest {}: {}", quoted(manifest_path),
                  std::strerror(errno));
      return entries;
    }
    text = std::move(buffer).str();
  }
  if (auto bad = pytext::utf8_error_offset(text)) {
    throw ManifestDecodeError(
        fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {} of {}",
                    static_cast<unsigned char>(text[*bad]), *bad, quoted(manifest_path)));
  }
  for (std::string_view line : linediff::split_lines(text)) {
    if (is_blank(line)) continue;
    Json value;
    try {
      // The standard parser would skip a byte-order mark; a manifest never has one.
      if (line.starts_with("\xEF\xBB\xBF")) throw std::invalid_argument("Unexpected UTF-8 BOM");
      value = Json::parse(line);
    } catch (const std::exception& e) {
      log().error("Invalid JSON in checkpoint manifest {}: {}", quoted(manifest_path), e.what());
      continue;
    }
    if (value.is_object()) entries.push_back(std::move(value));
  }
  return entries;
}

bool manifest_contains_filepath(const std::vector<Json>& entries,
                                std::string_view relative_filepath) {
  for (const auto& entry : entries) {
    const auto it = entry.find("filepath");
    if (it != entry.end() && it->is_string() &&
        it->get_ref<const std::string&>() == relative_filepath)
      return true;
  }
  return false;
}

void append_manifest_entry(const fs::path& manifest_path, std::string_view relative_filepath,
                           bool is_new) {
  const std::string line = "{\"filepath\": " + json_ascii_string(relative_filepath) +
                           ", \"is_new\": " + (is_new ? "true" : "false") + "}\n";
  // Never through a link planted in the manifest's place.
  Fd fd(
      ::open(manifest_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) throw OsError(errno, manifest_path);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t put = ::write(fd.get(), line.data() + written, line.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, manifest_path);
    }
    written += static_cast<std::size_t>(put);
  }
  if (::close(fd.release()) != 0) throw OsError(errno, manifest_path);
}

std::vector<std::string> unique_filepaths(const std::vector<std::string>& filepaths) {
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;
  for (const auto& path : filepaths) {
    if (seen.insert(path).second) unique.push_back(path);
  }
  return unique;
}

// ---- Blocking work ----------------------------------------------------------------------------

bool copy_file_to_checkpoint(const fs::path& project_root, const fs::path& checkpoint_files_dir,
                             std::string_view relative_filepath) {
  const auto checked =
      validate_project_filepath(project_root, fs::path(std::string(relative_filepath)));
  if (!checked) return false;
  const auto& [relative, source] = *checked;
  if (!is_regular_file_noexcept(source)) return false;
  if (!validate_checkpoint_directory(checkpoint_files_dir, project_root)) return false;
  try {
    const fs::path destination = resolve_path(checkpoint_files_dir / relative);
    relative_inside(destination, resolve_path(checkpoint_files_dir));
    fs::create_directories(destination.parent_path());
    copy_with_metadata(source, destination);
    return true;
  } catch (const ValueError& e) {
    log().warn("Skipping unsafe checkpoint destination '{}': {}", relative, e.what());
  } catch (const SymlinkLoopError& e) {
    log().warn("Skipping unsafe checkpoint destination '{}': {}", relative, e.what());
  } catch (const std::system_error& e) {
    log().error("Error copying file '{}' to checkpoint: {}", relative, e.what());
  }
  return false;
}

BuiltCheckpoint build_checkpoint(const fs::path& project_root_in,
                                 const std::vector<std::string>& files_to_save) {
  const std::vector<std::string> paths = unique_filepaths(files_to_save);
  const fs::path project_root = project_root_in.empty() ? fs::current_path() : project_root_in;
  const fs::path store = store_path(project_root);
  fs::create_directories(store);
  // A store that leads out of the project (a link) would receive copies of project files.
  try {
    resolved_store(project_root);
  } catch (const std::exception& e) {
    throw ZembraError("Unsafe checkpoint store '" + store.string() + "': " + e.what());
  }

  std::string checkpoint_id;
  for (int attempt = 0; attempt < 5 && checkpoint_id.empty(); ++attempt) {
    std::string candidate = make_checkpoint_id();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(store / candidate, ec))) {
      checkpoint_id = std::move(candidate);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (checkpoint_id.empty()) throw std::runtime_error("Could not generate a unique checkpoint id");

  const fs::path temporary = store / (checkpoint_id + ".tmp");
  const fs::path final_folder = store / checkpoint_id;
  const fs::path files = temporary / CHECKPOINT_FILES_DIR;
  const fs::path manifest = temporary / CHECKPOINT_MANIFEST_FILE;
  try {
    if (fs::exists(fs::symlink_status(temporary))) fs::remove_all(temporary);
    if (!fs::create_directory(temporary)) throw OsError(EEXIST, temporary);
    fs::create_directory(files);
    Fd fd(::open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) throw OsError(errno, manifest);
  } catch (const std::exception& e) {
    log().error("Failed to create temporary checkpoint directory {}: {}", temporary.string(),
                e.what());
    throw;
  }

  std::set<std::string> handled;
  for (const auto& path : paths) {
    const auto checked = validate_project_filepath(project_root, fs::path(path));
    if (!checked) continue;
    if (!handled.insert(checked->relative).second) continue;  // a.txt and ./a.txt make one entry
    if (is_regular_file_noexcept(checked->absolute)) {
      if (copy_file_to_checkpoint(project_root, files, checked->relative)) {
        append_manifest_entry(manifest, checked->relative, false);
      }
    } else {
      append_manifest_entry(manifest, checked->relative, true);
    }
  }

  std::error_code rename_error;
  fs::rename(temporary, final_folder, rename_error);
  if (rename_error) {
    const fs::filesystem_error failure("cannot rename checkpoint", temporary, final_folder,
                                       rename_error);
    log().error("Failed to rename temporary checkpoint {} to {}: {}", quoted(temporary),
                quoted(final_folder), failure.what());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temporary, ec))) {
      fs::remove_all(temporary, ec);
      if (ec) {
        log().error("Failed to clean up temporary checkpoint directory {}: {}", quoted(temporary),
                    ec.message());
      }
    }
    throw failure;
  }
  return BuiltCheckpoint{checkpoint_id, final_folder, paths.size()};
}

void add_file_to_checkpoint_folder(const fs::path& project_root, std::string_view checkpoint_id,
                                   std::string_view relative_filepath) {
  const auto checked =
      validate_project_filepath(project_root, fs::path(std::string(relative_filepath)));
  if (!checked) return;
  const auto& [relative, absolute] = *checked;
  const bool existed = is_regular_file_noexcept(absolute);

  const auto folder = checkpoint_folder(project_root, checkpoint_id);
  if (!folder || !validate_checkpoint_location(*folder, project_root)) return;
  const auto files = checked_child(*folder, CHECKPOINT_FILES_DIR);
  if (!files || !validate_checkpoint_location(*files, project_root)) return;
  const fs::path manifest = *folder / CHECKPOINT_MANIFEST_FILE;

  try {
    fs::create_directories(*folder);
    fs::create_directories(*files);
    if (manifest_contains_filepath(read_manifest_entries(manifest), relative)) {
      log().info("Checkpoint entry for '{}' already exists. Skipping.", relative);
      return;
    }
    if (existed) {
      if (!copy_file_to_checkpoint(project_root, *files, relative)) return;
      log().info("Created checkpoint copy for '{}'.", relative);
    }
    append_manifest_entry(manifest, relative, !existed);
  } catch (const std::exception& e) {
    log().error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", relative,
                checkpoint_id, e.what());
  }
}

namespace {

std::optional<std::string> text_member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The manifest's records with each "filepath" checked once (none: not text, or refused).
struct CheckedEntry {
  const Json* entry;
  std::optional<ProjectPath> path;
};

std::vector<CheckedEntry> check_entries(const std::vector<Json>& entries,
                                        const fs::path& project_root) {
  std::map<std::string, std::optional<ProjectPath>> cache;
  std::vector<CheckedEntry> checked;
  for (const auto& entry : entries) {
    std::optional<ProjectPath> path;
    if (const auto filepath = text_member(entry, "filepath")) {
      auto it = cache.find(*filepath);
      if (it == cache.end()) {
        auto valid = validate_project_filepath(project_root, fs::path(*filepath));
        if (valid && inside_store(project_root, *valid)) {
          log().warn(
              "Skipping unsafe checkpoint path '{}': the checkpoint store holds no project files",
              *filepath);
          valid.reset();
        }
        it = cache.emplace(*filepath, std::move(valid)).first;
      }
      path = it->second;
    }
    checked.push_back(CheckedEntry{&entry, std::move(path)});
  }
  return checked;
}

void delete_new_manifest_files(const std::vector<CheckedEntry>& entries) {
  for (const auto& [entry, path] : entries) {
    const auto it = entry->find("is_new");
    if (it == entry->end() || !it->is_boolean() || !it->get<bool>())
      continue;  // only the boolean true
    if (!path) continue;
    std::error_code ec;
    if (!fs::is_regular_file(path->absolute, ec)) continue;
    if (::unlink(path->absolute.c_str()) != 0) {
      const OsError failure(errno, path->absolute);
      log().error("Unable to delete new file '{}': {}", path->relative, failure.what());
      continue;
    }
    log().info("Deleted new file '{}' during reversion.", path->relative);
  }
}

// Copies the stored copy of one listed path back over the project file, if the checkpoint holds
// one.
void restore_checkpoint_file(const ProjectPath& path, const fs::path& files_dir) {
  const auto& [relative, destination] = path;
  const fs::path item = files_dir / relative;
  const auto source = validate_checkpoint_source(files_dir, item);
  if (!source) return;
  std::error_code ec;
  const bool is_file = fs::is_regular_file(*source, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    log().error("Unable to inspect checkpoint source {}: {}", quoted(item), ec.message());
    return;
  }
  if (!is_file) return;  // recorded as new: nothing stored
  try {
    fs::create_directories(destination.parent_path());
    copy_with_metadata(*source, destination);
    log().info("Restored '{}' from checkpoint.", relative);
  } catch (const std::exception& e) {
    log().error("Unable to restore '{}': {}", relative, e.what());
  }
}

// Stored copies that no manifest line lists are not restored (they are not the checkpoint's), but
// they are reported so nothing disappears silently.
void report_unlisted_copies(const fs::path& files_dir, const std::set<std::string>& listed) {
  std::error_code ec;
  if (!fs::is_directory(files_dir, ec)) return;
  for (auto it = fs::recursive_directory_iterator(files_dir, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string relative = it->path().lexically_relative(files_dir).generic_string();
    if (!listed.contains(relative)) {
      log().warn("Skipping checkpoint copy '{}': the checkpoint manifest does not list it.",
                 relative);
    }
  }
}

}  // namespace

RevertOutcome revert_checkpoint_folder(const fs::path& project_root,
                                       std::string_view checkpoint_id) {
  const auto folder = checkpoint_folder(project_root, checkpoint_id);
  if (!folder || !validate_checkpoint_location(*folder, project_root))
    return RevertOutcome::NOT_REVERTED;
  if (!is_directory_noexcept(*folder)) {
    log().info(
        "No checkpoint directory found for checkpoint_id '{}' at {}. No reversion performed.",
        checkpoint_id, quoted(*folder));
    return RevertOutcome::NOT_REVERTED;
  }
  log().info("Reverting to checkpoint for checkpoint_id '{}' from {}", checkpoint_id,
             quoted(*folder));
  if (!validate_checkpoint_directory(*folder, project_root)) return RevertOutcome::NOT_REVERTED;
  const auto files = checked_child(*folder, CHECKPOINT_FILES_DIR);
  if (!files || !validate_checkpoint_location(*files, project_root))
    return RevertOutcome::NOT_REVERTED;
  std::error_code ec;
  if (fs::exists(*files, ec) && !validate_checkpoint_directory(*files, project_root)) {
    return RevertOutcome::NOT_REVERTED;
  }
  const std::vector<Json> entries = read_manifest_entries(*folder / CHECKPOINT_MANIFEST_FILE);

  try {
    const std::vector<CheckedEntry> checked = check_entries(entries, project_root);
    delete_new_manifest_files(checked);
    std::set<std::string> listed;
    for (const auto& [entry, path] : checked) {
      if (path && listed.insert(path->relative).second) restore_checkpoint_file(*path, *files);
    }
    report_unlisted_copies(*files, listed);
  } catch (const std::system_error& e) {
    log().error("Error during reversion to checkpoint for checkpoint_id '{}': {}", checkpoint_id,
                e.what());
    return RevertOutcome::NOT_REVERTED;
  }
  return RevertOutcome::REVERTED;
}

namespace {

// rmtree with every error ignored: what can be removed is removed, the rest stays. Links are
// removed, never followed.
void remove_tree_ignoring_errors(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path());
    for (const auto& child : children) remove_tree_ignoring_errors(child);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

void remove_checkpoint_store(const fs::path& base) {
  const fs::path store = store_path(base);
  struct stat st {};
  // A store that is a link is left alone, as is everything it points to.
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  remove_tree_ignoring_errors(store);
}

std::size_t calculate_line_changes(std::string_view before_contents,
                                   std::string_view after_contents) {
  return linediff::changed_line_count(before_contents, after_contents);
}

// ---- Session operations -----------------------------------------------------------------------

namespace {

rt::AsyncMutex& checkpoint_lock() {
  static rt::AsyncMutex mutex;
  return mutex;
}

// Held by the worker while it changes the store or the project. The loop's lock already orders
// the operations; this one also covers a worker that goes on after its awaiter was cancelled.
std::mutex& disk_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The current checkpoint identifier as text; none when absent, null or empty. Reading failures
// count as none. A non-text value is passed on as its JSON text, which the folder check refuses.
std::optional<std::string> current_checkpoint_id() {
  try {
    const Json& issue = get_workflow_state().issue;
    if (!issue.is_object()) return std::nullopt;
    const auto it = issue.find(CHECKPOINT_ID_KEY);
    if (it == issue.end() || it->is_null()) return std::nullopt;
    std::string id = it->is_string() ? it->get<std::string>() : it->dump();
    if (id.empty()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool has_checkpoint_id(const Json& issue) {
  const auto it = issue.find(CHECKPOINT_ID_KEY);
  if (it == issue.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

asio::awaitable<std::string> create_checkpoint_locked(std::vector<std::string> files_to_save) {
  const fs::path project_root = get_project_state().project_root;
  // Worker lambdas are named locals: g++ 12 destroys a capturing temporary inside co_await twice.
  auto work = [project_root, files = std::move(files_to_save)] {
    std::lock_guard disk(disk_mutex());
    return build_checkpoint(project_root, files);
  };
  const BuiltCheckpoint built = co_await rt::run_blocking(std::move(work));
  try {
    Json& issue = get_workflow_state().issue;
    issue[CHECKPOINT_ID_KEY] = built.checkpoint_id;
    issue[LINE_CHANGE_COUNT_KEY] = 0;
  } catch (const std::exception& e) {
    log().error("Failed to update app.issue['checkpoint_id'] to '{}': {}", built.checkpoint_id,
                e.what());
    throw;
  }
  log().info("Created new checkpoint '{}' at {} (copied {} files).", built.checkpoint_id,
             quoted(built.folder), built.requested);
  co_return built.checkpoint_id;
}

asio::awaitable<void> create_automatic_checkpoint_if_due() {
  const Json& issue = get_workflow_state().issue;
  const std::int64_t count = issue.value(LINE_CHANGE_COUNT_KEY, std::int64_t{0});
  if (count < env::AUTO_CHECKPOINT_THRESHOLD) co_return;
  try {
    std::vector<std::string> files;
    if (const auto it = issue.find(MODIFIED_FILES_KEY); it != issue.end()) {
      for (const auto& path : *it) files.push_back(path.get<std::string>());
    }
    co_await create_checkpoint_locked(std::move(files));
  } catch (const std::exception& e) {
    log().error("Unable to create automatic code checkpoint\n{}",
                describe_error_chain(std::current_exception()));
  }
}

}  // namespace

asio::awaitable<std::string> create_new_checkpoint(std::vector<std::string> files_to_save) {
  auto guard = co_await checkpoint_lock().lock();
  co_return co_await create_checkpoint_locked(std::move(files_to_save));
}

asio::awaitable<void> add_file_to_checkpoint(std::string relative_filepath) {
  auto guard = co_await checkpoint_lock().lock();
  const fs::path project_root = get_project_state().project_root;
  const auto checkpoint_id = current_checkpoint_id();
  if (!checkpoint_id) {
    log().warn("Cannot create checkpoint for {}: 'checkpoint_id' not found in app.issue.",
               relative_filepath);
    co_return;
  }
  auto work = [project_root, id = *checkpoint_id, path = std::move(relative_filepath)] {
    std::lock_guard disk(disk_mutex());
    add_file_to_checkpoint_folder(project_root, id, path);
  };
  co_await rt::run_blocking(std::move(work));
}

asio::awaitable<void> record_file_change(std::string relative_filepath, std::string before_contents,
                                         std::string after_contents) {
  auto guard = co_await checkpoint_lock().lock();
  {
    Json& issue = get_workflow_state().issue;
    Json& modified = issue[MODIFIED_FILES_KEY];
    if (modified.is_null()) modified = Json::array();
    if (!modified.is_array())
      throw ZembraError("The goal's 'modified_files' is not a set of paths.");
    const bool known = std::any_of(modified.begin(), modified.end(), [&](const Json& path) {
      return path.is_string() && path.get_ref<const std::string&>() == relative_filepath;
    });
    if (!known) modified.push_back(relative_filepath);
    if (!has_checkpoint_id(issue)) co_return;
  }
  // Large files make the diff worth a worker thread.
  auto work = [before = std::move(before_contents), after = std::move(after_contents)] {
    return calculate_line_changes(before, after);
  };
  const std::size_t changed = co_await rt::run_blocking(std::move(work));
  if (changed == 0) co_return;
  Json& issue = get_workflow_state().issue;
  const std::int64_t count = issue.value(LINE_CHANGE_COUNT_KEY, std::int64_t{0});
  issue[LINE_CHANGE_COUNT_KEY] = count + static_cast<std::int64_t>(changed);
  co_await create_automatic_checkpoint_if_due();
}

asio::awaitable<void> revert_to_checkpoint() {
  auto guard = co_await checkpoint_lock().lock();
  const fs::path project_root = get_project_state().project_root;
  const auto checkpoint_id = current_checkpoint_id();
  if (!checkpoint_id) {
    log().warn("Cannot revert to checkpoint: 'checkpoint_id' not found in app.issue.");
    co_return;
  }
  auto work = [project_root, id = *checkpoint_id] {
    std::lock_guard disk(disk_mutex());
    return revert_checkpoint_folder(project_root, id);
  };
  const RevertOutcome outcome = co_await rt::run_blocking(std::move(work));
  if (outcome != RevertOutcome::REVERTED) co_return;
  Json& issue = get_workflow_state().issue;
  if (issue.is_object()) issue[LINE_CHANGE_COUNT_KEY] = 0;
  log().info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.",
             *checkpoint_id);
}

asio::awaitable<void> cleanup_checkpoints_on_startup() {
  try {
    auto guard = co_await checkpoint_lock().lock();
    fs::path base = get_project_state().project_root;
    auto work = [base] {
      std::lock_guard disk(disk_mutex());
      remove_checkpoint_store(base.empty() ? fs::current_path() : base);
    };
    co_await rt::run_blocking(std::move(work));
    log().info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    log().error("Unexpected error during checkpoint cleanup: {}\n{}", e.what(),
                describe_error_chain(std::current_exception()));
  }
}

}  // namespace zembra
