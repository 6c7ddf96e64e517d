/*
 * Turns project files into summary records through model calls. group_files packs small files into
 * groups by token count, summarise_group sends one group as a single prompt, and summarise_file
 * handles one file, passing long text to summarise_in_chunks, which summarises the pieces and then
 * merges them. Model calls go through summary_model_call, so the shared semaphore limits how many
 * run at once. File reads and token counts run on worker threads.
 */
#include "summary_refresh/file_digest_calls.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/reply_models.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"
#include "summary_refresh/file_digest_prompts.hpp"
#include "summary_refresh/file_digest_support.hpp"

namespace fs = std::filesystem;

namespace zembra::file_digests {

namespace {

// Holds one permit of the refresh's semaphore for as long as it lives.
class Permit {
 public:
  // Does not acquire anything: the caller must already have the permit, or the destructor gives
  // back one that was never taken. Copying is deleted because two copies would release the same
  // permit twice.
  explicit Permit(rt::Semaphore& s) : s_(&s) {}
  ~Permit() { s_->release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  rt::Semaphore* s_;
};

// One summary model call under a permit: candidates for SUMMARIES, no option but the reply format.
rt::awaitable<Json> summary_model_call(SemaphorePtr semaphore, std::string prompt, const ReplyModel* format) {
  // The wait has to happen here because a constructor cannot co_await. From the next line on, the
  // permit is returned on both a normal end and an exception, and the semaphore parameter outlives
  // it.
  co_await semaphore->acquire();
  Permit permit(*semaphore);
  auto candidates = ai::get_model_catalog(LlmPurpose::SUMMARIES);
  ai::ModelParams params;
  // A null format asks for no structured reply; the chunk calls use that.
  params.response_format = format;
  co_return co_await ai::model_call(std::move(candidates), std::move(prompt), std::move(params));
}

// The record of a reply list's first element (index error on an empty list).
Json first_reply(const Json& replies) { return replies.at(0); }

}  // namespace

// ---- Groups ------------------------------------------------------------------------------------

rt::awaitable<std::vector<Paths>> group_files(Paths files_to_summarise, std::int64_t token_limit) {
  // The counts run on worker threads, a few batches at a time; the grouping then takes them in
  // list order, as if the files had been counted one after another.
  struct Count {
    std::int64_t tokens = 0;
    // The error is stored with its file, so one unreadable file does not stop its batch and the
    // grouping loop can judge errors in list order.
    std::exception_ptr error;
  };
  struct Counted {
    std::vector<Count> counts;
    Progress progress;
  };
  const std::size_t total = files_to_summarise.size();
  // Resolved once, before the work starts, and then only read by the workers.
  auto abs_paths = std::make_shared<std::vector<fs::path>>();
  abs_paths->reserve(total);
  for (const auto& file_path : files_to_summarise) abs_paths->push_back(resolve_abs_path(file_path));
  // The result slots exist before the first batch runs, so batches can finish in any order and
  // still land in their own places.
  auto counted = std::make_shared<Counted>(Counted{std::vector<Count>(total), Progress("Files measured in tokens", total)});
  // Writes only to a vector of its own, indexed from the start of the batch: with begin 20, file
  // 23 goes to out[3]. `done` then moves the results to their place in the full list.
  auto work = [abs_paths](std::size_t begin, std::size_t end) {
    std::vector<Count> out(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      try {
        out[i - begin].tokens = ai::count_file_tokens((*abs_paths)[i], kMaxFileBytes);
      } catch (...) {
        out[i - begin].error = std::current_exception();
      }
    }
    return out;
  };
  auto done = [counted](std::vector<Count> out, std::size_t begin, std::size_t end) {
    std::move(out.begin(), out.end(), counted->counts.begin() + static_cast<std::ptrdiff_t>(begin));
    counted->progress.advance(end - begin);
  };
  co_await run_batches(total, kCountBatchFiles, std::move(work), std::move(done));
  counted->progress.finish();
  abs_paths.reset();

  // Fills groups greedily in list order and never goes back to an earlier one. With a limit of
  // 100, files of 40, 50, 30, 120 and 10 tokens give the groups {40, 50}, {30}, {120} and {10}.
  std::vector<Paths> groups;
  Paths current_group;
  std::int64_t current_tokens = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string& file_path = files_to_summarise[i];
    const Count& count = counted->counts[i];
    if (count.error) {
      if (is_too_large(count.error)) {
        // Summarised on its own, without being read (see summarise_file).
        log()->info("File too large to read for grouping: {}", file_path);
        continue;
      }
      // Only a missing file is tolerated. Any other error ends the grouping, and the first one in
      // list order is the one thrown.
      if (!is_not_found(count.error)) std::rethrow_exception(count.error);
      log()->warn("File missing during grouping: {}", file_path);
      continue;
    }
    const std::int64_t file_tokens = count.tokens;
    // A file without tokens joins no group, so it gets no summary from the groups returned here.
    if (file_tokens == 0) {
      log()->debug("Skipping 0-token file: {}", file_path);
      continue;
    }
    if (file_tokens > token_limit) {
      // The open group is closed first, which keeps the groups in list order. The clear() after
      // the move puts the vector back into a known empty state.
      if (!current_group.empty()) {
        groups.push_back(std::move(current_group));
        current_group.clear();
        current_tokens = 0;
      }
      groups.push_back(Paths{file_path});
    } else if (current_tokens + file_tokens <= token_limit) {
      // A sum exactly equal to the limit still fits.
      current_group.push_back(file_path);
      current_tokens += file_tokens;
    } else {
      // The open group cannot be empty here: this file alone is within the limit, so going over it
      // means earlier files were already counted.
      groups.push_back(std::move(current_group));
      current_group = Paths{file_path};
      current_tokens = file_tokens;
    }
  }
  if (!current_group.empty()) groups.push_back(std::move(current_group));
  co_return groups;
}

// Stands in for a model's record, so callers get the same kind of result without a model call.
// Both texts give the size, and the two lists are empty.
Json too_large_record(std::string_view rel_path, std::int64_t size) {
  Json record = Json::object();
  record["summary"] = "Not summarised: the file holds " + std::to_string(size) + " bytes, more than the " +
                      std::to_string(MAX_SUMMARY_FILE_BYTES) + " bytes that are read for a summary.";
  record["short_summary"] = "Too large to summarise (" + std::to_string(size) + " bytes)";
  record["dependencies"] = Json::array();
  record["functions"] = Json::array();
  record["filepath"] = std::string(rel_path);
  return record;
}

std::string get_file_group_contents(const fs::path& project_root, const Paths& file_group) {
  std::string contents;
  for (const auto& path : file_group) {
    fs::path abs = project_root / path;
    std::string text;
    try {
      text = pytext::py_strip(read_project_text(project_root, abs));
    } catch (const std::exception& e) {
      // An unreadable file is logged and left out; the prompt then covers only the remaining files
      // of the group.
      log()->error("Error reading file {} in get_file_group_contents: {}", abs.string(), e.what());
      continue;
    }
    contents += path;
    contents += "\n```\n";
    contents += text;
    contents += "\n```\n\n";
  }
  return contents;
}

rt::awaitable<std::vector<Json>> summarise_group(Paths file_group, SemaphorePtr semaphore) {
  if (file_group.empty()) co_return std::vector<Json>{};
  // A single file takes the other route, which also deals with files too large to read and text
  // too long for one call.
  if (file_group.size() == 1) co_return co_await summarise_file(file_group.front(), semaphore);
  // The root is read from the shared state here, and the worker gets copies of it and of the list.
  fs::path root = get_project_state().project_root;
  auto work = [root, file_group] { return get_file_group_contents(root, file_group); };
  std::string contents = co_await rt::run_blocking(std::move(work));
  Json replies = co_await summary_model_call(semaphore, group_prompt(contents), &Summaries);
  Json reply = first_reply(replies);
  std::vector<Json> records;
  // The records are passed on as the model returned them; unlike the single-file route, no
  // "filepath" is set here.
  for (auto& record : reply.at("summaries")) records.push_back(record);
  co_return records;
}

// ---- Single files ------------------------------------------------------------------------------

rt::awaitable<std::vector<Json>> summarise_file(std::string rel_path, SemaphorePtr semaphore) {
  fs::path root = get_project_state().project_root;
  fs::path abs_path = root / rel_path;
  // The text, or the size of a file too large to read (then nothing of it is read).
  struct FileText {
    std::string contents;
    std::optional<std::int64_t> too_large;
  };
  FileText text;
  std::exception_ptr read_error;
  try {
    auto work = [root, abs_path]() -> FileText {
      const fs::path target = project_target(root, abs_path);
      struct stat st {};
      // The size is checked before reading, so an oversized regular file costs no read. Anything
      // else goes to read_file, which has its own byte limit.
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > MAX_SUMMARY_FILE_BYTES)
        return {std::string(), static_cast<std::int64_t>(st.st_size)};
      return {decode_text(pytext::read_file(target, kMaxFileBytes)), std::nullopt};
    };
    text = co_await rt::run_blocking(std::move(work));
  } catch (...) {
    // The error is kept for later because co_await is not allowed in a handler and the size lookup
    // below needs it. Cancellation is thrown on at once.
    read_error = std::current_exception();
    rethrow_if_cancelled(read_error);
  }
  if (read_error && is_too_large(read_error)) {
    // It grew past the limit while it was read.
    FileStats stats = co_await a_get_file_stats(rel_path);
    // From here the file is treated like one found too large before reading, with its size looked
    // up again.
    text.too_large = stats.size;
    read_error = nullptr;
  }
  if (read_error) {
    // A file that has disappeared gives an empty result; other errors go to the caller.
    if (!is_not_found(read_error)) std::rethrow_exception(read_error);
    log()->error("File not found during summarization: {}", abs_path.string());
    co_return std::vector<Json>{};
  }
  if (text.too_large) {
    log()->info("File too large to summarise ({} bytes): {}", *text.too_large, rel_path);
    co_return std::vector<Json>{too_large_record(rel_path, *text.too_large)};
  }
  std::string contents = std::move(text.contents);
  // Works on a copy because the text is still needed afterwards for the prompt or the chunks.
  auto count = [contents] { return ai::count_tokens(contents, "gpt-4o-mini"); };
  std::int64_t total_tokens = co_await rt::run_blocking(std::move(count));
  const std::int64_t max_tokens = env::FILE_CHUNK_TOKEN_LIMIT;
  // Text of exactly the limit still goes out in one call; one token more sends it to the chunk
  // route.
  if (total_tokens > max_tokens)
    co_return co_await summarise_in_chunks(rel_path, std::move(contents), max_tokens, semaphore);
  Json replies = co_await summary_model_call(semaphore, file_prompt(rel_path, contents), &FileSummaryModel);
  Json record = first_reply(replies);
  // Set from the argument, so the record carries the path that was asked for whatever the model
  // wrote.
  record["filepath"] = rel_path;
  co_return std::vector<Json>{std::move(record)};
}

