/*
 * Writes the stored summary row of a file and decides which files need a new one. Both halves meet
 * in the file_summaries table: the size, time and checksum saved with a summary are what the next
 * detection compares against. Detection loads the rows once and shares them read-only with batches
 * on worker threads. Each file gets a cheap status comparison first, and its checksum is computed
 * only when that leaves doubt. The paths found are gathered in a sorted set.
 */
#include "summary_refresh/file_digest_rows.hpp"

#include <sys/stat.h>

#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "foundation/logger.hpp"
#include "platform/files/file_type.hpp"
#include "platform/text/pyjson.hpp"
#include "summary_refresh/file_digest_support.hpp"

namespace fs = std::filesystem;

namespace zembra::file_digests {

// ---- The stored row ----------------------------------------------------------------------------

std::string data_json_text(const Json& record) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(record, options);
}

rt::awaitable<void> enqueue_summary_update(DB& db, std::string rel_path, Json summary_data, std::int64_t size,
                                           std::int64_t mtime_ns) {
  std::string data_json = data_json_text(summary_data);
  fs::path abs_path = resolve_abs_path(rel_path);
  std::string algorithm = "blake2b";
  // Ends in one of three states: a digest, none when gen_checksum found no file, or empty for a
  // file too large to hash. verify_file treats the last two alike.
  std::optional<std::string> checksum;
  try {
    checksum = co_await a_gen_checksum(std::move(abs_path), std::move(algorithm));
  } catch (const std::system_error& e) {
    // A file too large to read is stored unhashed; its size and time tell the next refresh
    // whether it changed.
    if (e.code() != std::errc::file_too_large) throw;
    checksum = std::string();
  }
  std::string short_summary;
  // A value that is not a string is stored as its JSON text, so the number 5 becomes "5"; a
  // missing key leaves the column empty.
  if (auto it = summary_data.find("short_summary"); it != summary_data.end())
    short_summary = it->is_string() ? it->get<std::string>() : it->dump();
  DBValue checksum_value = checksum ? DBValue(*checksum) : DBValue(nullptr);
  // The order must match the column list below. size and mtime_ns are taken from the caller as
  // given, while the checksum was computed here.
  Params params{rel_path, data_json, checksum_value, short_summary, size, mtime_ns};
  // A second summary of the same path replaces the values of its row instead of adding one.
  // updated_at is set explicitly because a column default would not act on an update.
  co_await db.enqueue(
      "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) VALUES (?, ?, ?, ?, "
      "?, ?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, checksum=excluded.checksum, "
      "short_summary=excluded.short_summary, size=excluded.size, mtime_ns=excluded.mtime_ns, "
      "updated_at=CURRENT_TIMESTAMP",
      std::move(params));
}

// ---- Change detection --------------------------------------------------------------------------

