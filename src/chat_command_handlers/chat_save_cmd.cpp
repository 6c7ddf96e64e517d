/*
 * Checks a /save request and hands a copy of the visible chat log to the transcript writer, which
 * runs as a background task. A bad name or an empty log ends the request with a message before
 * anything is scheduled.
 */
#include "chat_command_handlers/chat_save_cmd.hpp"

#include <exception>

#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "pipelines/chat_archive.hpp"

namespace zembra::chat_command_handlers {

// ASCII only, and no slash or space, so the name cannot point into another folder: "notes-1.md"
// passes, "a/b" does not.
bool _is_valid_filename(const std::string& filename) {
  if (filename.empty() || filename == "." || filename == "..") return false;
  for (char c : filename) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void chat_save_cmd(std::optional<std::string> filename) {
  // Has to come before the check below, which refuses an empty name.
  if (filename && filename->empty()) filename.reset();
  if (filename && !_is_valid_filename(*filename)) {
    cout("\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red");
    return;
  }
  const ChatState& chat = get_chat_state();
  if (chat.visible_chat_log.empty()) {
    cout("\nNo chat history to save.", "yellow");
    return;
  }
  // Covers copying and scheduling only; the writer reports its own failures later.
  try {
    std::vector<Json> snapshot = chat.visible_chat_log;  // a copy: later messages stay out of it
    background_task(chat_archive::chat_archive(std::move(snapshot), std::move(filename)), "chat_archive");
  } catch (const std::exception&) {
    logger::get("chat_save_cmd")
        ->error("Error scheduling chat transcript save: {}", describe_error_chain(std::current_exception()));
    cout("\nFailed to schedule chat transcript save.", "red");
  }
}

}  // namespace zembra::chat_command_handlers
