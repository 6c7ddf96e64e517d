// Pieces the checkpoint modules share among themselves (store, revert, ownership, sweep, session):
// the path resolution they all check paths with, the descriptor-level file work, the manifest
// reader and the store's layout. Not for other modules: use checkpoints.hpp and its neighbours.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checkpoints/checkpoint_revert.hpp"
#include "checkpoints/checkpoint_seal.hpp"
#include "foundation/logger.hpp"
#include "platform/rt.hpp"

namespace zembra::checkpoint_detail {

// The "checkpoints" logger.
spdlog::logger& log();

// Held by the worker while it changes the store or the project, or notes what the project holds. The
// loop's lock already orders the operations; this one also covers a worker that goes on after its
// awaiter was cancelled (checkpoints.cpp).
std::mutex& disk_mutex();

// Serialises the session operations on the loop (checkpoints.cpp): a booking, its automatic
// checkpoint, a revert and the start-up offer never interleave.
rt::AsyncMutex& checkpoint_lock();

// "a, b and 3 more": paths as the screen and the log list them (checkpoints.cpp).
std::string joined_paths(const std::vector<std::string>& paths);

// The identifiers of the running goal's checkpoints in `project_root`, oldest first (checkpoints.cpp).
std::vector<std::string> goal_checkpoints(const std::filesystem::path& project_root);

// The kernel stamps a change with its coarse clock, which moves once a tick: two changes within a
// tick may carry the same stamp, whatever digits it shows (kernels that stamp finely once a stamp
// was looked at still stamp coarsely until then).
inline long long kernel_tick_ns() {
  static const long long tick = [] {
    struct timespec resolution {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0 || resolution.tv_sec != 0 || resolution.tv_nsec <= 0)
      return 10'000'000LL;  // the longest tick Linux is built with
    return static_cast<long long>(resolution.tv_nsec);
  }();
  return tick;
}

// How finely a time stamp of a file system was kept: a tick of the kernel's at least, and more where
// the stamp itself tells so (a file system that keeps whole seconds, or two as FAT, writes none of
// the nanoseconds).
inline long long granularity_ns(const struct timespec& t) {
  if (t.tv_nsec == 0) return 2'000'000'000;
  long long step = 1;
  for (long n = t.tv_nsec; n % 10 == 0 && step < 100'000'000; n /= 10) step *= 10;
  return step < kernel_tick_ns() ? kernel_tick_ns() : step;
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
  OsError(int error, const std::filesystem::path& path)
      : std::system_error(error, std::generic_category()),
        text_(std::generic_category().message(error) + ": '" + path.string() + "'") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// ---- Path resolution (checkpoint_fs.cpp) -------------------------------------------------------

// An absolute path with "." and ".." removed and every existing symbolic link on it replaced by its
// target, component by component (so "missing/../link" still resolves the link). Parts that do not
// exist stay as written.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// resolve_path(root / relative) for a root that is resolved already: the root is not walked again.
std::filesystem::path resolve_below(const std::filesystem::path& resolved_root, const std::string& relative);

// `target` relative to `root` (both resolved), as text with forward slashes; empty for the root
// itself. Throws ValueError when the target lies outside the root.
std::string relative_inside(const std::filesystem::path& target, const std::filesystem::path& root);

bool is_directory_noexcept(const std::filesystem::path& path);

// The components of a relative path, without empty ones and ".".
std::vector<std::string> split_components(std::string_view path);
std::string join_components(const std::vector<std::string>& parts, std::size_t count);
// The folders above a relative path, outermost first: "a/b/c" gives "a" and "a/b".
std::vector<std::string> ancestors_of(const std::string& relative);
std::size_t depth_of(std::string_view relative);
// "a/b/c" as ("a/b", "c"); a single component has the root ("") for its folder.
std::pair<std::string, std::string> split_parent(const std::string& relative);

// ---- Files (checkpoint_fs.cpp) -----------------------------------------------------------------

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

inline std::optional<EntryType> parse_type(std::string_view text) {
  for (const EntryType type :
       {EntryType::NONE, EntryType::DIRECTORY, EntryType::FILE, EntryType::SYMLINK}) {
    if (text == type_name(type)) return type;
  }
  return std::nullopt;
}

// lstat that tells "nothing there" (nullopt) from a failure (OsError).
std::optional<struct stat> lstat_entry(const std::filesystem::path& path);
std::string read_link(const std::filesystem::path& path);
void write_all(int fd, std::string_view data, const std::filesystem::path& path);
// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size, const std::filesystem::path& path);
// Copies the rest of `in` (at most `limit` bytes) to `out` (with `out` negative: only reads),
// feeding `hasher` when given; returns the number of bytes copied.
std::uint64_t copy_content(int in, int out, const std::filesystem::path& source,
                           const std::filesystem::path& destination, checkpoint_seal::Hasher* hasher = nullptr,
                           std::uint64_t limit = UINT64_MAX);
// Whether the two open files hold the same bytes from their current offsets on.
bool same_content(int a, int b, const std::filesystem::path& a_path, const std::filesystem::path& b_path);
// Nanoseconds since the epoch; nullopt for times too far out to count so (beyond the year 2262).
std::optional<std::int64_t> to_ns(const struct timespec& t);
struct timespec from_ns(std::int64_t ns);
// Whether the stamp `earlier` lies at least a step of its own stamps (and `margin_ns` more) before
// `later`, two stamps of one clock: a change stamped `earlier` may have been made up to a step later.
// False where either is too far out to count in nanoseconds.
inline bool a_step_before(const struct timespec& earlier, const struct timespec& later, long long margin_ns = 0) {
  const auto from = to_ns(earlier);
  const auto to = to_ns(later);
  std::int64_t reach = 0;
  return from && to && !__builtin_add_overflow(*from, granularity_ns(earlier) + margin_ns, &reach) && reach <= *to;
}
// Sets the mode of the folder open as `fd` (an O_PATH descriptor will do): the folder itself,
// never what a link put in its place meanwhile would lead to.
void chmod_open_folder(int fd, mode_t mode, const std::filesystem::path& path);
// rmtree with every error ignored: what can be removed is removed, the rest stays. Links are
// removed, never followed.
void remove_tree_ignoring_errors(const std::filesystem::path& path);

// ---- Store layout and path checks (checkpoint_store.cpp) ---------------------------------------

std::filesystem::path store_path(const std::filesystem::path& project_root);

// The store must resolve inside the project root; returns the resolved store.
std::filesystem::path resolved_store(const std::filesystem::path& project_root);

// Runs a path check. What a check throws for an unsafe path (not inside, a link where none may
// be, a link loop, an OS error on the way) is logged as "Skipping unsafe checkpoint <what> <path>:
// <reason>" and makes the result false.
// `reason`, when given, receives the reason.
template <class Check>
bool passes_path_check(std::string_view what, const std::filesystem::path& path, Check&& check,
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
std::optional<std::filesystem::path> checked_child(const std::filesystem::path& folder, std::string_view name);

// A manifest as the revert needs it: the records with their line numbers, the lines it could not
// use (each may have named a path), and whether the file could be read at all.
struct ManifestRead {
  std::vector<std::pair<std::size_t, nlohmann::ordered_json>> entries;
  std::vector<std::string> texts;  // each entry's line as written, for its seal
  std::vector<PathFailure> problems;
  std::optional<std::string> read_error;
};

ManifestRead read_manifest(const std::filesystem::path& manifest_path);

// The project root and the store, resolved once for one operation. Nothing at or below the store
// is a project file.
struct Project {
  std::filesystem::path root;
  std::string store;  // relative to `root`
};

Project resolve_project(const std::filesystem::path& project_root);

bool is_store_path(std::string_view relative, std::string_view store);

// Drops what this process noted it recorded in checkpoint `id` of the project at `root` (resolved).
void forget_recorded(const std::filesystem::path& root, std::string_view id);

// ---- Ownership (checkpoint_owner.cpp) ----------------------------------------------------------

inline constexpr std::string_view LOCK_SUFFIX = ".lock";

// Tokens come from files another process wrote: only the form we make is used in a file name.
bool is_owner_token(std::string_view token);

}  // namespace zembra::checkpoint_detail
