/*
 * Turns a typed chat line into a call of one command handler. dispatch_chat_command splits the
 * line into words, lower-cases the first and looks it up; a miss returns false before any handler
 * runs. The command table supplies the words: chat_command_keys copies them from it and
 * is_chat_command searches that copy. Both lists are built on first use and kept, so the returned
 * references stay valid.
 */
#include "chat_command_handlers/chat_cmd_router.hpp"

#include <algorithm>
#include <optional>

#include "chat_command_handlers/chat_end_cmd.hpp"
#include "chat_command_handlers/chat_help_cmd.hpp"
#include "chat_command_handlers/chat_open_cmd.hpp"
#include "chat_command_handlers/chat_save_cmd.hpp"
#include "chat_command_handlers/chat_think_cmd.hpp"
#include "common/utils.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::chat_command_handlers {

namespace {

// Walks code points rather than bytes, so a multi-byte character is copied whole. Runs of
// whitespace give no empty words, and quotes have no meaning: a name with a space in it becomes
// two words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = pytext::next_code_point(text, i);
    if (pytext::py_isspace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, i - at));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

const std::vector<ChatCommand>& chat_commands() {
  static const std::vector<ChatCommand> table{
      {"/save", {}}, {"/load", {}}, {"/thinking", thinking_level_words()}, {"/end", {}},
      {"/quit", {}}, {"/exit", {}},  {"/help", {}},
  };
  return table;
}

const std::vector<std::string>& chat_command_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> words;
    for (const ChatCommand& command : chat_commands()) words.push_back(command.word);
    return words;
  }();
  return keys;
}

bool is_chat_command(std::string_view word) {
  const auto& keys = chat_command_keys();
  return std::find(keys.begin(), keys.end(), word) != keys.end();
}

bool dispatch_chat_command(std::string_view command_str) {
  std::vector<std::string> parts = split_words(command_str);
  if (parts.empty()) return false;
  // Parameters keep their case: "/SAVE Notes.md" gives "/save" and "Notes.md".
  const std::string command = ascii_lower(parts.front());
  if (!is_chat_command(command)) return false;
  std::vector<std::string> params(parts.begin() + 1, parts.end());
  std::optional<std::string> first = params.empty() ? std::nullopt : std::optional<std::string>(params.front());

  if (command == "/thinking") {
    chat_think_cmd(params);
  } else if (command == "/help") {
    chat_help_cmd();
  } else if (command == "/load") {
    background_task(chat_open_cmd(std::move(first)), "chat_open_cmd");
  } else if (command == "/save") {
    if (params.size() >= 2) {
      cout("\nUsage: /save [filename]", "red");
    } else {
      chat_save_cmd(std::move(first));
    }
  } else {
    // Reached by /end, /quit and /exit, and by any table word without a branch above, so a new
    // command needs its own branch.
    chat_end_cmd();
  }
  return true;
}

}  // namespace zembra::chat_command_handlers
