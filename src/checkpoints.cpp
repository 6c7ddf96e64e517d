#include "checkpoints.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "checkpoint_seal.hpp"
#include "env.hpp"
#include "exceptions.hpp"
#include "logger.hpp"
#include "platform/line_diff.hpp"
#include "platform/rooted_fs.hpp"
#include "platform/pyjson.hpp"
#include "platform/pytext.hpp"
#include "platform/rt.hpp"
#include "state.hpp"
#include "ui.hpp"
#include "utils.hpp"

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

// `result` is a resolved folder and `stack` what remains to resolve below it (popped from the back).
fs::path resolve_from(std::string result, std::vector<std::string> stack) {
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

// An absolute path with "." and ".." removed and every existing symbolic link on it replaced by its
// target, component by component (so "missing/../link" still resolves the link). Parts that do not
// exist stay as written.
fs::path resolve_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (raw.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::vector<std::string> stack;
  push_components(stack, path.is_absolute() ? raw : fs::current_path().native() + "/" + raw);
  return resolve_from("/", std::move(stack));
}

// resolve_path(root / relative) for a root that is resolved already: the root is not walked again.
fs::path resolve_below(const fs::path& resolved_root, const std::string& relative) {
  if (relative.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::vector<std::string> stack;
  push_components(stack, relative);
  return resolve_from(resolved_root.native(), std::move(stack));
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

bool is_directory_noexcept(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ---- Files ------------------------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- Manifest ---------------------------------------------------------------------------------

// A JSON string as the standard serialiser writes it with ASCII escapes.
std::string json_ascii_string(std::string_view text) {
  if (!pytext::is_valid_utf8(text)) throw std::invalid_argument("path text is not valid UTF-8");
  return pyjson::dumps_default(pyjson::json(std::string(text)));
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\v\f\x1c\x1d\x1e\x1f") == std::string_view::npos;
}

// A manifest as the revert needs it: the records with their line numbers, the lines it could not
// use (each may have named a path), and whether the file could be read at all.
struct ManifestRead {
  std::vector<std::pair<std::size_t, Json>> entries;
  std::vector<std::string> texts;  // each entry's line as written, for its seal
  std::vector<PathFailure> problems;
  std::optional<std::string> read_error;
};

// Zembra's own manifests stay far below this; anything larger was planted.
constexpr std::size_t MANIFEST_READ_CAP = 64u << 20;

ManifestRead read_manifest(const fs::path& manifest_path) {
  ManifestRead result;
  std::string text;
  try {
    // The store may have been written by anything the user did not approve: read the entry itself
    // (never through a link), never block on a FIFO, and never take in more than the cap.
    const platform::rooted_fs::Root folder(manifest_path.parent_path());
    text = folder.read(manifest_path.filename().string(), MANIFEST_READ_CAP);
  } catch (const std::system_error& e) {
    const int error = e.code().value();
    if (error == ENOENT || error == ENOTDIR || error == EISDIR) return result;
    if (error == EINVAL) {
      // A link, FIFO or device holds no record Zembra wrote; each sealed one is then missing.
      log().error("Checkpoint manifest {} is not a regular file; no record is read from it", quoted(manifest_path));
      return result;
    }
    const std::string reason = error == EFBIG ? fmt::format("it is larger than {} MiB", MANIFEST_READ_CAP >> 20)
                                              : std::generic_category().message(error);
    log().error("Unable to read checkpoint manifest {}: {}", quoted(manifest_path), reason);
    result.read_error = reason;
    return result;
  }
  std::size_t number = 0;
  for (std::string_view line : linediff::split_lines(text)) {
    ++number;
    if (is_blank(line)) continue;
    const std::string where = fmt::format("{} line {}", CHECKPOINT_MANIFEST_FILE, number);
    if (!pytext::is_valid_utf8(line)) {
      // Zembra writes ASCII lines only, so such a line was never one of its records.
      log().error("Undecodable line in checkpoint manifest {}", quoted(manifest_path));
      result.problems.push_back(PathFailure{where, "the line is not valid UTF-8"});
      continue;
    }
    Json value;
    try {
      // The standard parser would skip a byte-order mark; a manifest never has one.
      if (line.starts_with("\xEF\xBB\xBF")) throw std::invalid_argument("Unexpected UTF-8 BOM");
      value = Json::parse(line);
    } catch (const std::exception& e) {
      log().error("Invalid JSON in checkpoint manifest {}: {}", quoted(manifest_path), e.what());
      result.problems.push_back(PathFailure{where, "the line is not valid JSON"});
      continue;
    }
    if (value.is_object()) {
      result.entries.emplace_back(number, std::move(value));
      result.texts.emplace_back(line);
    } else {
      result.problems.push_back(PathFailure{where, "the line is not a record"});
    }
  }
  return result;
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
// `reason`, when given, receives the reason.
template <class Check>
bool passes_path_check(std::string_view what, const fs::path& path, Check&& check,
                       std::string* reason = nullptr) {
  auto refuse = [&](const std::exception& e) {
    log().warn("Skipping unsafe checkpoint {} {}: {}", what, quoted(path), e.what());
    if (reason != nullptr) *reason = e.what();
    return false;
  };
  try {
    check();
    return true;
  } catch (const ValueError& e) {
    return refuse(e);
  } catch (const SymlinkLoopError& e) {
    return refuse(e);
  } catch (const std::system_error& e) {
    return refuse(e);
  }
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
  for (auto& [line, entry] : read_manifest(manifest_path).entries) entries.push_back(std::move(entry));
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

namespace {

// One path could not be recorded; it gets no record.
class RecordFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One path could not be restored, for a reason of our own (not an OS error).
class RestoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class EntryType { NONE, DIRECTORY, FILE, SYMLINK };

constexpr std::string_view type_name(EntryType type) {
  switch (type) {
    case EntryType::NONE:
      return "none";
    case EntryType::DIRECTORY:
      return "directory";
    case EntryType::FILE:
      return "file";
    case EntryType::SYMLINK:
      return "symlink";
  }
  return "none";
}

std::optional<EntryType> parse_type(std::string_view text) {
  for (const EntryType type :
       {EntryType::NONE, EntryType::DIRECTORY, EntryType::FILE, EntryType::SYMLINK}) {
    if (text == type_name(type)) return type;
  }
  return std::nullopt;
}

// lstat that tells "nothing there" (nullopt) from a failure (OsError).
std::optional<struct stat> lstat_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw OsError(errno, path);
}

std::string read_link(const fs::path& path) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    if (len < 0) throw OsError(errno, path);
    if (static_cast<std::size_t>(len) < target.size()) {
      target.resize(static_cast<std::size_t>(len));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t put = ::write(fd, data.data() + written, data.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    written += static_cast<std::size_t>(put);
  }
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size, const fs::path& path) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Copies the rest of `in` (at most `limit` bytes) to `out` (with `out` negative: only reads),
// feeding `hasher` when given; returns the number of bytes copied.
std::uint64_t copy_content(int in, int out, const fs::path& source, const fs::path& destination,
                           checkpoint_seal::Hasher* hasher = nullptr, std::uint64_t limit = UINT64_MAX) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (total < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const std::size_t got = read_some(in, buffer.data(), want, source);
    if (got == 0) return total;
    if (hasher != nullptr) hasher->update(buffer.data(), got);
    if (out >= 0) write_all(out, std::string_view(buffer.data(), got), destination);
    total += got;
  }
  return total;
}

// Whether the two open files hold the same bytes from their current offsets on.
bool same_content(int a, int b, const fs::path& a_path, const fs::path& b_path) {
  std::vector<char> left(1 << 16), right(1 << 16);
  while (true) {
    const std::size_t got_a = read_some(a, left.data(), left.size(), a_path);
    const std::size_t got_b = read_some(b, right.data(), right.size(), b_path);
    if (got_a != got_b || std::memcmp(left.data(), right.data(), got_a) != 0) return false;
    if (got_a == 0) return true;
  }
}

// Nanoseconds since the epoch; nullopt for times too far out to count so (beyond the year 2262).
std::optional<std::int64_t> to_ns(const struct timespec& t) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns))
    return std::nullopt;
  return ns;
}

struct timespec from_ns(std::int64_t ns) {
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest);
  return t;
}

// The components of a relative path, without empty ones and ".".
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// The folders above a relative path, outermost first: "a/b/c" gives "a" and "a/b".
std::vector<std::string> ancestors_of(const std::string& relative) {
  std::vector<std::string> ancestors;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    ancestors.push_back(relative.substr(0, slash));
  }
  return ancestors;
}

std::size_t depth_of(std::string_view relative) {
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
}

// The project root and the store, resolved once for one operation. Nothing at or below the store
// is a project file.
struct Project {
  fs::path root;
  std::string store;  // relative to `root`
};

