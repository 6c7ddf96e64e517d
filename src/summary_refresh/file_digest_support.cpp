/*
 * Reads stored exceptions for the file-summary modules, pads their progress counts, and cancels or
 * waits for groups of tasks. The error helpers rethrow the exception they are given to learn its
 * type, so the pointer must not be null. wait_all reports no task's error itself; run_batches, for
 * one, reads the errors from the tasks once the wait is over.
 */
#include "summary_refresh/file_digest_support.hpp"

#include <system_error>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::file_digests {

std::shared_ptr<spdlog::logger> log() { return logger::root(); }

// The signed setting is raised to 1 before the cast: 0 or -1 gives one batch, where casting -1
// directly would give a huge count.
std::size_t batches_in_flight() { return static_cast<std::size_t>(std::max(1, env::MAX_AI_WORKERS)); }

std::string trace_text(const std::exception_ptr& error) {
  std::string out;
  try {
    std::rethrow_exception(error);
  } catch (const ZembraError& e) {
    out = std::string("ZembraError: ") + e.what();
    // Recurses until an error has no cause, so each nested cause adds a line of its own.
    if (e.cause()) out += "\nCaused by: " + trace_text(e.cause());
  } catch (const std::exception& e) {
    out = std::string("std::exception: ") + e.what();
  } catch (...) {
    out = "unknown error";
  }
  return out;
}

bool is_not_found(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == std::errc::no_such_file_or_directory;
  } catch (const pytext::FileError& e) {
    return e.code() == std::errc::no_such_file_or_directory;
  } catch (...) {
    return false;
  }
}

bool is_too_large(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == std::errc::file_too_large;
  } catch (const pytext::FileError& e) {
    return e.code() == std::errc::file_too_large;
  } catch (...) {
    return false;
  }
}

// zero_padded(7, 3) gives "007"; a number already wider than the width is returned whole.
std::string zero_padded(std::size_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

void Progress::show() {
  shown_ = true;
  const std::size_t width = std::to_string(total_).size();
  cout("[" + zero_padded(done_, width) + "/" + zero_padded(total_, width) + "] " + label_, "white");
}

void rethrow_if_cancelled(const std::exception_ptr& error) {
  if (rt::is_cancellation(error)) std::rethrow_exception(error);
}

rt::awaitable<void> cancel_and_wait(const std::vector<rt::Task>& tasks) {
  // All are cancelled before the wait begins, so they unwind side by side within the one
  // ten-second limit.
  for (const auto& t : tasks) t.cancel();
  co_await rt::wait_all_done(tasks, std::chrono::seconds(10));
}

// Waits until every task has ended, whatever each ended with. When the waiter is cancelled, the
// tasks are cancelled too, and the cancellation passes on once they have ended.
rt::awaitable<void> wait_all(const std::vector<rt::Task>& tasks) {
  bool cancelled = false;
  for (const auto& t : tasks) {
    try {
      co_await rt::join(t);
    } catch (const rt::Cancelled&) {
      // A finished task means the cancellation was its own; an unfinished one means the waiter was
      // cancelled.
      if (!t.done()) {
        cancelled = true;
        break;
      }
    } catch (...) {
      // The task's own error is read from the task by the caller.
    }
  }
  if (cancelled) {
    co_await cancel_and_wait(tasks);
    throw rt::Cancelled{};
  }
}


}  // namespace zembra::file_digests
