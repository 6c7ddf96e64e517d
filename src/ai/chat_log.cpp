/*
 * Builds the message list for a model call from a caller's history and the current prompt.
 * build_provider_history first has copy_canonical_history check and copy the history, then adds
 * the prompt if needed; the input is never modified.
 */
#include "ai/chat_log.hpp"

#include <stdexcept>
#include <string>

namespace zembra::ai {

namespace {
using Json = nlohmann::ordered_json;

bool canonical_role(const Json& role) {
  if (!role.is_string()) return false;
  const auto& r = role.get_ref<const std::string&>();
  return r == "system" || r == "user" || r == "assistant";
}

// Both the copied messages and the prompt are built here, so they share one key order.
// ordered_json compares objects in key order, and the duplicate test below relies on that.
Json message(Json role, Json content) {
  Json m = Json::object();
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  return m;
}
}  // namespace

Json copy_canonical_history(const Json& messages) {
  Json out = Json::array();
  if (messages.is_null()) return out;
  if (!messages.is_array()) throw std::invalid_argument("messages must be a list of message dictionaries");
  for (const auto& item : messages) {
    if (!item.is_object()) throw std::invalid_argument("every history message must be a dictionary");
    auto role = item.find("role");
    auto content = item.find("content");
    if (role == item.end() || content == item.end() || !canonical_role(*role) || !content->is_string())
      throw std::domain_error("history messages must contain only text system, user, or assistant messages");
    // Copies just these two keys; any others on the item are dropped.
    out.push_back(message(*role, *content));
  }
  return out;
}

Json build_provider_history(const Json& messages, std::string_view prompt) {
  Json history = copy_canonical_history(messages);
  Json last = message("user", std::string(prompt));
  // Only the last message is compared, so the same prompt earlier in the history does not stop the
  // append.
  if (history.empty() || history.back() != last) history.push_back(std::move(last));
  return history;
}

}  // namespace zembra::ai