Project resolve_project(const fs::path& project_root) {
  fs::path root = resolve_path(project_root);
  std::string store = relative_inside(resolved_store(root), root);
  return Project{std::move(root), std::move(store)};
}

bool is_store_path(std::string_view relative, std::string_view store) {
  return relative == store ||
         (relative.size() > store.size() && relative.starts_with(store) &&
          relative[store.size()] == '/');
}

// The path a checkpoint records for `relative_filepath`: the folders on the way resolved (they
// must stay inside the root), the last component kept as given, so a link there is recorded as
// the link and never as what it points to.
ProjectPath locate_entry(const Project& project, const fs::path& relative_filepath) {
  const fs::path& root = project.root;
  const std::string& raw = relative_filepath.native();
  if (relative_filepath.is_absolute()) throw ValueError("absolute paths are not allowed");
  if (raw.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  std::vector<std::string> parts = split_components(raw);
  if (parts.empty()) throw ValueError("the project root is not a file path");
  fs::path target;
  if (parts.back() == "..") {
    target = resolve_below(root, raw);  // names a folder above: resolved whole
  } else {
    const std::string last = parts.back();
    parts.pop_back();
    target = resolve_below(root, join_components(parts, parts.size())) / last;
  }
  std::string relative = relative_inside(target, root);
  if (relative.empty()) throw ValueError("the project root is not a file path");
  if (!pytext::is_valid_utf8(relative)) throw ValueError("the path is not valid UTF-8");
  if (is_store_path(relative, project.store))
    throw ValueError("the checkpoint store holds no project files");
  return ProjectPath{std::move(relative), target};
}

// locate_entry with its refusals logged as "Skipping unsafe checkpoint path '<path>': <reason>".
std::optional<ProjectPath> locate_checked(const Project& project, const fs::path& given,
                                          std::string* reason = nullptr) {
  std::optional<ProjectPath> located;
  passes_path_check("path", given, [&] { located = locate_entry(project, given); }, reason);
  return located;
}

// For a link at `path`: the path it leads to, which a write through the link changes. Refused
// when it leads out of the project or into the store.
std::optional<ProjectPath> link_destination(const Project& project, const ProjectPath& path,
                                            std::string* reason) {
  std::optional<ProjectPath> destination;
  passes_path_check(
      "path", path.relative,
      [&] {
        const fs::path target = resolve_below(project.root, path.relative);
        std::string relative = relative_inside(target, project.root);
        if (relative.empty()) throw ValueError("the link leads to the project root");
        if (!pytext::is_valid_utf8(relative)) throw ValueError("the path is not valid UTF-8");
        if (is_store_path(relative, project.store))
          throw ValueError("the checkpoint store holds no project files");
        destination = ProjectPath{std::move(relative), target};
      },
      reason);
  return destination;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "a/b/c" as ("a/b", "c"); a single component has the root ("") for its folder.
std::pair<std::string, std::string> split_parent(const std::string& relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Writes the records of one checkpoint folder and the copies they need. Project files are read,
// and copies and the manifest written, below a descriptor of the project root without following
// any link, so nothing swapped in meanwhile can make a copy of a file outside the project or put
// one outside the store.
class CheckpointWriter {
 public:
  // `folder` a checked checkpoint folder (final or temporary) of checkpoint `id`, in the store.
  CheckpointWriter(const Project& project, fs::path folder, std::string id)
      : root_(project.root),
        rooted_(project.root),
        id_(std::move(id)),
        folder_(std::move(folder)),
        folder_rel_(project.store + "/" + folder_.filename().string()),
        files_(folder_ / CHECKPOINT_FILES_DIR),
        manifest_(folder_ / CHECKPOINT_MANIFEST_FILE) {}

  // Takes note of what the manifest records already.
  void load(const std::vector<Json>& entries) {
    for (const auto& entry : entries) {
      const auto path = entry.find("filepath");
      if (path == entry.end() || !path->is_string()) continue;
      recorded_.insert(path->get<std::string>());
      const auto dirs = entry.find("new_dirs");
      if (dirs == entry.end() || !dirs->is_array()) continue;
      for (const auto& dir : *dirs) {
        if (dir.is_string()) new_dirs_.insert(dir.get<std::string>());
      }
    }
  }

  // Records what stands at `path` now; nullopt when the path is recorded already. RecordFailure
  // when this path cannot be recorded; failures of the manifest itself pass as they are.
  std::optional<EntryType> record(const ProjectPath& path) {
    if (recorded_.contains(path.relative)) return std::nullopt;
    // Opened first: with no manifest to take the record, no copy is made either.
    Fd fd(open_manifest());
    Json record = describe(path);
    const EntryType type = *parse_type(record["type"].get<std::string>());
    const std::string line = pyjson::dumps_default(record) + "\n";
    write_all(fd.get(), line, manifest_);
    if (::close(fd.release()) != 0) throw OsError(errno, manifest_);
    checkpoint_seal::note_line(root_, id_, std::string_view(line).substr(0, line.size() - 1), path.relative);
    recorded_.insert(path.relative);
    if (const auto dirs = record.find("new_dirs"); dirs != record.end()) {
      for (const auto& dir : *dirs) new_dirs_.insert(dir.get<std::string>());
    }
    return type;
  }

 private:
  // The manifest, opened for appending. Something planted in its place must neither block the
  // open (a FIFO without a reader would, for ever) nor take the records.
  int open_manifest() const {
    const auto not_a_file = [&] {
      return std::runtime_error("the checkpoint manifest " + quoted(manifest_) + " is not a regular file");
    };
    platform::rooted_fs::OwnedFd opened;
    try {
      opened = rooted_.open(folder_rel_ + "/" + std::string(CHECKPOINT_MANIFEST_FILE),
                            O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644);
    } catch (const std::system_error& e) {
      // ENXIO: a FIFO nobody reads, or a socket.
      if (e.code().value() == ENXIO) throw not_a_file();
      throw;
    }
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) throw OsError(errno, manifest_);
    if (!S_ISREG(st.st_mode)) throw not_a_file();
    return opened.release();
  }

  Json describe(const ProjectPath& path) {
    Json record = Json::object();
    record["filepath"] = path.relative;
    // A folder this checkpoint saw missing stays "nothing" whatever stands there by now.
    if (new_dirs_.contains(path.relative)) return nothing(std::move(record), {});
    std::optional<struct stat> st;
    try {
      st = lstat_entry(path.absolute);
      if (!st) return nothing(std::move(record), missing_ancestors(path.relative));
    } catch (const OsError& e) {
      throw RecordFailure(e.what());
    }
    if (S_ISDIR(st->st_mode)) {
      record["is_new"] = true;
      record["type"] = type_name(EntryType::DIRECTORY);
      record["mode"] = st->st_mode & 07777;
      return record;
    }
    if (S_ISLNK(st->st_mode)) {
      std::string target;
      try {
        target = read_link(path.absolute);
      } catch (const OsError& e) {
        throw RecordFailure(e.what());
      }
      if (!pytext::is_valid_utf8(target))
        throw RecordFailure("the link's target is not valid UTF-8");
      record["is_new"] = false;
      record["type"] = type_name(EntryType::SYMLINK);
      record["link_target"] = std::move(target);
      return record;
    }
    if (!S_ISREG(st->st_mode))
      throw RecordFailure("'" + path.relative + "' is not a regular file, link or folder");
    return copy_file(std::move(record), path);
  }

  Json nothing(Json record, std::vector<std::string> new_dirs) {
    record["is_new"] = true;
    record["type"] = type_name(EntryType::NONE);
    if (!new_dirs.empty()) record["new_dirs"] = new_dirs;
    return record;
  }

  // The folders above the path that do not exist: what the change is going to create.
  std::vector<std::string> missing_ancestors(const std::string& relative) const {
    std::vector<std::string> missing;
    for (auto& ancestor : ancestors_of(relative)) {
      if (!lstat_entry(root_ / ancestor)) missing.push_back(std::move(ancestor));
    }
    return missing;
  }

  Json copy_file(Json record, const ProjectPath& path) {
    Fd in(-1);
    try {
      in = Fd(rooted_.open(path.relative, O_RDONLY | O_NONBLOCK).release());
    } catch (const std::system_error& e) {
      throw RecordFailure(OsError(e.code().value(), path.absolute).what());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw RecordFailure(OsError(errno, path.absolute).what());
    if (!S_ISREG(st.st_mode))
      throw RecordFailure("'" + path.relative + "' changed while it was being recorded");
    const auto [copy, relative_copy] = open_copy(path.relative);
    std::uint64_t size = 0;
    try {
      checkpoint_seal::Hasher hasher;
      size = copy_content(in.get(), copy.get(), path.absolute, folder_ / relative_copy, &hasher);
      checkpoint_seal::note_copy(root_, id_, relative_copy, hasher.hex());
      // The copy keeps the times too: they serve where the record cannot hold them.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(copy.get(), times) != 0) throw OsError(errno, folder_ / relative_copy);
    } catch (const OsError& e) {
      ::unlink((folder_ / relative_copy).c_str());
      throw RecordFailure(e.what());
    }
    record["is_new"] = false;
    record["type"] = type_name(EntryType::FILE);
    if (relative_copy != std::string(CHECKPOINT_FILES_DIR) + "/" + path.relative)
      record["copy"] = relative_copy;
    record["mode"] = st.st_mode & 07777;
    record["uid"] = st.st_uid;
    record["gid"] = st.st_gid;
    record["size"] = size;
    if (const auto atime = to_ns(st.st_atim)) record["atime_ns"] = *atime;
    if (const auto mtime = to_ns(st.st_mtim)) record["mtime_ns"] = *mtime;
    return record;
  }

  // A new file for the copy: files/<relative> when that place is free (no file on the way, no
  // link, nothing there yet), else copies/<n>. Returns it with its path inside the folder.
  std::pair<Fd, std::string> open_copy(const std::string& relative) {
    try {
      bool free = !lstat_entry(files_ / relative);
      for (const auto& ancestor : ancestors_of(relative)) {
        if (!free) break;
        const auto st = lstat_entry(files_ / ancestor);
        if (!st) break;  // everything below is missing too
        free = S_ISDIR(st->st_mode);
      }
      if (free) {
        const std::string copy = std::string(CHECKPOINT_FILES_DIR) + "/" + relative;
        rooted_.make_folders(split_parent(folder_rel_ + "/" + copy).first);
        Fd fd(rooted_.open(folder_rel_ + "/" + copy, O_WRONLY | O_CREAT | O_EXCL, 0600).release());
        return {std::move(fd), copy};
      }
      // The place is taken: a path that was a file is now a folder, or the other way round.
      rooted_.make_folders(folder_rel_ + "/copies");
      for (int n = 0;; ++n) {
        const std::string name = "copies/" + std::to_string(n);
        try {
          return {Fd(rooted_.open(folder_rel_ + "/" + name, O_WRONLY | O_CREAT | O_EXCL, 0600).release()), name};
        } catch (const std::system_error& e) {
          if (e.code().value() != EEXIST) throw;
        }
      }
    } catch (const std::system_error& e) {
      throw RecordFailure(e.what());
    }
  }

  fs::path root_;
  platform::rooted_fs::Root rooted_;
  std::string id_;
  fs::path folder_;
  std::string folder_rel_;  // the checkpoint folder relative to the root
  fs::path files_;
  fs::path manifest_;
  std::set<std::string> recorded_;
  std::set<std::string> new_dirs_;
};

}  // namespace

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

  // Our lock marks the checkpoint as owned by a live process; without it another instance's
  // start-up would take the checkpoint for a leftover, so the failure is worth a warning only.
  try {
    hold_instance_lock(project_root);
  } catch (const std::exception& e) {
    log().warn("Cannot hold the instance lock in {}: {}", quoted(store), e.what());
  }
  const std::string& owner = checkpoint_owner_token();
  const fs::path temporary = store / (checkpoint_id + "." + owner + ".tmp");
  const fs::path final_folder = store / checkpoint_id;
  const fs::path files = temporary / CHECKPOINT_FILES_DIR;
  const fs::path manifest = temporary / CHECKPOINT_MANIFEST_FILE;
  try {
    if (fs::exists(fs::symlink_status(temporary))) fs::remove_all(temporary);
    if (!fs::create_directory(temporary)) throw OsError(EEXIST, temporary);
    fs::create_directory(files);
    Fd fd(::open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) throw OsError(errno, manifest);
    const fs::path owner_file = temporary / CHECKPOINT_OWNER_FILE;
    Fd owner_fd(::open(owner_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (owner_fd.get() < 0) throw OsError(errno, owner_file);
    write_all(owner_fd.get(), owner, owner_file);
  } catch (const std::exception& e) {
    log().error("Failed to create temporary checkpoint directory {}: {}", temporary.string(),
                e.what());
    throw;
  }

  const Project project = resolve_project(project_root);
  // A removed checkpoint's identifier may come round again: its old seal is not this one's.
  checkpoint_seal::forget(project.root, checkpoint_id);
  CheckpointWriter writer(project, temporary, checkpoint_id);
  auto record = [&](const ProjectPath& path) {
    try {
      writer.record(path);
    } catch (const RecordFailure& e) {
      log().error("Error copying file '{}' to checkpoint: {}", path.relative, e.what());
    }
  };
  for (const auto& path : paths) {
    const auto located = locate_checked(project, fs::path(path));
    if (!located) continue;
    record(*located);
    // A write through a link changes what it points to: that is recorded as well.
    if (is_link(located->absolute)) {
      if (const auto through = link_destination(project, *located, nullptr))
        record(*through);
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
  const std::string given(relative_filepath);
  auto refusal = [&](std::string_view reason) {
    return CheckpointError(fmt::format("Cannot save '{}' in checkpoint {} before changing it: {}",
                                       given, checkpoint_id, reason));
  };
  std::string reason;
  std::optional<Project> project;
  passes_path_check(
      "path", project_root, [&] { project = resolve_project(project_root); }, &reason);
  if (!project) throw refusal(reason);
  const auto located = locate_checked(*project, fs::path(given), &reason);
  if (!located) throw refusal(reason);
  std::optional<ProjectPath> through;
  if (is_link(located->absolute)) {
    through = link_destination(*project, *located, &reason);
    if (!through) throw refusal(reason);
  }

  // The folder resolves to exactly <store>/<id> inside the root, and "files" exactly below it: both
  // lie inside the project.
  const auto folder = checkpoint_folder(project_root, checkpoint_id);
  if (!folder) throw refusal("the checkpoint folder is not safe to use");
  const auto files = checked_child(*folder, CHECKPOINT_FILES_DIR);
  if (!files) throw refusal("the checkpoint's files folder is not safe to use");
  const fs::path manifest = *folder / CHECKPOINT_MANIFEST_FILE;

  try {
    fs::create_directories(*folder);
    fs::create_directories(*files);
    CheckpointWriter writer(*project, *folder, std::string(checkpoint_id));
    // Only the records this process wrote count as recorded: a line planted in the manifest must
    // not stop the path's real record.
    ManifestRead present = read_manifest(manifest);
    const checkpoint_seal::Seal seal = checkpoint_seal::held(project->root, checkpoint_id);
    std::vector<Json> sealed;
    for (std::size_t i = 0; i < present.entries.size(); ++i) {
      if (seal.lines.contains(checkpoint_seal::digest(present.texts[i])))
        sealed.push_back(std::move(present.entries[i].second));
    }
    writer.load(sealed);
    const std::array<const ProjectPath*, 2> paths = {&*located, through ? &*through : nullptr};
    for (const ProjectPath* path : paths) {
      if (path == nullptr) continue;
      const auto type = writer.record(*path);
      if (!type) {
        log().info("Checkpoint entry for '{}' already exists. Skipping.", path->relative);
      } else if (*type == EntryType::FILE) {
        log().info("Created checkpoint copy for '{}'.", path->relative);
      }
    }
  } catch (const std::exception& e) {
    log().error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", located->relative,
                checkpoint_id, e.what());
    throw refusal(e.what());
  }
}

namespace {

// A temporary entry in a folder (by its descriptor, which must outlive this), removed again unless
// it was renamed into place.
class TemporaryEntry {
 public:
  TemporaryEntry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  ~TemporaryEntry() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:012x}", generator() & 0xffffffffffffULL);
}

// One manifest record the revert acts on.
struct Planned {
  std::string relative;
  fs::path absolute;
  EntryType type;
  bool legacy;  // written without "type": only "filepath" and "is_new" are known
  const Json* record;
};

std::optional<std::int64_t> integer_member(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A manifest "filepath" in the form the writer produces: relative, no "..".
std::string canonical_relative(std::string_view text) {
  if (!pytext::is_valid_utf8(text)) throw ValueError("the path is not valid UTF-8");
  if (text.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
  if (text.starts_with('/')) throw ValueError("absolute paths are not allowed");
  const std::vector<std::string> parts = split_components(text);
  if (parts.empty()) throw ValueError("the project root is not a file path");
  for (const auto& part : parts) {
    if (part == "..") throw ValueError("'..' has no place in a recorded path");
  }
  return join_components(parts, parts.size());
}

// Zembra's settings and folder and git's files: no file tool may change them, so no record may
// restore or remove them (in any letter case, as case-insensitive file systems see them).
bool is_protected_path(const std::string& relative) {
  const std::vector<std::string> parts = split_components(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string lower = parts[i];
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == ".git") return true;
    if (i == 0 && (lower == ".zembra" || lower == ".zembrarc" || lower == ".zembraignore")) return true;
  }
  return false;
}

// Puts the recorded paths back, in three passes: remove what the checkpoint saw created (deepest
// first), restore files, links and folders (outermost first), then give folders their modes.
class Reverter {
 public:
  // Every change is made below a descriptor of the project root, through descriptors of the
  // folders it changes, never following a link: nothing swapped in meanwhile can redirect it.
  Reverter(const Project& project, fs::path folder, const checkpoint_seal::Seal& seal)
      : root_(project.root),
        rooted_(project.root),
        folder_(std::move(folder)),
        folder_rel_(project.store + "/" + folder_.filename().string()),
        store_(project.store),
        seal_(seal) {}

  std::vector<PathFailure> run(const std::vector<std::pair<std::size_t, Json>>& records) {
    plan(records);
    remove_created();
    std::vector<const Planned*> restores;
    for (const auto& planned : planned_) {
      if (planned.type != EntryType::NONE) restores.push_back(&planned);
    }
    std::stable_sort(restores.begin(), restores.end(), [](const Planned* a, const Planned* b) {
      return depth_of(a->relative) < depth_of(b->relative);
    });
    for (const Planned* planned : restores) {
      try {
        switch (planned->type) {
          case EntryType::FILE:
            restore_file(*planned);
            break;
          case EntryType::SYMLINK:
            restore_link(*planned);
            break;
          case EntryType::DIRECTORY:
            restore_directory(*planned);
            break;
          case EntryType::NONE:
            break;
        }
      } catch (const RestoreFailure& e) {
        fail(planned->relative, e.what());
      } catch (const std::system_error& e) {
        fail(planned->relative, e.what());
      }
    }
    set_folder_modes();
    return std::move(failures_);
  }

  const std::set<std::string>& listed() const { return listed_; }

 private:
  void fail(const std::string& path, const std::string& reason) {
    log().error("Unable to restore '{}': {}", path, reason);
    failures_.push_back(PathFailure{path, reason});
  }

  void plan(const std::vector<std::pair<std::size_t, Json>>& records) {
    for (const auto& [line, record] : records) {
      const std::string where = fmt::format("{} line {}", CHECKPOINT_MANIFEST_FILE, line);
      const auto filepath = record.find("filepath");
      if (filepath == record.end() || !filepath->is_string()) {
        fail(where, "the record names no path");
        continue;
      }
      const std::string& text = filepath->get_ref<const std::string&>();
      std::string relative;
      try {
        relative = canonical_relative(text);
        if (is_store_path(relative, store_))
          throw ValueError("the checkpoint store holds no project files");
      } catch (const ValueError& e) {
        log().warn("Skipping unsafe checkpoint path '{}': {}", text, e.what());
        fail(text, std::string("not a safe project path: ") + e.what());
        continue;
      }
      if (is_protected_path(relative)) {
        log().warn("Refusing checkpoint record for '{}': a protected path", relative);
        fail(relative, "Zembra never restores its own settings and folder or git's files; refused");
        continue;
      }
      if (!listed_.insert(relative).second) continue;  // recorded once; the first record holds
      Planned planned{relative, root_ / relative, EntryType::NONE, false, &record};
      const auto type = record.find("type");
      if (type == record.end()) {
        planned.legacy = true;
        const auto is_new = record.find("is_new");
        const bool new_path = is_new != record.end() && is_new->is_boolean() && is_new->get<bool>();
        planned.type = new_path ? EntryType::NONE : EntryType::FILE;
      } else {
        const auto parsed = type->is_string() ? parse_type(type->get<std::string>()) : std::nullopt;
        if (!parsed) {
          fail(relative, "the record has an unknown type " + type->dump());
          continue;
        }
        planned.type = *parsed;
      }
      planned_.push_back(std::move(planned));
    }
  }

  // Whether every folder above `relative` is a folder (no link, no file): only then does anything
  // stand at the recorded path itself.
  bool reachable(const std::string& relative) const {
    for (const auto& ancestor : ancestors_of(relative)) {
      const auto st = lstat_entry(root_ / ancestor);
      if (!st || !S_ISDIR(st->st_mode)) return false;
    }
    return true;
  }

  struct Removal {
    bool strict;  // a path recorded as holding nothing; else a folder made for one, kept if used
    bool keep_folder;  // records of earlier versions never removed a folder
  };

  void remove_created() {
    std::map<std::string, Removal> removals;
    std::set<std::string> restored;
    for (const auto& planned : planned_) {
      if (planned.type != EntryType::NONE) restored.insert(planned.relative);
    }
    for (const auto& planned : planned_) {
      if (planned.type != EntryType::NONE) continue;
      removals[planned.relative] = Removal{true, planned.legacy};
      const auto dirs = planned.record->find("new_dirs");
      if (dirs == planned.record->end() || !dirs->is_array()) continue;
      for (const auto& dir : *dirs) {
        if (!dir.is_string()) continue;
        const std::string& text = dir.get_ref<const std::string&>();
        // Only folders above the path itself, and never one that the checkpoint restores.
        if (!planned.relative.starts_with(text + "/") || restored.contains(text)) continue;
        try {
          if (canonical_relative(text) != text) continue;
        } catch (const ValueError&) {
          continue;
        }
        removals.try_emplace(text, Removal{false, false});
      }
    }
    std::vector<std::pair<std::string, Removal>> ordered(removals.begin(), removals.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return depth_of(a.first) > depth_of(b.first);
    });
    for (const auto& [relative, removal] : ordered) {
      try {
        remove_one(relative, removal);
      } catch (const RestoreFailure& e) {
        fail(relative, e.what());
      } catch (const std::system_error& e) {
        if (removal.strict) {
          fail(relative, e.what());
        } else {
          log().warn("Unable to remove folder '{}' made after the checkpoint: {}", relative,
                     e.what());
        }
      }
    }
  }

  void remove_one(const std::string& relative, const Removal& removal) {
    if (!reachable(relative)) return;
    const fs::path path = root_ / relative;
    const auto st = lstat_entry(path);
    if (!st) return;
    const auto parent = parent_folder(relative);
    const std::string name = split_parent(relative).second;
    if (!S_ISDIR(st->st_mode)) {
      if (!removal.strict) return;  // not the folder that was made: someone else's
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0) throw OsError(errno, path);
      if (S_ISREG(st->st_mode)) {
        log().info("Deleted new file '{}' during reversion.", relative);
      } else {
        log().info("Deleted new {} '{}' during reversion.",
                   S_ISLNK(st->st_mode) ? "link" : "entry", relative);
      }
      return;
    }
    if (removal.keep_folder) return;
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) {
      log().info("Deleted new folder '{}' during reversion.", relative);
      return;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
      if (removal.strict) throw RestoreFailure("a folder that is not empty stands there");
      return;  // it holds files nobody recorded: they stay, and so does the folder
    }
    throw OsError(errno, path);
  }

  // Makes the folders above `relative` that are missing; a file or link on the way is not ours to
  // replace.
  void make_parents(const std::string& relative) {
    for (const auto& ancestor : ancestors_of(relative)) {
      const fs::path path = root_ / ancestor;
      const auto st = lstat_entry(path);
      if (!st) {
        rooted_.make_folders(ancestor);
        continue;
      }
      if (!S_ISDIR(st->st_mode)) {
        throw RestoreFailure("'" + ancestor + "' is not a folder" +
                             (S_ISLNK(st->st_mode) ? " (it is a link)" : ""));
      }
    }
  }

  // Puts `temporary` in the place of `name` in `folder` (`path` names it): a file or link there is
  // replaced in one step, an empty folder is removed first, a folder with content stops the restore.
  static void replace_with(int folder, TemporaryEntry& temporary, const std::string& name, const fs::path& path) {
    struct stat st {};
    const bool exists = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode) && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST)
        throw RestoreFailure("a folder that is not empty stands there");
      throw OsError(errno, path);
    }
    if (::renameat(folder, temporary.name().c_str(), folder, name.c_str()) != 0) throw OsError(errno, path);
    temporary.release();
  }

  // The stored copy, opened, and its path inside the checkpoint; refused when it is missing or
  // reached through a link.
  std::pair<Fd, std::string> open_copy(const Planned& planned) {
    std::string copy = std::string(CHECKPOINT_FILES_DIR) + "/" + planned.relative;
    if (!planned.legacy) {
      if (const auto it = planned.record->find("copy"); it != planned.record->end()) {
        if (!it->is_string()) throw RestoreFailure("the record names no stored copy");
        try {
          copy = canonical_relative(it->get<std::string>());
        } catch (const ValueError& e) {
          throw RestoreFailure(std::string("the stored copy's path is not safe: ") + e.what());
        }
      }
    }
    const fs::path source = folder_ / copy;
    try {
      return {Fd(rooted_.open(folder_rel_ + "/" + copy, O_RDONLY | O_NONBLOCK).release()), copy};
    } catch (const std::system_error& e) {
      const int error = e.code().value();
      if (error == ELOOP || error == EXDEV) {
        log().warn("Skipping unsafe checkpoint source {}: it is reached through a link", quoted(source));
        throw RestoreFailure("the stored copy is reached through a link");
      }
      if (error == ENOENT || error == ENOTDIR) throw RestoreFailure("the checkpoint holds no copy of it");
      throw OsError(error, source);
    }
  }

  // Refuses a copy this process did not store, or one whose bytes changed since: nothing is
  // written from it. With the size known, no more than one byte past it is read: a planted copy
  // may be huge (a sparse file) or still growing. Leaves `in` at the start.
  void check_sealed_copy(int in, const std::string& copy, std::optional<std::int64_t> size) const {
    const auto sealed = seal_.copies.find(copy);
    if (sealed == seal_.copies.end())
      throw RestoreFailure("Zembra did not store this copy; refused");
    checkpoint_seal::Hasher hasher;
    const std::uint64_t limit = size && *size >= 0 ? static_cast<std::uint64_t>(*size) + 1 : UINT64_MAX;
    copy_content(in, -1, folder_ / copy, folder_ / copy, &hasher, limit);
    if (hasher.hex() != sealed->second)
      throw RestoreFailure("the stored copy differs from the one Zembra saved; refused");
    if (::lseek(in, 0, SEEK_SET) != 0) throw OsError(errno, folder_ / copy);
  }

  void restore_file(const Planned& planned) {
    auto [in, copy] = open_copy(planned);
    const fs::path& path = planned.absolute;
    struct stat stored {};
    if (::fstat(in.get(), &stored) != 0) throw OsError(errno, path);
    if (!S_ISREG(stored.st_mode)) throw RestoreFailure("the stored copy is not a file");
    // What the file was: from the record, or (records of earlier versions) from the copy itself.
    // The record is sealed, so its size is checked before any of the copy is read.
    const Json& record = *planned.record;
    const auto recorded_size = planned.legacy ? std::nullopt : integer_member(record, "size");
    if (recorded_size && *recorded_size != stored.st_size)
      throw RestoreFailure("the stored copy is damaged (its size differs from the record)");
    check_sealed_copy(in.get(), copy, recorded_size);

    const auto mode_member = planned.legacy ? std::nullopt : integer_member(record, "mode");
    const mode_t mode = mode_member && *mode_member >= 0 && *mode_member <= 07777
                            ? static_cast<mode_t>(*mode_member)
                            : (stored.st_mode & 07777);
    const auto atime = planned.legacy ? std::nullopt : integer_member(record, "atime_ns");
    const auto mtime = planned.legacy ? std::nullopt : integer_member(record, "mtime_ns");
    const struct timespec times[2] = {atime ? from_ns(*atime) : stored.st_atim,
                                      mtime ? from_ns(*mtime) : stored.st_mtim};
    const auto uid = planned.legacy ? std::nullopt : integer_member(record, "uid");
    const auto gid = planned.legacy ? std::nullopt : integer_member(record, "gid");

    make_parents(planned.relative);
    if (unchanged_file(in.get(), stored, planned.relative, mode, times[1], uid, gid)) return;
    if (::lseek(in.get(), 0, SEEK_SET) != 0) throw OsError(errno, folder_);

    const auto parent = parent_folder(planned.relative);
    Fd out(-1);
    std::string temporary_name;
    for (int attempt = 0;; ++attempt) {
      temporary_name = ".zembra-restore-" + random_suffix();
      out = Fd(::openat(parent.get(), temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
      if (out.get() >= 0) break;
      if (errno != EEXIST || attempt > 100) throw OsError(errno, path.parent_path());
    }
    TemporaryEntry temporary(parent.get(), temporary_name);
    // Checked again as it is copied: the copy may have been changed after the first check.
    checkpoint_seal::Hasher hasher;
    copy_content(in.get(), out.get(), folder_, path.parent_path() / temporary_name, &hasher);
    if (hasher.hex() != seal_.copies.at(copy))
      throw RestoreFailure("the stored copy differs from the one Zembra saved; refused");
    if (uid && gid) {
      // Back to its owner where we may (as root); otherwise the file stays ours.
      struct stat made {};
      if (::fstat(out.get(), &made) == 0 &&
          (static_cast<std::int64_t>(made.st_uid) != *uid ||
           static_cast<std::int64_t>(made.st_gid) != *gid)) {
        [[maybe_unused]] const int ignored =
            ::fchown(out.get(), static_cast<uid_t>(*uid), static_cast<gid_t>(*gid));
      }
    }
    if (::fchmod(out.get(), mode) != 0) throw OsError(errno, path);
    if (::futimens(out.get(), times) != 0) throw OsError(errno, path);
    if (::close(out.release()) != 0) throw OsError(errno, path);
    // No fsync: the rename below replaces the file in one step, and file systems that delay
    // writes flush a file renamed over another first.
    replace_with(parent.get(), temporary, split_parent(planned.relative).second, path);
    log().info("Restored '{}' from checkpoint.", planned.relative);
  }

  // Whether the file at `path` already is the recorded one (content, mode, modification time and
  // owner): then it is left as it is, hard links and all.
  bool unchanged_file(int stored_fd, const struct stat& stored, const std::string& relative, mode_t mode,
                      const struct timespec& mtime, std::optional<std::int64_t> uid,
                      std::optional<std::int64_t> gid) const {
    const fs::path path = root_ / relative;
    const auto st = lstat_entry(path);
    if (!st || !S_ISREG(st->st_mode) || st->st_size != stored.st_size ||
        (st->st_mode & 07777) != mode || st->st_mtim.tv_sec != mtime.tv_sec ||
        st->st_mtim.tv_nsec != mtime.tv_nsec)
      return false;
    if ((uid && *uid != static_cast<std::int64_t>(st->st_uid)) ||
        (gid && *gid != static_cast<std::int64_t>(st->st_gid)))
      return false;
    Fd current(-1);
    try {
      current = Fd(rooted_.open(relative, O_RDONLY | O_NONBLOCK).release());
    } catch (const std::system_error&) {
      return false;  // unreadable: written anew
    }
    return same_content(stored_fd, current.get(), path, path);
  }

  void restore_link(const Planned& planned) {
    const auto target = planned.record->find("link_target");
    if (target == planned.record->end() || !target->is_string())
      throw RestoreFailure("the record holds no link target");
    const std::string& text = target->get_ref<const std::string&>();
    if (text.empty() || text.find('\0') != std::string::npos)
      throw RestoreFailure("the record's link target is not usable");
    make_parents(planned.relative);
    const fs::path& path = planned.absolute;
    const auto st = lstat_entry(path);
    if (st && S_ISLNK(st->st_mode) && read_link(path) == text) return;
    const auto parent = parent_folder(planned.relative);
    std::string temporary_name;
    for (int attempt = 0;; ++attempt) {
      temporary_name = ".zembra-restore-" + random_suffix();
      if (::symlinkat(text.c_str(), parent.get(), temporary_name.c_str()) == 0) break;
      if (errno != EEXIST || attempt > 100) throw OsError(errno, path.parent_path() / temporary_name);
    }
    TemporaryEntry temporary(parent.get(), temporary_name);
    replace_with(parent.get(), temporary, split_parent(planned.relative).second, path);
    log().info("Restored link '{}' from checkpoint.", planned.relative);
  }

  void restore_directory(const Planned& planned) {
    make_parents(planned.relative);
    const fs::path& path = planned.absolute;
    auto st = lstat_entry(path);
    const auto parent = parent_folder(planned.relative);
    const std::string name = split_parent(planned.relative).second;
    if (st && !S_ISDIR(st->st_mode)) {
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0) throw OsError(errno, path);
      st.reset();
    }
    if (!st) {
      // Writable for the paths below it until the last pass sets its mode.
      if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) throw OsError(errno, path);
      log().info("Restored folder '{}' from checkpoint.", planned.relative);
    } else if ((st->st_mode & 0300) != 0300 && st->st_uid == ::geteuid()) {
      chmod_folder(planned.relative, (st->st_mode & 07777) | 0300);
    }
    const auto mode = integer_member(*planned.record, "mode");
    modes_.emplace_back(&planned, mode && *mode >= 0 && *mode <= 07777
                                      ? static_cast<mode_t>(*mode)
                                      : static_cast<mode_t>(st ? st->st_mode & 07777 : 0755));
  }

  void set_folder_modes() {
    std::stable_sort(modes_.begin(), modes_.end(), [](const auto& a, const auto& b) {
      return depth_of(a.first->relative) > depth_of(b.first->relative);
    });
    for (const auto& [planned, mode] : modes_) {
      const fs::path& path = planned->absolute;
      try {
        const auto st = lstat_entry(path);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        if ((st->st_mode & 07777) != mode) chmod_folder(planned->relative, mode);
      } catch (const std::system_error& e) {
        fail(planned->relative, e.what());
      }
    }
  }

  // The folder holding `relative`, opened below the root; links on the way fail.
  platform::rooted_fs::OwnedFd parent_folder(const std::string& relative) const {
    return rooted_.open_folder(split_parent(relative).first);
  }

  // Sets a folder's mode through a descriptor of the folder itself, never through a link.
  void chmod_folder(const std::string& relative, mode_t mode) const {
    const auto folder = rooted_.open(relative, O_RDONLY | O_DIRECTORY);
    if (::fchmod(folder.get(), mode) != 0) throw OsError(errno, root_ / relative);
  }

  fs::path root_;
  platform::rooted_fs::Root rooted_;
  fs::path folder_;
  std::string folder_rel_;  // the checkpoint folder relative to the root
  std::string store_;
  const checkpoint_seal::Seal& seal_;
  std::vector<Planned> planned_;
  std::set<std::string> listed_;
  std::vector<std::pair<const Planned*, mode_t>> modes_;
  std::vector<PathFailure> failures_;
};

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

