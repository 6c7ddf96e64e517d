#include "mcp/discovery_bounds.hpp"

#include <set>
#include <utility>

#include "logger.hpp"
#include "mcp/prompt_text.hpp"
#include "platform/pyjson.hpp"

namespace zembra::mcp {

DiscoveryBounds& discovery_bounds() {
  static DiscoveryBounds bounds;
  return bounds;
}

DiscoveryBudget::DiscoveryBudget(std::string server_name, std::string what, DiscoveryBounds bounds)
    : server_name_(std::move(server_name)), what_(std::move(what)), bounds_(bounds), started_(rt::now()) {}

bool DiscoveryBudget::next_page() {
  if (reached_) return false;
  if (pages_ >= bounds_.pages) {
    stop(std::to_string(bounds_.pages) + " pages");
    return false;
  }
  if (rt::now() - started_ >= bounds_.time) {
    stop(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bounds_.time).count()) + " seconds");
    return false;
  }
  ++pages_;
  return true;
}

bool DiscoveryBudget::take(const nlohmann::ordered_json& item) {
  if (reached_) return false;
  if (items_ >= bounds_.items) {
    stop(std::to_string(bounds_.items) + " entries");
    return false;
  }
  const std::size_t size = pyjson::dumps_compact(item).size();
  if (bytes_ + size > bounds_.bytes) {
    stop(std::to_string(bounds_.bytes >> 20) + " MiB");
    return false;
  }
  ++items_;
  bytes_ += size;
  return true;
}

void DiscoveryBudget::stop(std::string bound) {
  reached_ = bound;
  // Once per server, listing and bound for the whole run: a refresh must not repeat it.
  static std::set<std::string> warned;
  if (!warned.insert(server_name_ + '\n' + what_ + '\n' + bound).second) return;
  logger::root()->warn("MCP server '{}' listed more {} than Zembra reads ({}); the {} read so far are kept.",
                       one_line(server_name_), what_, bound, what_);
}

}  // namespace zembra::mcp
