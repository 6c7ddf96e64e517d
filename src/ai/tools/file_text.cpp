/*
 * Binds a tool call's named arguments, reads and replaces project files through the root's
 * descriptor, and carries a file edit from path to booked change. A std::system_error from the
 * rooted access leaves the read and write helpers as a FileToolError whose text names the path as
 * shown to the model. An edit goes from edit_project_file through run_to_completion into
 * edit_and_book. There the checkpoint has to be taken before the write and the change recorded
 * after it.
 */
#include "ai/tools/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>

#include "checkpoints/checkpoints.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {

// Keeps a reference to `args`, so the JSON must outlive this object. Unknown names fail here,
// while a missing one is noticed only when text() asks for it.
ToolArgs::ToolArgs(std::string_view tool, const nlohmann::ordered_json& args,
                   std::initializer_list<std::string_view> names)
    : tool_(tool), args_(args) {
  if (!args.is_object()) throw std::invalid_argument(tool_ + "() arguments must be an object");
  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (auto n : names) known = known || n == key;
    if (!known) throw std::invalid_argument(tool_ + "() got an unexpected keyword argument '" + key + "'");
  }
}

std::string ToolArgs::text(std::string_view name) const {
  auto it = args_.find(name);
  if (it == args_.end())
    throw std::invalid_argument(tool_ + "() missing 1 required positional argument: '" + std::string(name) + "'");
  if (!it->is_string()) throw std::invalid_argument(tool_ + "() argument '" + std::string(name) + "' must be a string");
  return it->get<std::string>();
}

// The pointer leads into the caller's JSON. An argument given as JSON null is present, so it
// yields a pointer to a null value and not nullptr.
const nlohmann::ordered_json* ToolArgs::optional(std::string_view name) const {
  auto it = args_.find(name);
  return it == args_.end() ? nullptr : &*it;
}

::platform::rooted_fs::Root open_project_root(const fs::path& project_root) {
  try {
    return ::platform::rooted_fs::Root(project_root);
  } catch (const std::system_error& e) {
    throw FileToolError(os_error_text(e.code().value(), project_root.string()));
  }
}

// A system_error from the stat becomes Other instead of leaving the function, so callers can
// decide on the kind alone.
EntryKind entry_kind(const ::platform::rooted_fs::Root& root, std::string_view rel) {
  std::optional<struct stat> st;
  try {
    st = root.stat(rel);
  } catch (const std::system_error&) {
    return EntryKind::Other;  // a link on the way: nothing the tools may touch
  }
  if (!st) return EntryKind::Missing;
  if (S_ISREG(st->st_mode)) return EntryKind::RegularFile;
  if (S_ISDIR(st->st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// EINVAL, ELOOP and EXDEV get their own wording because strerror's text for them would tell the
// model little about the path; other codes keep the system's text.
FileToolError file_error(const std::system_error& e, std::string_view shown) {
  const int err = e.code().value();
  if (err == EINVAL) return FileToolError("'" + std::string(shown) + "' is not a regular file");
  if (err == ELOOP || err == EXDEV)
    return FileToolError("'" + std::string(shown) + "' changed while it was used (a link appeared on its path)");
  return FileToolError(os_error_text(err, shown));
}

std::string os_error_text(int err, std::string_view shown) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + std::string(shown) + "'";
}

std::optional<std::string> utf8_decode_error(std::string_view bytes, std::size_t base) {
  auto offset = pytext::utf8_error_offset(bytes);
  if (!offset) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[*offset]);
  std::string reason;
  std::size_t need = 0;
  // C0 and C1 could only start overlong forms, F5 and above lie past U+10FFFF, and 80 to BF are
  // continuation bytes; for these `need` stays 0.
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
  if (need == 0) {
    reason = "invalid start byte";
  } else {
    // A valid prefix that the end of the data cuts short, or a bad byte inside the sequence.
    std::size_t i = 1;
    // Counts the continuation bytes that follow the lead. For "ab" E2 82 the offset is 2 and
    // `need` is 3; `i` stops at 2 because the data ends, which gives "unexpected end of data".
    while (i < need && *offset + i < bytes.size() &&
           (static_cast<unsigned char>(bytes[*offset + i]) & 0xC0) == 0x80)
      ++i;
    // `i < need` matters for a sequence that has its full length but is still refused: ED A0 80 (a
    // surrogate) at the very end reaches i = 3 and is not reported as cut short.
    reason = *offset + i >= bytes.size() && i < need ? "unexpected end of data" : "invalid continuation byte";
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", lead);
  return "'utf-8' codec can't decode byte " + std::string(hex) + " in position " + std::to_string(base + *offset) +
         ": " + reason;
}

TextFile read_text_file(const ::platform::rooted_fs::Root& root, std::string_view rel, std::string_view shown) {
  std::string data;
  try {
    // Never blocks on a FIFO planted at the path, and refuses what is not a regular file.
    data = root.read(rel, MAX_TEXT_FILE_BYTES);
  } catch (const std::system_error& e) {
    // The read's own cap; a write past the system's file-size limit is told as the system says it.
    if (e.code().value() == EFBIG)
      throw FileToolError("'" + std::string(shown) + "' is larger than " + std::to_string(MAX_TEXT_FILE_BYTES) +
                          " bytes");
    throw file_error(e, shown);
  }
  // Checked on the raw bytes, before line ends are converted, so the reported position is the
  // offset in the file.
  if (auto bad = utf8_decode_error(data)) throw FileToolError(*bad);
  TextFile out;
  std::size_t crlf = 0, breaks = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      ++breaks;
      if (i + 1 < data.size() && data[i + 1] == '\n') {
        ++crlf;
        // Steps over the LF of a pair, so CR LF counts as one break and not two.
        ++i;
      }
    } else if (data[i] == '\n') {
      ++breaks;
    }
  }
  // Counted before the conversion below erases the difference. "a\r\nb\n" has 2 breaks but 1 pair,
  // so it is not a CR LF file.
  out.crlf = crlf > 0 && crlf == breaks;
  out.text = pytext::universal_newlines(data);
  return out;
}

