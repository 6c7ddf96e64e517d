#pragma once

// What the file tools share: binding a model's arguments by name, reading project text files the
// way the tools promise (strict UTF-8, universal line ends, regular files only, a size cap),
// writing them atomically with their mode kept, the wording of path refusals, running a tool's
// body to its end even when the model call that asked for it is cancelled, and the sequence of a
// tool that edits one existing file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ai/tools/project_paths.hpp"
#include "platform/files/rooted_fs.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

// A failure of the file work of a tool; the message is what the tool puts after its prefix.
class FileToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest file the editing tools load whole.
inline constexpr std::size_t MAX_TEXT_FILE_BYTES = std::size_t{32} << 20;

// The model's arguments bound by name. Unknown names and missing required ones throw
// std::invalid_argument with a message naming the tool, before the tool does anything.
class ToolArgs {
 public:
  ToolArgs(std::string_view tool, const nlohmann::ordered_json& args, std::initializer_list<std::string_view> names);
  // A required text argument.
  std::string text(std::string_view name) const;
  // An optional argument; null when absent.
  const nlohmann::ordered_json* optional(std::string_view name) const;

 private:
  std::string tool_;
  const nlohmann::ordered_json& args_;
};

// The project root's descriptor, for the file work of a tool: every file the tools touch is opened
// through it, at a resolved path (ProjectPath::real), never by an absolute path. Throws
// FileToolError when the root cannot be opened.
::platform::rooted_fs::Root open_project_root(const std::filesystem::path& project_root);

enum class EntryKind { Missing, RegularFile, Folder, Other };
// What stands at `rel` below `root` (a link, or a link anywhere on the way, is Other or Missing).
EntryKind entry_kind(const ::platform::rooted_fs::Root& root, std::string_view rel);

struct TextFile {
  std::string text;   // decoded, every CR LF and lone CR turned into LF
  bool crlf = false;  // every line break in the file was CR LF (and there was at least one)
};

// Reads the regular file (never a FIFO or device) at `rel` below `root`, of at most
// MAX_TEXT_FILE_BYTES, as strict UTF-8. `shown` is the path as messages name it. Throws
// FileToolError.
TextFile read_text_file(const ::platform::rooted_fs::Root& root, std::string_view rel, std::string_view shown);

// The decoder's complaint about bytes that are not UTF-8, or none when they are valid:
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte". `base` is added to
// the position.
std::optional<std::string> utf8_decode_error(std::string_view bytes, std::size_t base = 0);

// LF line breaks as CR LF.
std::string to_crlf(std::string_view text);

// Replaces the bytes of the file at `rel` below `root` atomically (temporary file in the same
// folder, then rename, both on the folder's descriptor); an existing file keeps its mode. `rel` is
// a resolved path: a link met on the way fails the write. Throws FileToolError.
void write_file_atomically(const ::platform::rooted_fs::Root& root, std::string_view rel, std::string_view bytes,
                           std::string_view shown);

// Creates the folders above `rel` below `root` that are missing. Throws FileToolError.
void make_parent_folders(const ::platform::rooted_fs::Root& root, std::string_view rel, std::string_view shown);

// An operating-system failure of the rooted file access as the tools word it.
FileToolError file_error(const std::system_error& e, std::string_view shown);

// "[Errno 2] No such file or directory: 'a.txt'".
std::string os_error_text(int err, std::string_view shown);

// Why the path resolver refused a path, as a clause: "absolute paths are not allowed".
std::string refusal_reason(PathRefusal refusal);

// The project root a tool call works in: the call's own, else the session's.
std::filesystem::path tool_project_root(const std::filesystem::path& from_context);

// Runs `body` as a task of its own and returns its text. When the awaiting task is cancelled the
// body still runs to its end (a file change and its booking in the checkpoint are never split),
// then the cancellation goes on.
rt::awaitable<std::string> run_to_completion(std::function<rt::awaitable<std::string>()> body, std::string name);

// What the file work of an editing tool gives back: its result text and, when it changes the file,
// the text before and after and the bytes to write (written by edit_project_file).
struct FileEdit {
  std::string result;
  bool written = false;
  std::string before, after;
  std::string bytes;
};

// An editing tool's call of `tool` on `filepath` under `root`: resolves the path for writing
// ("Error: Cannot edit '<filepath>': <reason>."), saves the file in the current checkpoint
// ("Error: <checkpoint error>"), runs `edit` on a worker thread with the project root's descriptor
// and the resolved path (links inside the project followed, see ProjectPath::real), writes its
// bytes when it changes the file (noted in the checkpoint just before and after the write), books
// the change, and logs "[TOOL] <tool> : <result>". Runs to its end even when cancelled.
// A failure of the file work becomes "An error occurred during <doing> in '<filepath>': <what>",
// logged as an error.
rt::awaitable<std::string> edit_project_file(std::filesystem::path root, std::string tool, std::string filepath,
                                             std::string doing,
                                             std::function<FileEdit(const ::platform::rooted_fs::Root&, const std::string&)> edit);

}  // namespace zembra::ai::tools