namespace {

// A field is empty when its column is null or unusable. A file without any row is a different
// case, held as an empty optional of the whole struct.
struct StoredFacts {
  std::optional<std::string> checksum;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime_ns;
};

std::optional<std::int64_t> int_column(const DBRow& row, std::string_view name) {
  const DBValue* v = row.get(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_int()) return v->as_int();
  // A real number loses its fraction, so 3.9 becomes 3.
  if (v->is_real()) return static_cast<std::int64_t>(v->as_real());
  if (v->is_text()) {
    try {
      // Throws for text that does not start with a number or does not fit; both count as not
      // recorded.
      return std::stoll(v->as_text());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// What one change detection reads while its batches run on worker threads; nothing writes it
// meanwhile.
struct DetectionInput {
  Paths filepaths;
  fs::path project_root;
  fs::path canonical_root;
  std::unordered_map<std::string, StoredFacts> stored_rows;
  // Set when the read of the rows failed. stored_rows may then be partly filled, and check_file
  // does not consult it.
  std::optional<std::string> db_error;
};

// The checksum half of a check, for a file whose size or time differ or were never recorded.
std::optional<std::string> verify_file(const std::string& rel_path, const fs::path& abs_path,
                                       const std::optional<StoredFacts>& stored, bool too_large) {
  // The type is checked before the row, so a non-text file is never queued, whether new or
  // changed.
  std::string mime_type = get_mime_type(abs_path);
  if (!platform::file_type::is_text_mime(mime_type)) {
    log()->debug("_get_files_to_summarise: Skipping non-text mime '{}' for {}", mime_type, rel_path);
    return std::nullopt;
  }
  if (!stored) {
    log()->debug("_get_files_to_summarise: No DB row for {}; queueing re-summarisation.", rel_path);
    return rel_path;
  }
  if (too_large) {
    // Never read: its size or time changed, so its too-large row is renewed.
    log()->debug("_get_files_to_summarise: {} changed and is too large to hash; queueing.", rel_path);
    return rel_path;
  }
  // A null and an empty checksum both mean there is nothing to compare with, so the file is queued
  // without being hashed.
  const std::string stored_checksum = stored->checksum.value_or("");
  if (stored_checksum.empty()) {
    log()->info("_get_files_to_summarise: Missing stored checksum for {}; queueing re-summarisation.", rel_path);
    return rel_path;
  }
  std::optional<std::string> computed;
  try {
    // The digest's length tells which algorithm made it: SHA-256 gives 64 hex digits, the 16-byte
    // BLAKE2b gives 32. Hashing with the other one could never match.
    computed = gen_checksum(abs_path, stored_checksum.size() == 64 ? "sha256" : "blake2b");
  } catch (const std::exception& e) {
    log()->warn("_get_files_to_summarise: Checksum computation failed for {}: {}", rel_path, e.what());
    // A failed hash counts as a change, so doubt leads to a new summary, not to a stale one.
    return rel_path;
  }
  // This can happen when the file disappears after the status read in check_file.
  if (!computed) {
    log()->debug("_get_files_to_summarise: Checksum generation returned None for {}; queueing.", rel_path);
    return rel_path;
  }
  if (*computed != stored_checksum) {
    log()->info("_get_files_to_summarise: Checksum mismatch for {}; queueing re-summarisation.", rel_path);
    return rel_path;
  }
  log()->debug("_get_files_to_summarise: Checksum matches stored value for {}; skipping.", rel_path);
  return std::nullopt;
}

// The whole check of one file, on a worker thread: the path when it needs a new summary.
std::optional<std::string> check_file(const DetectionInput& in, const std::string& rel_path) {
  // Exceptions are logged and end as "nothing to do", so one bad file does not stop the rest of
  // its batch.
  try {
    const fs::path abs_path = in.project_root / rel_path;
    struct stat st {};
    // Follows links, so the type, size and time below are those of the target.
    if (::stat(abs_path.c_str(), &st) != 0) {
      log()->debug("Skipping {}: stat failed (likely deleted or inaccessible).", rel_path);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      log()->debug("_get_files_to_summarise: Skipping non-regular file: {}", rel_path);
      return std::nullopt;
    }
    struct stat lst {};
    // lstat looks at the link itself, which the status above cannot reveal.
    if (::lstat(abs_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // A link is examined as its target only while that target stays in the project.
      std::error_code ec;
      fs::path target = fs::weakly_canonical(abs_path, ec);
      // inside compares resolved paths, so a link that cannot be resolved is skipped too.
      if (ec || !inside(in.canonical_root, target)) {
        log()->debug("_get_files_to_summarise: Skipping link out of the project: {}", rel_path);
        return std::nullopt;
      }
    }
    const std::int64_t st_size = static_cast<std::int64_t>(st.st_size);
    const std::int64_t st_mtime_ns = mtime_ns_of(st);

    std::optional<StoredFacts> stored;
    // After a failed read stored stays empty, and every text file that gets this far is queued as
    // if it had no row.
    if (in.db_error) {
      log()->warn("_get_files_to_summarise: Unexpected DB error for {}: {}", rel_path, *in.db_error);
    } else if (auto it = in.stored_rows.find(rel_path); it != in.stored_rows.end()) {
      stored = it->second;
    }
    if (stored) {
      // Zero counts as never recorded. A file stored with size 0 therefore goes on to the checksum
      // even when its status is unchanged.
      bool size_valid = stored->size && *stored->size != 0;
      bool mtime_valid = stored->mtime_ns && *stored->mtime_ns != 0;
      if (!size_valid || !mtime_valid) {
        log()->debug("_get_files_to_summarise: Stored metadata incomplete for {}; scheduling checksum verification.",
                     rel_path);
      } else if (st_size == *stored->size && st_mtime_ns == *stored->mtime_ns) {
        log()->debug("_get_files_to_summarise: Size and mtime unchanged for {}; skipping.", rel_path);
        return std::nullopt;
      } else {
        log()->debug("_get_files_to_summarise: Size or mtime mismatch for {}; verifying checksum.", rel_path);
      }
    }
    // Whether the file is too large is judged by the fresh size, not the stored one.
    return verify_file(rel_path, abs_path, stored, st_size > MAX_SUMMARY_FILE_BYTES);
  } catch (const std::exception& e) {
    log()->error("Error checking file {}: {}", rel_path, e.what());
  }
  return std::nullopt;
}


}  // namespace

std::optional<std::string> text_column(const DBRow& row, std::string_view name) {
  const DBValue* v = row.get(name);
  // Unlike int_column, this converts nothing: a number in the column gives none.
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return v->as_text();
}

rt::awaitable<Paths> get_files_to_summarise(Paths filepaths, fs::path project_root, DB& db) {
  if (filepaths.empty()) co_return Paths{};

  // One read of the stored facts serves every file: an unchanged file then costs one status read
  // and no file content at all.
  auto input = std::make_shared<DetectionInput>();
  try {
    auto rows = co_await db.fetch_all("SELECT rel_path, checksum, size, mtime_ns FROM file_summaries");
    input->stored_rows.reserve(rows.size());
    for (const auto& row : rows) {
      auto rel = text_column(row, "rel_path");
      // Without a text path the row cannot be matched to a file.
      if (!rel) continue;
      input->stored_rows[*rel] =
          StoredFacts{text_column(row, "checksum"), int_column(row, "size"), int_column(row, "mtime_ns")};
    }
  } catch (const std::exception& e) {
    input->db_error = e.what();
  }
  std::error_code ec;
  // Resolved once for all link checks, and before project_root is moved away on the next line.
  input->canonical_root = fs::weakly_canonical(project_root, ec);
  input->project_root = std::move(project_root);
  input->filepaths = std::move(filepaths);

  struct Found {
    // Sorts the paths and drops duplicates, so the result follows path order, not input order, and
    // a path given twice is returned once.
    std::set<std::string> changed;
    Progress progress;
  };
  auto found = std::make_shared<Found>(Found{{}, Progress("Files checked for changes", input->filepaths.size())});
  auto work = [input](std::size_t begin, std::size_t end) {
    // Each batch fills its own list from the half-open range [begin, end), so workers share
    // nothing that is written.
    Paths changed;
    for (std::size_t i = begin; i < end; ++i)
      if (auto path = check_file(*input, input->filepaths[i])) changed.push_back(std::move(*path));
    return changed;
  };
  // found has no lock, so calls of this function must not overlap.
  auto done = [found](Paths changed, std::size_t begin, std::size_t end) {
    for (auto& path : changed) found->changed.insert(std::move(path));
    // Advances by files checked, not by files changed, so the total reaches the input's size.
    found->progress.advance(end - begin);
  };
  co_await run_batches(input->filepaths.size(), kCheckBatchFiles, std::move(work), std::move(done));
  found->progress.finish();
  co_return Paths(found->changed.begin(), found->changed.end());
}

}  // namespace zembra::file_digests