// Expects LF-only text, such as TextFile::text; an existing CR LF would come out as CR CR LF. The
// reserve allows for one break in 32 bytes and is only a starting size.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void write_file_atomically(const ::platform::rooted_fs::Root& root, std::string_view rel, std::string_view bytes,
                           std::string_view shown) {
  try {
    std::optional<mode_t> mode;
    if (auto st = root.stat(rel)) {
      // FileToolError is not a std::system_error, so it passes the handler below with its wording
      // unchanged.
      if (S_ISDIR(st->st_mode)) throw FileToolError(os_error_text(EISDIR, shown));
      // The mask drops the file type bits: 0100644 becomes 0644. With no regular file there,
      // `mode` stays empty.
      if (S_ISREG(st->st_mode)) mode = st->st_mode & 07777;
    }
    root.write(rel, bytes, mode);
  } catch (const std::system_error& e) {
    throw file_error(e, shown);
  }
}

void make_parent_folders(const ::platform::rooted_fs::Root& root, std::string_view rel, std::string_view shown) {
  // "src/a/b.txt" asks for "src/a"; a path without a slash lies directly in the root and needs no
  // folder.
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return;
  try {
    root.make_folders(rel.substr(0, slash));
  } catch (const std::system_error& e) {
    throw file_error(e, shown);
  }
}

// The clauses carry no full stop, since callers add it.
std::string refusal_reason(PathRefusal refusal) {
  switch (refusal) {
    case PathRefusal::Invalid:
      return "the path is empty or holds a NUL character";
    case PathRefusal::Absolute:
      return "absolute paths are not allowed; give a path relative to the project root";
    case PathRefusal::Escapes:
    case PathRefusal::LinkOutside:
      return "the path leads outside the project";
    case PathRefusal::IsRoot:
      return "the project root is not a file path";
    case PathRefusal::Protected:
      return "files under .git/ or .zembra/ cannot be changed";
    case PathRefusal::Settings:
      return ".zembrarc and .zembraignore are the user's settings (they name the commands Zembra runs without "
             "asking); only the user may change them";
    case PathRefusal::Kept:
      return "Zembra keeps what its later starts trust there (its state or log folder, or the user settings file "
             "~/.zembra.json or its key file); only the user may change it";
    case PathRefusal::Untold:
      return "where a write there lands cannot be told (a view mounted in the project, say), so Zembra cannot "
             "keep it from what its later starts trust; only the user may change it";
    case PathRefusal::None:
      break;
  }
  return "the path is not allowed";
}

