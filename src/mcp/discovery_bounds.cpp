#include "mcp/discovery_bounds.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "foundation/logger.hpp"
#include "mcp/prompt_text.hpp"
#include "platform/text/pyjson.hpp"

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
    stop_at_time_bound();
    return false;
  }
  ++pages_;
  return true;
}

rt::awaitable<std::optional<nlohmann::ordered_json>> DiscoveryBudget::page(
    rt::awaitable<nlohmann::ordered_json> request) {
  // A page that never ends (a silent server, one trickling a byte at a time) is cut at the bound,
  // so no wait of discovery outlasts it.
  auto result = std::make_shared<std::optional<nlohmann::ordered_json>>();
  rt::Task task = rt::spawn(
      [](rt::awaitable<nlohmann::ordered_json> request,
         std::shared_ptr<std::optional<nlohmann::ordered_json>> result) -> rt::awaitable<void> {
        result->emplace(co_await std::move(request));
      }(std::move(request), result),
      "mcp listing page");
  const auto remaining = std::max<rt::Duration>(bounds_.time - (rt::now() - started_), rt::Duration::zero());
  bool finished = false;
  try {
    finished = co_await rt::wait_done(task, remaining);
  } catch (...) {
    task.cancel();
    throw;
  }
  if (!finished) {
    task.cancel();
    // The request ends at its next turn (its answer is dropped); the listing stops here.
    while (!co_await rt::wait_done(task, std::chrono::seconds(1))) {
    }
    stop_at_time_bound();
    co_return std::nullopt;
  }
  co_await rt::join(task);
  co_return std::move(*result);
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

void DiscoveryBudget::stop_at_time_bound() {
  stop(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bounds_.time).count()) + " seconds", true);
}

void DiscoveryBudget::stop(std::string bound, bool time) {
  reached_ = bound;
  // Once per server, listing and bound for the whole run: a refresh must not repeat it.
  static std::set<std::string> warned;
  if (!warned.insert(server_name_ + '\n' + what_ + '\n' + bound).second) return;
  if (time)
    logger::root()->warn("MCP server '{}' did not finish listing its {} within {}; the {} read so far are kept.",
                         one_line(server_name_), what_, bound, what_);
  else
    logger::root()->warn("MCP server '{}' listed more {} than Zembra reads ({}); the {} read so far are kept.",
                         one_line(server_name_), what_, bound, what_);
}

}  // namespace zembra::mcp
