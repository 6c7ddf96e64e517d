#pragma once

// The bounds of one server's listing (tools or resources): pages, items, bytes and time. A server
// that keeps handing out new pages or huge entries stops being read at the first bound reached;
// what was read is kept and one warning names the server and the bound.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/rt.hpp"

namespace zembra::mcp {

struct DiscoveryBounds {
  std::size_t pages = 100;
  std::size_t items = 10'000;
  std::size_t bytes = std::size_t{16} << 20;
  rt::Duration time = std::chrono::seconds(60);
};

class DiscoveryBudget {
 public:
  // `what` names the listing in the warning ("tools", "resources").
  DiscoveryBudget(std::string server_name, std::string what, DiscoveryBounds bounds = {});

  // Before asking for a page: false once a bound is reached (the page is not asked for).
  bool next_page();
  // Runs one page request under what remains of the time bound. At the bound the request is
  // cancelled and nothing is returned (the listing ends there; what was read is kept). The
  // request's own failure passes unchanged.
  rt::awaitable<std::optional<nlohmann::ordered_json>> page(rt::awaitable<nlohmann::ordered_json> request);
  // Counts one listed entry: false when it would pass the items or bytes bound (it is not kept,
  // and the listing ends).
  bool take(const nlohmann::ordered_json& item);
  // The bound reached, as the warning names it ("100 pages"), if any.
  const std::optional<std::string>& reached() const { return reached_; }

 private:
  void stop(std::string bound, bool time = false);
  void stop_at_time_bound();

  std::string server_name_, what_;
  DiscoveryBounds bounds_;
  rt::Clock::time_point started_;
  std::size_t pages_ = 0, items_ = 0, bytes_ = 0;
  std::optional<std::string> reached_;
};

// The bounds in force (tests shorten them).
DiscoveryBounds& discovery_bounds();

}  // namespace zembra::mcp