fs::path tool_project_root(const fs::path& from_context) {
  if (!from_context.empty()) return from_context;
  return get_project_state().project_root;
}

rt::awaitable<std::string> run_to_completion(std::function<rt::awaitable<std::string>()> body, std::string name) {
  struct Outcome {
    std::string text;
    std::exception_ptr error;
  };
  // Shared by the task and this coroutine, so either may finish first without leaving the other a
  // dangling result.
  auto outcome = std::make_shared<Outcome>();
  // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the closure
  // is moved into spawn and not referred to from here.
  auto work = [outcome, body = std::move(body)]() -> rt::awaitable<void> {
    try {
      outcome->text = co_await body();
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  rt::Task task = rt::spawn(std::move(work), std::move(name));
  bool cancelled = false;
  try {
    co_await rt::join(task);
  } catch (const rt::Cancelled&) {
    // Only a flag is set, because C++ forbids co_await inside a catch handler and the wait for the
    // body has to follow.
    cancelled = true;
  }
  if (cancelled) {
    // The hour is just the length of one wait; the loop goes on until the task is reported done.
    while (!co_await rt::wait_done(task, std::chrono::hours(1))) {
    }
    // The body's text or stored error is dropped here, as the cancelled caller gets Cancelled
    // instead.
    throw rt::Cancelled{};
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->text);
}

namespace {

// `failed` refers to a flag owned by edit_project_file. It is set only for failures of the last
// handler; refusals and checkpoint errors are ordinary results.
rt::awaitable<std::string> edit_and_book(fs::path root, std::string filepath, std::string doing,
                                         std::function<FileEdit(const ::platform::rooted_fs::Root&, const std::string&)> edit,
                                         bool& failed) {
  const auto resolved = resolve_project_path(root, filepath, PathOptions{PathAccess::Write});
  if (!resolved.ok()) co_return "Error: Cannot edit '" + filepath + "': " + refusal_reason(resolved.refusal) + ".";
  ChangeNote note;
  try {
    // Taken before the file is opened for editing; if it fails, the edit ends with the file
    // untouched.
    note = co_await add_file_to_checkpoint(resolved.relative);
  } catch (const CheckpointError& e) {
    co_return std::string("Error: ") + e.what();
  }
  try {
    // Captures by value, since the work runs on another thread.
    auto work = [root, real = resolved.real, filepath, note, edit = std::move(edit)]() mutable {
      const auto rooted = open_project_root(root);
      FileEdit outcome = edit(rooted, real);
      if (outcome.written) {
        // If the write throws, made() is not reached, so the note shows an intended write but no
        // completed one.
        note.before_write(outcome.bytes);
        write_file_atomically(rooted, real, outcome.bytes, filepath);
        note.made();
      }
      return outcome;
    };
    FileEdit outcome = co_await rt::run_blocking(std::move(work));
    // An edit that changed nothing is not booked; its result text is still returned.
    if (outcome.written)
      co_await record_file_change(resolved.relative, std::move(outcome.before), std::move(outcome.after));
    co_return outcome.result;
  } catch (const rt::Cancelled&) {
    // Cancellation travels on as an exception and is not turned into a result text.
    throw;
  } catch (const CheckpointError& e) {
    co_return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    failed = true;
    co_return "An error occurred during " + doing + " in '" + filepath + "': " + e.what();
  }
}

}  // namespace

rt::awaitable<std::string> edit_project_file(fs::path root, std::string tool, std::string filepath, std::string doing,
                                             std::function<FileEdit(const ::platform::rooted_fs::Root&, const std::string&)> edit) {
  auto log = logger::root();
  auto failed = std::make_shared<bool>(false);
  // Copies the arguments and the shared flag into the closure, which keeps the flag alive for the
  // body's reference to it.
  auto body = [=]() { return edit_and_book(root, filepath, doing, edit, *failed); };
  std::string result = co_await run_to_completion(std::move(body), "tool:" + tool);
  if (*failed)
    log->error("[TOOL] {} : {}", tool, result);
  else
    log->info("[TOOL] {} : {}", tool, result);
  co_return result;
}

}  // namespace zembra::ai::tools