RevertReport revert_checkpoint_folder(const fs::path& project_root,
                                      std::string_view checkpoint_id) {
  checkpoint_seal::Seal seal;
  try {
    seal = checkpoint_seal::held(resolve_path(project_root.empty() ? fs::current_path() : project_root),
                                 checkpoint_id);
  } catch (const std::exception&) {
    // An unusable root: the revert below refuses it with its reason.
  }
  return revert_checkpoint_folder(project_root, checkpoint_id, seal);
}

RevertReport revert_checkpoint_folder(const fs::path& project_root, std::string_view checkpoint_id,
                                      const checkpoint_seal::Seal& seal) {
  RevertReport report;
  // Each path the seal says was recorded, once: what stays changed when the checkpoint is unusable.
  auto sealed_paths = [&](const std::string& reason) {
    std::set<std::string> paths;
    for (const auto& [line_digest, path] : seal.lines) paths.insert(path);
    std::vector<PathFailure> failures;
    for (const auto& path : paths) failures.push_back({path, reason});
    return failures;
  };
  auto refuse = [&](std::string reason) {
    report.outcome = RevertOutcome::REFUSED;
    report.failures = sealed_paths("not restored: " + reason);
    report.refusal = std::move(reason);
    return report;
  };
  // The folder resolves to exactly <store>/<id> inside the root, and "files" exactly below it.
  const auto folder = checkpoint_folder(project_root, checkpoint_id);
  if (!folder) return refuse("the checkpoint folder is not safe to use");
  if (!is_directory_noexcept(*folder)) {
    if (!seal.lines.empty()) {
      // Records were written there and the folder went since: the changes they guard stay.
      log().error("The checkpoint folder {} of checkpoint '{}' is missing", quoted(*folder),
                  checkpoint_id);
      report.outcome = RevertOutcome::REVERTED;
      report.failures = sealed_paths("the checkpoint's folder is missing");
      return report;
    }
    log().info(
        "No checkpoint directory found for checkpoint_id '{}' at {}. No reversion performed.",
        checkpoint_id, quoted(*folder));
    report.outcome = RevertOutcome::NOTHING_RECORDED;
    return report;
  }
  log().info("Reverting to checkpoint for checkpoint_id '{}' from {}", checkpoint_id,
             quoted(*folder));
  const auto files = checked_child(*folder, CHECKPOINT_FILES_DIR);
  if (!files) return refuse("the checkpoint's files folder is not safe to use");
  std::error_code ec;
  if (fs::exists(*files, ec) && !is_directory_noexcept(*files))
    return refuse("the checkpoint's files folder is not a folder");
  ManifestRead manifest = read_manifest(*folder / CHECKPOINT_MANIFEST_FILE);
  if (manifest.read_error) return refuse("its manifest cannot be read: " + *manifest.read_error);

  // Only the lines this process wrote are acted on; the others, and lines it wrote that are gone,
  // are reported by the path they name.
  std::vector<std::pair<std::size_t, Json>> sealed;
  std::vector<PathFailure> refused;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const std::string line_digest = checkpoint_seal::digest(manifest.texts[i]);
    if (seal.lines.contains(line_digest)) {
      seen.insert(line_digest);
      sealed.push_back(std::move(manifest.entries[i]));
      continue;
    }
    const Json& record = manifest.entries[i].second;
    const auto filepath = record.find("filepath");
    const std::string named = filepath != record.end() && filepath->is_string()
                                  ? filepath->get<std::string>()
                                  : fmt::format("{} line {}", CHECKPOINT_MANIFEST_FILE, manifest.entries[i].first);
    log().error("Refusing checkpoint record for '{}': Zembra did not write it", named);
    refused.push_back({named, "the checkpoint's record of it was not written by Zembra; refused"});
  }
  for (const auto& [line_digest, path] : seal.lines) {
    if (!seen.contains(line_digest)) {
      log().error("The checkpoint record Zembra wrote for '{}' is missing", path);
      refused.push_back({path, "the checkpoint's record of it is missing"});
    }
  }

  try {
    Reverter reverter(resolve_project(project_root), resolve_path(*folder), seal);
    report.failures = std::move(manifest.problems);
    for (auto& failure : refused) report.failures.push_back(std::move(failure));
    for (auto& failure : reverter.run(sealed)) report.failures.push_back(std::move(failure));
    report_unlisted_copies(*files, reverter.listed());
  } catch (const std::system_error& e) {
    log().error("Error during reversion to checkpoint for checkpoint_id '{}': {}", checkpoint_id,
                e.what());
    return refuse(e.what());
  }
  report.outcome = RevertOutcome::REVERTED;
  return report;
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

