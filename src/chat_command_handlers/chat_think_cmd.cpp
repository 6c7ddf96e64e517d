/*
 * Shows or changes the chat's thinking level, which lives in the shared chat state. Accepted words
 * come from the members of ThinkingLevel, so a level added there is accepted, and offered by
 * thinking_level_words, without a change here.
 */
#include "chat_command_handlers/chat_think_cmd.hpp"

#include <cctype>

#include "common/utils.hpp"
#include "foundation/enums.hpp"
#include "foundation/state.hpp"

namespace zembra::chat_command_handlers {

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void chat_think_cmd(const std::vector<std::string>& params) {
  ChatState& chat = get_chat_state();
  if (params.empty()) {
    cout("\nCurrent thinking level: " + std::string(enum_name(chat.thinking_level)), "green");
    return;
  }
  const std::string word = lower(params.front());
  std::string available;
  // The list for the error message grows during the search; a match returns early, so it is
  // complete whenever it is printed.
  for (const auto& entry : enum_members<ThinkingLevel>()) {
    const std::string name = lower(std::string(entry.name));
    if (name == word) {
      chat.thinking_level = entry.member;
      cout("\nThinking level set to: " + std::string(entry.name), "green");
      return;
    }
    available += (available.empty() ? "'" : ", '") + name + "'";
  }
  cout("\nInvalid thinking level: " + word + ". Available: [" + available + "]", "red");
}

std::vector<std::string> thinking_level_words() {
  std::vector<std::string> words;
  for (const auto& entry : enum_members<ThinkingLevel>()) words.push_back(lower(std::string(entry.name)));
  return words;
}

}  // namespace zembra::chat_command_handlers
