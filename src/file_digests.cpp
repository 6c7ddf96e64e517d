/*
 * Keeps the file_summaries table in step with the project's files by asking a language model for a
 * summary of each new or changed text file. A refresh compares file size, time and checksum with
 * the stored rows, packs the changed files into groups under a token limit, retries on their own
 * the files that got no summary, and deletes rows of files that have left the project. File reads,
 * hashing and token counts run on worker threads, while the loop alone changes the state the
 * stages share in Run. A semaphore caps the model calls, and the database writer must be started
 * before the first row is queued.
 */
#include "file_digests.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "enums.hpp"
#include "env.hpp"
#include "exceptions.hpp"
#include "logger.hpp"
#include "platform/file_hash.hpp"
#include "platform/file_type.hpp"
#include "platform/pyjson.hpp"
#include "platform/pytext.hpp"
#include "reply_models.hpp"
#include "state.hpp"
#include "utils.hpp"
#include "zembra_folder.hpp"

namespace fs = std::filesystem;

namespace zembra::file_digests {
namespace {

// The file summaries write through the process-wide default logger.
std::shared_ptr<spdlog::logger> log() { return logger::root(); }

// The limit as an unsigned byte count, for read totals and the readers' size argument; comparisons
// with the signed st_size use MAX_SUMMARY_FILE_BYTES directly.
constexpr std::size_t kMaxFileBytes = static_cast<std::size_t>(MAX_SUMMARY_FILE_BYTES);

// The fact-gathering steps work through the file list in batches on worker threads, this many
// batches at a time: what is in flight stays small whatever the size of the project, and each
// batch costs one trip to a worker and back.
constexpr std::size_t kCheckBatchFiles = 64;
// With 100 files this makes 7 batches, the last one holding 4.
constexpr std::size_t kCountBatchFiles = 16;
// At least one, even if the setting is zero or negative: with no worker at all, run_batches would
// return without having looked at a single file.
std::size_t batches_in_flight() { return static_cast<std::size_t>(std::max(1, env::MAX_AI_WORKERS)); }

// EFBIG in the generic category compares equal to std::errc::file_too_large, the same condition
// is_too_large tests for. get_num_lines, which throws this, also catches it and logs its text.
std::system_error too_large_error(const fs::path& path) {
  return std::system_error(EFBIG, std::generic_category(),
                           path.string() + " is larger than " + std::to_string(kMaxFileBytes) + " bytes");
}

// The plain message of an error, for log lines.
std::string error_text(const std::exception_ptr& error) {
  // An exception_ptr can be looked into only by rethrowing it, hence the throw inside a try. The
  // pointer must not be null, since rethrowing a null one is undefined behaviour; the same holds
  // for the helpers below.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// "<type>: <message>" and the causes below it, the nearest we have to a traceback.
std::string trace_text(const std::exception_ptr& error) {
  std::string out;
  try {
    std::rethrow_exception(error);
  } catch (const ZembraError& e) {
    out = std::string("ZembraError: ") + e.what();
    // Recurses down the chain of causes until an error carries none. A ZembraError "a" caused by a
    // runtime_error "b" gives "ZembraError: a" and, on the next line, "Caused by: std::exception:
    // b".
    if (e.cause()) out += "\nCaused by: " + trace_text(e.cause());
  } catch (const std::exception& e) {
    out = std::string("std::exception: ") + e.what();
  } catch (...) {
    out = "unknown error";
  }
  return out;
}

// File errors arrive here as two types, each with its own code, so both are tested. group_files
// and summarise_file use the answer to pass over a file that has vanished instead of treating it
// as a failure.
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

// The same test for the size limit. On a yes, group_files leaves the file out of the groups and
// summarise_file turns to a record that states only the size.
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

std::string zero_padded(std::size_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  // 7 at width 3 becomes "007", and 1234 at width 3 stays as it is. The test also keeps the
  // unsigned subtraction from wrapping around.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// How far a long fact-gathering step has come, in the form of the summary lines: a line at most
// once a second from the step's first second on, and the final count once any line was shown.
// A quick step shows nothing.
class Progress {
 public:
  Progress(std::string label, std::size_t total)
      : label_(std::move(label)), total_(total), start_(Clock::now()), last_(start_) {}
  // Takes no lock, so it must be called on the loop; run_batches does that by calling its `done`
  // there.
  void advance(std::size_t files) {
    done_ += files;
    const auto now = Clock::now();
    // The full count is left to finish(), otherwise the last line would appear twice. Since last_
    // begins equal to start_, a step shorter than a second never gets here with enough time gone
    // by.
    if (done_ < total_ && now - start_ >= kEvery && now - last_ >= kEvery) {
      show();
      last_ = now;
    }
  }
  void finish() {
    if (shown_) show();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::seconds(1);
  void show() {
    shown_ = true;
    // The width comes from the total, so the counts line up: 64 of 1200 is shown as "[0064/1200]".
    const std::size_t width = std::to_string(total_).size();
    cout("[" + zero_padded(done_, width) + "/" + zero_padded(total_, width) + "] " + label_, "white");
  }
  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool shown_ = false;
  // start_ has to stay declared before last_, because members are initialised in the order of
  // their declaration and last_ copies start_.
  Clock::time_point start_, last_;
};

// Rethrows a cancellation; any other error is left to the caller's handler.
void rethrow_if_cancelled(const std::exception_ptr& error) {
  // Needed in handlers that catch everything: without it a cancelled refresh would be counted as
  // one more failed model call and go on.
  if (rt::is_cancellation(error)) std::rethrow_exception(error);
}

// Incremental UTF-8 decoding that drops every byte sequence that does not decode (the maximal
// invalid part, after which decoding resumes at the offending byte) and hands on each valid
// character's bytes.
class Utf8Dropper {
 public:
  // The state of a half-read character stays in the object between calls, so a character split
  // across two blocks still comes out whole. The view given to `emit` is valid only during that
  // call. A sequence left incomplete when the input ends is never emitted, and no closing call is
  // needed.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (have_ > 0) {
        // lo_ and hi_ bound the next byte allowed. Only the second byte of a character can have a
        // narrower range than 80 to BF, so the full range is restored as soon as that byte is
        // accepted.
        if (b >= lo_ && b <= hi_) {
          buf_[have_++] = static_cast<char>(b);
          lo_ = 0x80;
          hi_ = 0xBF;
          if (have_ == need_) {
            emit(std::string_view(buf_, have_));
            have_ = 0;
          }
          continue;
        }
        have_ = 0;  // drop the broken sequence; this byte starts afresh
      }
      // Reached by a byte that opens a character, and by one that has just broken a sequence: in
      // E2 82 41 the first two bytes are dropped and 41 comes out as "A".
      start(b, emit);
    }
  }

 private:
  template <class Emit>
  void start(unsigned char b, Emit&& emit) {
    if (b < 0x80) {
      char c = static_cast<char>(b);
      emit(std::string_view(&c, 1));
      return;
    }
    // The ordinary range for a following byte; the branches below narrow it for the four first
    // bytes that need it.
    lo_ = 0x80;
    hi_ = 0xBF;
    // C0 and C1 are missing because they could only begin an overlong form of a character that
    // fits in one byte.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 3;
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // be a surrogate; neither is valid UTF-8.
      if (b == 0xE0) lo_ = 0xA0;
      if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 4;
      // After F0 a second byte below 90 would again be overlong, and after F4 one above 8F would
      // go past U+10FFFF.
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      return;  // never valid as a first byte
    }
    buf_[0] = static_cast<char>(b);
    have_ = 1;
  }

