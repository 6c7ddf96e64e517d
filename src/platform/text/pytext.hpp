// Python text behaviour the program's formats and messages depend on, and the
// safe file writes (atomic replace, exclusive seed create).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pytext {

// str.strip() / lstrip() / rstrip() with Python's Unicode whitespace set
// (not U+FEFF, not U+200B). Input is UTF-8.
std::string py_strip(std::string_view s);
std::string py_lstrip(std::string_view s);
std::string py_rstrip(std::string_view s);
// str.isspace() for one code point.
bool py_isspace(char32_t cp);

// repr() of a str, for %r in log lines: 'docs', "it's", 'a\nb'.
std::string py_repr(std::string_view s);

// One of the code points str.splitlines() breaks at.
bool is_line_break(char32_t cp);
// str.splitlines(keepends): splits at \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85,
// U+2028, U+2029. No empty last element for a final line break.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// Universal newlines as Python's text-mode reading does: \r\n and \r become \n.
std::string universal_newlines(std::string_view s);
// Lines as iterating a text-mode file yields them (universal newlines, each
// line keeps its "\n" except perhaps the last).
std::vector<std::string> read_lines(std::string_view s);

// str() / repr() of a float: 10.0, 0.1, 1e+16, 1e-05, inf, nan.
std::string py_float_str(double v);
// Money with two decimals (f"{v:.2f}").
std::string money(double v);

// Decodes the code point at s[i] and advances i past it. An invalid or cut-off
// sequence (overlong, surrogate, beyond U+10FFFF) yields U+FFFD and advances
// one byte, so a bad byte never throws.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Code points of a UTF-8 text counted by their lead bytes (a stray continuation byte adds none).
std::size_t code_point_count(std::string_view s);
// The text up to its `limit`-th code point, cut before a lead byte (never inside a sequence).
std::string first_code_points(std::string_view s, std::size_t limit);
// The whole text as code points, invalid bytes as U+FFFD (one per byte).
std::u32string to_u32(std::string_view utf8);
// The text with every invalid byte replaced by U+FFFD (one per byte), so that each code point
// of the result is exactly what a decoder shows; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view s);
// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// The text as it is shown where outside text must not draw lines of its own (approval prompts,
// reports naming paths): control characters (C0, DEL, C1) and the characters that reorder or hide
// text (bidirectional controls, zero-width marks) as visible escapes such as \x1b, \r, \u202e.
// Line breaks and tabs are kept when `keep_line_breaks`.
std::string visible_text(std::string_view text, bool keep_line_breaks);
// Outside text (a path, a URL) for a one-line message: each C0 control and DEL becomes '?', and
// text longer than `cap` bytes is cut before a lead byte at most `cap` bytes in, with "..." after.
std::string printable(std::string_view text, std::size_t cap = std::string_view::npos);
// Byte offset of the first invalid UTF-8 sequence, or nullopt when valid.
std::optional<std::size_t> utf8_error_offset(std::string_view s);

// The file could not be read or written.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& what, std::error_code ec)
      : std::runtime_error(what), code_(ec) {}
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

// The largest file read_file takes by default: far above any settings or state file, far below
// what would hurt the process.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{16} << 20;

// Reads a whole regular file as bytes. Opens without blocking (a FIFO never hangs the caller),
// refuses anything that is not a regular file (FIFO, device, socket, folder) and files larger
// than `max_bytes`. Throws FileError.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kDefaultReadLimit);

// Replaces `path` atomically: writes a temp file in the same folder, fsyncs
// it, renames it over the name (a symlink at `path` is replaced, not
// followed) and fsyncs the folder. `mode` sets the permission bits (e.g.
// 0600); without it an existing file keeps its bits and a new one gets 0644
// minus the umask. Throws FileError; the old file stays intact on failure.
void atomic_write_file(const std::filesystem::path& path, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW and writes `data`.
// Returns false when something already exists at `path` (file, folder or
// symlink); throws FileError on other failures.
bool create_seed_file(const std::filesystem::path& path, std::string_view data,
                      mode_t mode = 0644);

}  // namespace pytext
