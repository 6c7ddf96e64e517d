/*
 * Shows or stores the hourly developer rate of the project. Without a word it prints what
 * get_dev_rate() yields; with one it parses, checks and saves the number, and confirms and reports
 * it to analytics only after the save succeeded. Reading has checks of its own, so an unusable
 * stored value falls back to env::DEV_RATE.
 */
#include "command_handlers/rate_cmd.hpp"

#include <cmath>
#include <cstdio>

#include "account/analytics.hpp"
#include "account/balance.hpp"
#include "common/utils.hpp"
#include "config/settings_store.hpp"
#include "foundation/env.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {

double get_dev_rate() {
  auto& project = get_project_state();
  // A configuration already held by the project state wins; the loader is called only when there
  // is none.
  const nlohmann::ordered_json config = project.project_config ? *project.project_config : config::load_project_config();
  if (config.is_object()) {
    auto it = config.find("dev_rate");
    // A rate stored as text, such as "50", is not a number here and gives the default, as do 0 and
    // negative rates.
    if (it != config.end() && it->is_number()) {
      const double rate = it->get<double>();
      if (std::isfinite(rate) && rate > 0) return rate;
    }
  }
  return env::DEV_RATE;
}

}  // namespace zembra

namespace zembra::command_handlers {
namespace {

std::string rate_text(double rate) {
  char buffer[64];
  // Whole rates lose their decimals: 75 prints as "75", 62.5 as "62.50".
  if (rate == std::trunc(rate)) {
    std::snprintf(buffer, sizeof buffer, "%.0f", rate);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f", rate);
  }
  return buffer;
}

}  // namespace

void rate_cmd(Params params) {
  const std::vector<std::string> words = params.value_or(std::vector<std::string>{});
  if (words.empty()) {
    const double rate = get_dev_rate();
    cout_runs({{"\nDeveloper rate: ", "default"}, {"$" + rate_text(rate) + "/h", "green"}});
    cout(DEV_RATE_USAGE, "white");
    return;
  }
  if (words.size() > 1) {
    cout("\n" + std::string(DEV_RATE_USAGE), "red");
    return;
  }
  const auto value = parse_float_text(words[0]);
  // An infinite rate cannot be stored in the configuration: it is no rate.
  if (!value || std::isinf(*value)) {
    cout("\nError: Invalid developer rate. Please provide a positive numeric value", "red");
    return;
  }
  // Written as a negated comparison so that NaN, which is not greater than 0, is refused too.
  if (!(*value > 0)) {
    cout("\nError: Developer rate must be positive.", "red");
    return;
  }
  nlohmann::ordered_json record = config::load_project_config();
  if (!record.is_object()) record = nlohmann::ordered_json::object();
  record["dev_rate"] = *value;
  if (!config::save_project_config(record)) {
    cout("\nError: Failed to save developer rate.", "red");
    return;
  }
  cout("\nDeveloper rate set to $" + pytext::money(*value) + "/h.", "green");
  try {
    char rounded[64];
    // Only the event gets the rounded rate: 62.456 is saved as it is and reported as 62.46.
    std::snprintf(rounded, sizeof rounded, "%.2f", *value);
    analytics::track_dev_rate_update(get_state().auth.user_id, std::strtod(rounded, nullptr));
  } catch (const std::exception&) {
    // The event is optional; the rate is saved.
  }
}

}  // namespace zembra::command_handlers