  char buf_[4] = {};
  // Zero means that no character is open; need_, lo_ and hi_ have a meaning only while this is
  // above zero.
  std::size_t have_ = 0;
  std::size_t need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
};

// Universal line endings over decoded characters: "\r\n" and "\r" become "\n".
class NewlineTranslator {
 public:
  // Calls on_char(text) for each character, "\n" for every line ending.
  template <class OnChar>
  void put(std::string_view ch, OnChar&& on_char) {
    // A "\n" straight after a "\r" is the second half of an ending already reported, so it is
    // swallowed. "\r\n" gives one line ending, "\r\r\n" gives two and "\n\n" gives two.
    if (ch.size() == 1 && ch[0] == '\n') {
      if (pending_cr_) {
        pending_cr_ = false;
        return;
      }
      on_char(std::string_view("\n"));
      return;
    }
    pending_cr_ = false;
    if (ch.size() == 1 && ch[0] == '\r') {
      // The ending is reported at once and not held back until the next character is known, so a
      // text that closes with a lone "\r" loses nothing and needs no final call.
      pending_cr_ = true;
      on_char(std::string_view("\n"));
      return;
    }
    on_char(ch);
  }

 private:
  // Set while the last character was "\r". It lives in the object, so a "\r\n" cut in two by a
  // block boundary still counts once.
  bool pending_cr_ = false;
};

// The text as a text-mode read gives it (bytes already read whole).
std::string decode_text(std::string_view bytes) {
  std::string out;
  // Dropping bytes and merging line endings can only shorten the text, so this one reservation is
  // enough. The bytes of "a\r\nb" followed by FF come out as "a\nb".
  out.reserve(bytes.size());
  Utf8Dropper decoder;
  NewlineTranslator lines;
  decoder.feed(bytes, [&](std::string_view ch) { lines.put(ch, [&](std::string_view c) { out.append(c); }); });
  return out;
}

// One integer in nanoseconds, so that stored and current times can be compared for exact equality:
// 5 s and 20 ns give 5000000020. The product is formed in 64 bits, which reaches about 292 years
// either side of 1970.
std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

// Whether `path` (already canonical) lies inside the canonical root.
bool inside(const fs::path& canonical_root, const fs::path& canonical_path) {
  // Compares whole path components and not characters: for the root /a/proj, /a/proj/x is inside
  // while /a/proj2/x is not. The root itself counts as inside. Both paths must be canonical, since
  // a ".." would be compared as an ordinary name.
  auto r = canonical_root.begin();
  auto p = canonical_path.begin();
  for (; r != canonical_root.end(); ++r, ++p)
    if (p == canonical_path.end() || *r != *p) return false;
  return true;
}

// Holds one permit of the refresh's semaphore for as long as it lives.
class Permit {
 public:
  // Takes over a permit that has already been acquired, because acquiring has to be awaited and a
  // constructor cannot do that. Copying is deleted so that one permit is not released twice, and
  // the semaphore must outlive this object.
  explicit Permit(rt::Semaphore& s) : s_(&s) {}
  ~Permit() { s_->release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  rt::Semaphore* s_;
};

// One summary model call under a permit: candidates for SUMMARIES, no option but the reply format.
rt::awaitable<Json> summary_model_call(SemaphorePtr semaphore, std::string prompt, const ReplyModel* format) {
  // Acquired before the Permit exists, so a cancellation while waiting here releases nothing that
  // was never held. The semaphore pointer is a parameter of the coroutine and therefore outlives
  // the local Permit that uses it.
  co_await semaphore->acquire();
  Permit permit(*semaphore);
  auto candidates = ai::get_model_catalog(LlmPurpose::SUMMARIES);
  ai::ModelParams params;
  // Only a pointer is stored, so the reply format has to outlive the call. It is null for chunk
  // summaries, which ask for no reply format.
  params.response_format = format;
  // Awaited here rather than handed back unfinished, so that the permit stays taken until the
  // model call has ended.
  co_return co_await ai::model_call(std::move(candidates), std::move(prompt), std::move(params));
}

// Cancels the tasks and waits until they have ended: a reset leaves no summary call of theirs
// running or about to start once the refresh has ended.
rt::awaitable<void> cancel_and_wait(const std::vector<rt::Task>& tasks) {
  // All are told to stop before any waiting begins, so that they wind down side by side and not
  // one after another.
  for (const auto& t : tasks) t.cancel();
  co_await rt::wait_all_done(tasks, std::chrono::seconds(10));
}

// Waits until every task has ended, whatever each ended with. When the waiter is cancelled, the
// tasks are cancelled too, and the cancellation passes on once they have ended.
rt::awaitable<void> wait_all(const std::vector<rt::Task>& tasks) {
  // The tasks are joined in list order, which is enough because the aim is only that all have
  // ended. The list is held by reference and must stay alive until this coroutine finishes.
  bool cancelled = false;
  for (const auto& t : tasks) {
    try {
      co_await rt::join(t);
    } catch (const rt::Cancelled&) {
      // join throws Cancelled in two cases: the joined task was cancelled, or this waiter was. A
      // task that is not done yet shows that it was the waiter; a task that is done simply ended
      // that way, and the loop goes on.
      if (!t.done()) {
        cancelled = true;
        break;
      }
    } catch (...) {
      // The task's own error is read from the task by the caller.
    }
  }
  // C++ does not allow co_await inside a catch handler, so the handler only sets the flag and the
  // waiting is done here.
  if (cancelled) {
    co_await cancel_and_wait(tasks);
    throw rt::Cancelled{};
  }
}

// The record of a reply list's first element (index error on an empty list).
Json first_reply(const Json& replies) { return replies.at(0); }

// The layout described in this prompt has to match what get_file_group_contents writes. The paths
// shown there are also what handle_group later looks up in the replies, so a change to one side
// needs a change to the other.
constexpr std::string_view kGroupPromptHead =
    "\nI require summaries for a set of files from a codebase that will be used \n"
    "to provide context to a LLM. The contents of the files are provided below \n"
    "using the following format.\n"
    "\n"
    "<filepath>\n"
    "```\n"
    "<file contents>\n"
    "```\n"
    "\n"
    "Generate summaries for each file provided; these summaries should adhere \n"
    "to the following instructions:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of each \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of each file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - For each file, include details of all dependencies (imports, requires etc.) \n"
    "    of other files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe such files.\n"
    "\n"
    "To complete your task, you *must* call the `final_reply` tool and return\n"
    "its output as your final response.\n"
    "\n"
    "=============\n"
    "FILE CONTENTS\n"
    "=============\n"
    "\n";

// Ends in "Filepath: " with no line break, because file_prompt appends the path directly to it.
constexpr std::string_view kFilePromptHead =
    "\nThe contents of a file from a codebase are provided below. Use the\n"
    "instructions below to provide a summary of the file:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of the \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of the file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe the file.\n"
    "\n"
    "To complete your task, you *must* call the `final_reply` tool and return\n"
    "its output as your final response.\n"
    "\n"
    "Filepath: ";

// Begins with the full stop that closes the sentence chunk_prompt starts, and ends with an open
// fence that chunk_prompt closes after the text. It does not mention `final_reply`, in keeping
// with the chunk call, which sets no reply format.
constexpr std::string_view kChunkPromptBody =
    ".\nIf the file chunk contains code, use the instructions below to provide\n"
    "a summary of the chunk:\n"
    "\n"
    "  - Provide a description of the overall purpose of the code.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "  \n"
    "  - If there are function/class definitions within the file chunk,\n"
    "    provide a short description of the purpose of each function/class.\n"
    "    Class method definitions should also get their own brief\n"
    "    descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the file chunk.\n"
    "\n"
    "  - If the file chunk is of a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file chunk is from a non-standard data or configuration file\n"
    "    or something else, describe its contents as concisely as possible.\n"
    "    Do not exceed 300 words to describe such files.\n"
    "\n"
    "File Chunk Contents:\n"
    "```\n";

// Split from the body below so that final_chunk_prompt can put the path between the two brackets.
constexpr std::string_view kFinalPromptHead =
    "\nThe following are summaries of sequential overlapping chunks of a\n"
    "large file (";

constexpr std::string_view kFinalPromptBody =
    "). Combine the following summaries into one concise\n"
    "final summary that adheres to the following instructions:\n"
    "\n"
    "  - Provide a summary of the overall purpose of the file.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 300 \n"
    "    words to describe such files.\n"
    "\n"
    "To complete your task, you *must* call the `final_reply` tool and return\n"
    "its output as your final response.\n"
    "\n"
    "===============\n"
    "CHUNK SUMMARIES\n"
    "===============\n"
    "\n";

}  // namespace

// ---- File facts --------------------------------------------------------------------------------

fs::path resolve_abs_path(std::string_view rel_path) { return get_project_state().project_root / std::string(rel_path); }

std::string get_mime_type(const fs::path& file_path) {
  try {
    // The content is asked first, so a file with a misleading name is judged by its bytes; the
    // name counts only if the content gives no answer. Standard exceptions end in the same
    // "text/plain" fallback, so callers need not handle a failed detection.
    if (auto mime = platform::file_type::mime_from_content(file_path)) return *mime;
    if (auto mime = platform::file_type::mime_from_name(file_path)) return *mime;
    log()->info("MIME type for {} could not be determined. Falling back to 'text/plain'.", file_path.string());
  } catch (const std::system_error& e) {
    log()->warn("Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.", file_path.string(),
                e.what());
  } catch (const std::exception& e) {
    log()->error("Unexpected error getting MIME type for {}: {}. Falling back to 'text/plain'.", file_path.string(),
                 e.what());
  }
  return "text/plain";
}

// Counts lines as a text-mode reader would see them, after invalid bytes are dropped and line
// endings are made uniform. Any failure gives no value instead of an error, and store_record then
// writes a null count, so a summary is not lost over its line count.
std::optional<std::int64_t> get_num_lines(const fs::path& abs_path, std::string_view rel_path) {
  try {
    // Streams the file: the count never needs the whole text in memory.
    std::ifstream in;
    struct stat st {};
    // The kind of file is settled before it is opened: opening a named pipe for reading, for
    // instance, could block the worker thread until somebody writes to it.
    if (::stat(abs_path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), abs_path.string());
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), abs_path.string());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    if (st.st_size > MAX_SUMMARY_FILE_BYTES) throw too_large_error(abs_path);
    in.open(abs_path, std::ios::binary);
    // The standard does not oblige a stream to set errno when opening fails, so a zero there is
    // replaced by a general I/O error.
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), abs_path.string());
    // Both translators are created once, outside the read loop, because each may carry a
    // half-finished character or a "\r" from one block into the next.
    Utf8Dropper decoder;
    NewlineTranslator newlines;
    std::int64_t lines = 0;
    // Makes a last line without an ending count: "a\nb" and "a\nb\n" both give 2, and an empty
    // file gives 0.
    bool tail = false;  // characters after the last line ending
    auto on_char = [&](std::string_view c) {
      if (c.size() == 1 && c[0] == '\n') {
        ++lines;
        tail = false;
      } else {
        tail = true;
      }
    };
    std::vector<char> block(65536);
    std::size_t total = 0;
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last, shorter read already puts the stream into a failed state, yet its bytes still
      // have to be handled; gcount tells how many there are, and the loop condition ends things
      // afterwards.
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      if (total > kMaxFileBytes) throw too_large_error(abs_path);  // it grew meanwhile
      decoder.feed(std::string_view(block.data(), static_cast<std::size_t>(n)),
                   [&](std::string_view ch) { newlines.put(ch, on_char); });
    }
    // Reaching the end of the file also stops the loop, so a real read error is told apart here;
    // otherwise a partial count would pass as the full one.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), abs_path.string());
    return lines + (tail ? 1 : 0);
  } catch (const std::exception& e) {
    log()->warn("Could not count lines for {}: {}", rel_path, e.what());
    return std::nullopt;
  }
}

