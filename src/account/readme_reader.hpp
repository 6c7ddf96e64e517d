#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace zembra {

// Slash command ("/help") to its description, as the README's command reference lists them.
using CommandReference = std::map<std::string, std::string>;

// Parses the "Command Reference" section of the README's Markdown text. Logs a warning and returns
// nullopt when the section is missing; an empty map when the section holds no command heading.
std::optional<CommandReference> parse_command_reference(std::string_view markdown);

// Downloads the README, parses its command reference and stores it in the session's command_ref.
// On a failed download or a missing section the session keeps its map and an empty map is returned.
asio::awaitable<CommandReference> readme_reader();

}  // namespace zembra
