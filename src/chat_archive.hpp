#pragma once

// Chat transcripts: the Markdown layout of a saved conversation and the writer that puts it into
// the project's hidden folder.
//
// Layout: one block per message, "### <Heading>\n<content>\n", blocks joined by "\n". The heading
// is "Zembra" for assistant (or zembra) messages, "User" for user messages, the role with its first
// letter upper-cased for any other role, and "Message" when there is none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::chat_archive {

using Json = nlohmann::ordered_json;

// Writes `messages` as a transcript under the project's .zembra folder and prints the saved path.
// Failures (a role that is not text, a folder or file that cannot be written, a .zembra folder or
// target that is a symbolic link) are logged and shown to no one; only cancellation leaves it.
asio::awaitable<void> chat_archive(std::vector<Json> messages, std::optional<std::string> filename = std::nullopt);

namespace detail {

// The heading word of a role value (missing, null and "" give "Message"). Throws
// std::invalid_argument for a role that is not text.
std::string heading_word(const Json& message);
// The whole transcript text.
std::string compose_transcript(const std::vector<Json>& messages);
// Whether the last component of `name` has an extension: a full stop remains once the full stops
// at its start are set aside (".hidden" has none, "notes." has ".").
bool has_extension(std::string_view name);
// The file name for a given name (".md" added when it has no extension) or, without one, the
// timestamped default "chat_transcript_%Y-%m-%d_%H-%M-%S.md" in local time.
std::string transcript_file_name(const std::optional<std::string>& filename);

}  // namespace detail

}  // namespace zembra::chat_archive
