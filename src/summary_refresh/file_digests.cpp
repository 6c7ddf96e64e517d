/*
 * Renews the file summaries in one pass. file_digests finds the stale files, group_stage asks the
 * model about them in groups, retry_stage asks again file by file for those still missing, and
 * cleanup_stage queues deletes for rows whose file has left the project. The stages share one Run,
 * and both model stages go through run_bounded with a start and a handle callback. A path enters
 * new_summary_files once its row is queued, and that set decides what is retried and what counts
 * as made. Too many failures in a row end the model stages, but cleanup still runs.
 */
#include "summary_refresh/file_digests.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "platform/text/pytext.hpp"
#include "summary_refresh/file_digest_calls.hpp"
#include "summary_refresh/file_digest_facts.hpp"
#include "summary_refresh/file_digest_rows.hpp"
#include "summary_refresh/file_digest_support.hpp"

namespace fs = std::filesystem;

namespace zembra::file_digests {

namespace {

// "['a.py', 'b.py']"
std::string group_text(const Paths& group) {
  std::string out = "[";
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i) out += ", ";
    out += pytext::py_repr(group[i]);
  }
  return out + "]";
}

// The state of one refresh, passed to the stages by reference. file_digests owns it and awaits
// each stage before going on, so it outlives them.
struct Run {
  DB* handle = nullptr;
  Paths files_to_summarise;
  // The same paths as files_to_summarise, kept as a set to look up paths the model sends back.
  std::unordered_set<std::string> targets;
  std::size_t total = 0;
  // Digits in the total, for padding: a total of 120 gives 3, and the seventh file shows as
  // [007/120].
  std::size_t num_width = 1;
  // Ordered, so the `changed` list copied from it comes out sorted.
  std::set<std::string> new_summary_files;
  // Model failures: how many units (groups or files) failed in a row, the first cause; `stopped`
  // once too many failed in a row.
  std::size_t failures_in_a_row = 0;
  std::string first_cause;
  bool stopped = false;
};

// Logs a unit whose model call failed, with its trace, and counts it; stops the refresh after too
// many in a row (which also bounds these lines).
void note_failure(Run& run, const std::exception_ptr& error, const std::string& what) {
  ++run.failures_in_a_row;
  // A later success resets the count but not this text, so it stays the first cause of the whole
  // run.
  if (run.first_cause.empty()) run.first_cause = error_message(error);
  log()->error("{}: {}\n{}", what, error_message(error), trace_text(error));
  // Testing `stopped` as well keeps the closing line to one per run.
  if (run.failures_in_a_row >= MAX_FAILURES_IN_A_ROW && !run.stopped) {
    run.stopped = true;
    log()->error("Summaries: {} failures in a row; stopping the refresh. First cause: {}", run.failures_in_a_row,
                 run.first_cause);
  }
}

// Runs units 0..count-1, at most `limit` at a time: `start(i)` spawns unit i's task, so its files
// are read and its prompt built only when it may run; `handle(task)` takes each finished task.
// Once the run is stopped nothing more starts and the tasks still running are cancelled. When the
// caller is cancelled, so are the running tasks.
template <class Start, class Handle>
rt::awaitable<void> run_bounded(Run& run, std::size_t count, std::size_t limit, Start start, Handle handle) {
  // Each done callback holds a share of the queue, so a task that ends after this coroutine has
  // gone still has somewhere to report.
  auto finished = std::make_shared<rt::Queue<rt::Task>>();
  std::vector<rt::Task> running;
  auto forget = [&running](const rt::Task& t) {
    running.erase(std::remove(running.begin(), running.end(), t), running.end());
  };
  std::size_t next = 0;
  // A limit of 0 would start nothing, and the loop would end at once with its units undone.
  limit = std::max<std::size_t>(1, limit);
  std::exception_ptr failure;
  try {
    for (;;) {
      // With five units and a limit of 2, units 0 and 1 start, and unit 2 starts once one of them
      // has finished and been handled.
      while (!run.stopped && next < count && running.size() < limit) {
        rt::Task task = start(next++);
        task.add_done_callback([finished](const rt::Task& t) { finished->push(t); });
        running.push_back(std::move(task));
      }
      // Reached with nothing running when every unit has been handled, or when the run has stopped
      // and its tasks have drained.
      if (running.empty()) break;
      rt::Task done = co_await finished->pop();
      forget(done);
      if (run.stopped) continue;  // cancelled below, or ended after the stop: nothing to keep
      // Awaited before the next pop, so handlers run one at a time and can change Run without a
      // lock.
      co_await handle(done);
      // The cancelled tasks stay in `running` and still arrive through the queue, so the loop ends
      // only after each of them has ended.
      if (run.stopped)
        for (const auto& t : running) t.cancel();
    }
  } catch (...) {
    // C++ does not allow co_await inside a catch block, so the error is kept and the tasks are
    // cancelled below.
    failure = std::current_exception();
  }
  if (failure) {
    co_await cancel_and_wait(running);
    std::rethrow_exception(failure);
  }
}

