#pragma once

// Chat transcripts: the Markdown layout of a saved conversation and the writer that puts it into
// the project's hidden folder.
//
// Layout: one block per message, "### <Heading>\n<content>\n", blocks joined by "\n". The heading
// is "Zembra" for assistant (or zembra) messages, "User" for user messages, the role with its first
// letter upper-cased for any other role, and "Message" when there is none.
//
// A message line that begins with "###" (after any backslashes) would read back as a heading, so it
// is written with one more backslash in front ("\### User" still shows "### User" as Markdown);
// a transcript that needed this starts with ESCAPED_TRANSCRIPT_MARKER, and only such a transcript
// is unescaped on load, so older transcripts read exactly as before. Control characters of the
// messages (other than line feed and tab) are written as visible escapes such as "\x1b", so the
// file can be shown in a terminal without acting on it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::chat_archive {

using Json = nlohmann::ordered_json;

// The first line of a transcript whose message lines were escaped (an HTML comment: invisible when
// the Markdown is shown).
inline constexpr std::string_view ESCAPED_TRANSCRIPT_MARKER =
    "<!-- zembra transcript: a backslash was added before message lines starting with ### -->";

// Writes `messages` as a transcript under the project's .zembra folder and prints the saved path.
// Failures (a role that is not text, a folder or file that cannot be written, a .zembra folder or
// target that is a symbolic link) are logged and shown in red; only cancellation leaves it.
asio::awaitable<void> chat_archive(std::vector<Json> messages, std::optional<std::string> filename = std::nullopt);

namespace detail {

// The heading word of a role value (missing, null and "" give "Message"). Throws
// std::invalid_argument for a role that is not text.
std::string heading_word(const Json& message);
// The whole transcript text.
std::string compose_transcript(const std::vector<Json>& messages);
// A message's text as written: control characters as visible escapes, heading-shaped lines
// escaped. Sets `escaped` when a line was escaped.
std::string escape_message_text(std::string_view content, bool& escaped);
// The reverse of the line escaping (the control character escapes stay as they are).
std::string unescape_message_text(std::string_view text);
// Whether the transcript text begins with ESCAPED_TRANSCRIPT_MARKER on a line of its own.
bool is_escaped_transcript(std::string_view text);
// Whether the last component of `name` has an extension: a full stop remains once the full stops
// at its start are set aside (".hidden" has none, "notes." has ".").
bool has_extension(std::string_view name);
// The file name for a given name (".md" added when it has no extension) or, without one, the
// timestamped default "chat_transcript_%Y-%m-%d_%H-%M-%S.md" in local time.
std::string transcript_file_name(const std::optional<std::string>& filename);

}  // namespace detail

}  // namespace zembra::chat_archive
