#pragma once

// The model tool "url_reader": reads a web page for a model. The page is downloaded once per
// process (at most MAX_BYTES of body, content encodings undone), decoded strictly with the
// declared charset or the fall-backs, turned into Markdown unless raw text is asked for, kept in
// a process-wide cache, and served one window of characters (code points) at a time under a
// "URL: " / "Title: " header. Only http and https are fetched, certificates are verified, and a
// redirect answer is reported with its new address instead of being read as the page.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_mapping.hpp"

namespace zembra::ai::tools {

inline constexpr std::size_t MAX_BYTES = 5242880;
inline constexpr double DEFAULT_TIMEOUT = 120.0;  // seconds, for connecting and each read
// The whole download, however steadily the server sends: ample for MAX_BYTES on a slow line.
inline constexpr std::chrono::seconds DEFAULT_DEADLINE{300};
inline constexpr std::string_view ACCEPT_HEADER =
    "text/markdown, text/x-markdown;q=0.9, text/plain;q=0.8, text/html;q=0.7, */*;q=0.5";

// The tool. `url` is the model's value (a non-text value counts as no URL); `raw` is taken by its
// truth value; `start_index` and `num_chars` are whole numbers, numeric text or null. Blocks
// until the page is served; run it on a worker thread. Every expected failure comes back as a
// result text whose content begins "ERROR: "; a start or count that is not a number throws
// std::invalid_argument.
std::string url_reader(const nlohmann::ordered_json& url, bool raw = false,
                       const nlohmann::ordered_json& start_index = 0, const nlohmann::ordered_json& num_chars = 10000);

// The same with another idle time-out than DEFAULT_TIMEOUT and another whole-transfer deadline
// than DEFAULT_DEADLINE (tests of slow servers). A download past its deadline answers like a
// network error.
std::string url_reader(const nlohmann::ordered_json& url, bool raw, const nlohmann::ordered_json& start_index,
                       const nlohmann::ordered_json& num_chars, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

// The registered tool: arguments "url" (required), "raw", "start_index", "num_chars".
ToolResult url_reader_tool(const ToolCallContext& ctx, const nlohmann::ordered_json& args);

// Empties the page cache (tests only; the program never removes an entry).
void clear_url_reader_cache_for_tests();

// The content handling the tool applies to the URL, the headers and the downloaded bytes. Pure
// functions, safe on any thread.
namespace url_reader_detail {

using Json = nlohmann::ordered_json;

// The URL stripped, with "https://" put in front when it does not begin with "<scheme>://"; empty
// for a value that is not text or holds only white space.
std::string normalize_url(const Json& url);

// (MIME type, charset) of a Content-Type value, both lower-cased; none for what is missing.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_content_type(
    const std::optional<std::string>& ct_header);

// (text, charset that worked) trying the preferred charset, then "utf-8", then "latin-1", each
// strictly; (none, none) when every attempt failed. Bytes that are valid UTF-8 become the text
// without a copy.
std::pair<std::optional<std::string>, std::optional<std::string>> decode_bytes(
    std::string data, const std::optional<std::string>& preferred_charset);

// Whether the first 2048 characters hold "<html" or "<!doctype" in any letter case.
bool looks_like_html(const std::optional<std::string>& text);

// The decoded text of the first <title> element, stripped, on one line (tabs and line breaks
// become spaces: the title goes into a one-line header) and with every other control character
// replaced by U+FFFD as in the body; empty when there is none.
std::string extract_title_from_html(std::string_view html_text);

// A whole number from a slice argument: null, 0 and "" give 0, booleans 1 and 0, fractions are
// cut toward zero, text must hold a whole decimal number. Throws std::invalid_argument otherwise.
long long slice_number(const Json& value);

// The window of `content` (in code points) from the start, `num_chars` long (0 or less: to the
// end). Throws std::invalid_argument for an argument that is not a number.
std::string slice_content(std::string_view content, const Json& start_index, const Json& num_chars);

// The note line describing a partial window, or none when the window is the whole.
std::optional<std::string> maybe_build_note_line(const Json& start_index, const std::optional<std::string>& slice_text,
                                                 const Json& full_representation_len, const Json& remote_total,
                                                 bool truncated_by_cap);

// "URL: <url>\nTitle: <title>[\n<note>]\n\n<content>".
std::string format_output(std::string_view url, std::string_view title, std::string_view content,
                          const std::optional<std::string>& note_line = std::nullopt);
std::string error_output(std::string_view url, std::string_view title, std::string_view message,
                         const std::optional<std::string>& note_line = std::nullopt);

}  // namespace url_reader_detail
}  // namespace zembra::ai::tools