// ---- Chunks ------------------------------------------------------------------------------------

rt::awaitable<std::vector<std::string>> get_chunk_summaries(std::string filepath, std::string contents,
                                                            std::int64_t chunk_size, SemaphorePtr semaphore) {
  // Uses the same model name as the count in summarise_file, so chunk sizes and that count are in
  // the same tokens.
  auto encoding = ai::get_encoding_for_model("gpt-4o-mini");
  auto encode = [encoding, contents] { return encoding->encode(contents); };
  std::vector<std::uint32_t> tokens = co_await rt::run_blocking(std::move(encode));
  // A size of zero or less is raised to 1, so a chunk size is never zero.
  const std::size_t size = chunk_size > 0 ? static_cast<std::size_t>(chunk_size) : 1;
  const ChunkPlan plan = chunk_plan(tokens.size(), size);

  std::vector<std::string> chunk_summaries;
  std::vector<rt::Task> calls;
  std::vector<std::shared_ptr<Json>> replies;
  for (std::size_t i = 0; i < plan.count; ++i) {
    // Both ends are clamped to the token count. For 250 tokens, a size of 100 and a step of 80,
    // chunk index 1 covers 80 to 180 and index 3 covers 240 to 250.
    const std::size_t begin = std::min(i * plan.step, tokens.size());
    const std::size_t end = std::min(begin + size, tokens.size());
    std::string text = encoding->decode(std::span<const std::uint32_t>(tokens.data() + begin, end - begin));
    try {
      // Shared between the task, which writes it, and this function, which reads it once the tasks
      // have ended.
      auto reply = std::make_shared<Json>();
      std::string prompt = chunk_prompt(i + 1, plan.count, filepath, text);
      auto call = [semaphore, prompt, reply]() -> rt::awaitable<void> {
        *reply = co_await summary_model_call(semaphore, prompt, nullptr);
      };
      // The tasks are all started without waiting for each other; the semaphore inside
      // summary_model_call decides how many calls run at a time.
      calls.push_back(rt::spawn(std::move(call), "chunk_summary"));
      replies.push_back(reply);
    } catch (const std::exception& e) {
      log()->error("Error creating task for chunk {}/{} of file {}: {}", i + 1, plan.count, filepath, e.what());
    }
  }

  try {
    // The replies are read only after the tasks have ended, and in the order they were started, so
    // the summaries follow the text whichever call finishes first.
    co_await wait_all(calls);
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const rt::Task& call = calls[k];
      if (call.error()) {
        // One failed chunk is logged and skipped; the summaries of the others are still used.
        log()->error("Failed to get summary for chunk {}/{} of file {}: {}", k + 1, plan.count, filepath,
                     error_message(call.error()));
        continue;
      }
      const Json& outcome = *replies[k];
      if (!call.cancelled() && outcome.is_array() && !outcome.empty()) {
        const Json& first = outcome[0];
        // A reply that is not plain text is kept as its JSON text instead of being dropped.
        chunk_summaries.push_back(first.is_string() ? first.get<std::string>() : first.dump());
      } else {
        log()->warn("Unexpected response structure for chunk {}/{} of file {}: {}", k + 1, plan.count, filepath,
                    call.cancelled() ? std::string("CancelledError()") : outcome.dump());
      }
    }
  } catch (const std::exception& e) {
    log()->error("Error during concurrent chunk summarization for {}: {}", filepath, e.what());
  }
  co_return chunk_summaries;
}

rt::awaitable<std::vector<Json>> summarise_in_chunks(std::string filepath, std::string contents,
                                                     std::int64_t chunk_size, SemaphorePtr semaphore) {
  auto chunk_summaries = co_await get_chunk_summaries(filepath, std::move(contents), chunk_size, semaphore);
  // Without any partial summary there is nothing to merge, so the final call is not made and the
  // file gets no record.
  if (chunk_summaries.empty()) {
    log()->warn("No chunk summaries generated for large file: {}", filepath);
    co_return std::vector<Json>{};
  }
  std::string aggregated;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    // The separator goes between the partial summaries only, which keeps them apart in the merging
    // prompt.
    if (i) aggregated += "\n---\n";
    aggregated += chunk_summaries[i];
  }
  // The merge asks for the same reply format as a file summarised in one call, so both routes
  // return the same kind of record. It starts after the chunk tasks have ended and takes a permit
  // of its own.
  Json replies = co_await summary_model_call(semaphore, final_chunk_prompt(filepath, aggregated), &FileSummaryModel);
  Json record = first_reply(replies);
  record["filepath"] = filepath;
  co_return std::vector<Json>{std::move(record)};
}

}  // namespace zembra::file_digests