// Steps 10.4 to 10.8: line count, stats, the queued row and the progress line.
rt::awaitable<void> store_record(Run& run, const std::string& path, Json record) {
  auto num_lines = co_await a_get_num_lines(path);
  // A missing count is stored as JSON null, which keeps it apart from a real count of 0.
  record["num_lines"] = num_lines ? Json(*num_lines) : Json(nullptr);
  FileStats stats = co_await a_get_file_stats(path);
  co_await enqueue_summary_update(*run.handle, path, std::move(record), stats.size, stats.mtime_ns);
  // Marked only after the row is queued: if a step above throws during the group stage, the path
  // stays unmarked and retry_stage takes it up.
  run.new_summary_files.insert(path);
  cout("[" + zero_padded(run.new_summary_files.size(), run.num_width) + "/" + zero_padded(run.total, run.num_width) +
           "] Analysed: " + path,
       "white");
}

rt::awaitable<void> group_stage(Run& run, SemaphorePtr semaphore) {
  std::vector<Paths> groups = co_await group_files(run.files_to_summarise, env::FILE_BATCH_TOKEN_LIMIT);
  run.num_width = std::to_string(run.total).size();
  cout("\nNew/modified files to index and analyse: " + std::to_string(run.total) + "\n", "bold");
  // A zero sleep gives the loop one turn before the groups are started.
  co_await rt::sleep(std::chrono::milliseconds(0));

  // Ties each task to its group's index and to the vector its body fills. The handler reads that
  // vector only after joining the task.
  std::unordered_map<rt::Task, std::pair<std::size_t, std::shared_ptr<std::vector<Json>>>> task_to_group_map;
  auto start = [&](std::size_t i) {
    auto records = std::make_shared<std::vector<Json>>();
    auto body = [group = groups[i], semaphore, records]() -> rt::awaitable<void> {
      *records = co_await summarise_group(group, semaphore);
    };
    rt::Task task = rt::spawn(std::move(body), "summarise_group");
    task_to_group_map.emplace(task, std::make_pair(i, records));
    return task;
  };
  auto handle_group = [&](const rt::Task& task) -> rt::awaitable<void> {
    // Taking the entry out of the map lets the records go when this handler ends, instead of
    // holding them until the stage is over.
    auto node = task_to_group_map.extract(task);
    const Paths& group = groups[node.mapped().first];
    const auto& records = node.mapped().second;
    try {
      co_await rt::join(task);
      // Reset before the records are stored, so an error while storing counts as the first failure
      // of a new row.
      run.failures_in_a_row = 0;
      for (auto& record : *records) {
        std::string path;
        if (auto it = record.find("filepath"); it != record.end() && it->is_string()) path = it->get<std::string>();
        if (path.empty()) {
          log()->debug("file_digests: summary missing 'filepath', skipping.");
          continue;
        }
        // The model may name a file it was not asked about; storing that would add a row outside
        // this refresh.
        if (!run.targets.count(path)) {
          log()->debug("file_digests: Ignoring summary for non-target file: {}", path);
          continue;
        }
        // The first record for a path wins: of two for a.py, the second is dropped and the count
        // stays right.
        if (run.new_summary_files.count(path)) {
          log()->debug("file_digests: Duplicate summary received for {}, skipping.", path);
          continue;
        }
        co_await store_record(run, path, record);
      }
    } catch (...) {
      auto error = std::current_exception();
      // A cancellation has to reach run_bounded, which cancels the other tasks; counted as a
      // failure it would be swallowed here.
      rethrow_if_cancelled(error);
      note_failure(run, error, "Exception processing group with files " + group_text(group));
    }
    // The swap frees the group's paths at once, while the emptied slot stays in place so the
    // indexes of the other groups still hold.
    Paths().swap(groups[node.mapped().first]);
  };
  co_await run_bounded(run, groups.size(), static_cast<std::size_t>(env::MAX_AI_WORKERS), start, handle_group);
}

