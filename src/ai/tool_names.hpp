#pragma once

// Tool names as the providers accept them: at most MAX_TOOL_NAME_LENGTH characters. A longer name
// (an MCP alias grows with its server and tool names) is offered as a prefix plus a hash of the
// whole name and mapped back when the model calls it.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zembra::ai {

inline constexpr std::size_t MAX_TOOL_NAME_LENGTH = 64;

// The name itself when short enough, else its first characters, "_" and 12 hex digits of its
// SHA-256 (never cutting inside a UTF-8 sequence).
std::string short_tool_name(const std::string& name);

// The offered names of one request and the way back to the full names.
class ToolNameMap {
 public:
  // A new list of declarations with long names shortened, for every shape the providers use
  // (a top-level "name", or a "function" map holding it). Forgets the previous request's names.
  // Throws std::domain_error when two different names would be offered the same.
  nlohmann::ordered_json shorten(const nlohmann::ordered_json& declarations);
  // The full name of an offered name (itself when it was not shortened).
  std::string full_name(const std::string& offered) const;
  std::string offered_name(const std::string& full) const;

 private:
  std::string offer(const std::string& full);
  std::map<std::string, std::string> to_full_;
  std::map<std::string, std::string> to_offered_;
};

}  // namespace zembra::ai
