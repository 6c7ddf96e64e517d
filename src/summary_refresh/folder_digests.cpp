/*
 * Keeps one model-written summary per project folder, made from its files' short summaries and its
 * subfolders' summaries. folder_digests sets up the database handle, awaits run_refresh and closes
 * the handle whatever happened. Stage 1 visits the folders above new or deleted files and may ask
 * the model whether an old summary still fits; stage 2 fills in folders without one; then rows of
 * untracked folders are deleted. Both stages go through run_dependency_tasks, which finishes
 * children before their parent. The folder tasks share one RunContext, whose known_summaries set
 * tells which folders are settled.
 */
#include "summary_refresh/folder_digests.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::folder_digests {

// The headroom is a fraction, whatever its name says: a limit of 1000 with 0.25 leaves 750. A
// value of 1 or more would give zero or less, which is raised to 1.
std::int64_t context_token_limit(int file_batch_token_limit, double headroom_percent) {
  const double product = static_cast<double>(file_batch_token_limit) * (1.0 - headroom_percent);
  const auto whole = static_cast<std::int64_t>(std::trunc(product));
  return std::max<std::int64_t>(1, whole);
}

// generate_folder_summary holds both single lines and whole chunks to this limit.
const std::int64_t CONTEXT_TOKEN_LIMIT = context_token_limit(env::FILE_BATCH_TOKEN_LIMIT, env::HEADROOM_PERCENT);

