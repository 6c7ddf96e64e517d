#include "checkpoints/checkpoint_revert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "checkpoints/checkpoint_internal.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

using checkpoint_detail::log;
using checkpoint_detail::quoted;
using checkpoint_detail::ValueError;
using checkpoint_detail::OsError;
using checkpoint_detail::EntryType;
using checkpoint_detail::type_name;
using checkpoint_detail::parse_type;
using checkpoint_detail::Project;
using checkpoint_detail::ManifestRead;
using checkpoint_detail::resolve_path;
using checkpoint_detail::is_directory_noexcept;
using checkpoint_detail::split_components;
using checkpoint_detail::join_components;
using checkpoint_detail::depth_of;
using checkpoint_detail::split_parent;
using checkpoint_detail::lstat_entry;
using checkpoint_detail::read_link;
using checkpoint_detail::copy_content;
using checkpoint_detail::same_content;
using checkpoint_detail::from_ns;
using checkpoint_detail::checked_child;
using checkpoint_detail::chmod_open_folder;
using checkpoint_detail::read_manifest;
using checkpoint_detail::resolve_project;
using checkpoint_detail::is_store_path;
using ::platform::rooted_fs::OwnedFd;

// One path could not be restored, for a reason of our own (not an OS error).
class RestoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stored copy itself could not be looked at (an OS error): the path keeps its change.
class SourceFailure : public RestoreFailure {
 public:
  SourceFailure(const std::string& reason, std::string copy) : RestoreFailure(reason), source(std::move(copy)) {}
  std::string source;  // the copy's path in the checkpoint
};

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
//
// What the goal did to permissions is undone too: a folder the user owns that a change inside
// needs to search or write is given those permissions first, whatever the goal left it with, and
// the last pass puts back its recorded mode, or the mode it was found with when the checkpoint
// recorded none. Root, who needs no permission, ends with the same tree.
class Reverter {
 public:
  // Every change is made below a descriptor of the project root, through descriptors of the
  // folders it changes, never following a link: nothing swapped in meanwhile can redirect it.
  Reverter(const Project& project, fs::path folder, const checkpoint_seal::Seal& seal,
           const JudgeBeforePutBack& judge, bool judge_only_changes)
      : judge_(judge),
        judge_only_changes_(judge_only_changes),
        root_(project.root),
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
      // A file that holds what was recorded is judged only where it would change (restore_file).
      if (!(judge_only_changes_ && planned->type == EntryType::FILE) && kept_by_judge(planned->relative)) continue;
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
      } catch (const SourceFailure& e) {
        fail(planned->relative, e.what(), "Unable to inspect checkpoint source '" + e.source + "'");
      } catch (const RestoreFailure& e) {
        fail(planned->relative, e.what());
      } catch (const std::system_error& e) {
        fail(planned->relative, e.what());
      }
    }
    put_folder_modes_back();
    return std::move(failures_);
  }

  const std::set<std::string>& listed() const { return listed_; }
  const std::set<std::string>& kept() const { return kept_; }
  const std::set<std::string>& saved() const { return saved_; }
  const std::set<std::string>& at_save() const { return at_save_; }

 private:
  // Whether the judge keeps the path as it stands, asked right before it is put back.
  bool kept_by_judge(const std::string& relative) {
    if (!judge_ || !judge_(relative)) return false;
    kept_.insert(relative);
    return true;
  }

  // `what` opens the log line; by default it names the path as not restored.
  void fail(const std::string& path, const std::string& reason, const std::string& what = {}) {
    log().error("{}: {}", what.empty() ? "Unable to restore '" + path + "'" : what, reason);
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
      if (!put_back_to_save(planned)) continue;
      planned_.push_back(std::move(planned));
    }
  }

  // Where the seal notes a save of someone's made at the path while the goal ran, the path goes
  // back to the newest such save rather than to what the checkpoint recorded: what the goal did
  // after it is undone, the save is not. Where its bytes were not kept, the path stays as it stands
  // (false), named as not restored unless the judge keeps it. Older checkpoints leave such a path
  // to this one (saved()).
  bool put_back_to_save(Planned& planned) {
    const auto found = seal_.saved.find(planned.relative);
    if (found == seal_.saved.end()) return true;
    const checkpoint_seal::Saved& save = found->second;
    saved_.insert(planned.relative);
    if (save.as_recorded) return true;
    Json record = Json::object();
    record["filepath"] = planned.relative;
    if (save.copy) {
      record["is_new"] = false;
      record["type"] = type_name(EntryType::FILE);
      record["copy"] = *save.copy;
      if (const auto size = sized(save.holds)) record["size"] = *size;
      if (save.mode) record["mode"] = *save.mode;
      if (save.mtime_ns) record["mtime_ns"] = *save.mtime_ns;
    } else if (save.holds == checkpoint_seal::NO_ENTRY) {
      record["is_new"] = true;
      record["type"] = type_name(EntryType::NONE);
    } else if (const auto target = link_target_of(save.holds)) {
      record["is_new"] = false;
      record["type"] = type_name(EntryType::SYMLINK);
      record["link_target"] = *target;
    } else {
      if (!kept_by_judge(planned.relative))
        fail(planned.relative, "what was saved there while the goal ran was not copied (a folder, or a file too large), "
                               "so it is left as it stands");
      return false;
    }
    planned.type = *parse_type(record["type"].get<std::string>());
    planned.legacy = false;
    saves_.push_back(std::make_unique<Json>(std::move(record)));
    planned.record = saves_.back().get();
    return true;
  }

  // The size a file's state names.
  static std::optional<std::int64_t> sized(const std::string& state) {
    if (!state.starts_with("file:")) return std::nullopt;
    const std::size_t end = state.find(':', 5);
    try {
      return std::stoll(state.substr(5, end - 5));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The target a link's state names, its bytes as they are.
  static std::optional<std::string> link_target_of(const std::string& state) {
    if (state.starts_with("link:")) return state.substr(5);
    constexpr std::string_view bytes = "link-bytes:";
    if (!state.starts_with(bytes) || (state.size() - bytes.size()) % 2 != 0) return std::nullopt;
    std::string target;
    for (std::size_t i = bytes.size(); i < state.size(); i += 2) {
      const auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
      target.push_back(static_cast<char>(digit(state[i]) * 16 + digit(state[i + 1])));
    }
    return target;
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
      if (removal.strict && kept_by_judge(relative)) continue;
      try {
        remove_one(relative, removal);
      } catch (const RestoreFailure& e) {
        fail(relative, e.what(), "Unable to delete new file '" + relative + "'");
      } catch (const std::system_error& e) {
        if (removal.strict) {
          fail(relative, e.what(), "Unable to delete new file '" + relative + "'");
        } else {
          log().warn("Unable to remove folder '{}' made after the checkpoint: {}", relative,
                     e.what());
        }
      }
    }
  }

  void remove_one(const std::string& relative, const Removal& removal) {
    // Only when every folder above it is a folder (no link, no file) does anything stand at the
    // recorded path itself.
    const auto [folder, name] = split_parent(relative);
    const auto parent = open_folder(folder, Walk::SEARCH);
    if (!parent) return;
    const fs::path path = root_ / relative;
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      throw OsError(errno, path);
    }
    // A file or link where a folder was made is someone else's; records of earlier versions never
    // removed a folder.
    if (S_ISDIR(st.st_mode) ? removal.keep_folder : !removal.strict) return;
    make_writable(parent->get(), folder);
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent->get(), name.c_str(), 0) != 0) throw OsError(errno, path);
      if (S_ISREG(st.st_mode)) {
        log().info("Deleted new file '{}' during reversion.", relative);
      } else {
        log().info("Deleted new {} '{}' during reversion.", S_ISLNK(st.st_mode) ? "link" : "entry", relative);
      }
      return;
    }
    if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) == 0) {
      log().info("Deleted new folder '{}' during reversion.", relative);
      return;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
      if (removal.strict) throw RestoreFailure("a folder that is not empty stands there");
      return;  // it holds files nobody recorded: they stay, and so does the folder
    }
    throw OsError(errno, path);
  }

  // How open_folder treats the folders on its way.
  enum class Walk {
    LOOK,    // as they are: the last pass, which only sets modes
    SEARCH,  // each one the user owns made searchable; nullopt for one missing or not a folder
    MAKE,    // searchable, and the missing ones made; a file or link on the way is not ours to replace
  };

  // The folder at `relative` ("" is the root), opened (O_PATH) one component at a time below the
  // root, never following a link: nothing swapped in meanwhile can redirect what is done through
  // it. nullopt when a folder on the way is missing or is no folder (LOOK and SEARCH).
  std::optional<OwnedFd> open_folder(const std::string& relative, Walk walk) {
    OwnedFd fd = rooted_.open_folder("");
    if (walk != Walk::LOOK) grant(fd.get(), "", 0100);
    const std::vector<std::string> parts = split_components(relative);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string at = join_components(parts, i + 1);
      const char* name = parts[i].c_str();
      if (walk == Walk::MAKE) {
        struct stat st {};
        if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (!S_ISDIR(st.st_mode)) {
            throw RestoreFailure("'" + at + "' is not a folder" + (S_ISLNK(st.st_mode) ? " (it is a link)" : ""));
          }
        } else if (errno != ENOENT) {
          throw OsError(errno, root_ / at);
        } else {
          make_writable(fd.get(), join_components(parts, i));
          if (::mkdirat(fd.get(), name, 0777) != 0 && errno != EEXIST) throw OsError(errno, root_ / at);
        }
      }
      const int next = ::openat(fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (walk != Walk::MAKE && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return std::nullopt;
        throw OsError(errno, root_ / at);
      }
      fd = OwnedFd(next);
      if (walk != Walk::LOOK) grant(fd.get(), at, 0100);
    }
    return fd;
  }

  // The folder that holds `relative`, searchable, with the folders missing on the way made.
  OwnedFd open_parent(const std::string& relative) {
    return std::move(*open_folder(split_parent(relative).first, Walk::MAKE));
  }

  // The folder open as `fd` (at `relative`) is about to get or lose an entry.
  void make_writable(int fd, const std::string& relative) { grant(fd, relative, 0300); }

  // Gives the folder open as `fd` (at `relative`) the owner's permissions `bits` when the user owns
  // it and it lacks them; the mode it had is noted for the last pass.
  void grant(int fd, const std::string& relative, mode_t bits) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OsError(errno, root_ / relative);
    if ((st.st_mode & bits) == bits || st.st_uid != ::geteuid()) return;
    const auto it = found_modes_.find(relative);
    if (it == found_modes_.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino)
      found_modes_[relative] = FoundMode{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & 07777)};
    chmod_open_folder(fd, (st.st_mode & 07777) | bits, root_ / relative);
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
  std::pair<OwnedFd, std::string> open_copy(const Planned& planned) {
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
      return {rooted_.open(folder_rel_ + "/" + copy, O_RDONLY | O_NONBLOCK), copy};
    } catch (const std::system_error& e) {
      const int error = e.code().value();
      if (error == ELOOP || error == EXDEV) {
        log().warn("Skipping unsafe checkpoint source {}: it is reached through a link", quoted(source));
        throw RestoreFailure("the stored copy is reached through a link");
      }
      if (error == ENOENT || error == ENOTDIR) throw RestoreFailure("the checkpoint holds no copy of it");
      throw SourceFailure(OsError(error, source).what(), source.string());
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
    if (::fstat(in.get(), &stored) != 0)
      throw SourceFailure(OsError(errno, folder_ / copy).what(), (folder_ / copy).string());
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

    if (judge_only_changes_) {
      if (unchanged_file(in.get(), stored, planned.relative, mode, times[1], uid, gid)) return found_as_recorded(planned);
      if (kept_by_judge(planned.relative)) return;
      if (::lseek(in.get(), 0, SEEK_SET) != 0) throw OsError(errno, folder_);
    }
    const OwnedFd parent = open_parent(planned.relative);
    if (unchanged_file(in.get(), stored, planned.relative, mode, times[1], uid, gid)) return found_as_recorded(planned);
    if (::lseek(in.get(), 0, SEEK_SET) != 0) throw OsError(errno, folder_);

    make_writable(parent.get(), split_parent(planned.relative).first);
    OwnedFd out;
    std::string temporary_name;
    for (int attempt = 0;; ++attempt) {
      temporary_name = ".zembra-restore-" + random_suffix();
      out = OwnedFd(::openat(parent.get(), temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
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

  // A path that already holds what it goes back to is left as it is; where that is a save of the
  // user's, it is the user's, as they saved it.
  void found_as_recorded(const Planned& planned) {
    if (saved_.contains(planned.relative)) at_save_.insert(planned.relative);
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
    OwnedFd current;
    try {
      current = rooted_.open(relative, O_RDONLY | O_NONBLOCK);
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
    const OwnedFd parent = open_parent(planned.relative);
    const fs::path& path = planned.absolute;
    const auto st = lstat_entry(path);
    if (st && S_ISLNK(st->st_mode) && read_link(path) == text) return;
    make_writable(parent.get(), split_parent(planned.relative).first);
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
    const OwnedFd parent = open_parent(planned.relative);
    const fs::path& path = planned.absolute;
    auto st = lstat_entry(path);
    const auto [folder, name] = split_parent(planned.relative);
    if (!st || !S_ISDIR(st->st_mode)) make_writable(parent.get(), folder);
    if (st && !S_ISDIR(st->st_mode)) {
      if (::unlinkat(parent.get(), name.c_str(), 0) != 0) throw OsError(errno, path);
      st.reset();
    }
    if (!st) {
      // Writable for the paths below it until the last pass sets its mode.
      if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) throw OsError(errno, path);
      log().info("Restored folder '{}' from checkpoint.", planned.relative);
    }
    // Without a recorded mode (records of earlier versions), a folder that stood there keeps its
    // own, which the last pass puts back if the revert changed it.
    const auto mode = integer_member(*planned.record, "mode");
    if (mode && *mode >= 0 && *mode <= 07777) {
      modes_.emplace_back(&planned, static_cast<mode_t>(*mode));
    } else if (!st) {
      modes_.emplace_back(&planned, static_cast<mode_t>(0755));
    }
  }

  // The last pass, deepest folders first (a folder's mode may close the way to those below it):
  // each restored folder gets its recorded mode, and each folder given permissions for the changes
  // the mode it was found with, as long as it still is that folder.
  void put_folder_modes_back() {
    struct Target {
      mode_t mode;
      std::optional<FoundMode> found;
      const Planned* planned;
    };
    std::map<std::string, Target> targets;
    for (const auto& [relative, found] : found_modes_) targets.insert_or_assign(relative, Target{found.mode, found, nullptr});
    for (const auto& [planned, mode] : modes_) targets.insert_or_assign(planned->relative, Target{mode, std::nullopt, planned});
    std::vector<std::pair<std::string, Target>> ordered(targets.begin(), targets.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      return split_components(a.first).size() > split_components(b.first).size();
    });
    for (const auto& [relative, target] : ordered) {
      try {
        const auto fd = open_folder(relative, Walk::LOOK);
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) throw OsError(errno, root_ / relative);
        if (!S_ISDIR(st.st_mode)) continue;
        if (target.found && (st.st_dev != target.found->dev || st.st_ino != target.found->ino)) continue;
        if ((st.st_mode & 07777) != target.mode) chmod_open_folder(fd->get(), target.mode, root_ / relative);
      } catch (const std::system_error& e) {
        if (target.planned != nullptr) {
          fail(relative, e.what());
        } else {
          log().warn("Unable to put back the mode of folder '{}': {}", relative, e.what());
        }
      }
    }
  }

  // A folder's mode before the revert gave it permissions, and which folder that was.
  struct FoundMode {
    dev_t dev;
    ino_t ino;
    mode_t mode;
  };

  const JudgeBeforePutBack& judge_;
  bool judge_only_changes_;
  fs::path root_;
  ::platform::rooted_fs::Root rooted_;
  fs::path folder_;
  std::string folder_rel_;  // the checkpoint folder relative to the root
  std::string store_;
  const checkpoint_seal::Seal& seal_;
  std::vector<Planned> planned_;
  std::vector<std::unique_ptr<Json>> saves_;  // the records of the saves put back in place of the checkpoint's
  std::set<std::string> listed_;
  std::set<std::string> kept_;
  std::set<std::string> saved_;
  std::set<std::string> at_save_;  // of saved_, those found holding their save
  std::vector<std::pair<const Planned*, mode_t>> modes_;
  std::map<std::string, FoundMode> found_modes_;  // by the folder's path relative to the root
  std::vector<PathFailure> failures_;
};

// Stored copies that no manifest line lists are not restored (they are not the checkpoint's), but
// they are reported so nothing disappears silently. `left` are listed too: kept as they stand, their
// copies stay unused.
void report_unlisted_copies(const fs::path& files_dir, const std::set<std::string>& listed,
                            const std::set<std::string>& left) {
  std::error_code ec;
  if (!fs::is_directory(files_dir, ec)) return;
  for (auto it = fs::recursive_directory_iterator(files_dir, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string relative = it->path().lexically_relative(files_dir).generic_string();
    if (!listed.contains(relative) && !left.contains(relative)) {
      log().warn("Skipping checkpoint copy '{}': the checkpoint manifest does not list it.",
                 relative);
    }
  }
}

}  // namespace

RevertReport revert_checkpoint_folder(const fs::path& project_root, std::string_view checkpoint_id,
                                      const std::set<std::string>& left_alone) {
  checkpoint_seal::Seal seal;
  try {
    seal = checkpoint_seal::held(resolve_path(project_root.empty() ? fs::current_path() : project_root),
                                 checkpoint_id);
  } catch (const std::exception&) {
    // An unusable root: the revert below refuses it with its reason.
  }
  return revert_checkpoint_folder(project_root, checkpoint_id, seal, left_alone);
}

RevertReport revert_checkpoint_folder(const fs::path& project_root, std::string_view checkpoint_id,
                                      const checkpoint_seal::Seal& seal, const std::set<std::string>& left_alone,
                                      const JudgeBeforePutBack& judge, bool judge_only_changes) {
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
  std::set<std::string> left;  // the recorded paths the caller keeps as they stand
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const std::string line_digest = checkpoint_seal::digest(manifest.texts[i]);
    if (const auto sealed_path = seal.lines.find(line_digest);
        sealed_path != seal.lines.end() && left_alone.contains(sealed_path->second)) {
      seen.insert(line_digest);
      if (left.insert(sealed_path->second).second)
        log().info("Leaving '{}' as it stands: it is kept, so the checkpoint's record of it is not put back.",
                   sealed_path->second);
      continue;
    }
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
    if (seal.lines.empty()) {
      // Nothing of this checkpoint was kept where commands cannot write: the run that made it may
      // have kept its seal in memory only. Its record cannot be told from a planted one.
      log().error("Refusing checkpoint record for '{}': no seal of the checkpoint was kept", named);
      refused.push_back({named, "Zembra kept no seal of this checkpoint for a later start, so its record of it "
                                "cannot be told from one a command planted; refused"});
      continue;
    }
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
    Reverter reverter(resolve_project(project_root), resolve_path(*folder), seal, judge, judge_only_changes);
    report.failures = std::move(manifest.problems);
    for (auto& failure : refused) report.failures.push_back(std::move(failure));
    for (auto& failure : reverter.run(sealed)) report.failures.push_back(std::move(failure));
    report_unlisted_copies(*files, reverter.listed(), left);
    std::set<std::string> failed;
    for (const auto& failure : report.failures) failed.insert(failure.path);
    report.saved.assign(reverter.saved().begin(), reverter.saved().end());
    report.at_save.assign(reverter.at_save().begin(), reverter.at_save().end());
    for (const auto& path : reverter.listed()) {
      if (reverter.kept().contains(path))
        report.kept.push_back(path);
      else if (!failed.contains(path))
        report.restored.push_back(path);
    }
  } catch (const std::system_error& e) {
    log().error("Error during reversion to checkpoint for checkpoint_id '{}': {}", checkpoint_id,
                e.what());
    return refuse(e.what());
  }
  report.outcome = RevertOutcome::REVERTED;
  return report;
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
        OwnedFd stored(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        OwnedFd now(::open(present.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

}  // namespace zembra
