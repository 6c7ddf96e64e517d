/*
 * Shortens over-long tool names for one request and remembers both directions. shorten() empties
 * the two maps and refills them through offer(); full_name() and offered_name() only read them and
 * hand back an unknown name as it came.
 */
#include "ai/tool_names.hpp"

#include "platform/crypto/file_hash.hpp"

#include <stdexcept>

namespace zembra::ai {

namespace {

}  // namespace

std::string short_tool_name(const std::string& name) {
  if (name.size() <= MAX_TOOL_NAME_LENGTH) return name;
  constexpr std::size_t kHash = 12;
  // 64 - 12 - 1 keeps 51 bytes, so the result is at most 64 bytes. The loop steps back while the
  // first dropped byte continues a UTF-8 sequence: a two-byte character starting at 50 moves the
  // cut to 50.
  std::size_t keep = MAX_TOOL_NAME_LENGTH - kHash - 1;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + "_" + platform::file_hash::sha256_hex(name).substr(0, kHash);
}

std::string ToolNameMap::offer(const std::string& full) {
  const std::string offered = short_tool_name(full);
  auto [it, inserted] = to_full_.emplace(offered, full);
  // The same full name may appear twice; only a different one throws, since the way back could
  // lead to just one of them.
  if (!inserted && it->second != full)
    throw std::domain_error("The tool names '" + it->second + "' and '" + full +
                            "' cannot be told apart once shortened to " + std::to_string(MAX_TOOL_NAME_LENGTH) +
                            " characters.");
  to_offered_[full] = offered;
  return offered;
}

nlohmann::ordered_json ToolNameMap::shorten(const nlohmann::ordered_json& declarations) {
  to_full_.clear();
  to_offered_.clear();
  nlohmann::ordered_json out = declarations;
  if (!out.is_array()) return out;
  for (auto& declaration : out) {
    if (!declaration.is_object()) continue;
    auto holder = declaration.find("function");
    // Refers into the copy `out`, so the caller's declarations keep their full names. A "function"
    // entry that is not a map falls back to the top level.
    nlohmann::ordered_json& named = holder != declaration.end() && holder->is_object() ? *holder : declaration;
    auto name = named.find("name");
    if (name == named.end() || !name->is_string()) continue;
    *name = offer(name->get<std::string>());
  }
  return out;
}

std::string ToolNameMap::full_name(const std::string& offered) const {
  auto it = to_full_.find(offered);
  return it == to_full_.end() ? offered : it->second;
}

std::string ToolNameMap::offered_name(const std::string& full) const {
  auto it = to_offered_.find(full);
  return it == to_offered_.end() ? full : it->second;
}

}  // namespace zembra::ai