bool unchanged_since_first_record(const fs::path& project_root, const std::vector<std::string>& ids,
                                  std::string_view relative_filepath) {
  std::string wanted;
  try {
    wanted = canonical_relative(relative_filepath);
  } catch (const ValueError&) {
    return false;
  }
  const fs::path root = project_root.empty() ? fs::current_path() : project_root;
  fs::path resolved_root;
  try {
    resolved_root = resolve_path(root);
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& id : ids) {
    const auto folder = checkpoint_folder(root, id);
    if (!folder || !is_directory_noexcept(*folder)) continue;
    // Only what this process recorded counts: a planted record or copy could hide a change.
    const checkpoint_seal::Seal seal = checkpoint_seal::held(resolved_root, id);
    std::vector<Json> entries;
    try {
      ManifestRead manifest = read_manifest(*folder / CHECKPOINT_MANIFEST_FILE);
      for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        if (seal.lines.contains(checkpoint_seal::digest(manifest.texts[i])))
          entries.push_back(std::move(manifest.entries[i].second));
      }
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& entry : entries) {
      const auto path = entry.find("filepath");
      if (path == entry.end() || !path->is_string()) continue;
      try {
        if (canonical_relative(path->get<std::string>()) != wanted) continue;
      } catch (const ValueError&) {
        continue;
      }
      const std::string type = entry.value("type", std::string());
      const fs::path present = root / wanted;
      struct stat st {};
      const bool exists = ::lstat(present.c_str(), &st) == 0;
      try {
        if (type == "none") return !exists;
        if (type == "symlink") return exists && S_ISLNK(st.st_mode) && read_link(present) == entry.value("link_target", std::string());
        if (type != "file" || !exists || !S_ISREG(st.st_mode)) return false;
        std::string copy = std::string(CHECKPOINT_FILES_DIR) + "/" + wanted;
        if (const auto it = entry.find("copy"); it != entry.end()) {
          if (!it->is_string()) return false;
          copy = canonical_relative(it->get<std::string>());
        }
        const fs::path source = *folder / copy;
        const auto sealed = seal.copies.find(copy);
        if (sealed == seal.copies.end()) return false;
        Fd stored(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        Fd now(::open(present.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (stored.get() < 0 || now.get() < 0) return false;
        struct stat stored_st {};
        if (::fstat(stored.get(), &stored_st) != 0 || stored_st.st_size != st.st_size) return false;
        checkpoint_seal::Hasher hasher;
        copy_content(stored.get(), -1, source, source, &hasher);
        if (hasher.hex() != sealed->second || ::lseek(stored.get(), 0, SEEK_SET) != 0) return false;
        return same_content(stored.get(), now.get(), source, present);
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return false;
}

// ---- Ownership between running instances ------------------------------------------------------

namespace {

constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::size_t OWNER_FILE_CAP = 128;

// Tokens come from files another process wrote: only the form we make is used in a file name.
bool is_owner_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct HeldLock {
  fs::path store;  // resolved
  int fd = -1;
};

std::mutex& lock_table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Locks stay held until the process ends; the descriptors are never closed.
std::vector<HeldLock>& held_locks() {
  static std::vector<HeldLock> locks;
  return locks;
}

// The token in a checkpoint folder's owner file: a regular file (never a link), read up to a cap.
std::optional<std::string> read_owner(const fs::path& folder) {
  const fs::path file = folder / CHECKPOINT_OWNER_FILE;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::array<char, OWNER_FILE_CAP + 1> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got <= 0 || static_cast<std::size_t>(got) > OWNER_FILE_CAP) return std::nullopt;
  std::string token(buffer.data(), static_cast<std::size_t>(got));
  if (!is_owner_token(token)) return std::nullopt;
  return token;
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The store folder itself when it is a real folder (no link), else nullopt.
std::optional<fs::path> real_store(const fs::path& base) {
  const fs::path store = store_path(base.empty() ? fs::current_path() : base);
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const fs::path zembra = store.parent_path();
  if (::lstat(zembra.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return store;
}

}  // namespace

const std::string& checkpoint_owner_token() {
  static const std::string token = [] {
    std::random_device device;
    const std::uint64_t random = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return fmt::format("{}-{:012x}", static_cast<long>(::getpid()), random & 0xffffffffffffULL);
  }();
  return token;
}

void hold_instance_lock(const fs::path& project_root_in) {
  const fs::path project_root = project_root_in.empty() ? fs::current_path() : project_root_in;
  const fs::path zembra = project_root / env::ZEMBRA_DIR;
  struct stat st {};
  if (::lstat(zembra.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw ZembraError("'" + zembra.string() + "' is not a folder");
  const fs::path store = store_path(project_root);
  fs::create_directories(store);
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw ZembraError("'" + store.string() + "' is not a folder");
  const fs::path resolved = resolved_store(project_root);
  std::lock_guard guard(lock_table_mutex());
  auto& locks = held_locks();
  for (auto it = locks.begin(); it != locks.end(); ++it) {
    if (it->store != resolved) continue;
    // A lock file removed under us (the store deleted) no longer tells others we are alive.
    struct stat held {};
    if (::fstat(it->fd, &held) == 0 && held.st_nlink > 0) return;
    ::close(it->fd);
    locks.erase(it);
    break;
  }
  const fs::path file = store / (checkpoint_owner_token() + std::string(LOCK_SUFFIX));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw OsError(errno, file);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    throw OsError(error, file);
  }
  locks.push_back({resolved, fd});
}

bool checkpoint_owner_alive(const fs::path& store, std::string_view token) {
  if (!is_owner_token(token)) return false;
  const fs::path file = store / (std::string(token) + std::string(LOCK_SUFFIX));
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  // A new open file description conflicts with every other holder, this process included.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

LeftoverCheckpoints sweep_checkpoint_store(const fs::path& base) {
  LeftoverCheckpoints leftover;
  const auto store = real_store(base);
  if (!store) return leftover;
  try {
    hold_instance_lock(base.empty() ? fs::current_path() : base);
  } catch (const std::exception& e) {
    log().warn("Cannot hold the instance lock in {}: {}", quoted(*store), e.what());
  }
  const std::string& self = checkpoint_owner_token();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(*store, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  std::set<std::string> paths;
  std::vector<fs::path> stale_locks;
  for (const auto& name : names) {
    const fs::path entry = *store / name;
    if (ends_with(name, LOCK_SUFFIX)) {
      const std::string token = name.substr(0, name.size() - LOCK_SUFFIX.size());
      if (token != self && !checkpoint_owner_alive(*store, token)) stale_locks.push_back(entry);
      continue;
    }
    if (ends_with(name, TEMPORARY_SUFFIX)) {
      // "<id>.<token>.tmp": the owner may be building it right now.
      const std::string stem = name.substr(0, name.size() - TEMPORARY_SUFFIX.size());
      const auto dot = stem.rfind('.');
      const std::string token = dot == std::string::npos ? "" : stem.substr(dot + 1);
      if (!checkpoint_owner_alive(*store, token)) remove_tree_ignoring_errors(entry);
      continue;
    }
    struct stat st {};
    if (!is_checkpoint_id(name) || ::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      remove_tree_ignoring_errors(entry);
      continue;
    }
    const auto owner = read_owner(entry);
    if (owner && checkpoint_owner_alive(*store, *owner)) continue;
    std::vector<Json> records;
    try {
      if (!entry_exists(entry / CHECKPOINT_CLOSED_FILE))
        records = read_manifest_entries(entry / CHECKPOINT_MANIFEST_FILE);
    } catch (const std::exception& e) {
      log().warn("Leftover checkpoint '{}' has an unreadable manifest: {}", name, e.what());
    }
    std::vector<std::string> recorded;
    for (const auto& record : records) {
      const auto it = record.find("filepath");
      if (it != record.end() && it->is_string()) recorded.push_back(it->get<std::string>());
    }
    if (recorded.empty()) {
      remove_tree_ignoring_errors(entry);
      continue;
    }
    leftover.ids.push_back(name);
    paths.insert(recorded.begin(), recorded.end());
  }
  for (const auto& lock : stale_locks) ::unlink(lock.c_str());
  leftover.paths.assign(paths.begin(), paths.end());
  // Seals of checkpoints that are gone are of no more use.
  std::set<std::string> remaining;
  for (fs::directory_iterator it(*store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    remaining.insert(name);
    // "<id>.<token>.tmp": a checkpoint its owner may still be building, already with its seal.
    if (ends_with(name, TEMPORARY_SUFFIX)) {
      const std::string stem = name.substr(0, name.size() - TEMPORARY_SUFFIX.size());
      if (const auto dot = stem.rfind('.'); dot != std::string::npos) remaining.insert(stem.substr(0, dot));
    }
  }
  try {
    if (!ec) checkpoint_seal::forget_all_but(resolve_path(store->parent_path().parent_path()), remaining);
  } catch (const std::exception& e) {
    log().warn("Cannot clear old checkpoint seals: {}", e.what());
  }
  return leftover;
}

std::vector<PathFailure> revert_leftover_checkpoints(const fs::path& base,
                                                     const std::vector<std::string>& ids) {
  std::vector<PathFailure> failures;
  const auto store = real_store(base);
  if (!store) return failures;
  const fs::path root = store->parent_path().parent_path();
  std::vector<std::string> newest_first = ids;
  std::sort(newest_first.rbegin(), newest_first.rend());
  fs::path resolved_root;
  try {
    resolved_root = resolve_path(root);
  } catch (const std::exception& e) {
    failures.push_back({root.string(), e.what()});
    return failures;
  }
  for (const auto& id : newest_first) {
    if (!is_checkpoint_id(id)) continue;
    RevertReport report = revert_checkpoint_folder(root, id, checkpoint_seal::stored(resolved_root, id));
    if (report.outcome == RevertOutcome::REFUSED) {
      failures.push_back({id, report.refusal});
      for (auto& failure : report.failures) failures.push_back(std::move(failure));
      continue;
    }
    if (!report.failures.empty()) {
      for (auto& failure : report.failures) failures.push_back(std::move(failure));
      continue;  // kept, so the copies are not lost
    }
    remove_tree_ignoring_errors(*store / id);
    checkpoint_seal::forget(resolved_root, id);
  }
  return failures;
}

void discard_checkpoints(const fs::path& base, const std::vector<std::string>& ids) {
  const auto store = real_store(base);
  if (!store) return;
  fs::path resolved_root;
  try {
    resolved_root = resolve_path(store->parent_path().parent_path());
  } catch (const std::exception&) {
  }
  for (const auto& id : ids) {
    if (!is_checkpoint_id(id)) continue;
    remove_tree_ignoring_errors(*store / id);
    if (!resolved_root.empty()) checkpoint_seal::forget(resolved_root, id);
  }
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

// "Could not restore 2 paths from checkpoint <id>: a.txt (reason); b (reason)"; long lists are cut
// short in the text (the error keeps them all).
std::string revert_failure_message(std::string_view checkpoint_id,
                                   const std::vector<PathFailure>& failures) {
  constexpr std::size_t shown = 10;
  std::string message =
      fmt::format("Could not restore {} {} from checkpoint {}: ", failures.size(),
                  failures.size() == 1 ? "path" : "paths", checkpoint_id);
  for (std::size_t i = 0; i < failures.size() && i < shown; ++i) {
    if (i > 0) message += "; ";
    message += failures[i].path + " (" + failures[i].reason + ")";
  }
  if (failures.size() > shown) message += fmt::format("; and {} more", failures.size() - shown);
  return message;
}

std::string joined_paths(const std::vector<std::string>& paths) {
  constexpr std::size_t shown = 20;
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < shown; ++i) text += (i ? ", " : "") + paths[i];
  if (paths.size() > shown) text += fmt::format(" and {} more", paths.size() - shown);
  return text;
}

bool has_checkpoint_id(const Json& issue) {
  const auto it = issue.find(CHECKPOINT_ID_KEY);
  if (it == issue.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The project a checkpoint belongs to, as the chains below key it: identifiers are timestamps, so
// two projects (or a project reopened at once) can hold checkpoints of the same name.
std::string project_key(const fs::path& project_root) {
  std::error_code ec;
  const fs::path root = project_root.empty() ? fs::current_path(ec) : project_root;
  return root.lexically_normal().native();
}

struct GoalCheckpoint {
  fs::path root;  // project_key of the root it was made in
  std::string id;
};

// The checkpoints this process made for the running goal, and for each automatic checkpoint the
// one current when it was cut: a failed attempt reverts through all of them. Both are keyed by
// project as well as identifier and are emptied when the goal ends.
struct GoalChains {
  std::vector<GoalCheckpoint> made;
  std::map<std::pair<std::string, std::string>, std::string> parents;  // (project, id) -> parent id
};

GoalChains& goal_chains() {
  static GoalChains chains;
  return chains;
}

// The identifiers of the goal's checkpoints in `project_root`, oldest first.
std::vector<std::string> goal_checkpoints(const fs::path& project_root) {
  const std::string key = project_key(project_root);
  std::vector<std::string> ids;
  for (const auto& made : goal_chains().made)
    if (made.root.native() == key) ids.push_back(made.id);
  return ids;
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
    goal_chains().made.push_back({project_key(project_root), built.checkpoint_id});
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
    const auto parent = current_checkpoint_id();
    const fs::path project_root = get_project_state().project_root;
    const std::string id = co_await create_checkpoint_locked(std::move(files));
    if (parent && *parent != id) goal_chains().parents[{project_key(project_root), id}] = *parent;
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
  // The attempt began at the first checkpoint of the automatic chain; the later ones only hold the
  // attempt's own intermediate states. Newest first, so each path ends as the oldest recorded it.
  const std::string project = project_key(project_root);
  const auto& parents = goal_chains().parents;
  std::vector<std::string> chain{*checkpoint_id};
  for (auto it = parents.find({project, chain.back()}); it != parents.end();
       it = parents.find({project, chain.back()})) {
    if (std::find(chain.begin(), chain.end(), it->second) != chain.end()) break;
    chain.push_back(it->second);
  }
  std::vector<PathFailure> failures;
  bool reverted = false;
  for (const auto& id : chain) {
    auto work = [project_root, id] {
      std::lock_guard disk(disk_mutex());
      return revert_checkpoint_folder(project_root, id);
    };
    RevertReport report = co_await rt::run_blocking(std::move(work));
    switch (report.outcome) {
      case RevertOutcome::NOTHING_RECORDED:
        continue;
      case RevertOutcome::REFUSED: {
        std::string message = fmt::format("Could not revert to checkpoint {}: {}.", id, report.refusal);
        if (!report.failures.empty()) {
          std::vector<std::string> paths;
          for (const auto& failure : report.failures) paths.push_back(failure.path);
          message += " These keep their changes: " + joined_paths(paths) + ".";
        }
        log().error("{}", message);
        throw CheckpointRevertError(message, std::move(report.failures));
      }
      case RevertOutcome::REVERTED:
        reverted = true;
        for (auto& failure : report.failures) failures.push_back(std::move(failure));
        break;
    }
  }
  Json& issue = get_workflow_state().issue;
  if (issue.is_object() && chain.size() > 1) issue[CHECKPOINT_ID_KEY] = chain.back();
  if (!reverted) co_return;
  if (issue.is_object()) issue[LINE_CHANGE_COUNT_KEY] = 0;
  if (failures.empty()) {
    log().info("Successfully reverted codebase to checkpoint for checkpoint_id '{}'.",
               chain.back());
    co_return;
  }
  const std::string message = revert_failure_message(chain.back(), failures);
  log().error("{}", message);
  throw CheckpointRevertError(message, std::move(failures));
}

namespace {

// The user decides what happens to an interrupted goal's changes; nothing is deleted unasked.
asio::awaitable<void> offer_leftover(const fs::path& base, LeftoverCheckpoints leftover) {
  Ui* ui = get_state().tui;
  if (ui == nullptr) {
    log().warn("Leftover checkpoints {} kept for the next start", joined_paths(leftover.ids));
    co_return;
  }
  const Json& cli = get_state().cli_options;
  if (cli.is_object() && cli.contains("goal") && pyjson::py_truthy(cli["goal"])) {
    // A command-line run has nobody to answer; the next interactive start asks.
    ui->print("\nAn interrupted goal left changes in: " + joined_paths(leftover.paths) +
                  "; start Zembra without --goal to revert or keep them.",
              "yellow");
    co_return;
  }
  // The sign-in hands the prompt over when it ends; asking before that, its prompt would replace
  // this question.
  if (rt::Task login = get_state().tasks.auto_login_task)
    co_await rt::wait_done(login, std::chrono::hours(24 * 365));
  ui = get_state().tui;
  if (ui == nullptr) co_return;
  ui->print("\nAn interrupted goal left changes in: " + joined_paths(leftover.paths) +
                "; R to revert them, K to keep",
            "yellow");
  const std::string choice = co_await ui->get_choice({"r", "k"});
  struct CommandPromptBack {
    ~CommandPromptBack() {
      if (SessionStore* s = try_get_state(); s != nullptr && s->workflow.input_mode == InputMode::PICKER)
        receive_command();
    }
  } prompt_back;
  auto guard = co_await checkpoint_lock().lock();
  if (choice != "r") {
    auto work = [base, ids = leftover.ids] {
      std::lock_guard disk(disk_mutex());
      discard_checkpoints(base, ids);
    };
    co_await rt::run_blocking(std::move(work));
    ui->print("Kept the interrupted goal's changes.", "default");
    co_return;
  }
  auto work = [base, ids = leftover.ids] {
    std::lock_guard disk(disk_mutex());
    return revert_leftover_checkpoints(base, ids);
  };
  const std::vector<PathFailure> failures = co_await rt::run_blocking(std::move(work));
  if (failures.empty()) {
    ui->print("Reverted the interrupted goal's changes.", "green");
  } else {
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f.path + " (" + f.reason + ")";
    ui->print("Could not revert every change of the interrupted goal: " + text, "red");
  }
}

}  // namespace

asio::awaitable<void> cleanup_checkpoints_on_startup() {
  fs::path base;
  LeftoverCheckpoints leftover;
  try {
    auto guard = co_await checkpoint_lock().lock();
    base = get_project_state().project_root;
    if (base.empty()) base = fs::current_path();
    auto work = [base] {
      std::lock_guard disk(disk_mutex());
      return sweep_checkpoint_store(base);
    };
    leftover = co_await rt::run_blocking(std::move(work));
    log().info("Completed checkpoints cleanup");
  } catch (const std::exception& e) {
    log().error("Unexpected error during checkpoint cleanup: {}\n{}", e.what(),
                describe_error_chain(std::current_exception()));
    co_return;
  }
  if (leftover.ids.empty()) co_return;
  try {
    co_await offer_leftover(base, std::move(leftover));
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log().error("Could not settle the interrupted goal's checkpoints: {}",
                describe_error_chain(std::current_exception()));
  }
}

asio::awaitable<std::vector<std::string>> paths_changed_during_goal(std::vector<std::string> paths) {
  auto guard = co_await checkpoint_lock().lock();
  const fs::path project_root = get_project_state().project_root;
  auto work = [project_root, ids = goal_checkpoints(project_root), paths = std::move(paths)] {
    std::lock_guard disk(disk_mutex());
    std::vector<std::string> changed;
    for (const auto& path : paths)
      if (!unchanged_since_first_record(project_root, ids, path)) changed.push_back(path);
    return changed;
  };
  co_return co_await rt::run_blocking(std::move(work));
}

void close_goal_checkpoints() {
  GoalChains chains;
  std::swap(chains, goal_chains());
  std::lock_guard disk(disk_mutex());
  for (const auto& [root, id] : chains.made) {
    // A closed goal's checkpoints are never reverted again.
    try {
      checkpoint_seal::forget(resolve_path(root), id);
    } catch (const std::exception&) {
      // A project that cannot be resolved any more has no seal to forget.
    }
    const auto folder = checkpoint_folder(root, id);
    if (!folder || !is_directory_noexcept(*folder)) continue;
    const fs::path marker = *folder / CHECKPOINT_CLOSED_FILE;
    Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) log().warn("Cannot mark checkpoint '{}' closed: {}", id, std::strerror(errno));
  }
}

}  // namespace zembra
