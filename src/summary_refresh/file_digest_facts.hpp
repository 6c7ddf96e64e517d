#pragma once

// The facts of one project file that the summaries rest on: its type, line count, status and
// checksum, and its text as a text-mode read gives it. None reads a file larger than
// MAX_SUMMARY_FILE_BYTES.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::file_digests {

using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;

// Files larger than this are never read for a summary, a line count, a checksum or a token count:
// they get a stored row saying they are too large (with their size and time, so the change
// detection still works) and are looked at again only once their size or time changes.
inline constexpr std::int64_t MAX_SUMMARY_FILE_BYTES = std::int64_t{16} << 20;
// The same, as a read cap.
inline constexpr std::size_t kMaxFileBytes = static_cast<std::size_t>(MAX_SUMMARY_FILE_BYTES);

// The project root joined with a project-relative path (on the loop: reads the session).
std::filesystem::path resolve_abs_path(std::string_view rel_path);

// File facts. The blocking forms run on any thread and take absolute paths.
struct FileStats {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};
// Content signature, then the name table, then "text/plain"; never throws.
std::string get_mime_type(const std::filesystem::path& file_path);
// Lines as a text-mode read counts them (UTF-8, undecodable bytes dropped, "\n", "\r" and "\r\n"
// end a line); none (with a warning naming `rel_path`) when the file cannot be read or is larger
// than MAX_SUMMARY_FILE_BYTES.
std::optional<std::int64_t> get_num_lines(const std::filesystem::path& abs_path, std::string_view rel_path);
// One status read, links followed; throws std::system_error.
FileStats get_file_stats(const std::filesystem::path& abs_path);
// Lowercase hex digest ("blake2b": 16-byte BLAKE2b); none for a missing file or an unknown digest
// name (both logged); other failures throw, among them std::system_error EFBIG for a file larger
// than MAX_SUMMARY_FILE_BYTES, which is never read.
std::optional<std::string> gen_checksum(const std::filesystem::path& file_path, std::string_view algorithm = "blake2b");

// The same on a worker thread; relative paths are resolved on the loop first.
rt::awaitable<std::string> a_get_mime_type(std::filesystem::path file_path);
rt::awaitable<std::optional<std::int64_t>> a_get_num_lines(std::string rel_path);
rt::awaitable<FileStats> a_get_file_stats(std::string rel_path);
rt::awaitable<std::optional<std::string>> a_gen_checksum(std::filesystem::path file_path,
                                                         std::string algorithm = "blake2b");

// A project file as a text-mode read gives it: UTF-8 with undecodable bytes dropped, every line
// ending "\n". Refuses what is not a regular file, files above the read cap and links that lead
// out of `project_root` (std::system_error ENOENT for a missing file).
std::string read_project_text(const std::filesystem::path& project_root, const std::filesystem::path& abs_path);

// ---- Pieces of the above the other summary modules use ------------------------------------------

// The text as a text-mode read gives it (bytes already read whole).
std::string decode_text(std::string_view bytes);
// A status's modification time in nanoseconds.
std::int64_t mtime_ns_of(const struct stat& st);
// Whether `path` (already canonical) lies inside the canonical root.
bool inside(const std::filesystem::path& canonical_root, const std::filesystem::path& canonical_path);
// The file a project path names, links followed, refused when it leads out of the project.
std::filesystem::path project_target(const std::filesystem::path& project_root, const std::filesystem::path& abs_path);

}  // namespace zembra::file_digests
