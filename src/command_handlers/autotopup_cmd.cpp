/*
 * Reads the charge amount, trigger balance and on/off value from the "balance" map of the
 * session's user settings, then either prints them or checks and stores new ones. Stored values
 * are loaded first, so that switching on or off without amounts writes back the ones in force.
 * Every check on the input comes before the first write into the map, so a refused command changes
 * nothing. The map is changed in place and then saved; the success lines depend on that save.
 */
#include "command_handlers/autotopup_cmd.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "account/balance.hpp"
#include "common/utils.hpp"
#include "config/settings_store.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::command_handlers {
namespace {

using Json = nlohmann::ordered_json;

constexpr double MIN_TRIGGER_BALANCE = 1.00;

// A stored amount as a number; a broken stored value falls back to the default so that the
// command can still show and repair the settings.
double stored_amount(const Json& block, const char* key, double fallback) {
  // A missing key returns the fallback silently. Numbers and numeric text are accepted; a null, a
  // boolean or text that does not parse leaves `value` empty and, like NaN or infinity, ends in
  // the warning and the fallback.
  auto it = block.find(key);
  if (it == block.end()) return fallback;
  std::optional<double> value;
  if (it->is_number()) value = it->get<double>();
  if (it->is_string()) value = parse_float_text(it->get<std::string>());
  if (value && std::isfinite(*value)) return *value;
  logger::root()->warn("The auto-charge setting '{}' is not a number; using {} instead.", key, fallback);
  return fallback;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void print_auto_charge_status(const Json& enabled, double charge_amount, double trigger_balance,
                              std::string_view usage_message) {
  cout("\nAuto-charge status:", "bold");
  cout(std::string("  Enabled        : ") + (pyjson::py_truthy(enabled) ? "True" : "False"));
  cout("  Charge Amount  : $" + pytext::money(charge_amount));
  cout("  Trigger Balance: $" + pytext::money(trigger_balance));
  cout("\n" + std::string(usage_message));
}

void autotopup_cmd(Params params) {
  auto& settings = get_state().user_settings;
  // The order of the tests matters: operator[] on a mutable JSON object inserts a null for a
  // missing key, so contains() has to run first.
  if (!settings.is_object() || settings.empty() || !settings.contains("balance") || !settings["balance"].is_object()) {
    cout("\nError: Application configuration not loaded correctly.", "red");
    return;
  }
  const std::string usage(AUTO_CHARGE_USAGE);
  Json& block = settings["balance"];
  double charge_amount = stored_amount(block, "charge_amount", env::DEFAULT_CHARGE_AMOUNT);
  double trigger_balance = stored_amount(block, "trigger_balance", env::DEFAULT_TRIGGER_BALANCE);
  const Json enabled = block.contains("auto_charge") ? block["auto_charge"] : Json(false);

  std::vector<std::string> words = params.value_or(std::vector<std::string>{});
  const std::string sub = words.empty() ? "status" : lower(words[0]);
  // With no words the range runs from end to end, hence is empty. The words {"ON", "20", "5"} give
  // sub "on" and values {"20", "5"}.
  const std::vector<std::string> values(words.empty() ? words.end() : words.begin() + 1, words.end());

  if (sub == "status") {
    print_auto_charge_status(enabled, charge_amount, trigger_balance, usage);
    return;
  }
  bool new_enabled;
  if (sub == "on") {
    new_enabled = true;
  } else if (sub == "off") {
    new_enabled = false;
  } else {
    cout("\nError: unknown sub-command '" + sub + "'.", "red");
    cout(usage, "white");
    return;
  }
  // No values keep the stored amounts, two replace them. "status" has returned already, so extra
  // words after it are ignored.
  if (!values.empty() && values.size() != 2) {
    cout("\nError: Charge amount and trigger balance must be provided together or not at all. " + usage, "red");
    return;
  }
  if (values.size() == 2) {
    // Infinite amounts cannot be stored or charged: they count as no number.
    auto amount = parse_float_text(values[0]);
    if (!amount || std::isinf(*amount)) {
      cout("\nError: Invalid charge amount '" + values[0] + "'. Must be a number. " + usage, "red");
      return;
    }
    // Written as a negated >= so that NaN, for which the comparison is false, is refused too;
    // isinf() above lets it through.
    if (!(*amount >= env::MIN_CHARGE)) {
      cout("\nError: Charge amount must be at least $" + pytext::money(env::MIN_CHARGE) + ".", "red");
      return;
    }
    auto trigger = parse_float_text(values[1]);
    if (!trigger || std::isinf(*trigger)) {
      cout("\nError: Invalid trigger balance '" + values[1] + "'. Must be a number. " + usage, "red");
      return;
    }
    if (!(*trigger >= MIN_TRIGGER_BALANCE)) {
      cout("\nError: Trigger balance must be at least $1.00.", "red");
      return;
    }
    // Reached only when both amounts have passed, so a good amount beside a bad one is not taken
    // over.
    charge_amount = *amount;
    trigger_balance = *trigger;
  }
  block["auto_charge"] = new_enabled;
  block["charge_amount"] = charge_amount;
  block["trigger_balance"] = trigger_balance;
  // A failed save has said so in red (the saver); no success line follows it. The balance gate
  // reads the session's map, so the new values hold until the program ends.
  if (!config::save_user_settings(settings)) return;

  cout("\nAuto-charge settings updated successfully:", "green");
  cout(std::string("  Enabled        : ") + (new_enabled ? "True" : "False"));
  cout("  Charge Amount  : $" + pytext::money(charge_amount));
  cout("  Trigger Balance: $" + pytext::money(trigger_balance));
}

}  // namespace zembra::command_handlers
