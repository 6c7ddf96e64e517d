#pragma once

// Chat transcripts: the Markdown layout of a saved conversation and the writer that puts it into
// the project's hidden folder.
//
// Layout: one block per message, "### <Heading>\n<content>\n", blocks joined by "\n". The heading
// is "Zembra" for assistant (or zembra) messages, "User" for user messages, the role with its first
// letter upper-cased for any other role, and "Message" when there is none.
//
// Messages are written exactly as held (control characters included: the screen neutralises them
// when a transcript is shown again). The loader reads CR LF and a lone CR as line feeds, so a
// carriage return in a message comes back as a line feed. The one exception: a message line the
// loader would take for a turn heading ("###", whitespace, then User, Zembra or Assistant in any
// letter case, and nothing else on the line; the same after any backslashes; lines ending where
// the loader ends them, at a line feed or a carriage return) gets one more backslash in front. A
// transcript that needed this starts with ESCAPED_TRANSCRIPT_MARKER, and only such a transcript is
// unescaped (and read without trimming) on load; any other transcript is the plain layout above.
//
// Transcripts written before carry LEGACY_ESCAPED_TRANSCRIPT_MARKER when any message line started
// with "###" after backslashes (every such line got a backslash then), and control characters as
// visible escapes such as "\x1b". They load as they always did: the escapes stay text, since a
// message that held the four characters "\x1b" was written the same way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::chat_archive {

using Json = nlohmann::ordered_json;

// The first line of a transcript whose heading-like message lines were escaped (an HTML comment:
// invisible when the Markdown is shown).
inline constexpr std::string_view ESCAPED_TRANSCRIPT_MARKER =
    "<!-- zembra transcript: a backslash was added before message lines that read as turn headings -->";
// The same for transcripts of the earlier writer, which escaped every line starting with ###.
inline constexpr std::string_view LEGACY_ESCAPED_TRANSCRIPT_MARKER =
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
// Whether the loader's turn-heading pattern matches at `at`: "###", whitespace (line feeds too, as
// the pattern allows), User, Zembra or Assistant in any letter case, whitespace to the line's end.
bool reads_as_heading(std::string_view text, std::size_t at);
// Turn headings of a transcript text, where the pattern matches at a line start, in order.
struct Heading {
  std::size_t begin;  // first character of the match
  std::size_t end;    // one past the match
  std::string word;   // as written
};
std::vector<Heading> find_headings(std::string_view text);
// The heading word (lower case) when `line` alone, without its line feed, is a turn heading.
std::optional<std::string> heading_line_word(std::string_view line);
// A message's text as written: lines that read as headings once carriage returns are read as line
// feeds (after any backslashes) get one more backslash; line ends stay as they were. Sets `escaped`
// when a line was escaped.
std::string escape_message_text(std::string_view content, bool& escaped);
// The reverse of escape_message_text.
std::string unescape_message_text(std::string_view text);
// The reverse of the earlier writer's escaping: one backslash off every line that has backslashes
// before "###".
std::string unescape_legacy_message_text(std::string_view text);
enum class TranscriptKind { PLAIN, ESCAPED, LEGACY_ESCAPED };
// Which writer's escaping the text carries, by its first line.
TranscriptKind transcript_kind(std::string_view text);
// Whether the last component of `name` has an extension: a full stop remains once the full stops
// at its start are set aside (".hidden" has none, "notes." has ".").
bool has_extension(std::string_view name);
// The file name for a given name (".md" added when it has no extension) or, without one, the
// timestamped default "chat_transcript_%Y-%m-%d_%H-%M-%S.md" in local time.
std::string transcript_file_name(const std::optional<std::string>& filename);

}  // namespace detail

}  // namespace zembra::chat_archive
