#pragma once

// The chat commands: the one table of their words and the dispatch of a typed chat line.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembra::chat_command_handlers {

// One chat command: its word and the words it takes after it, which completion offers.
struct ChatCommand {
  std::string word;
  std::vector<std::string> subcommands;
};

// The chat commands, one row each.
const std::vector<ChatCommand>& chat_commands();
// The command words in table order: "/save", "/load", "/thinking", "/end", "/quit", "/exit", "/help".
const std::vector<std::string>& chat_command_keys();
// Whether `word` (already lower-cased) is a chat command word.
bool is_chat_command(std::string_view word);

// Runs the chat command of `command_str` (the whole line): /load starts in the background, the
// others run at once. False when the line has no word or its first word is not a command.
bool dispatch_chat_command(std::string_view command_str);

}  // namespace zembra::chat_command_handlers