// Unlike get_num_lines this throws on failure, so store_record queues no row without a size and
// time. Both values are in the same units check_file compares, where equality has to be exact.
FileStats get_file_stats(const fs::path& abs_path) {
  struct stat st {};
  if (::stat(abs_path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), abs_path.string());
  return FileStats{static_cast<std::int64_t>(st.st_size), mtime_ns_of(st)};
}

// Gives the digest, or no value if the algorithm is unsupported or the file is gone. Other system
// errors are passed on, among them the too-large one that enqueue_summary_update handles itself.
std::optional<std::string> gen_checksum(const fs::path& file_path, std::string_view algorithm) {
  try {
    return platform::file_hash::file_digest(file_path, algorithm, kMaxFileBytes);
  } catch (const platform::file_hash::UnsupportedAlgorithm&) {
    log()->error("Checksum generation: Unsupported algorithm \"{}\".", algorithm);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    log()->warn("Checksum generation: File \"{}\" not found.", file_path.string());
  }
  return std::nullopt;
}

rt::awaitable<std::string> a_get_mime_type(fs::path file_path) {
  // The job captures copies, here and in the wrappers below, so the worker thread never depends on
  // the coroutine's own variables.
  auto work = [file_path] { return get_mime_type(file_path); };
  co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<std::optional<std::int64_t>> a_get_num_lines(std::string rel_path) {
  // The project root is looked up on the loop, before the job goes to a worker, so worker threads
  // do not read the project state.
  fs::path abs = resolve_abs_path(rel_path);
  auto work = [abs, rel_path] { return get_num_lines(abs, rel_path); };
  co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<FileStats> a_get_file_stats(std::string rel_path) {
  fs::path abs = resolve_abs_path(rel_path);
  auto work = [abs] { return get_file_stats(abs); };
  co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<std::optional<std::string>> a_gen_checksum(fs::path file_path, std::string algorithm) {
  auto work = [file_path, algorithm] { return gen_checksum(file_path, algorithm); };
  co_return co_await rt::run_blocking(std::move(work));
}

// ---- The stored row ----------------------------------------------------------------------------

std::string data_json_text(const Json& record) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(record, options);
}

// Writes or replaces the row of one file. The caller supplies size and time, while the checksum is
// computed here, so this coroutine reads the file once more on a worker thread. The row is only
// queued; the database writer carries it out.
rt::awaitable<void> enqueue_summary_update(DB& db, std::string rel_path, Json summary_data, std::int64_t size,
                                           std::int64_t mtime_ns) {
  std::string data_json = data_json_text(summary_data);
  fs::path abs_path = resolve_abs_path(rel_path);
  std::string algorithm = "blake2b";
  std::optional<std::string> checksum;
  try {
    checksum = co_await a_gen_checksum(std::move(abs_path), std::move(algorithm));
  } catch (const std::system_error& e) {
    // A file too large to read is stored unhashed; its size and time tell the next refresh
    // whether it changed.
    if (e.code() != std::errc::file_too_large) throw;
    // verify_file treats an empty checksum like a missing one, so this value can never match a
    // computed digest by accident.
    checksum = std::string();
  }
  std::string short_summary;
  // The short summary gets a column of its own besides being part of the JSON text. If the key is
  // missing the column is empty, and a value that is not a string is stored as its JSON text.
  if (auto it = summary_data.find("short_summary"); it != summary_data.end())
    short_summary = it->is_string() ? it->get<std::string>() : it->dump();
  // No digest, as when the file has vanished in the meantime, is stored as NULL; an empty string
  // is reserved for the too-large case.
  DBValue checksum_value = checksum ? DBValue(*checksum) : DBValue(nullptr);
  // The order has to match the column list of the statement below, since the placeholders are
  // bound by position. The conflict clause relies on rel_path being unique in the table, which
  // keeps it at one row per file.
  Params params{rel_path, data_json, checksum_value, short_summary, size, mtime_ns};
  co_await db.enqueue(
      "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) VALUES (?, ?, ?, ?, "
      "?, ?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, checksum=excluded.checksum, "
      "short_summary=excluded.short_summary, size=excluded.size, mtime_ns=excluded.mtime_ns, "
      "updated_at=CURRENT_TIMESTAMP",
      std::move(params));
}

// ---- Change detection --------------------------------------------------------------------------

namespace {

// What the table says about one file. Each value is optional because a column may be null or hold
// something unusable, and check_file then falls back on the checksum.
struct StoredFacts {
  std::optional<std::string> checksum;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime_ns;
};

// Accepts a number stored as integer, real or text, so a row is usable whichever of these types
// the column holds. Text that is no number or does not fit 64 bits makes stoll throw, and this
// counts as no value, like null.
std::optional<std::int64_t> int_column(const DBRow& row, std::string_view name) {
  const DBValue* v = row.get(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_real()) return static_cast<std::int64_t>(v->as_real());
  if (v->is_text()) {
    try {
      return std::stoll(v->as_text());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Null and values of another type count as missing. For a checksum this means that the file is
// queued again and not compared with something else.
std::optional<std::string> text_column(const DBRow& row, std::string_view name) {
  const DBValue* v = row.get(name);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return v->as_text();
}

// What one change detection reads while its batches run on worker threads; nothing writes it
// meanwhile.
struct DetectionInput {
  Paths filepaths;
  fs::path project_root;
  // Has its links resolved, unlike project_root: link targets are compared with this one, and file
  // paths are built from the other.
  fs::path canonical_root;
  std::unordered_map<std::string, StoredFacts> stored_rows;
  // Set if reading the rows failed. stored_rows may then be partly filled, so check_file does not
  // consult it at all.
  std::optional<std::string> db_error;
};

// The checksum half of a check, for a file whose size or time differ or were never recorded.
std::optional<std::string> verify_file(const std::string& rel_path, const fs::path& abs_path,
                                       const std::optional<StoredFacts>& stored, bool too_large) {
  // A returned path means that the file needs a new summary, no value means that it is left alone.
  // The type is tested before anything else, so a binary file is not queued even when it has no
  // row. Where the content cannot be compared, the file counts as changed.
  std::string mime_type = get_mime_type(abs_path);
  if (!platform::file_type::is_text_mime(mime_type)) {
    log()->debug("_get_files_to_summarise: Skipping non-text mime '{}' for {}", mime_type, rel_path);
    return std::nullopt;
  }
  if (!stored) {
    log()->debug("_get_files_to_summarise: No DB row for {}; queueing re-summarisation.", rel_path);
    return rel_path;
  }
  // Has to come before the checksum code: gen_checksum would refuse such a file, and the empty
  // checksum in its row would be reported as missing.
  if (too_large) {
    // Never read: its size or time changed, so its too-large row is renewed.
    log()->debug("_get_files_to_summarise: {} changed and is too large to hash; queueing.", rel_path);
    return rel_path;
  }
  // Turns NULL and the empty string into the same case, a row without a usable checksum.
  const std::string stored_checksum = stored->checksum.value_or("");
  if (stored_checksum.empty()) {
    log()->info("_get_files_to_summarise: Missing stored checksum for {}; queueing re-summarisation.", rel_path);
    return rel_path;
  }
  std::optional<std::string> computed;
  try {
    // A SHA-256 digest takes 64 hex digits, so a stored value of that length is compared with
    // SHA-256 and others with BLAKE2b. New rows are written with BLAKE2b; comparing a digest with
    // one of another algorithm would report every such file as changed.
    computed = gen_checksum(abs_path, stored_checksum.size() == 64 ? "sha256" : "blake2b");
  } catch (const std::exception& e) {
    log()->warn("_get_files_to_summarise: Checksum computation failed for {}: {}", rel_path, e.what());
    return rel_path;
  }
  if (!computed) {
    log()->debug("_get_files_to_summarise: Checksum generation returned None for {}; queueing.", rel_path);
    return rel_path;
  }
  if (*computed != stored_checksum) {
    log()->info("_get_files_to_summarise: Checksum mismatch for {}; queueing re-summarisation.", rel_path);
    return rel_path;
  }
  log()->debug("_get_files_to_summarise: Checksum matches stored value for {}; skipping.", rel_path);
  // The content is the same although size or time differ or were not recorded. Nothing is written
  // back, so the row keeps its old values and the next refresh takes the checksum path for this
  // file again.
  return std::nullopt;
}

// The whole check of one file, on a worker thread: the path when it needs a new summary.
std::optional<std::string> check_file(const DetectionInput& in, const std::string& rel_path) {
  // An error ends only the check of this file. It is logged and the file is not queued, so the
  // rest of the batch goes on.
  try {
    const fs::path abs_path = in.project_root / rel_path;
    struct stat st {};
    // stat follows links, so size, time and kind below are those of the target; the lstat further
    // down is there to find out that the path itself is a link.
    if (::stat(abs_path.c_str(), &st) != 0) {
      log()->debug("Skipping {}: stat failed (likely deleted or inaccessible).", rel_path);
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      log()->debug("_get_files_to_summarise: Skipping non-regular file: {}", rel_path);
      return std::nullopt;
    }
    struct stat lst {};
    if (::lstat(abs_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // A link is examined as its target only while that target stays in the project.
      std::error_code ec;
      fs::path target = fs::weakly_canonical(abs_path, ec);
      if (ec || !inside(in.canonical_root, target)) {
        log()->debug("_get_files_to_summarise: Skipping link out of the project: {}", rel_path);
        return std::nullopt;
      }
    }
    const std::int64_t st_size = static_cast<std::int64_t>(st.st_size);
    const std::int64_t st_mtime_ns = mtime_ns_of(st);

    std::optional<StoredFacts> stored;
    // After a failed read of the rows, every file is treated as having none, so each text file in
    // the project is queued rather than assumed unchanged.
    if (in.db_error) {
      log()->warn("_get_files_to_summarise: Unexpected DB error for {}: {}", rel_path, *in.db_error);
    } else if (auto it = in.stored_rows.find(rel_path); it != in.stored_rows.end()) {
      stored = it->second;
    }
    if (stored) {
      // Zero counts as not recorded. An empty file therefore never takes the quick way out below
      // and goes through verify_file on each refresh.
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
    return verify_file(rel_path, abs_path, stored, st_size > MAX_SUMMARY_FILE_BYTES);
  } catch (const std::exception& e) {
    log()->error("Error checking file {}: {}", rel_path, e.what());
  }
  return std::nullopt;
}

// Runs `work(begin, end)` on worker threads over [0, total) in batches of `batch` items, at most
// batches_in_flight() at a time, and `done(result, begin, end)` on the loop as each batch ends.
// When the caller is cancelled the batches still queued never start; those already running end
// on their own and their results are dropped.
template <class Work, class Done>
rt::awaitable<void> run_batches(std::size_t total, std::size_t batch, Work work, Done done) {
  // Held by shared pointer because a job running on a worker thread may outlive this coroutine
  // after a cancellation; its own reference keeps `work` alive until it is done.
  struct Shared {
    std::size_t next = 0;
    std::size_t total = 0;
    std::size_t batch = 0;
    Work work;
    Done done;
  };
  auto shared = std::make_shared<Shared>(Shared{0, total, batch, std::move(work), std::move(done)});
  std::vector<rt::Task> workers;
  // Rounds up, so a last partial batch counts: 130 files in batches of 64 give (130 + 63) / 64 =
  // 3, that is [0,64), [64,128) and [128,130). With no files there are no workers and the call
  // ends at once. `batch` must not be zero.
  const std::size_t count = std::min(batches_in_flight(), (total + batch - 1) / batch);
  for (std::size_t w = 0; w < count; ++w) {
    auto body = [shared]() -> rt::awaitable<void> {
      while (shared->next < shared->total) {
        // Reading `next` and moving it on happen with no await in between, so no other worker
        // coroutine on the loop can claim the same batch.
        const std::size_t begin = shared->next;
        const std::size_t end = std::min(begin + shared->batch, shared->total);
        shared->next = end;
        auto job = [shared, begin, end] { return shared->work(begin, end); };
        auto result = co_await rt::run_blocking(std::move(job));
        // Called on the loop with no await inside, so `done` can change its state without a lock.
        // Batches may finish in any order, so `done` must go by `begin` and `end` and not by the
        // order of its calls.
        shared->done(std::move(result), begin, end);
      }
    };
    workers.push_back(rt::spawn(std::move(body), "file_facts"));
  }
  co_await wait_all(workers);
  // An error in one worker does not stop the others, which go on taking batches. Once all have
  // ended, the first error in worker order is passed to the caller.
  for (const auto& w : workers)
    if (w.error()) std::rethrow_exception(w.error());
}

}  // namespace

rt::awaitable<Paths> get_files_to_summarise(Paths filepaths, fs::path project_root, DB& db) {
  if (filepaths.empty()) co_return Paths{};

  // One read of the stored facts serves every file: an unchanged file then costs one status read
  // and no file content at all.
  auto input = std::make_shared<DetectionInput>();
  // A database error does not end the detection. Its text is kept and check_file logs it for each
  // file it examines.
  try {
    auto rows = co_await db.fetch_all("SELECT rel_path, checksum, size, mtime_ns FROM file_summaries");
    input->stored_rows.reserve(rows.size());
    for (const auto& row : rows) {
      auto rel = text_column(row, "rel_path");
      if (!rel) continue;
      input->stored_rows[*rel] =
          StoredFacts{text_column(row, "checksum"), int_column(row, "size"), int_column(row, "mtime_ns")};
    }
  } catch (const std::exception& e) {
    input->db_error = e.what();
  }
  std::error_code ec;
  // Must come before the next statement, which moves project_root away.
  input->canonical_root = fs::weakly_canonical(project_root, ec);
  input->project_root = std::move(project_root);
  input->filepaths = std::move(filepaths);

  // An ordered set makes the result ascending and free of duplicates, whatever order the batches
  // end in.
  struct Found {
    std::set<std::string> changed;
    Progress progress;
  };
  auto found = std::make_shared<Found>(Found{{}, Progress("Files checked for changes", input->filepaths.size())});
  auto work = [input](std::size_t begin, std::size_t end) {
    // Each batch fills a list of its own on the worker thread; the shared set is touched only by
    // `done`, on the loop.
    Paths changed;
    for (std::size_t i = begin; i < end; ++i)
      if (auto path = check_file(*input, input->filepaths[i])) changed.push_back(std::move(*path));
    return changed;
  };
  auto done = [found](Paths changed, std::size_t begin, std::size_t end) {
    for (auto& path : changed) found->changed.insert(std::move(path));
    found->progress.advance(end - begin);
  };
  co_await run_batches(input->filepaths.size(), kCheckBatchFiles, std::move(work), std::move(done));
  found->progress.finish();
  co_return Paths(found->changed.begin(), found->changed.end());
}

// ---- Groups ------------------------------------------------------------------------------------

rt::awaitable<std::vector<Paths>> group_files(Paths files_to_summarise, std::int64_t token_limit) {
  // The counts run on worker threads, a few batches at a time; the grouping then takes them in
  // list order, as if the files had been counted one after another.
  struct Count {
    // A failed count is kept beside the number instead of being thrown, so that one file does not
    // end its batch and the decision about it is made later, in list order.
    std::int64_t tokens = 0;
    std::exception_ptr error;
  };
  struct Counted {
    std::vector<Count> counts;
    Progress progress;
  };
  const std::size_t total = files_to_summarise.size();
  auto abs_paths = std::make_shared<std::vector<fs::path>>();
  abs_paths->reserve(total);
  // Resolved on the loop beforehand, so that the workers need only this finished list and not the
  // project state.
  for (const auto& file_path : files_to_summarise) abs_paths->push_back(resolve_abs_path(file_path));
  auto counted = std::make_shared<Counted>(Counted{std::vector<Count>(total), Progress("Files measured in tokens", total)});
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
    // Batches do not overlap, so each fills only its own slots: the one that begins at 16 and ends
    // at 32 writes counts 16 to 31, whenever it finishes.
    std::move(out.begin(), out.end(), counted->counts.begin() + static_cast<std::ptrdiff_t>(begin));
    counted->progress.advance(end - begin);
  };
  co_await run_batches(total, kCountBatchFiles, std::move(work), std::move(done));
  counted->progress.finish();
  abs_paths.reset();

  // Packs in list order without looking back. With a limit of 100, files of 60, 30, 20, 150 and 10
  // tokens become [60, 30], [20], [150] and [10]. The limit covers file contents only;
  // instructions, paths and fences come on top.
  std::vector<Paths> groups;
  Paths current_group;
  std::int64_t current_tokens = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string& file_path = files_to_summarise[i];
    const Count& count = counted->counts[i];
    if (count.error) {
      // Files passed over in this loop stay in the run's own list, so retry_stage, which takes
      // each file without a summary, comes to them one by one.
      if (is_too_large(count.error)) {
        // Summarised on its own, without being read (see summarise_file).
        log()->info("File too large to read for grouping: {}", file_path);
        continue;
      }
      // Anything but a missing or too-large file ends the grouping, and with it the refresh.
      if (!is_not_found(count.error)) std::rethrow_exception(count.error);
      log()->warn("File missing during grouping: {}", file_path);
      continue;
    }
    const std::int64_t file_tokens = count.tokens;
    if (file_tokens == 0) {
      log()->debug("Skipping 0-token file: {}", file_path);
      continue;
    }
    if (file_tokens > token_limit) {
      // The open group is closed first, which keeps the groups in list order. The big file then
      // stands alone, so summarise_group passes it to summarise_file, which can split it into
      // chunks.
      if (!current_group.empty()) {
        groups.push_back(std::move(current_group));
        current_group.clear();
        current_tokens = 0;
      }
      groups.push_back(Paths{file_path});
    } else if (current_tokens + file_tokens <= token_limit) {
      current_group.push_back(file_path);
      current_tokens += file_tokens;
    } else {
      // The open group cannot be empty here: this file fits the limit by itself, so the sum goes
      // over only because of files already in the group.
      groups.push_back(std::move(current_group));
      current_group = Paths{file_path};
      current_tokens = file_tokens;
    }
  }
  if (!current_group.empty()) groups.push_back(std::move(current_group));
  co_return groups;
}

namespace {

// The file a project path names, links followed, refused when it leads out of the project.
fs::path project_target(const fs::path& project_root, const fs::path& abs_path) {
  std::error_code ec;
  // canonical needs the path to exist, so a missing file fails with a code that is_not_found
  // recognises.
  fs::path target = fs::canonical(abs_path, ec);
  if (ec) throw std::system_error(ec, abs_path.string());
  fs::path root = fs::weakly_canonical(project_root, ec);
  if (ec) throw std::system_error(ec, project_root.string());
  if (!inside(root, target)) throw std::runtime_error(abs_path.string() + " leads out of the project");
  // Callers read through this resolved path and not the one they passed in, so the file that was
  // checked against the root is the file that is opened.
  return target;
}

}  // namespace

// Stands in for a model reply and has the keys read later: short_summary for its column, filepath
// for matching. store_record can therefore treat it like any other record; its line count becomes
// null, because get_num_lines refuses the file for the same limit.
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

std::string read_project_text(const fs::path& project_root, const fs::path& abs_path) {
  return decode_text(pytext::read_file(project_target(project_root, abs_path), kMaxFileBytes));
}

std::string get_file_group_contents(const fs::path& project_root, const Paths& file_group) {
  std::string contents;
  for (const auto& path : file_group) {
    fs::path abs = project_root / path;
    std::string text;
    try {
      // Surrounding blank space is stripped so that the fences sit tight around the text. A file
      // that cannot be read is left out while the others still go to the model; getting no summary
      // here, it comes up again in retry_stage.
      text = pytext::py_strip(read_project_text(project_root, abs));
    } catch (const std::exception& e) {
      log()->error("Error reading file {} in get_file_group_contents: {}", abs.string(), e.what());
      continue;
    }
    // The project path exactly as listed, because handle_group accepts only a returned filepath
    // that equals one of the target paths.
    contents += path;
    contents += "\n```\n";
    contents += text;
    contents += "\n```\n\n";
  }
  return contents;
}

std::string group_prompt(std::string_view group_contents) {
  std::string prompt(kGroupPromptHead);
  prompt += group_contents;
  prompt += "\n";
  return prompt;
}

rt::awaitable<std::vector<Json>> summarise_group(Paths file_group, SemaphorePtr semaphore) {
  if (file_group.empty()) co_return std::vector<Json>{};
  // A lone file gets the single-file treatment: it can be split into chunks, and its filepath is
  // set by the code instead of being taken from the model's reply.
  if (file_group.size() == 1) co_return co_await summarise_file(file_group.front(), semaphore);
  fs::path root = get_project_state().project_root;
  auto work = [root, file_group] { return get_file_group_contents(root, file_group); };
  std::string contents = co_await rt::run_blocking(std::move(work));
  Json replies = co_await summary_model_call(semaphore, group_prompt(contents), &Summaries);
  Json reply = first_reply(replies);
  std::vector<Json> records;
  // Passed on as the model gave them, which may mean missing, repeated or unknown files;
  // handle_group sorts these out.
  for (auto& record : reply.at("summaries")) records.push_back(record);
  co_return records;
}

// ---- Single files ------------------------------------------------------------------------------

std::string file_prompt(std::string_view rel_path, std::string_view contents) {
  std::string prompt(kFilePromptHead);
  prompt += rel_path;
  prompt += "\n\n```\n";
  prompt += contents;
  prompt += "\n```\n";
  return prompt;
}

// Gives one record, or none if the file has vanished or no chunk could be summarised. It holds no
// permit itself: only summary_model_call does, for the length of one call, so waiting for chunk
// calls from here cannot block them even if the semaphore has a single permit.
rt::awaitable<std::vector<Json>> summarise_file(std::string rel_path, SemaphorePtr semaphore) {
  fs::path root = get_project_state().project_root;
  fs::path abs_path = root / rel_path;
  // The text, or the size of a file too large to read (then nothing of it is read).
  struct FileText {
    std::string contents;
    std::optional<std::int64_t> too_large;
  };
  FileText text;
  // Kept for use after the handler, since the steps below need co_await, which a catch block does
  // not allow.
  std::exception_ptr read_error;
  try {
    auto work = [root, abs_path]() -> FileText {
      // Resolving, measuring and reading happen in one job on the worker thread, all on the
      // resolved target.
      const fs::path target = project_target(root, abs_path);
      struct stat st {};
      // If stat fails or the target is no regular file, the code falls through to the read, whose
      // own error is then the one reported.
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > MAX_SUMMARY_FILE_BYTES)
        return {std::string(), static_cast<std::int64_t>(st.st_size)};
      return {decode_text(pytext::read_file(target, kMaxFileBytes)), std::nullopt};
    };
    text = co_await rt::run_blocking(std::move(work));
  } catch (...) {
    read_error = std::current_exception();
    rethrow_if_cancelled(read_error);
  }
  if (read_error && is_too_large(read_error)) {
    // It grew past the limit while it was read.
    FileStats stats = co_await a_get_file_stats(rel_path);
    text.too_large = stats.size;
    // Cleared so that the next test does not rethrow it; from here on the file counts as too
    // large.
    read_error = nullptr;
  }
  if (read_error) {
    if (!is_not_found(read_error)) std::rethrow_exception(read_error);
    log()->error("File not found during summarization: {}", abs_path.string());
    co_return std::vector<Json>{};
  }
  if (text.too_large) {
    log()->info("File too large to summarise ({} bytes): {}", *text.too_large, rel_path);
    co_return std::vector<Json>{too_large_record(rel_path, *text.too_large)};
  }
  std::string contents = std::move(text.contents);
  auto count = [contents] { return ai::count_tokens(contents, "gpt-4o-mini"); };
  std::int64_t total_tokens = co_await rt::run_blocking(std::move(count));
  const std::int64_t max_tokens = env::FILE_CHUNK_TOKEN_LIMIT;
  // A file of exactly the limit still goes out in one call; only one above it is split.
  if (total_tokens > max_tokens)
    co_return co_await summarise_in_chunks(rel_path, std::move(contents), max_tokens, semaphore);
  Json replies = co_await summary_model_call(semaphore, file_prompt(rel_path, contents), &FileSummaryModel);
  Json record = first_reply(replies);
  // Replaces whatever path the model may have given, so the record surely names the file that was
  // asked for.
  record["filepath"] = rel_path;
  co_return std::vector<Json>{std::move(record)};
}

// ---- Chunks ------------------------------------------------------------------------------------

ChunkPlan chunk_plan(std::size_t total_tokens, std::size_t chunk_size) {
  // Each chunk repeats the last tenth of the one before, so code cut at a border is seen with some
  // context. For 2500 tokens in chunks of 1000 the overlap is 100 and the step 900, which gives
  // three chunks: 0 to 1000, 900 to 1900 and 1800 to 2500.
  ChunkPlan plan;
  plan.overlap = chunk_size / 10;
  plan.step = chunk_size - plan.overlap;
  // Also protects the arithmetic below: the unsigned subtraction cannot wrap, and the step, which
  // is zero only for a chunk size of zero, is never divided by.
  if (total_tokens <= chunk_size || plan.step == 0) {
    plan.count = 1;
  } else {
    // Rounds up the steps needed after the first chunk: 1001 tokens with size 1000 and step 900
    // give (1 + 899) / 900 + 1 = 2.
    plan.count = (total_tokens - chunk_size + plan.step - 1) / plan.step + 1;
  }
  return plan;
}

std::string chunk_prompt(std::size_t number, std::size_t count, std::string_view filepath, std::string_view chunk_text) {
  std::string prompt = "\nThe following is chunk " + std::to_string(number) + " of " + std::to_string(count) +
                       " from the file: ";
  prompt += filepath;
  prompt += kChunkPromptBody;
  prompt += chunk_text;
  prompt += "\n```\n";
  return prompt;
}

std::string final_chunk_prompt(std::string_view filepath, std::string_view aggregated) {
  std::string prompt(kFinalPromptHead);
  prompt += filepath;
  prompt += kFinalPromptBody;
  prompt += aggregated;
  prompt += "\n\n";
  return prompt;
}

rt::awaitable<std::vector<std::string>> get_chunk_summaries(std::string filepath, std::string contents,
                                                            std::int64_t chunk_size, SemaphorePtr semaphore) {
  // The same model name is used for the count in summarise_file, so the length that led to
  // splitting and the tokens split here agree.
  auto encoding = ai::get_encoding_for_model("gpt-4o-mini");
  auto encode = [encoding, contents] { return encoding->encode(contents); };
  std::vector<std::uint32_t> tokens = co_await rt::run_blocking(std::move(encode));
  // A limit of zero or below becomes 1, which keeps the plan's step above zero.
  const std::size_t size = chunk_size > 0 ? static_cast<std::size_t>(chunk_size) : 1;
  const ChunkPlan plan = chunk_plan(tokens.size(), size);

  std::vector<std::string> chunk_summaries;
  std::vector<rt::Task> calls;
  std::vector<std::shared_ptr<Json>> replies;
  for (std::size_t i = 0; i < plan.count; ++i) {
    // Both ends are clamped to the token count, so the last chunk may be shorter, and an empty
    // text gives one empty chunk instead of a read past the end.
    const std::size_t begin = std::min(i * plan.step, tokens.size());
    const std::size_t end = std::min(begin + size, tokens.size());
    std::string text = encoding->decode(std::span<const std::uint32_t>(tokens.data() + begin, end - begin));
    try {
      // The task writes its reply here and this coroutine reads it once the task has ended;
      // sharing ownership lets either side finish first.
      auto reply = std::make_shared<Json>();
      std::string prompt = chunk_prompt(i + 1, plan.count, filepath, text);
      // A task is started for every chunk straight away; the semaphore inside summary_model_call
      // limits how many calls really run at once.
      auto call = [semaphore, prompt, reply]() -> rt::awaitable<void> {
        *reply = co_await summary_model_call(semaphore, prompt, nullptr);
      };
      // Task and reply are appended together, so one index serves both lists in the loop below.
      calls.push_back(rt::spawn(std::move(call), "chunk_summary"));
      replies.push_back(reply);
    } catch (const std::exception& e) {
      log()->error("Error creating task for chunk {}/{} of file {}: {}", i + 1, plan.count, filepath, e.what());
    }
  }

  try {
    co_await wait_all(calls);
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const rt::Task& call = calls[k];
      // A failed chunk is logged and left out, so the final summary is built from the chunks that
      // did succeed, still in file order.
      if (call.error()) {
        log()->error("Failed to get summary for chunk {}/{} of file {}: {}", k + 1, plan.count, filepath,
                     error_text(call.error()));
        continue;
      }
      const Json& outcome = *replies[k];
      if (!call.cancelled() && outcome.is_array() && !outcome.empty()) {
        const Json& first = outcome[0];
        // Without a reply format the first element is normally plain text; any other JSON value is
        // kept as its text form.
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
  // Works in two rounds: every chunk gets a summary of its own, then one more call merges these
  // into a record of the same format a small file gets.
  auto chunk_summaries = co_await get_chunk_summaries(filepath, std::move(contents), chunk_size, semaphore);
  if (chunk_summaries.empty()) {
    log()->warn("No chunk summaries generated for large file: {}", filepath);
    co_return std::vector<Json>{};
  }
  std::string aggregated;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    // The separator goes only between summaries: "A" and "B" become "A\n---\nB".
    if (i) aggregated += "\n---\n";
    aggregated += chunk_summaries[i];
  }
  Json replies = co_await summary_model_call(semaphore, final_chunk_prompt(filepath, aggregated), &FileSummaryModel);
  Json record = first_reply(replies);
  record["filepath"] = filepath;
  co_return std::vector<Json>{std::move(record)};
}

// ---- The refresh -------------------------------------------------------------------------------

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

// The state of one refresh. It lives in file_digests and is passed to the stages by reference;
// only code on the loop changes it, so it has no lock.
struct Run {
  DB* handle = nullptr;
  Paths files_to_summarise;
  // The same files as the list above, for quick lookup: a path returned by the model is accepted
  // only if it is found here.
  std::unordered_set<std::string> targets;
  std::size_t total = 0;
  std::size_t num_width = 1;
  // Files whose row has been queued in this refresh. It rejects duplicates, tells retry_stage what
  // is missing, numbers the progress lines and becomes the `changed` list of the result.
  std::set<std::string> new_summary_files;
  // Model failures: how many units (groups or files) failed in a row, the first cause; `stopped`
  // once too many failed in a row.
  std::size_t failures_in_a_row = 0;
  // Set by the first failure and then kept; a later success resets the count above but not this
  // text.
  std::string first_cause;
  bool stopped = false;
};

// Logs a unit whose model call failed, with its trace, and counts it; stops the refresh after too
// many in a row (which also bounds these lines).
void note_failure(Run& run, const std::exception_ptr& error, const std::string& what) {
  // Only an unbroken run of failures counts, because the handlers reset the number when a task
  // ends well. If the limit were 3, two failures, a success and two more would go on, and a third
  // after those would stop the refresh.
  ++run.failures_in_a_row;
  if (run.first_cause.empty()) run.first_cause = error_text(error);
  log()->error("{}: {}\n{}", what, error_text(error), trace_text(error));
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
  // Shared with the done callbacks, which may still fire after this coroutine has ended.
  auto finished = std::make_shared<rt::Queue<rt::Task>>();
  std::vector<rt::Task> running;
  auto forget = [&running](const rt::Task& t) {
    running.erase(std::remove(running.begin(), running.end(), t), running.end());
  };
  std::size_t next = 0;
  // With a limit of zero nothing would start, and the loop would end at once with every unit
  // undone.
  limit = std::max<std::size_t>(1, limit);
  std::exception_ptr failure;
  try {
    for (;;) {
      while (!run.stopped && next < count && running.size() < limit) {
        rt::Task task = start(next++);
        // Each started task enters the queue when it ends, cancelled ones included, so the number
        // of entries to wait for always matches the tasks in `running`.
        task.add_done_callback([finished](const rt::Task& t) { finished->push(t); });
        running.push_back(std::move(task));
      }
      // The only normal way out: no task is running, and either all units were started or the run
      // was stopped.
      if (running.empty()) break;
      rt::Task done = co_await finished->pop();
      forget(done);
      if (run.stopped) continue;  // cancelled below, or ended after the stop: nothing to keep
      // Awaited before the next task is taken from the queue, so handlers run one at a time and
      // can change the Run without getting in each other's way.
      co_await handle(done);
      // The cancelled tasks are not forgotten here. They still come through the queue, and the
      // loop goes round until the last of them has ended.
      if (run.stopped)
        for (const auto& t : running) t.cancel();
    }
  } catch (...) {
    // Only kept here, since cancelling and waiting needs co_await, which is not allowed in a
    // handler.
    failure = std::current_exception();
  }
  if (failure) {
    co_await cancel_and_wait(running);
    std::rethrow_exception(failure);
  }
}

// Steps 10.4 to 10.8: line count, stats, the queued row and the progress line.
rt::awaitable<void> store_record(Run& run, const std::string& path, Json record) {
  // The line count goes into the record before enqueue_summary_update turns it into JSON text, so
  // it becomes part of the stored data.
  auto num_lines = co_await a_get_num_lines(path);
  record["num_lines"] = num_lines ? Json(*num_lines) : Json(nullptr);
  FileStats stats = co_await a_get_file_stats(path);
  co_await enqueue_summary_update(*run.handle, path, std::move(record), stats.size, stats.mtime_ns);
  // Marked only after the row has been queued: if a step above throws, the file still counts as
  // missing and retry_stage can take it up.
  run.new_summary_files.insert(path);
  cout("[" + zero_padded(run.new_summary_files.size(), run.num_width) + "/" + zero_padded(run.total, run.num_width) +
           "] Analysed: " + path,
       "white");
}

// Waits for the tasks and hands each finished one to `handle`, in batches of what has finished.
template <class Handle>
rt::awaitable<void> drain(const std::vector<rt::Task>& tasks, std::shared_ptr<rt::Queue<rt::Task>> finished,
                          Handle handle) {
  std::size_t pending = tasks.size();
  while (pending > 0) {
    rt::Task first = co_await finished->pop();
    std::vector<rt::Task> done;
    done.push_back(std::move(first));
    while (auto more = finished->try_pop()) done.push_back(std::move(*more));
    pending -= done.size();
    for (auto& task : done) co_await handle(task);
  }
}

rt::awaitable<void> group_stage(Run& run, SemaphorePtr semaphore) {
  std::vector<Paths> groups = co_await group_files(run.files_to_summarise, env::FILE_BATCH_TOKEN_LIMIT);
  run.num_width = std::to_string(run.total).size();
  cout("\nNew/modified files to index and analyse: " + std::to_string(run.total) + "\n", "bold");
  // Gives the loop a turn before the groups are started.
  co_await rt::sleep(std::chrono::milliseconds(0));

  // Links a finished task to its group's index and its records, since run_bounded hands the
  // handler nothing but the task.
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
    // Takes the entry out of the map, so its records are freed when the handler ends; the node
    // keeps the references below valid until then.
    auto node = task_to_group_map.extract(task);
    const Paths& group = groups[node.mapped().first];
    const auto& records = node.mapped().second;
    try {
      // The task has already ended, so this does not wait for work; it rethrows the error the task
      // ended with, if any.
      co_await rt::join(task);
      // Reset as soon as the model call proves good, before anything is stored, so an error while
      // storing starts a new count at one.
      run.failures_in_a_row = 0;
      for (auto& record : *records) {
        std::string path;
        if (auto it = record.find("filepath"); it != record.end() && it->is_string()) path = it->get<std::string>();
        if (path.empty()) {
          log()->debug("file_digests: summary missing 'filepath', skipping.");
          continue;
        }
        // The path comes from the model's reply, so it has to match a requested file exactly;
        // otherwise a made-up path would get a row of its own.
        if (!run.targets.count(path)) {
          log()->debug("file_digests: Ignoring summary for non-target file: {}", path);
          continue;
        }
        // If the model describes a file twice, the first record is kept.
        if (run.new_summary_files.count(path)) {
          log()->debug("file_digests: Duplicate summary received for {}, skipping.", path);
          continue;
        }
        co_await store_record(run, path, record);
      }
    } catch (...) {
      auto error = std::current_exception();
      rethrow_if_cancelled(error);
      // An error while storing one record also skips the rest of the group. Records stored before
      // it stay, and the others are left to retry_stage.
      note_failure(run, error, "Exception processing group with files " + group_text(group));
    }
    // Swapping with an empty list really frees the group's memory, and it comes last because
    // `group` refers to this same element.
    Paths().swap(groups[node.mapped().first]);
  };
  co_await run_bounded(run, groups.size(), static_cast<std::size_t>(env::MAX_AI_WORKERS), start, handle_group);
}

rt::awaitable<void> retry_stage(Run& run, SemaphorePtr semaphore) {
  if (run.stopped) co_return;
  Paths missing_files;
  // Collects what the groups did not deliver: files from failed groups, files the model left out,
  // and those group_files passed over, such as files too large to read.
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
      // Happens when the file has vanished or none of its chunks gave a summary. It counts as no
      // failure, and the file is not tried again in this refresh.
      if (records->empty()) {
        log()->warn("No summary returned for {} on retry.", path);
        co_return;
      }
      if (run.new_summary_files.count(path)) {
        log()->debug("file_digests: Duplicate retry summary for {}, skipping.", path);
        co_return;
      }
      // summarise_file gives at most one record, and the path is the one asked for, so none of the
      // filtering of handle_group is needed.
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
    // Rows queued earlier in this refresh may or may not show up yet. Either way the outcome is
    // the same, because they belong to project files, which are not deleted.
    auto rows = co_await run.handle->fetch_all("SELECT rel_path FROM file_summaries");
    for (const auto& row : rows) {
      auto rel = text_column(row, "rel_path");
      if (rel && !rel->empty()) current_keys_in_db.insert(*rel);
    }
  } catch (const std::exception& e) {
    log()->warn("Unable to read summary keys for cleanup: {}", e.what());
    // With no keys nothing is deleted: after a failed read, stale rows are left for a later
    // refresh.
    current_keys_in_db.clear();
  }
  // Built from the whole project list and not only the changed files, otherwise the rows of
  // unchanged files would be deleted.
  std::unordered_set<std::string> project_set(project_files.begin(), project_files.end());
  Paths keys_to_delete_from_db;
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

// Runs one refresh on the given database, or on one it opens itself if the pointer is null. It
// also closes the database it was given, so a caller must not count on using that one afterwards.
// Too many model failures in a row end in a normal result with `stopped` set, while other errors
// come out as a ZembraError and a cancellation as itself.
rt::awaitable<FileDigestsResult> file_digests(DB* db) {
  auto semaphore = std::make_shared<rt::Semaphore>(static_cast<std::size_t>(env::MAX_AI_WORKERS));
  const fs::path project_root = get_project_state().project_root;
  const fs::path db_path = project_root / std::string(env::SUMMARIES_DB);

  // Owns the database opened here and stays empty if the caller passed one; run.handle points to
  // whichever is in use.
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
    // Copied once, so that change detection and cleanup work from the same list of files.
    Paths project_files = get_project_state().project_files;
    run.files_to_summarise = co_await get_files_to_summarise(project_files, project_root, *run.handle);
    run.targets.insert(run.files_to_summarise.begin(), run.files_to_summarise.end());
    run.total = run.files_to_summarise.size();
    // With nothing to summarise the heading and the calls are skipped, but cleanup below still
    // runs, since files may have been removed.
    if (run.total > 0) co_await group_stage(run, semaphore);
    co_await retry_stage(run, semaphore);
    Paths deleted = co_await cleanup_stage(run, project_files);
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
    failure = std::current_exception();
    // A cancellation passes through unwrapped, so callers can still recognise it. Any other error
    // is logged with its trace and wrapped, with the original kept as the cause.
    if (!rt::is_cancellation(failure)) {
      log()->error("Problem generating summaries: {}\n{}", error_text(failure), trace_text(failure));
      failure = std::make_exception_ptr(ZembraError("Problem generating summaries: " + error_text(failure), failure));
    }
  }

  // Comes after the try block so that it runs on every way out: rows queued before a failure or a
  // cancellation still get their flush.
  if (run.handle != nullptr) {
    try {
      co_await run.handle->flush_and_close();
    } catch (...) {
      auto error = std::current_exception();
      // An earlier failure has precedence over a cancellation that arrives while closing. Any
      // other error in closing is only logged, and the result stands.
      if (rt::is_cancellation(error) && !failure) failure = error;
      if (!rt::is_cancellation(error))
        log()->error("Error closing summaries DB: {}\n{}", error_text(error), trace_text(error));
    }
  }
  if (failure) std::rethrow_exception(failure);
  // The result is surely set here: the try block either filled it in or left a failure, which was
  // rethrown just above.
  co_return std::move(*result);
}

}  // namespace zembra::file_digests
