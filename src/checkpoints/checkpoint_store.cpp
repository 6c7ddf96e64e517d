#include "checkpoints/checkpoint_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_owner.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "foundation/env.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/text/line_diff.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using ::platform::rooted_fs::OwnedFd;

}  // namespace

namespace checkpoint_detail {

namespace {

// A JSON string as the standard serialiser writes it with ASCII escapes.
std::string json_ascii_string(std::string_view text) {
  if (!pytext::is_valid_utf8(text)) throw std::invalid_argument("path text is not valid UTF-8");
  return pyjson::dumps_default(pyjson::json(std::string(text)));
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\v\f\x1c\x1d\x1e\x1f") == std::string_view::npos;
}

// Zembra's own manifests stay far below this; anything larger was planted.
constexpr std::size_t MANIFEST_READ_CAP = 64u << 20;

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

}  // namespace

ManifestRead read_manifest(const fs::path& manifest_path) {
  ManifestRead result;
  std::string text;
  try {
    // The store may have been written by anything the user did not approve: read the entry itself
    // (never through a link), never block on a FIFO, and never take in more than the cap.
    const ::platform::rooted_fs::Root folder(manifest_path.parent_path());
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

}  // namespace checkpoint_detail

// ---- Path checks and manifest -----------------------------------------------------------------

std::optional<CheckpointPath> validate_project_filepath(const fs::path& project_root,
                                                     const fs::path& relative_filepath) {
  using namespace checkpoint_detail;
  std::optional<CheckpointPath> checked;
  passes_path_check("path", relative_filepath, [&] {
    if (relative_filepath.is_absolute()) throw ValueError("absolute paths are not allowed");
    const fs::path root = resolve_path(project_root);
    const fs::path target = resolve_path(root / relative_filepath);
    std::string relative = relative_inside(target, root);
    if (relative.empty()) throw ValueError("the project root is not a file path");
    if (!pytext::is_valid_utf8(relative)) throw ValueError("the path is not valid UTF-8");
    checked = CheckpointPath{std::move(relative), target};
  });
  return checked;
}

std::optional<fs::path> validate_checkpoint_source(const fs::path& checkpoint_files_dir,
                                                   const fs::path& source_path) {
  using namespace checkpoint_detail;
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
  using namespace checkpoint_detail;
  return passes_path_check("path", checkpoint_path, [&] {
    relative_inside(resolve_path(checkpoint_path), resolve_path(project_root));
  });
}

bool validate_checkpoint_directory(const fs::path& checkpoint_files_dir,
                                   const fs::path& project_root) {
  using namespace checkpoint_detail;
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
  using namespace checkpoint_detail;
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
  using namespace checkpoint_detail;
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
  using namespace checkpoint_detail;
  const std::string line = "{\"filepath\": " + json_ascii_string(relative_filepath) +
                           ", \"is_new\": " + (is_new ? "true" : "false") + "}\n";
  // Never through a link planted in the manifest's place.
  OwnedFd fd(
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

// ---- Recording --------------------------------------------------------------------------------

namespace checkpoint_detail {
namespace {

// One path could not be recorded; it gets no record.
class RecordFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path a checkpoint records for `relative_filepath`: the folders on the way resolved (they
// must stay inside the root), the last component kept as given, so a link there is recorded as
// the link and never as what it points to.
CheckpointPath locate_entry(const Project& project, const fs::path& relative_filepath) {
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
  return CheckpointPath{std::move(relative), target};
}

// locate_entry with its refusals logged as "Skipping unsafe checkpoint path '<path>': <reason>".
std::optional<CheckpointPath> locate_checked(const Project& project, const fs::path& given,
                                          std::string* reason = nullptr) {
  std::optional<CheckpointPath> located;
  passes_path_check("path", given, [&] { located = locate_entry(project, given); }, reason);
  return located;
}

// For a link at `path`: the path it leads to, which a write through the link changes. Refused
// when it leads out of the project or into the store.
std::optional<CheckpointPath> link_destination(const Project& project, const CheckpointPath& path,
                                            std::string* reason) {
  std::optional<CheckpointPath> destination;
  passes_path_check(
      "path", path.project_relative,
      [&] {
        const fs::path target = resolve_below(project.root, path.project_relative);
        std::string relative = relative_inside(target, project.root);
        if (relative.empty()) throw ValueError("the link leads to the project root");
        if (!pytext::is_valid_utf8(relative)) throw ValueError("the path is not valid UTF-8");
        if (is_store_path(relative, project.store))
          throw ValueError("the checkpoint store holds no project files");
        destination = CheckpointPath{std::move(relative), target};
      },
      reason);
  return destination;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What this process recorded in each checkpoint it wrote, by project and identifier: the paths, and
// the folders seen missing on the way to one. Only these count as recorded (a line planted in the
// manifest must not stop a path's real record), and kept here an add costs the same whatever the
// checkpoint already holds: the manifest is never read back.
struct Recorded {
  std::set<std::string> paths;
  std::set<std::string> new_dirs;
};

std::mutex& recorded_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Recorded>& recorded_by_checkpoint() {
  static std::map<std::string, Recorded> recorded;
  return recorded;
}

std::string recorded_key(const fs::path& root, std::string_view id) {
  return root.native() + std::string(1, '\0') + std::string(id);
}

// Writes the records of one checkpoint folder and the copies they need. Project files are read,
// and copies and the manifest written, below a descriptor of the project root without following
// any link, so nothing swapped in meanwhile can make a copy of a file outside the project or put
// one outside the store. One writer works at a time in this process.
class CheckpointWriter {
 public:
  // `folder` a checked checkpoint folder (final or temporary) of checkpoint `id`, in the store.
  // `fresh`: a checkpoint just made, which holds nothing yet.
  CheckpointWriter(const Project& project, fs::path folder, std::string id, bool fresh)
      : lock_(recorded_mutex()),
        root_(project.root),
        rooted_(project.root),
        id_(std::move(id)),
        folder_(std::move(folder)),
        folder_rel_(project.store + "/" + folder_.filename().string()),
        files_(folder_ / CHECKPOINT_FILES_DIR),
        manifest_(folder_ / CHECKPOINT_MANIFEST_FILE),
        recorded_(recorded_by_checkpoint()[recorded_key(root_, id_)]) {
    if (fresh) recorded_ = Recorded{};
  }

  // Records what stands at `path` now; nullopt when the path is recorded already. RecordFailure
  // when this path cannot be recorded, its seal note included (nothing of it is then left in the
  // manifest or the folder); failures of the manifest itself pass as they are.
  std::optional<EntryType> record(const CheckpointPath& path) {
    if (recorded_.paths.contains(path.project_relative)) return std::nullopt;
    // Opened first: with no manifest to take the record, no copy is made either.
    OwnedFd fd = open_manifest();
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) throw OsError(errno, manifest_);
    copy_made_.clear();
    Json record = describe(path);
    const EntryType type = *parse_type(record["type"].get<std::string>());
    const std::string line = pyjson::dumps_default(record) + "\n";
    // A record that did not get into both the manifest and the seal is taken back whole: a line
    // cut short would swallow the next one, and one the seal lacks is refused at a later start.
    auto take_back = [&] {
      if (::ftruncate(fd.get(), before.st_size) != 0)
        log().error("Cannot take back the part of a record written to {}: {}", quoted(manifest_), std::strerror(errno));
      if (!copy_made_.empty()) ::unlink((folder_ / copy_made_).c_str());
    };
    try {
      write_all(fd.get(), line, manifest_);
    } catch (...) {
      take_back();
      throw;
    }
    try {
      checkpoint_seal::note_line(root_, id_, std::string_view(line).substr(0, line.size() - 1), path.project_relative,
                                 holds(record, type, path));
    } catch (const checkpoint_seal::NoteError& e) {
      take_back();
      throw RecordFailure(e.what());
    }
    if (::close(fd.release()) != 0) throw OsError(errno, manifest_);
    recorded_.paths.insert(path.project_relative);
    if (const auto dirs = record.find("new_dirs"); dirs != record.end()) {
      for (const auto& dir : *dirs) recorded_.new_dirs.insert(dir.get<std::string>());
    }
    return type;
  }

 private:
  // The manifest, opened for appending. Something planted in its place must neither block the
  // open (a FIFO without a reader would, for ever) nor take the records.
  OwnedFd open_manifest() const {
    const auto not_a_file = [&] {
      return std::runtime_error("the checkpoint manifest " + quoted(manifest_) + " is not a regular file");
    };
    OwnedFd opened;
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
    return opened;
  }

  Json describe(const CheckpointPath& path) {
    Json record = Json::object();
    record["filepath"] = path.project_relative;
    // A folder this checkpoint saw missing stays "nothing" whatever stands there by now.
    if (recorded_.new_dirs.contains(path.project_relative)) return nothing(std::move(record), {});
    std::optional<struct stat> st;
    try {
      st = lstat_entry(path.absolute_path);
      if (!st) return nothing(std::move(record), missing_ancestors(path.project_relative));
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
        target = read_link(path.absolute_path);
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
      throw RecordFailure("'" + path.project_relative + "' is not a regular file, link or folder");
    return copy_file(std::move(record), path);
  }

  // What the path held when recorded, as the seal names it.
  std::string holds(const Json& record, EntryType type, const CheckpointPath& path) const {
    switch (type) {
      case EntryType::FILE:
        return checkpoint_seal::file_state(copy_size_, copy_digest_);
      case EntryType::SYMLINK:
        return "link:" + record["link_target"].get<std::string>();
      case EntryType::DIRECTORY:
        return "folder";
      case EntryType::NONE:
        break;
    }
    // A folder this checkpoint saw missing is recorded as nothing, though one may stand there now.
    struct stat st {};
    return ::lstat(path.absolute_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "folder"
                                                                                 : std::string(checkpoint_seal::NO_ENTRY);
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

  Json copy_file(Json record, const CheckpointPath& path) {
    OwnedFd in;
    try {
      in = rooted_.open(path.project_relative, O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error& e) {
      throw RecordFailure(OsError(e.code().value(), path.absolute_path).what());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw RecordFailure(OsError(errno, path.absolute_path).what());
    if (!S_ISREG(st.st_mode))
      throw RecordFailure("'" + path.project_relative + "' changed while it was being recorded");
    const auto [copy, relative_copy] = open_copy(path.project_relative);
    std::uint64_t size = 0;
    try {
      checkpoint_seal::Hasher hasher;
      size = copy_content(in.get(), copy.get(), path.absolute_path, folder_ / relative_copy, &hasher);
      copy_digest_ = hasher.hex();
      copy_size_ = size;
      checkpoint_seal::note_copy(root_, id_, relative_copy, copy_digest_);
      // The copy keeps the times too: they serve where the record cannot hold them.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(copy.get(), times) != 0) throw OsError(errno, folder_ / relative_copy);
    } catch (const OsError& e) {
      ::unlink((folder_ / relative_copy).c_str());
      throw RecordFailure(e.what());
    } catch (const checkpoint_seal::NoteError& e) {
      ::unlink((folder_ / relative_copy).c_str());
      throw RecordFailure(e.what());
    }
    copy_made_ = relative_copy;
    record["is_new"] = false;
    record["type"] = type_name(EntryType::FILE);
    if (relative_copy != std::string(CHECKPOINT_FILES_DIR) + "/" + path.project_relative)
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
  std::pair<OwnedFd, std::string> open_copy(const std::string& relative) {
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
        OwnedFd fd = rooted_.open(folder_rel_ + "/" + copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
        return {std::move(fd), copy};
      }
      // The place is taken: a path that was a file is now a folder, or the other way round.
      rooted_.make_folders(folder_rel_ + "/copies");
      for (int n = 0;; ++n) {
        const std::string name = "copies/" + std::to_string(n);
        try {
          return {rooted_.open(folder_rel_ + "/" + name, O_WRONLY | O_CREAT | O_EXCL, 0600), name};
        } catch (const std::system_error& e) {
          if (e.code().value() != EEXIST) throw;
        }
      }
    } catch (const std::system_error& e) {
      throw RecordFailure(e.what());
    }
  }

  std::unique_lock<std::mutex> lock_;
  fs::path root_;
  ::platform::rooted_fs::Root rooted_;
  std::string id_;
  fs::path folder_;
  std::string folder_rel_;  // the checkpoint folder relative to the root
  fs::path files_;
  fs::path manifest_;
  Recorded& recorded_;
  std::string copy_digest_;  // of the copy made last, and its size
  std::uint64_t copy_size_ = 0;
  std::string copy_made_;  // the copy made for the record being written, inside the folder
};

}  // namespace
}  // namespace checkpoint_detail

BuiltCheckpoint build_checkpoint(const fs::path& project_root_in,
                                 const std::vector<std::string>& files_to_save) {
  using namespace checkpoint_detail;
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
    OwnedFd fd(::open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) throw OsError(errno, manifest);
    const fs::path owner_file = temporary / CHECKPOINT_OWNER_FILE;
    OwnedFd owner_fd(::open(owner_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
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
  try {
    checkpoint_seal::note_sequence(project.root, checkpoint_id);
  } catch (const checkpoint_seal::NoteError& e) {
    remove_tree_ignoring_errors(temporary);
    throw ZembraError(std::string("Cannot make a checkpoint: ") + e.what());
  }
  CheckpointWriter writer(project, temporary, checkpoint_id, true);
  auto record = [&](const CheckpointPath& path) {
    try {
      writer.record(path);
    } catch (const RecordFailure& e) {
      log().error("Error copying file '{}' to checkpoint: {}", path.project_relative, e.what());
    }
  };
  for (const auto& path : paths) {
    const auto located = locate_checked(project, fs::path(path));
    if (!located) continue;
    record(*located);
    // A write through a link changes what it points to: that is recorded as well.
    if (is_link(located->absolute_path)) {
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

std::string add_file_to_checkpoint_folder(const fs::path& project_root, std::string_view checkpoint_id,
                                          std::string_view relative_filepath, bool* fresh) {
  using namespace checkpoint_detail;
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
  std::optional<CheckpointPath> through;
  if (is_link(located->absolute_path)) {
    through = link_destination(*project, *located, &reason);
    if (!through) throw refusal(reason);
  }

  // The folder resolves to exactly <store>/<id> inside the root, and "files" exactly below it: both
  // lie inside the project.
  const auto folder = checkpoint_folder(project_root, checkpoint_id);
  if (!folder) throw refusal("the checkpoint folder is not safe to use");
  const auto files = checked_child(*folder, CHECKPOINT_FILES_DIR);
  if (!files) throw refusal("the checkpoint's files folder is not safe to use");

  try {
    fs::create_directories(*folder);
    fs::create_directories(*files);
    CheckpointWriter writer(*project, *folder, std::string(checkpoint_id), false);
    const std::array<const CheckpointPath*, 2> paths = {&*located, through ? &*through : nullptr};
    for (const CheckpointPath* path : paths) {
      if (path == nullptr) continue;
      const auto type = writer.record(*path);
      // The path a change changes: the link's destination for a link.
      if (fresh != nullptr) *fresh = type.has_value();
      if (!type) {
        log().info("Checkpoint entry for '{}' already exists. Skipping.", path->project_relative);
      } else if (*type == EntryType::FILE) {
        log().info("Created checkpoint copy for '{}'.", path->project_relative);
      }
    }
  } catch (const std::exception& e) {
    log().error("Error creating checkpoint for '{}' (checkpoint_id: {}): {}", located->project_relative,
                checkpoint_id, e.what());
    throw refusal(e.what());
  }
  return through ? through->project_relative : located->project_relative;
}

namespace checkpoint_detail {

void forget_recorded(const fs::path& root, std::string_view id) {
  std::lock_guard lock(recorded_mutex());
  recorded_by_checkpoint().erase(recorded_key(root, id));
}

}  // namespace checkpoint_detail

void remove_checkpoint_store(const fs::path& base) {
  using namespace checkpoint_detail;
  const fs::path store = store_path(base);
  struct stat st {};
  // A store that is a link is left alone, as is everything it points to.
  if (::lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  remove_tree_ignoring_errors(store);
}

}  // namespace zembra