namespace detail {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Every line of this module goes to the root logger of the standard log.
std::shared_ptr<spdlog::logger> log() { return logger::root(); }

// The update branch sets updated_at itself, since a column default takes effect only on an insert.
constexpr std::string_view kUpsertSql =
    "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?) ON CONFLICT(rel_path) DO UPDATE SET "
    "summary=excluded.summary, updated_at=CURRENT_TIMESTAMP";

// Python's str.split() without arguments.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // next_code_point moves `i` past the character, so the bytes from `start` to `i` are exactly
    // that character and are copied whole.
    const char32_t cp = pytext::next_code_point(text, i);
    if (pytext::py_isspace(cp)) {
      // The test for an empty word makes a run of spaces count as one gap: "a  b " gives "a" and
      // "b".
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  // The last word has no space after it to push it in the loop.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The first `limit` code points of a UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  // Steps by whole characters, so the cut never falls inside one: a limit of 1 on "éa" keeps both
  // bytes of "é".
  for (std::size_t count = 0; count < limit && i < text.size(); ++count) pytext::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

// A stored value as text; none for NULL.
std::optional<std::string> value_text(const DBValue* value) {
  // A null pointer is treated like a stored NULL.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_text()) return value->as_text();
  if (value->is_int()) return std::to_string(value->as_int());
  if (value->is_real()) return pytext::py_float_str(value->as_real());
  // What is left is taken as a blob, and its bytes become the text unchanged.
  const auto& blob = value->as_blob();
  return std::string(blob.begin(), blob.end());
}

// placeholders(3) gives "?,?,?". A count of 0 gives an empty text, so both callers return early
// when their list is empty.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Touches only the bytes A to Z, so multi-byte UTF-8 characters pass through whole.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Holds one permit of the run's semaphore; given back however the scope ends.
class Permit {
 public:
  // Does not take the permit itself, as a constructor cannot co_await. The caller must have
  // awaited acquire() just before, or the destructor gives back a permit that was never held.
  explicit Permit(rt::Semaphore& semaphore) : semaphore_(semaphore) {}
  ~Permit() { semaphore_.release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  rt::Semaphore& semaphore_;
};

// An ordinary error that is not a cancellation in disguise.
bool is_ordinary_error(const std::exception_ptr& error) { return error && !rt::is_cancellation(error); }

// ---- Rows ---------------------------------------------------------------------------------------

rt::awaitable<std::set<std::string>> fetch_existing_folder_summaries(DB& db) {
  auto rows = co_await db.fetch_all("SELECT rel_path FROM folder_summaries");
  std::set<std::string> keys;
  for (const auto& row : rows) {
    const auto text = value_text(row.get("rel_path"));
    // Stored spellings such as "src", "./src" and "src/" all count as "src/". A NULL path or the
    // root gives no key and is skipped. The view points into `text`, which therefore has to live
    // until the call is done.
    if (auto key = normalize_rel_path_for_db(text ? std::optional<std::string_view>(*text) : std::nullopt))
      keys.insert(*key);
  }
  co_return keys;
}

using SummaryMap = std::map<std::string, std::optional<std::string>>;

// A file without a row is absent from the map, while a row whose summary is NULL is present with
// no value. summary_or tells the two apart; the context stream treats both as missing.
rt::awaitable<SummaryMap> fetch_short_summaries_for_files(DB& db, std::string folder_rel, Paths filepaths) {
  SummaryMap summaries;
  if (filepaths.empty()) {
    log()->info("Loaded short summaries for 0 files in {}", folder_rel);
    co_return summaries;
  }
  std::string sql =
      "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN (" + placeholders(filepaths.size()) + ")";
  std::vector<DBValue> values(filepaths.begin(), filepaths.end());
  Params params(std::move(values));
  auto rows = co_await db.fetch_all(std::move(sql), std::move(params));
  for (const auto& row : rows) {
    const auto rel = value_text(row.get("rel_path"));
    if (!rel || rel->empty()) continue;
    summaries[*rel] = value_text(row.get("short_summary"));
  }
  log()->info("Loaded short summaries for {} files in {}", summaries.size(), folder_rel);
  co_return summaries;
}

// The result is keyed by the normalised path with its trailing slash, however the row or the
// request spelled it, so callers must look up "src/ai/" and not "src/ai".
rt::awaitable<SummaryMap> fetch_folder_summaries_for_rel_paths(DB& db, std::vector<std::string> rel_paths) {
  SummaryMap summaries;
  if (rel_paths.empty()) co_return summaries;
  std::vector<std::string> normalized;
  std::set<std::string> seen_keys;
  for (const auto& text : rel_paths) {
    auto key = normalize_rel_path_for_db(text);
    // Two spellings of one folder are asked for once.
    if (key && seen_keys.insert(*key).second) normalized.push_back(*key);
  }
  if (normalized.empty()) co_return summaries;
  std::vector<DBValue> query_values;
  std::set<std::string> seen_variants;
  for (const auto& key : normalized) {
    // Each folder is looked up as "src/" and as "./src/", since a row may be stored either way.
    // Three folders thus make six placeholders.
    for (const std::string& variant : {key, "./" + key})
      if (seen_variants.insert(variant).second) query_values.emplace_back(variant);
  }
  std::string sql =
      "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN (" + placeholders(query_values.size()) + ")";
  Params params(std::move(query_values));
  auto rows = co_await db.fetch_all(std::move(sql), std::move(params));
  for (const auto& row : rows) {
    const auto rel = value_text(row.get("rel_path"));
    auto key = normalize_rel_path_for_db(rel ? std::optional<std::string_view>(*rel) : std::nullopt);
    // Both spellings lead to the same key; if both rows exist, the one read last stays.
    if (key) summaries[*key] = value_text(row.get("summary"));
  }
  co_return summaries;
}

// The state one refresh run shares with every folder task.
struct RunContext {
  // Not owned: folder_digests keeps the handle until the refresh has ended.
  DB* db = nullptr;
  fs::path project_root;
  // Every folder has its own task, so this, and not the number of tasks, bounds the model calls in
  // flight over both stages.
  rt::Semaphore semaphore{static_cast<std::size_t>(env::MAX_AI_WORKERS)};
  // Folders whose summary was written in stage 1, as "src/ai/". A parent reads it to learn which
  // of its children changed.
  std::set<std::string> updated_folders;
  // Folders that need no first summary: those with a stored row, those written in this run, and
  // symlinks marked so that they are passed over.
  std::set<std::string> known_summaries;
  FolderTree tree;
  // No value means the changes are unknown and every existing summary of a target is remade; an
  // empty list means no file is new.
  std::optional<Paths> new_files;
  std::optional<Paths> deleted_files;
  // Holds tree paths such as "src/ai", without the slash that the two sets above carry, so it is
  // looked up with the plain folder name.
  std::set<std::string> stage1_targets;
  // The progress heading is printed at most once per run.
  bool heading_printed = false;
};
using Ctx = std::shared_ptr<RunContext>;

rt::awaitable<void> upsert_folder_summary(Ctx ctx, std::string rel_path, std::string summary) {
  // The root has no key, so nothing is ever stored for it.
  const auto key = normalize_rel_path_for_db(rel_path);
  if (!key) co_return;
  std::vector<DBValue> values{DBValue(*key), DBValue(summary)};
  Params params(std::move(values));
  // Waits for the write instead of only queueing it, because the parent folder's task reads this
  // row from the database as soon as its children are done.
  const bool written = co_await ctx->db->enqueue_and_wait(std::string(kUpsertSql), std::move(params));
  // A write the writer gave up on (locked database) is a failed attempt, not a stored summary.
  if (!written) throw DBLockTimeoutError("The summary of folder " + *key + " could not be stored: the database stayed locked.");
  // Rows for empty folders are stored but not announced to the user.
  if (summary == EMPTY_FOLDER_SUMMARY) co_return;
  if (!ctx->heading_printed) {
    cout("\nFolders to (re)index:\n", "bold");
    ctx->heading_printed = true;
  }
  cout("Indexed: " + *key, "white");
}

// Returns true when the folder was empty and has been dealt with, which tells the caller to go no
// further.
rt::awaitable<bool> maybe_write_empty_folder_summary(Ctx ctx, std::string folder, std::string folder_rel,
                                                     bool add_to_updated) {
  if (!folder_is_empty(folder, ctx->tree)) co_return false;
  co_await upsert_folder_summary(ctx, folder_rel, std::string(EMPTY_FOLDER_SUMMARY));
  // Marked after the write, so a write that throws does not leave the folder counted as known.
  ctx->known_summaries.insert(folder_rel);
  if (add_to_updated) ctx->updated_folders.insert(folder_rel);
  co_return true;
}

// ---- Context lines ------------------------------------------------------------------------------

std::string default_file_summary(const std::string& rel_file, const std::optional<std::string>& summary) {
  // Only an absent summary is replaced; a stored empty text stays empty.
  if (!summary) {
    log()->info("Missing short summary for {} treated as absent", rel_file);
    return std::string(DEFAULT_FILE_CONTEXT_SUMMARY);
  }
  return *summary;
}

ContextLine counted(std::string text) {
  // Counted in a statement of its own: inside the braces below, the text would already have been
  // moved away when it was counted.
  const auto tokens = ai::count_tokens(text, TOKEN_MODEL);
  return ContextLine{std::move(text), tokens};
}

// Hands out the context of one folder line by line: the files in sorted order, then the
// subfolders, read from the database in batches. The phase only moves forward, and once it is done
// each further call returns no line, so a stream can be read through once. Reading on demand keeps
// just one batch of subfolder summaries in memory.
class FolderContextStream : public LineSource {
 public:
  FolderContextStream(std::string folder_rel, Paths files, std::vector<std::string> children, DB& db)
      : folder_rel_(std::move(folder_rel)), files_(std::move(files)), children_(std::move(children)), db_(db) {}

  rt::awaitable<std::optional<ContextLine>> next() override {
    if (phase_ == Phase::start) {
      // One read for every file of the folder, before the first line.
      file_summaries_ = co_await fetch_short_summaries_for_files(db_, folder_rel_, files_);
      std::sort(files_.begin(), files_.end());
      phase_ = Phase::files;
    }
    if (phase_ == Phase::files) {
      if (file_index_ < files_.size()) {
        const std::string& rel_file = files_[file_index_++];
        const auto it = file_summaries_.find(rel_file);
        // A file without a row and a row without a summary both get the default text, so every
        // file yields a line.
        const std::string summary =
            default_file_summary(rel_file, it == file_summaries_.end() ? std::nullopt : it->second);
        co_return counted("File " + rel_file + ": " + clean_context_text(summary));
      }
      std::sort(children_.begin(), children_.end());
      // Rounds up so that a partly filled last batch counts: with a batch size of 100, 250
      // children would make 3 chunks.
      total_chunks_ = (children_.size() + SUBFOLDER_DB_BATCH - 1) / SUBFOLDER_DB_BATCH;
      phase_ = Phase::children;
    }
    // A loop, because a subfolder without a summary yields no line. If a whole batch yields none,
    // the next is read within the same call.
    while (phase_ == Phase::children) {
      if (batch_index_ < batch_.size()) {
        const std::string& rel_path = batch_[batch_index_++];
        const auto it = batch_summaries_.find(rel_path);
        if (it == batch_summaries_.end() || !it->second || it->second->empty()) {
          log()->info("Missing folder summary for {} treated as absent", rel_path);
          continue;
        }
        co_return counted("Subfolder " + rel_path + ": " + clean_context_text(*it->second));
      }
      if (next_child_ >= children_.size()) {
        phase_ = Phase::done;
        break;
      }
      // The next batch is read only once the lines of the previous one have been taken.
      batch_.clear();
      batch_index_ = 0;
      const std::size_t end = std::min(children_.size(), next_child_ + SUBFOLDER_DB_BATCH);
      // Turned into the form with the trailing slash, which is how the keys of batch_summaries_
      // are written.
      for (std::size_t i = next_child_; i < end; ++i) batch_.push_back(format_folder_path(children_[i]));
      next_child_ = end;
      ++chunk_index_;
      // A copy goes to the query, as batch_ is still needed to give the lines in order.
      std::vector<std::string> rel_paths = batch_;
      batch_summaries_ = co_await fetch_folder_summaries_for_rel_paths(db_, std::move(rel_paths));
      log()->info("Fetched {} child folder summaries for {} (chunk {}/{})", batch_summaries_.size(), folder_rel_,
                  chunk_index_, total_chunks_);
    }
    co_return std::nullopt;
  }

 private:
  enum class Phase { start, files, children, done };
  std::string folder_rel_;
  Paths files_;
  std::vector<std::string> children_;
  // Not owned; it has to stay open until the last line has been read.
  DB& db_;
  Phase phase_ = Phase::start;
  SummaryMap file_summaries_;
  std::size_t file_index_ = 0;
  // Index of the first child not yet put into a batch, whereas batch_index_ counts within the
  // current batch.
  std::size_t next_child_ = 0;
  std::size_t chunk_index_ = 0;
  std::size_t total_chunks_ = 0;
  std::vector<std::string> batch_;
  std::size_t batch_index_ = 0;
  SummaryMap batch_summaries_;
};

// ---- Generation ---------------------------------------------------------------------------------

rt::awaitable<std::string> call_llm_summary(std::string prompt, rt::Semaphore& semaphore) {
  Json response;
  {
    // The permit covers the model call alone. It is given back at the end of this block, before
    // the reply is checked, so another folder can start its call.
    co_await semaphore.acquire();
    Permit permit(semaphore);
    auto models = ai::get_model_catalog(LlmPurpose::SUMMARIES);
    response = co_await ai::model_call(std::move(models), std::move(prompt));
  }
  // Throwing on an empty reply makes the whole attempt fail, and attempt_summary_with_backoff then
  // tries again.
  if (!response.is_array() || response.empty()) throw std::runtime_error("LLM returned no folder summary response");
  // One prompt was sent, so only the first item of the reply is read.
  std::string summary = extract_llm_text(response.front());
  if (pytext::py_strip(summary).empty()) throw std::runtime_error("LLM returned an empty folder summary response");
  co_return summary;
}

// Condenses one block of context lines so that the final prompt can carry it as a single line.
// `folder_rel` is a reference, which holds because the caller awaits the result at once.
rt::awaitable<std::string> intermediate_summary(const std::string& folder_rel, std::string block,
                                                rt::Semaphore& semaphore) {
  std::string prompt = build_summary_prompt(folder_rel, block, INTERMEDIATE_SUMMARY_MAX_LENGTH, "intermediate");
  std::string reply = co_await call_llm_summary(std::move(prompt), semaphore);
  co_return sanitize_summary(reply, INTERMEDIATE_SUMMARY_MAX_LENGTH);
}

// ---- Attempts -----------------------------------------------------------------------------------

rt::awaitable<void> generate_and_write_summary_once(Ctx ctx, std::string folder_rel, std::string folder) {
  // A new stream for each attempt, since an earlier attempt may have read its own part of the way
  // or to the end.
  auto contexts = folder_context_texts(folder, ctx->tree, *ctx->db);
  std::string raw_summary = co_await generate_folder_summary(folder_rel, *contexts, ctx->semaphore);
  std::string summary_text = sanitize_summary(raw_summary.empty() ? DEFAULT_EMPTY_SUMMARY : raw_summary);
  // Cleaning can leave nothing of a reply, so the default text is put in after it as well.
  if (summary_text.empty()) summary_text = DEFAULT_EMPTY_SUMMARY;
  co_await upsert_folder_summary(ctx, folder_rel, std::move(summary_text));
}

// Returns false after three failed attempts instead of throwing, so one folder that cannot be
// summarised does not end the run.
rt::awaitable<bool> attempt_summary_with_backoff(Ctx ctx, std::string folder_rel, std::string folder) {
  constexpr int kMaxAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // The error is carried out of the catch block, because the sleep before the next attempt
    // cannot be awaited inside it.
    std::exception_ptr failure;
    try {
      co_await generate_and_write_summary_once(ctx, folder_rel, folder);
      co_return true;
    } catch (const std::exception&) {
      failure = std::current_exception();
      // A cancellation is thrown on at once; retrying it would keep a cancelled run alive.
      if (!is_ordinary_error(failure)) throw;
    }
    log()->warn("Attempt {} for {} failed: {}", attempt, folder_rel, error_message(failure));
    if (attempt >= kMaxAttempts) {
      log()->error("Giving up on {} after {} attempts", folder_rel, attempt);
      co_return false;
    }
    // Doubles each time: 1 second after the first attempt and 2 after the second. The third
    // returns above without a wait.
    const long delay = 1L << (attempt - 1);
    log()->info("Retrying {} after {} seconds", folder_rel, delay);
    co_await rt::sleep(std::chrono::seconds(delay));
  }
}

// ---- Stage 1 ------------------------------------------------------------------------------------

bool stage1_children_succeeded(const ChildResults& child_results, const std::set<std::string>& known_summaries) {
  // A child that failed is no obstacle if it has a known summary, because the parent can still be
  // described from that one.
  for (const auto& [child, ok] : child_results)
    if (!ok && !known_summaries.count(format_folder_path(child))) return false;
  return true;
}

// A missing entry gives the fallback, while an entry whose stored value is NULL reads "None".
std::string summary_or(const SummaryMap& map, const std::string& key, std::string_view fallback) {
  const auto it = map.find(key);
  if (it == map.end()) return std::string(fallback);
  return it->second ? *it->second : std::string("None");
}

// Asks the model whether the listed changes alter what the folder is for. True means the summary
// is to be written anew.
rt::awaitable<bool> should_regenerate_folder_summary(Ctx ctx, std::string folder_rel, FolderChanges changes) {
  std::vector<std::string> own{folder_rel};
  const SummaryMap folder_summaries = co_await fetch_folder_summaries_for_rel_paths(*ctx->db, std::move(own));
  const auto own_key = normalize_rel_path_for_db(folder_rel);
  std::optional<std::string> current_summary;
  if (own_key)
    if (auto it = folder_summaries.find(*own_key); it != folder_summaries.end()) current_summary = it->second;
  // Without an old summary there is nothing to compare, so it is generated without asking.
  if (!current_summary || current_summary->empty()) co_return true;

  // The lists are passed as copies, since `changes` is read again for the prompt below.
  const SummaryMap file_summaries =
      co_await fetch_short_summaries_for_files(*ctx->db, folder_rel, changes.modified_in_folder);
  const SummaryMap subfolder_summaries =
      co_await fetch_folder_summaries_for_rel_paths(*ctx->db, changes.updated_subfolders_in_folder);

  std::vector<std::string> lines;
  // Adds a title and its sorted items, or nothing at all for an empty list, so the prompt shows
  // only the kinds of change that occurred. The items come in by value, so sorting leaves
  // `changes` as it was.
  auto section = [&lines](const char* title, std::vector<std::string> items, auto line_of) {
    if (items.empty()) return;
    std::sort(items.begin(), items.end());
    lines.emplace_back(title);
    for (const auto& item : items) lines.push_back(line_of(item));
  };
  section("Modified files:", changes.modified_in_folder, [&](const std::string& f) {
    return "- " + f + ": " + summary_or(file_summaries, f, DEFAULT_FILE_CONTEXT_SUMMARY);
  });
  section("Deleted files:", changes.deleted_in_folder, [](const std::string& f) { return "- " + f; });
  section("Updated subfolders:", changes.updated_subfolders_in_folder, [&](const std::string& s) {
    // The map is keyed by the normalised path, so the name is normalised before the lookup.
    const auto key = normalize_rel_path_for_db(s);
    return "- " + s + ": " + (key ? summary_or(subfolder_summaries, *key, "No summary available.")
                                  : std::string("No summary available."));
  });
  section("Deleted subfolders:", changes.deleted_subfolders_in_folder, [](const std::string& s) { return "- " + s; });

  std::string prompt = build_regeneration_prompt(folder_rel, *current_summary, join(lines, "\n"));
  Json response;
  {
    // An error from this call is not retried here; it ends the folder's task and, through the
    // scheduler, the run.
    co_await ctx->semaphore.acquire();
    Permit permit(ctx->semaphore);
    auto models = ai::get_model_catalog(LlmPurpose::EVALUATE_SUMMARY_UPDATE);
    response = co_await ai::model_call(std::move(models), std::move(prompt));
  }
  // With no answer to go by, the summary is remade rather than left possibly out of date.
  if (!response.is_array() || response.empty()) co_return true;
  const std::string decision = lower_ascii(pytext::py_strip(extract_llm_text(response.front())));
  log()->info("Folder update decision: {}", decision);
  // "Yes." and "yes, it changed" both count. A reply without "yes" in it keeps the old summary.
  co_return decision.find("yes") != std::string::npos;
}

rt::awaitable<bool> stage1_should_generate_summary(Ctx ctx, std::string folder, std::string folder_rel) {
  // A folder without a summary, or a run that was not told which files are new, needs no question.
  // The test also guards the dereference of new_files below.
  if (!ctx->known_summaries.count(folder_rel) || !ctx->new_files) co_return true;
  FolderChanges changes =
      stage1_folder_changes(folder, ctx->tree, *ctx->new_files, ctx->deleted_files, ctx->updated_folders);
  // No change directly in the folder and no rewritten child means that the model is not even
  // asked.
  if (changes.modified_in_folder.empty() && changes.deleted_in_folder.empty() &&
      changes.updated_subfolders_in_folder.empty() && changes.deleted_subfolders_in_folder.empty()) {
    log()->info("Stage 1 skipping {}: no direct changes and no updated subfolders", folder_rel);
    co_return false;
  }
  co_return co_await should_regenerate_folder_summary(ctx, folder_rel, std::move(changes));
}

// Sees to it that a folder has a usable summary and returns whether its parent may build on it.
// The checks go from cheap to costly: known folders, failed children, empty folders, the question
// to the model, and last the generation.
rt::awaitable<bool> ensure_folder_summary(Ctx ctx, std::string folder, ChildResults child_results, bool is_target) {
  const std::string folder_rel = format_folder_path(folder);
  // Non-targets come here only as children of a target. For them any existing summary will do.
  if (!is_target && ctx->known_summaries.count(folder_rel)) co_return true;
  if (!stage1_children_succeeded(child_results, ctx->known_summaries)) {
    log()->info("Stage 1 skipping {} because child generation failed", folder_rel);
    co_return false;
  }
  if (co_await maybe_write_empty_folder_summary(ctx, folder, folder_rel, true)) co_return true;
  const bool should_generate = co_await stage1_should_generate_summary(ctx, folder, folder_rel);
  if (!should_generate) {
    log()->info("Stage 1 skipping {}: LLM decided update is not necessary", folder_rel);
    // The old summary stands, so this counts as success. updated_folders is left alone, so the
    // parent does not take this folder for a changed one.
    co_return true;
  }
  if (!co_await attempt_summary_with_backoff(ctx, folder_rel, folder)) co_return false;
  // Both sets are filled only after the row is stored: the first keeps stage 2 away, the second
  // tells the parent of the change.
  ctx->known_summaries.insert(folder_rel);
  ctx->updated_folders.insert(folder_rel);
  co_return true;
}

rt::awaitable<bool> handle_stage1_folder(Ctx ctx, std::string folder, ChildResults child_results) {
  const bool is_target = ctx->stage1_targets.count(folder) > 0;
  const std::string folder_rel = format_folder_path(folder);
  const auto start_time = rt::now();
  if (is_target) log()->info("Stage 1 start for {}", folder_rel);
  bool success = false;
  if (is_symlink_folder(ctx->project_root, folder)) {
    log()->info("Stage 1 ignoring symlink target {}", folder_rel);
    // Marked as known without a row. The result stays false, but the parent accepts known
    // children, and stage 2 passes the folder over.
    ctx->known_summaries.insert(folder_rel);
  } else {
    success = co_await ensure_folder_summary(ctx, folder, std::move(child_results), is_target);
  }
  if (is_target) {
    const double duration = std::chrono::duration<double>(rt::now() - start_time).count();
    log()->info("Stage 1 {} for {} after {:.2f}s", success ? "completed" : "skipped", folder_rel, duration);
  }
  co_return success;
}

// ---- Stage 2 ------------------------------------------------------------------------------------

rt::awaitable<void> handle_stage2_folder(Ctx ctx, std::string folder) {
  // The root has no key in the table, so there is nothing to make for it.
  if (folder == ".") co_return;
  const std::string folder_rel = format_folder_path(folder);
  // Stage 2 fills gaps only; a summary from stage 1 or an earlier run is left as it is.
  if (ctx->known_summaries.count(folder_rel)) co_return;
  if (is_symlink_folder(ctx->project_root, folder)) {
    log()->info("Stage 2 ignoring symlink {}", folder_rel);
    ctx->known_summaries.insert(folder_rel);
    co_return;
  }
  if (folder_is_empty(folder, ctx->tree)) {
    co_await upsert_folder_summary(ctx, folder_rel, std::string(EMPTY_FOLDER_SUMMARY));
    ctx->known_summaries.insert(folder_rel);
    log()->info("Stage 2 recorded empty folder {}", folder_rel);
    co_return;
  }
  // Failure is logged and the run goes on. Without a row, the folder is simply left out of its
  // parent's context.
  if (co_await attempt_summary_with_backoff(ctx, folder_rel, folder)) {
    ctx->known_summaries.insert(folder_rel);
    log()->info("Stage 2 created summary for {}", folder_rel);
  } else {
    log()->error("Stage 2 failed to summarise {}", folder_rel);
  }
}

// Gives the scheduler the bool it asks of a handler. run_refresh drops the result map of stage 2,
// so the value carries no meaning.
rt::awaitable<bool> stage2_handler(Ctx ctx, std::string folder) {
  co_await handle_stage2_folder(std::move(ctx), std::move(folder));
  co_return false;
}

// ---- Scheduler ----------------------------------------------------------------------------------

struct SchedulerRun {
  FolderHandler handler;
  // Not owned: the tree has to outlive every task of the run.
  const FolderTree* tree = nullptr;
  fs::path project_root;
  // One task per folder. A folder that is both a target and the child of another target is thus
  // handled once, and both wait for the same task.
  std::map<std::string, rt::Task> task_cache;
  // A folder's result is written when its handler returns, and its parent reads it after joining
  // the folder's task.
  std::map<std::string, bool> values;
};
using Sched = std::shared_ptr<SchedulerRun>;

// How long a cancelled run waits for its folder tasks to unwind before it lets go.
constexpr auto kUnwindBound = std::chrono::seconds(30);

// Waits for every task, in order, and returns each outcome (null for success). When the waiter
// itself is cancelled, the tasks it waits for are cancelled and waited for (nothing of the run
// may outlive it), and the cancellation goes on.
rt::awaitable<std::vector<std::exception_ptr>> gather(std::vector<rt::Task> tasks, std::vector<rt::Task> unwind) {
  std::vector<std::exception_ptr> outcomes;
  std::exception_ptr own_cancellation;
  for (auto& task : tasks) {
    try {
      co_await rt::join(task);
      // One entry per task, in the order of `tasks`, so a failure does not cut the wait short for
      // the tasks after it.
      outcomes.push_back(nullptr);
    } catch (...) {
      // A task still running means that the exception is the waiter's own cancellation and not the
      // task's outcome.
      if (!task.done()) {
        own_cancellation = std::current_exception();
        break;
      }
      outcomes.push_back(std::current_exception());
    }
  }
  if (own_cancellation) {
    // All are cancelled first and waited for afterwards, so they unwind together within the bound.
    for (auto& task : tasks) task.cancel();
    co_await rt::wait_all_done(unwind, kUnwindBound);
    std::rethrow_exception(own_cancellation);
  }
  co_return outcomes;
}

// Throws the first error in task order; the later ones are dropped.
void raise_task_errors(const std::vector<std::exception_ptr>& outcomes) {
  for (const auto& outcome : outcomes)
    if (outcome) std::rethrow_exception(outcome);
}

rt::Task schedule_folder_task(const Sched& run, const std::string& folder);

// Schedules the children, waits for them, then runs the handler with their results. The arguments
// are taken by value because the body first runs after schedule_folder_task has returned.
rt::awaitable<void> run_folder_after_children(Sched run, std::string folder) {
  std::vector<std::string> children;
  // A symlink's children are not scheduled from here, so it waits for nothing.
  if (!is_symlink_folder(run->project_root, folder)) {
    if (auto it = run->tree->folder_children.find(folder); it != run->tree->folder_children.end())
      children = it->second;
    std::sort(children.begin(), children.end());
  }
  std::vector<rt::Task> child_tasks;
  for (const auto& child : children) child_tasks.push_back(schedule_folder_task(run, child));
  // Copied before the next statement moves child_tasks away.
  std::vector<rt::Task> unwind = child_tasks;
  const auto outcomes = co_await gather(std::move(child_tasks), std::move(unwind));
  // If a child's task threw, this folder's handler never runs and the error climbs to the target.
  // A handler that returned false is passed on as a plain result instead.
  raise_task_errors(outcomes);
  ChildResults child_results;
  // Every child's task has ended without error by now, so its value is there and the subscript
  // adds no entry.
  for (const auto& child : children) child_results.emplace_back(child, run->values[child]);
  const bool value = co_await run->handler(folder, std::move(child_results));
  run->values[folder] = value;
}

rt::Task schedule_folder_task(const Sched& run, const std::string& folder) {
  // Returning the cached task lets several parents or targets wait for the same work.
  if (auto it = run->task_cache.find(folder); it != run->task_cache.end()) return it->second;
  // The task is cached before its body first runs (spawn never runs it inline).
  rt::Task task = rt::spawn(run_folder_after_children(run, folder));
  run->task_cache.emplace(folder, task);
  return task;
}

}  // namespace

// ---- Folder tree and keys -----------------------------------------------------------------------

std::string folder_path(std::string_view text) {
  // Reduces a path to one spelling: "./src//ai/" becomes "src/ai", "/a/" becomes "/a", and ""
  // becomes ".". A ".." is kept as written.
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// "src/ai" gives "src", "src" gives "." and "/a" gives "/". The two roots are their own parent,
// which is how the climbing loops below know when to stop.
std::string parent_folder(const std::string& path) {
  if (path == "." || path == "/") return path;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "src" has depth 1 and "src/ai" has 2. The leading slash of an absolute path is not counted, so
// "/a/b" is 2 as well. The text must not be empty, which folder_path guarantees.
int folder_depth(const std::string& folder) {
  if (folder == "." || folder == "/") return 0;
  std::size_t i = folder.front() == '/' ? 1 : 0;
  int depth = 1;
  for (; i < folder.size(); ++i)
    if (folder[i] == '/') ++depth;
  return depth;
}

// Gives the key form used in the table: "./src/ai" and "/src/ai" both become "src/ai/". The root,
// an empty text, "/" and no path at all give none.
std::optional<std::string> normalize_rel_path_for_db(std::optional<std::string_view> path) {
  const std::string folder = folder_path(path.value_or(""));
  if (folder == ".") return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = folder.size();
  while (begin < end && folder[begin] == '/') ++begin;
  while (end > begin && folder[end - 1] == '/') --end;
  if (begin == end) return std::nullopt;
  return folder.substr(begin, end - begin) + "/";
}

// The same form for logs, prompts and sets, with "./" standing for the root, which has no key of
// its own.
std::string format_folder_path(const std::string& folder) {
  if (folder == ".") return "./";
  return normalize_rel_path_for_db(folder).value_or("./");
}

bool is_symlink_folder(const std::filesystem::path& project_root, const std::string& folder) {
  fs::path path = project_root;
  if (folder != ".") {
    std::size_t start = 0;
    while (start < folder.size()) {
      std::size_t end = folder.find('/', start);
      if (end == std::string::npos) end = folder.size();
      // Appended part by part, without slashes: appending a text that starts with "/" would
      // replace the project root instead of extending it.
      if (end > start) path /= folder.substr(start, end - start);
      start = end + 1;
    }
  }
  std::error_code ec;
  // Looks at the last component without following it, whereas a link higher up in the path is
  // followed. An error counts as not being a link.
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(status);
}

FolderTree collect_folder_data(const Paths& project_files) {
  FolderTree tree;
  // The root is there even when the project has no files.
  tree.folder_paths.insert(".");
  for (const auto& file : project_files) {
    const std::string folder = parent_folder(folder_path(file));
    tree.folder_to_files[folder].push_back(file);
    std::string current = folder;
    // A folder that is already present was entered together with its ancestors, so the climb can
    // stop. The file src/ai/llm.cpp adds "src/ai" and "src" and ends at ".".
    while (tree.folder_paths.insert(current).second) {
      const std::string up = parent_folder(current);
      if (up == current) break;
      current = up;
    }
  }
  tree.folder_children = build_folder_children(tree.folder_paths);
  return tree;
}

// Turns the set of folders into parent-to-children lists. A folder without children gets no entry,
// so readers must allow for a missing key. The lists are ascending because the set is ordered.
std::map<std::string, std::vector<std::string>> build_folder_children(const std::set<std::string>& folder_paths) {
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& folder : folder_paths) {
    if (folder == ".") continue;
    const std::string parent = parent_folder(folder);
    if (parent == folder) continue;  // an absolute root has no parent either
    children[parent].push_back(folder);
  }
  return children;
}

std::set<std::string> affected_ancestor_folders(const std::optional<Paths>& new_files,
                                                const std::optional<Paths>& deleted_files,
                                                const std::set<std::string>& folder_paths) {
  // With neither list given, nothing is known about the changes and every folder is affected.
  if (!new_files && !deleted_files) return folder_paths;
  std::set<std::string> files;
  if (new_files) files.insert(new_files->begin(), new_files->end());
  if (deleted_files) files.insert(deleted_files->begin(), deleted_files->end());
  std::set<std::string> affected;
  for (const auto& file : files) {
    std::string current = parent_folder(folder_path(file));
    while (true) {
      // Folders no longer in the tree are skipped, but the climb goes on: a deleted old/x.py whose
      // folder is gone still marks the root.
      if (folder_paths.count(current)) affected.insert(current);
      const std::string up = parent_folder(current);
      if (up == current) break;
      current = up;
    }
  }
  return affected;
}

// Empty means neither files nor subfolders; a folder holding only subfolders is not empty.
bool folder_is_empty(const std::string& folder, const FolderTree& tree) {
  if (auto it = tree.folder_to_files.find(folder); it != tree.folder_to_files.end() && !it->second.empty())
    return false;
  const auto it = tree.folder_children.find(folder);
  return it == tree.folder_children.end() || it->second.empty();
}

// ---- Texts --------------------------------------------------------------------------------------

std::string clean_context_text(std::string_view text) { return join(split_whitespace(text), " "); }

std::string sanitize_summary(std::string_view summary, int max_length) {
  const std::string collapsed = join(split_whitespace(summary), " ");
  // The prompt asks for max_length characters, and the cut comes at twice that: 100 allows 200
  // code points, so a reply slightly too long stays whole. Zero or less gives an empty text.
  const std::size_t limit = max_length > 0 ? static_cast<std::size_t>(max_length) * 2 : 0;
  // Trimmed after the cut, which may have ended on a space.
  return pytext::py_rstrip(first_code_points(collapsed, limit));
}

std::string build_summary_prompt(std::string_view folder_rel, std::string_view context_block, int max_length,
                                 std::string_view stage) {
  // Any stage other than "final" is worded as intermediate.
  const std::string_view stage_word = stage == "final" ? "final" : "intermediate";
  const std::string_view context = context_block.empty() ? "Context: [none provided]" : context_block;
  std::string prompt = "\nYou are summarizing codebase folders.\nStage: ";
  prompt += stage_word;
  prompt += " summary request for ";
  prompt += folder_rel;
  prompt +=
      ".\nSummarize the overall purpose of this folder and its listed contents without listing individual "
      "files.\n";
  prompt += context;
  prompt += "\nReturn a **single line** of text without newline characters and keep the response under ";
  prompt += std::to_string(max_length);
  prompt += " characters.\n";
  return prompt;
}

// Finds the text in a reply of unknown shape. An object is searched for its first non-empty field
// in the order below, a string is taken as it is, and anything else is written out as JSON.
std::string extract_llm_text(const nlohmann::ordered_json& response_item) {
  if (response_item.is_object()) {
    for (const char* key : {"summary", "content", "text"}) {
      const auto it = response_item.find(key);
      // Empty or null fields are passed over: {"summary": "", "text": "ok"} gives "ok".
      if (it == response_item.end() || !pyjson::py_truthy(*it)) continue;
      return it->is_string() ? it->get<std::string>() : pyjson::dumps_default(*it);
    }
    // With no usable field, the whole object becomes the text, with non-ASCII characters left
    // readable.
    pyjson::DumpOptions options;
    options.ensure_ascii = false;
    return pyjson::dumps(response_item, options);
  }
  if (response_item.is_string()) return response_item.get<std::string>();
  return pyjson::dumps_default(response_item);
}

// should_regenerate_folder_summary looks for "yes" in the reply, so the answer asked for here and
// that search have to change together.
std::string build_regeneration_prompt(std::string_view folder_rel, std::string_view current_summary,
                                      std::string_view changes_text) {
  std::string prompt = "Current summary for folder '";
  prompt += folder_rel;
  prompt += "':\n";
  prompt += current_summary;
  prompt += "\n\nChanges in this folder:\n";
  prompt += changes_text;
  prompt +=
      "\n\nDetermine if the folder summary needs to be updated based on these criteria:\n"
      "1. Respond 'no' for trivial changes (e.g., internal refactorings, documentation, test updates) that do "
      "not alter the folder's overall function.\n"
      "2. Respond 'no' if new features or files are added but the folder's primary responsibility remains the "
      "same.\n"
      "3. Respond 'yes' ONLY if the folder's core purpose or primary responsibility has demonstrably changed.\n"
      "Respond with only 'yes' or 'no'.";
  return prompt;
}

// ---- Streams, generation, changes, scheduler ----------------------------------------------------

std::unique_ptr<LineSource> folder_context_texts(const std::string& folder, const FolderTree& tree, DB& db) {
  // Files and children are copied, so the stream does not depend on the tree after this call. A
  // folder missing from either map gives an empty list.
  Paths files;
  if (auto it = tree.folder_to_files.find(folder); it != tree.folder_to_files.end()) files = it->second;
  std::vector<std::string> children;
  if (auto it = tree.folder_children.find(folder); it != tree.folder_children.end()) children = it->second;
  return std::make_unique<FolderContextStream>(format_folder_path(folder), std::move(files), std::move(children),
                                               db);
}

// Packs the lines into chunks within the token limit, summarises each full chunk, and makes the
// final summary from those. With a limit of 100, lines of 60, 30 and 20 tokens give a first chunk
// of 90 and a second starting with 20. If all lines fit into one chunk, only the final call is
// made.
rt::awaitable<std::string> generate_folder_summary(std::string folder_rel, LineSource& lines,
                                                   rt::Semaphore& semaphore) {
  std::vector<std::string> intermediate_summaries;
  std::vector<std::string> chunk_texts;
  std::int64_t chunk_tokens = 0;
  bool had_entries = false;
  while (true) {
    std::optional<ContextLine> line = co_await lines.next();
    if (!line) break;
    had_entries = true;
    if (line->tokens > CONTEXT_TOKEN_LIMIT) {
      // The chunk gathered so far goes first, which keeps the intermediate summaries in the order
      // of the lines.
      if (!chunk_texts.empty()) {
        std::string block = join(chunk_texts, "\n");
        intermediate_summaries.push_back(co_await intermediate_summary(folder_rel, std::move(block), semaphore));
        chunk_texts.clear();
        chunk_tokens = 0;
      }
      // A line above the limit is never split; it gets an intermediate summary of its own.
      intermediate_summaries.push_back(co_await intermediate_summary(folder_rel, std::move(line->text), semaphore));
      continue;
    }
    if (!chunk_texts.empty() && chunk_tokens + line->tokens > CONTEXT_TOKEN_LIMIT) {
      std::string block = join(chunk_texts, "\n");
      intermediate_summaries.push_back(co_await intermediate_summary(folder_rel, std::move(block), semaphore));
      chunk_texts.clear();
      chunk_tokens = 0;
    }
    chunk_texts.push_back(std::move(line->text));
    chunk_tokens += line->tokens;
  }
  // A folder without any line gets the default text, and no model call is spent on it.
  if (!had_entries) co_return std::string(DEFAULT_EMPTY_SUMMARY);
  std::string final_block;
  if (!intermediate_summaries.empty()) {
    // Once something has been condensed, the remaining lines are condensed too, so the final
    // prompt holds only intermediate summaries.
    if (!chunk_texts.empty()) {
      std::string block = join(chunk_texts, "\n");
      intermediate_summaries.push_back(co_await intermediate_summary(folder_rel, std::move(block), semaphore));
    }
    final_block = join(intermediate_summaries, "\n");
  } else {
    final_block = join(chunk_texts, "\n");
  }
  std::string prompt = build_summary_prompt(folder_rel, final_block, MAX_SUMMARY_LENGTH, "final");
  // The reply is returned as it came; generate_and_write_summary_once cleans and shortens it.
  co_return co_await call_llm_summary(std::move(prompt), semaphore);
}

// Collects the changes that touch this folder directly; those deeper down show up only as updated
// subfolders. That relies on the children having finished, as they fill updated_folders.
FolderChanges stage1_folder_changes(const std::string& folder, const FolderTree& tree, const Paths& new_files,
                                    const std::optional<Paths>& deleted_files,
                                    const std::set<std::string>& updated_folders) {
  FolderChanges changes;
  std::vector<std::string> children;
  if (auto it = tree.folder_children.find(folder); it != tree.folder_children.end()) children = it->second;
  for (const auto& file : new_files)
    if (parent_folder(folder_path(file)) == folder) changes.modified_in_folder.push_back(file);
  if (deleted_files)
    for (const auto& file : *deleted_files)
      if (parent_folder(folder_path(file)) == folder) changes.deleted_in_folder.push_back(file);
  for (const auto& child : children) {
    const std::string rel = format_folder_path(child);
    // The set holds names such as "src/ai/", so the child's name is formatted before the lookup.
    if (updated_folders.count(rel)) changes.updated_subfolders_in_folder.push_back(rel);
  }
  if (deleted_files) {
    std::set<std::string> vanished;
    for (const auto& file : *deleted_files) {
      const std::string holder = parent_folder(folder_path(file));
      if (holder == folder) continue;  // the folder itself is no child of its own
      // Finds subfolders that vanished with their files. For "src", a deleted src/old/a.py has the
      // holder "src/old"; its parent is "src" and it is no longer among the children, so
      // "src/old/" is listed.
      if (parent_folder(holder) != folder) continue;
      if (std::find(children.begin(), children.end(), holder) != children.end()) continue;
      vanished.insert(format_folder_path(holder));
    }
    changes.deleted_subfolders_in_folder.assign(vanished.begin(), vanished.end());
  }
  return changes;
}

// Runs the handler on each target after that target's children, and returns the results of all
// folders handled, children that were not targets included. `tree` is held by address, so it must
// live until the returned coroutine has ended.
rt::awaitable<std::map<std::string, bool>> run_dependency_tasks(std::set<std::string> target_folders,
                                                                const FolderTree& tree, FolderHandler handler,
                                                                std::filesystem::path project_root) {
  auto run = std::make_shared<SchedulerRun>();
  run->handler = std::move(handler);
  run->tree = &tree;
  run->project_root = std::move(project_root);
  std::vector<rt::Task> target_tasks;
  for (const auto& folder : target_folders) target_tasks.push_back(schedule_folder_task(run, folder));
  // A cancelled run cancels its targets (each cancels its children) and waits for every task.
  std::vector<rt::Task> everything;
  std::exception_ptr failure;
  std::vector<std::exception_ptr> outcomes;
  try {
    // gather cancels the targets but has nothing to wait for here; the wait over all folders
    // follows below.
    std::vector<rt::Task> none;
    outcomes = co_await gather(target_tasks, std::move(none));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Gathered from the cache only now, so that children scheduled along the way are waited for as
    // well as the targets.
    for (const auto& [folder, task] : run->task_cache) everything.push_back(task);
    co_await rt::wait_all_done(everything, kUnwindBound);
    std::rethrow_exception(failure);
  }
  raise_task_errors(outcomes);
  co_return run->values;
}

}  // namespace detail

// ---- The refresh --------------------------------------------------------------------------------

namespace {

using namespace detail;

rt::awaitable<Paths> run_refresh(std::shared_ptr<detail::RunContext> ctx) {
  DB& db = *ctx->db;
  Paths project_files = get_project_state().project_files;
  ctx->tree = collect_folder_data(project_files);
  ctx->known_summaries = co_await fetch_existing_folder_summaries(db);

  std::set<std::string> targets = affected_ancestor_folders(ctx->new_files, ctx->deleted_files, ctx->tree.folder_paths);
  // The root never gets a row, so it is not a target.
  targets.erase(".");
  ctx->stage1_targets = targets;
  std::vector<std::string> ordered_targets(targets.begin(), targets.end());
  // Deepest folders first. This orders only the lists built from it; the scheduler itself makes
  // each folder wait for its children.
  std::stable_sort(ordered_targets.begin(), ordered_targets.end(), [](const std::string& a, const std::string& b) {
    return folder_depth(a) > folder_depth(b);
  });
  log()->info("Stage 1 bottom-up summary run starting for {} folders.", ordered_targets.size());

  // Each handler holds a share of the context, which keeps it alive as long as a folder task may
  // use it.
  FolderHandler stage1 = [ctx](std::string folder, ChildResults child_results) {
    return handle_stage1_folder(ctx, std::move(folder), std::move(child_results));
  };
  const std::map<std::string, bool> stage1_results =
      co_await run_dependency_tasks(targets, ctx->tree, std::move(stage1), ctx->project_root);
  Paths stage1_processed;
  for (const auto& folder : ordered_targets)
    if (auto it = stage1_results.find(folder); it != stage1_results.end() && it->second)
      stage1_processed.push_back(format_folder_path(folder));
  log()->info("Stage 1 bottom-up summary run complete.");

  // Every folder this time, so one that failed in stage 1 and has no older summary gets another
  // try.
  std::set<std::string> stage2_targets = ctx->tree.folder_paths;
  stage2_targets.erase(".");
  log()->info("Stage 2 final sweep starting for {} folders.", stage2_targets.size());
  FolderHandler stage2 = [ctx](std::string folder, ChildResults) { return stage2_handler(ctx, std::move(folder)); };
  co_await run_dependency_tasks(stage2_targets, ctx->tree, std::move(stage2), ctx->project_root);
  log()->info("Stage 2 final sweep complete.");

  // Rows of folders that are no longer tracked. Keys compare exactly as stored.
  std::set<std::string> current_keys_in_db;
  try {
    const auto rows = co_await db.fetch_all("SELECT rel_path FROM folder_summaries");
    for (const auto& row : rows) {
      const auto key = value_text(row.get("rel_path"));
      if (key && !key->empty()) current_keys_in_db.insert(*key);
    }
  } catch (const std::exception& e) {
    // A cancellation ends the refresh; any other read error only costs this run its cleanup.
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->warn("Unable to read folder summary keys for cleanup: {}", e.what());
    // A half-read list is dropped, so either all stale rows are considered or none.
    current_keys_in_db.clear();
  }
  std::set<std::string> all_folders_set;
  for (const auto& folder : stage2_targets)
    if (auto key = normalize_rel_path_for_db(folder)) all_folders_set.insert(*key);
  for (const auto& key : current_keys_in_db) {
    if (all_folders_set.count(key)) continue;
    std::vector<DBValue> values{DBValue(key)};
    Params params(std::move(values));
    // Only queued here; folder_digests flushes the handle before it returns.
    co_await db.enqueue("DELETE FROM folder_summaries WHERE rel_path = ?", std::move(params));
    log()->info("Scheduled deletion of folder summary for {}.", key);
  }

  Paths result;
  // Without a list of new files, every folder is reported, the root as "./" included. Otherwise it
  // is the targets that stage 1 settled, among them those whose old summary was kept.
  if (!ctx->new_files) {
    for (const auto& folder : ctx->tree.folder_paths) result.push_back(format_folder_path(folder));
  } else {
    result = std::move(stage1_processed);
  }
  std::sort(result.begin(), result.end());
  co_return result;
}

}  // namespace

// Runs one refresh and returns the sorted folder names. A handle passed in is closed at the end
// just like one opened here, so the caller cannot go on using it.
rt::awaitable<Paths> folder_digests(std::optional<Paths> new_files, std::optional<Paths> deleted_files, DB* db) {
  auto ctx = std::make_shared<detail::RunContext>();
  ctx->project_root = get_project_state().project_root;
  ctx->new_files = std::move(new_files);
  ctx->deleted_files = std::move(deleted_files);

  std::unique_ptr<DB> own;
  DB* handle = db;
  Paths result;
  std::exception_ptr failure;
  try {
    if (handle == nullptr) {
      const std::filesystem::path summaries_db_path = ctx->project_root / std::string(env::SUMMARIES_DB);
      zembra_folder::ensure_folder(ctx->project_root);  // never a database through a linked .zembra
      own = std::make_unique<DB>(summaries_db_path.string());
      handle = own.get();
    }
    // Set before run_refresh, which dereferences it in its first statement.
    ctx->db = handle;
    co_await handle->start_writer();
    ctx->heading_printed = false;
    result = co_await run_refresh(ctx);
  } catch (...) {
    // Kept for later, because closing the handle has to be awaited and that cannot be done inside
    // a catch block.
    failure = std::current_exception();
    if (!rt::is_cancellation(failure))
      log()->error("Problem generating folder summaries.\n{}", describe_error_chain(failure));
  }
  // A null handle means that the setup failed before there was anything to close.
  if (handle != nullptr) {
    try {
      co_await handle->flush_and_close();
    } catch (...) {
      const auto close_error = std::current_exception();
      if (rt::is_cancellation(close_error)) {
        // The first failure is the one reported; a cancellation during closing counts only if
        // nothing went wrong before it.
        if (!failure) failure = close_error;
      } else {
        log()->error("Error closing summaries DB: {}\n{}", error_message(close_error),
                     describe_error_chain(close_error));
      }
    }
  }
  // Thrown after the handle is closed, and with its original type.
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace zembra::folder_digests
