#pragma once

// The project on disk: the project file list (walked under the configured ignore files), the
// gitignore-style path tests and selection filters, the tree diagram, and the lookup of the stored
// summaries the tree shows.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files/ignore.hpp"
#include "platform/rt.hpp"

namespace zembra::codebase {

using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

// ---- Path patterns and selection filters -------------------------------------------------------

// Backslashes become "/", then POSIX normal form (repeated "/" and "." parts dropped, ".." kept,
// a leading "/" kept, empty -> "."); a trailing separator on the input is kept as "/".
std::string normalize_pattern_path(std::string_view filepath);

using PatternSpec = platform::IgnoreRules;
// Compiles a pattern list (lines as read, line ends allowed). Lines that can never match are left
// out and logged once.
PatternSpec compile_file_patterns(const std::vector<std::string>& patterns);
bool matches_compiled_pattern(std::string_view filepath, const PatternSpec& spec);
// Compiles `patterns` afresh and tests the normalised path.
bool match_file_pattern(std::string_view filepath, const std::vector<std::string>& patterns);
bool should_include(std::string_view filepath, const std::vector<std::string>& include_patterns);
bool should_ignore(std::string_view filepath, const std::vector<std::string>& ignore_patterns);

// The paths, in input order and as given, that pass the include list (when given) and are not hit
// by the ignore list (when given). An empty list is a list like any other.
Paths filter_file_patterns(const Paths& paths, const std::optional<std::vector<std::string>>& include_patterns,
                           const std::optional<std::vector<std::string>>& ignore_patterns);
// Missing focus: ["**"]; missing ignore: [].
Paths focus_selections(const Paths& selections, const std::optional<std::vector<std::string>>& focus = std::nullopt,
                       const std::optional<std::vector<std::string>>& ignore = std::nullopt);
// The members of `files` (input order, repeats kept) that occur exactly in `project_files`.
Paths remove_invalid_files(const Paths& files, const Paths& project_files);
// On the loop: the selected project files that pass the current goal's focus and ignore lists,
// each once, in no defined order. Throws when the session is not installed or the goal's
// user_lists lack "focus" or "ignore".
Paths filter_selections(const Paths& selections);

// ---- Project file list -------------------------------------------------------------------------

// Every file under `root_folder` (relative: against the working folder) that the rules of the named
// ignore files do not exclude, as "/"-joined root-relative paths in walk order. Relative ignore-file
// names resolve against the working folder; missing ones are skipped. Matched folders are never
// entered. Links are followed only while they stay inside the root, and every route is listed: a
// link to a folder lists its files under the link's path, the folder its own under its path. A route
// that comes back into a folder on its own path (a link up) ends there. Folders below the root that
// cannot be listed (a route grown too long to open among them), names that are not UTF-8, links out
// and routes ended are left out and logged when the walk ends, one line per kind, never one per
// entry. Throws when the root cannot be listed, an ignore file cannot be read, or the walk passes
// its bound (ListingBoundError); no partial list.
Paths gen_project_files_list(const std::filesystem::path& root_folder,
                             const std::optional<std::vector<std::string>>& ignore_files = std::nullopt);

// The one bound of a walk, in entries: every entry of every folder it lists (files, folders and
// links, ignored ones included), one whose path holds 256 bytes or more counting once more for every
// 256 bytes. Far above any real project: only walks that would never end meet it (folder links that
// lead into each other, whose routes double at every level; a walk started at "/"). Every folder
// opened and every link resolved comes from a counted entry, so the bound caps the walk's time as
// well as its memory; no clock is needed.
inline constexpr std::size_t kListingEntryBound = 2'000'000;
// The bound in force (tests lower it).
std::size_t& listing_entry_bound();

// A walk that passed its bound: it returned nothing.
class ListingBoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// On the loop: the ignore-file names of the loaded project configuration ([] when none is loaded or
// the key is absent). Throws std::invalid_argument when the value is not a list of texts.
std::vector<std::string> configured_ignore_files();

// On the loop: rebuilds the list on a worker thread and stores it in the project record in one
// assignment. On failure the previous list stays and the error reaches the caller.
rt::awaitable<void> set_project_files();

// The lines of one ignore file, each with its "\n" (universal line ends), or none when nothing
// exists at `path`. Throws when it exists but is not a readable regular UTF-8 file of sane size.
std::optional<std::vector<std::string>> read_ignore_file(const std::filesystem::path& path);

// ---- Tree summary lookup -----------------------------------------------------------------------

// Path -> summary, in the order of the looked-up targets.
class SummaryMap {
 public:
  const std::string* find(std::string_view key) const;
  void set(std::string key, std::string value);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct SummaryMaps {
  SummaryMap files;    // file path -> short summary
  SummaryMap folders;  // folder key ("src/util/") -> folder summary
};

inline constexpr std::size_t SUMMARY_BATCH_SIZE = 100;

// On the loop: the stored summaries of the files and of every folder above them. Two empty maps
// when the summary database does not exist, there is nothing to look up, or any read fails.
rt::awaitable<SummaryMaps> load_summary_maps(Paths paths);
// The same lookup for a worker thread, against the given project root.
SummaryMaps read_summary_maps(const std::filesystem::path& project_root, const Paths& paths);

// ---- Tree diagram ------------------------------------------------------------------------------

// The tree lines ("./" first) of the deduplicated paths; no lines for no paths. With summaries the
// full view shows file summaries and the folders-only view folder summaries (one lookup per call).
rt::awaitable<std::vector<std::string>> build_tree(Paths paths, bool folders_only = false,
                                                   bool include_summaries = false);
// The drawing itself, with summaries already at hand (none: without summaries).
std::vector<std::string> render_tree(const Paths& unique_paths, bool folders_only, const SummaryMaps* summaries);

// ---- Helpers shared with the tests and the overview --------------------------------------------
namespace detail {

Paths dedupe_preserve_order(const Paths& paths);
// "a/b/c.txt" -> "a/", "a/b/"; pieces are not cleaned up.
Paths directory_prefixes(std::string_view path);
// (file targets, folder targets)
std::pair<Paths, Paths> gather_summary_targets(const Paths& paths);
// Each "\n" becomes one blank.
std::string normalize_summary_text(std::string_view summary);
// Consecutive slices; throws std::invalid_argument "Batch size must be positive" for size <= 0.
std::vector<Paths> chunk_values(const Paths& values, long batch_size);
std::string format_file_count_text(std::size_t count);

// One stored row: its rel_path (empty when null) and its summary column (none unless text).
struct SummaryRow {
  std::string rel_path;
  std::optional<std::string> summary;
};
SummaryMap rows_to_summary_map(const std::vector<SummaryRow>& rows);

// The one read of the summary database behind the lookup: file rows then folder rows, in target
// order, at most SUMMARY_BATCH_SIZE paths per statement, on a read-only connection that creates
// nothing. Throws on any database error.
std::pair<std::vector<SummaryRow>, std::vector<SummaryRow>> fetch_summary_rows(const std::filesystem::path& db_path,
                                                                              const Paths& file_paths,
                                                                              const Paths& folder_paths);

// One batched two-column read of the summary database: `query_template` selects (rel_path, a text
// column) "WHERE rel_path IN ({})"; rows come back in the order of `values`, the first per path.
// Read-only; creates nothing; throws on any database error.
std::vector<SummaryRow> fetch_text_pairs(const std::filesystem::path& db_path, std::string_view query_template,
                                         const Paths& values);

// The summary database of a project root, and whether a regular file is there to read.
std::filesystem::path summaries_db_path(const std::filesystem::path& project_root);
bool summaries_db_present(const std::filesystem::path& db_path);

}  // namespace detail
}  // namespace zembra::codebase
