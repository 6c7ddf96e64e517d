#pragma once

// The folder summaries: one short, single-line, model-written summary for every tracked folder of
// the project (every folder that holds a project file, directly or further down; the project root
// is tracked but never gets a row), kept in the folder_summaries table of the summary database.
//
// A refresh runs in two stages, each children first: stage 1 handles the folders above new,
// changed and deleted files and renews a stored summary only when the folder changed directly and
// a model judges that its purpose changed; stage 2 gives every tracked folder still without a
// summary one. Rows of folders that are no longer tracked are deleted at the end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/db.hpp"
#include "platform/rt.hpp"

namespace zembra::folder_digests {

inline constexpr int MAX_SUMMARY_LENGTH = 250;
inline constexpr int INTERMEDIATE_SUMMARY_MAX_LENGTH = 250;
inline constexpr std::string_view TOKEN_MODEL = "gpt-4o-mini";
inline constexpr std::string_view DEFAULT_EMPTY_SUMMARY = "This folder currently has no tracked files or subfolders.";
inline constexpr std::string_view DEFAULT_FILE_CONTEXT_SUMMARY = "No short summary available.";
inline constexpr std::size_t SUBFOLDER_DB_BATCH = 50;
inline constexpr std::string_view EMPTY_FOLDER_SUMMARY = "Empty folder";
// Token budget of the context lines gathered into one summary request.
std::int64_t context_token_limit(int file_batch_token_limit, double headroom_percent);
extern const std::int64_t CONTEXT_TOKEN_LIMIT;

using Paths = std::vector<std::string>;

// One refresh run. `new_files` / `deleted_files`: project paths whose file summaries were written /
// deleted, or none (then every tracked folder is a stage 1 target). `db`: a handle to use, or null
// to open one on the project's summary database; either is started here and flushed and closed
// before the result or the error leaves. Returns sorted display paths: every tracked folder ("./"
// included) when `new_files` is none, else the stage 1 targets that were settled.
rt::awaitable<Paths> folder_digests(std::optional<Paths> new_files = std::nullopt,
                                    std::optional<Paths> deleted_files = std::nullopt, DB* db = nullptr);

// The pieces of a run, exposed for tests.
namespace detail {

// Folder paths are POSIX path texts: "." for the project root, components joined by "/" (empty
// and "." components dropped, ".." kept, a leading "/" kept for an absolute path).
std::string folder_path(std::string_view text);
std::string parent_folder(const std::string& path);
int folder_depth(const std::string& folder);
// The folder key (the row's rel_path: "src/utils/"), or none for the root.
std::optional<std::string> normalize_rel_path_for_db(std::optional<std::string_view> path);
// The key, or "./" for the root.
std::string format_folder_path(const std::string& folder);
bool is_symlink_folder(const std::filesystem::path& project_root, const std::string& folder);

struct FolderTree {
  std::set<std::string> folder_paths;                  // the root always included
  std::map<std::string, Paths> folder_to_files;        // direct files, in list order
  std::map<std::string, std::vector<std::string>> folder_children;
};
FolderTree collect_folder_data(const Paths& project_files);
std::map<std::string, std::vector<std::string>> build_folder_children(const std::set<std::string>& folder_paths);
std::set<std::string> affected_ancestor_folders(const std::optional<Paths>& new_files,
                                                const std::optional<Paths>& deleted_files,
                                                const std::set<std::string>& folder_paths);
bool folder_is_empty(const std::string& folder, const FolderTree& tree);

// Texts of the generation.
std::string clean_context_text(std::string_view text);
std::string sanitize_summary(std::string_view summary, int max_length = MAX_SUMMARY_LENGTH);
std::string build_summary_prompt(std::string_view folder_rel, std::string_view context_block, int max_length,
                                 std::string_view stage);
std::string extract_llm_text(const nlohmann::ordered_json& response_item);
std::string build_regeneration_prompt(std::string_view folder_rel, std::string_view current_summary,
                                      std::string_view changes_text);

// A context line and its token count.
struct ContextLine {
  std::string text;
  std::int64_t tokens = 0;
};
// A lazy stream of context lines.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual rt::awaitable<std::optional<ContextLine>> next() = 0;
};
// The lines of one folder: its files, then its child folders that have a stored summary.
std::unique_ptr<LineSource> folder_context_texts(const std::string& folder, const FolderTree& tree, DB& db);

// Groups the lines under the token budget, condensing full groups with intermediate calls, and
// returns the final reply (not sanitised); DEFAULT_EMPTY_SUMMARY for an empty stream.
rt::awaitable<std::string> generate_folder_summary(std::string folder_rel, LineSource& lines,
                                                   rt::Semaphore& semaphore);

// The four lists of direct changes of a folder.
struct FolderChanges {
  Paths modified_in_folder;
  Paths deleted_in_folder;
  std::vector<std::string> updated_subfolders_in_folder;
  std::vector<std::string> deleted_subfolders_in_folder;
};
FolderChanges stage1_folder_changes(const std::string& folder, const FolderTree& tree, const Paths& new_files,
                                    const std::optional<Paths>& deleted_files,
                                    const std::set<std::string>& updated_folders);

// Runs `handler` once for every target and every folder below one, each after its children, one
// task per folder; returns folder -> handler value. The first failure of a target (in target
// order) is raised once every task has ended.
using ChildResults = std::vector<std::pair<std::string, bool>>;
using FolderHandler = std::function<rt::awaitable<bool>(std::string folder, ChildResults child_results)>;
rt::awaitable<std::map<std::string, bool>> run_dependency_tasks(std::set<std::string> target_folders,
                                                                const FolderTree& tree, FolderHandler handler,
                                                                std::filesystem::path project_root);

}  // namespace detail

}  // namespace zembra::folder_digests