// Covers files whose group failed and files the model left out of its reply. The failure count
// carries over: six failed groups at the end of the first stage and four failed files here make
// ten, which stops the run.
rt::awaitable<void> retry_stage(Run& run, SemaphorePtr semaphore) {
  if (run.stopped) co_return;
  Paths missing_files;
  for (const auto& path : run.files_to_summarise)
    if (!run.new_summary_files.count(path)) missing_files.push_back(path);
  if (missing_files.empty()) co_return;

  std::unordered_map<rt::Task, std::pair<std::string, std::shared_ptr<std::vector<Json>>>> retry_task_to_rel_path_map;
  auto start = [&](std::size_t i) {
    auto records = std::make_shared<std::vector<Json>>();
    auto body = [path = missing_files[i], semaphore, records]() -> rt::awaitable<void> {
      *records = co_await summarise_file(path, semaphore);
    };
    rt::Task task = rt::spawn(std::move(body), "summarise_file");
    retry_task_to_rel_path_map.emplace(task, std::make_pair(missing_files[i], records));
    return task;
  };
  auto handle_retry = [&](const rt::Task& task) -> rt::awaitable<void> {
    auto node = retry_task_to_rel_path_map.extract(task);
    const std::string& path = node.mapped().first;
    const auto& records = node.mapped().second;
    try {
      co_await rt::join(task);
      run.failures_in_a_row = 0;
      // An empty reply is no failure in a row, as the count has just been reset; the file simply
      // ends up in `not_made`.
      if (records->empty()) {
        log()->warn("No summary returned for {} on retry.", path);
        co_return;
      }
      if (run.new_summary_files.count(path)) {
        log()->debug("file_digests: Duplicate retry summary for {}, skipping.", path);
        co_return;
      }
      // Stored under the path that was asked for, whatever path the record carries; further
      // records are ignored.
      co_await store_record(run, path, records->front());
    } catch (...) {
      auto error = std::current_exception();
      rethrow_if_cancelled(error);
      note_failure(run, error, "Exception summarising file " + path + " on retry");
    }
  };
  co_await run_bounded(run, missing_files.size(), static_cast<std::size_t>(env::MAX_AI_WORKERS), start, handle_retry);
}

