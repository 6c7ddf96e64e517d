// What kind of file a path holds: a content signature (libmagic) and the platform's table of MIME
// types by file name (/etc/mime.types), plus the program's test of which MIME types are text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::file_type {

// The MIME type that the file's content shows, or none when the content carries no signature we
// trust (empty files, bytes libmagic only calls "data"). Opens without blocking and refuses what is
// not a regular file. Throws std::system_error for an operating-system failure (missing file, no
// permission, a folder) and std::runtime_error when the detector itself fails. Safe on any thread.
std::optional<std::string> mime_from_content(const std::filesystem::path& path);

// The MIME type the platform's name table gives the file's extension (exact case first, then
// lower case), or none.
std::optional<std::string> mime_from_name(const std::filesystem::path& path);

// True for textual MIME types: text/*, the structured-text and script types, *+xml, *+json, *yaml*.
bool is_text_mime(std::string_view mime_type);

}  // namespace platform::file_type
