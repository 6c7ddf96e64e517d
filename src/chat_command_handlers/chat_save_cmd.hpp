#pragma once

// /save [filename] in chat mode: checks the name and saves a snapshot of the conversation the
// user has seen in the background.

#include <optional>
#include <string>

namespace zembra::chat_command_handlers {

// Letters, digits, "_", "-" and "." only, and neither "." nor "..".
bool _is_valid_filename(const std::string& filename);

// An empty name counts as none (the writer then picks the timestamped default).
void chat_save_cmd(std::optional<std::string> filename = std::nullopt);

}  // namespace zembra::chat_command_handlers
