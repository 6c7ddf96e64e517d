#pragma once

// /thinking [level] in chat mode: shows or sets the thinking level of the chat replies.

#include <string>
#include <vector>

namespace zembra::chat_command_handlers {

// `params`: the words after /thinking; only the first is read.
void chat_think_cmd(const std::vector<std::string>& params);

// The words /thinking takes: the thinking levels, lower-cased, in their order.
std::vector<std::string> thinking_level_words();

}  // namespace zembra::chat_command_handlers