rt::awaitable<Paths> cleanup_stage(Run& run, const Paths& project_files) {
  std::set<std::string> current_keys_in_db;
  try {
    auto rows = co_await run.handle->fetch_all("SELECT rel_path FROM file_summaries");
    for (const auto& row : rows) {
      auto rel = text_column(row, "rel_path");
      if (rel && !rel->empty()) current_keys_in_db.insert(*rel);
    }
  } catch (const std::exception& e) {
    log()->warn("Unable to read summary keys for cleanup: {}", e.what());
    // With the keys unread or half read, nothing is deleted in this run.
    current_keys_in_db.clear();
  }
  std::unordered_set<std::string> project_set(project_files.begin(), project_files.end());
  Paths keys_to_delete_from_db;
  // Compared with the whole project list, not with the stale files, so the rows of unchanged files
  // are kept.
  for (const auto& key : current_keys_in_db)
    if (!project_set.count(key)) keys_to_delete_from_db.push_back(key);
  for (const auto& path : keys_to_delete_from_db) {
    Params params{path};
    co_await run.handle->enqueue("DELETE FROM file_summaries WHERE rel_path = ?", std::move(params));
    log()->info("Scheduled deletion of summary for {}.", path);
  }
  co_return keys_to_delete_from_db;  // already ascending: taken from an ordered set
}

}  // namespace

rt::awaitable<FileDigestsResult> file_digests(DB* db) {
  auto semaphore = std::make_shared<rt::Semaphore>(static_cast<std::size_t>(env::MAX_AI_WORKERS));
  const fs::path project_root = get_project_state().project_root;
  const fs::path db_path = project_root / std::string(env::SUMMARIES_DB);

  std::unique_ptr<DB> own;
  Run run;
  run.handle = db;
  std::optional<FileDigestsResult> result;
  std::exception_ptr failure;
  try {
    if (run.handle == nullptr) {
      zembra_folder::ensure_folder(project_root);  // never a database through a linked .zembra
      own = std::make_unique<DB>(db_path.string());
      run.handle = own.get();
    }
    co_await run.handle->start_writer();
    // One copy serves both change detection and cleanup, so the two agree even if the project
    // state changes during the awaits between them.
    Paths project_files = get_project_state().project_files;
    run.files_to_summarise = co_await get_files_to_summarise(project_files, project_root, *run.handle);
    run.targets.insert(run.files_to_summarise.begin(), run.files_to_summarise.end());
    run.total = run.files_to_summarise.size();
    if (run.total > 0) co_await group_stage(run, semaphore);
    co_await retry_stage(run, semaphore);
    Paths deleted = co_await cleanup_stage(run, project_files);
    // With 12 files to make and 9 rows queued, `not_made` is 3. The std::min keeps the unsigned
    // subtraction from wrapping below zero.
    result = FileDigestsResult{
        .changed = Paths(run.new_summary_files.begin(), run.new_summary_files.end()),
        .deleted = std::move(deleted),
        .to_make = run.total,
        .not_made = run.total - std::min(run.total, run.new_summary_files.size()),
        .first_cause = run.first_cause,
        .stopped = run.stopped,
    };
    if (run.stopped)
      cout("\nStopped summarising after " + std::to_string(run.failures_in_a_row) +
               " failures in a row: " + run.first_cause + ". " + std::to_string(result->not_made) + " of " +
               std::to_string(run.total) + " file summaries were not made.",
           "red");
  } catch (...) {
    // A cancellation is passed on as it is, so that callers still recognise it; other errors are
    // wrapped with their cause.
    failure = std::current_exception();
    if (!rt::is_cancellation(failure)) {
      log()->error("Problem generating summaries: {}\n{}", error_message(failure), trace_text(failure));
      failure =
          std::make_exception_ptr(ZembraError("Problem generating summaries: " + error_message(failure), failure));
    }
  }

  // Runs after success and failure alike, so rows queued before an error are still flushed.
  if (run.handle != nullptr) {
    try {
      co_await run.handle->flush_and_close();
    } catch (...) {
      auto error = std::current_exception();
      // An earlier failure outranks a cancellation during closing. Any other closing error is only
      // logged, and the outcome stays as it was.
      if (rt::is_cancellation(error) && !failure) failure = error;
      if (!rt::is_cancellation(error))
        log()->error("Error closing summaries DB: {}\n{}", error_message(error), trace_text(error));
    }
  }
  if (failure) std::rethrow_exception(failure);
  // `result` is set whenever `failure` is null, as the try block either fills it or throws.
  co_return std::move(*result);
}


}  // namespace zembra::file_digests
