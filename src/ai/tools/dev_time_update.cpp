/*
 * Reads a model's hour estimate as a double and, when it is high enough, sets a flag on the shared
 * goal record. The tool function checks the argument names, logs the raw value and parses it at
 * once. It does not touch the workflow state itself: it queues a callback in the result, and that
 * callback asks should_enable_boost and then writes the flag. Text goes through a hand-written
 * scanner because std::from_chars alone takes no plus sign, underscores or surrounding blanks.
 */
#include "ai/tools/dev_time_update.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/enums.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai::tools {

namespace detail {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Digits with single underscores between them; returns the digits without underscores.
bool take_digits(std::string_view s, std::size_t& i, std::string& out) {
  // `out` may already hold earlier digits, so `begin` limits the result and the underscore test to
  // this run. "1_000" yields "1000"; "1__0" stops at the first underscore and the caller then
  // refuses the leftover text.
  const std::size_t begin = out.size();
  while (i < s.size()) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
    } else if (s[i] == '_' && out.size() > begin && i + 1 < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return out.size() > begin;
}

std::optional<double> parse_float_text(std::string_view raw) {
  const std::string text = pytext::py_strip(raw);
  std::string_view s = text;
  double sign = 1;
  std::size_t i = 0;
  // The sign is kept apart and multiplied in at the end, so it also applies to "-inf".
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  const std::string word = lower_ascii(s.substr(i));
  if (word == "inf" || word == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  const bool whole = take_digits(s, i, clean);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    fraction = take_digits(s, i, clean);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (!whole && !fraction) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    // An exponent mark without digits, as in "3e", refuses the whole text instead of reading it as
    // 3.
    if (!take_digits(s, i, clean)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ptr != clean.data() + clean.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Python rounds overflow to infinity and underflow to zero.
    const auto e = clean.find_first_of("eE");
    // The exponent's sign tells the two range errors apart: "1e999" gives infinity, "1e-999" gives
    // 0. Reading clean[e + 1] stays in range because an exponent without digits was refused above.
    const bool big = e == std::string::npos || clean[e + 1] != '-';
    value = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return sign * value;
}

// Null, the level's name or value as exact text, or its integer number count as the default.
// Everything else, a float included, counts as a level that was chosen.
bool is_default_thinking(const nlohmann::ordered_json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s == enum_name(ThinkingLevel::DEFAULT) || s == enum_value(ThinkingLevel::DEFAULT);
  }
  if (v.is_number_integer()) return v.get<long long>() == enum_number(ThinkingLevel::DEFAULT);
  return false;
}

}  // namespace

std::optional<double> parse_dev_time(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool should_enable_boost(double estimate) {
  // Written as a negated comparison so that NaN, which compares false with everything, returns
  // false here. An estimate equal to the threshold does not pass either; infinity does.
  if (!(estimate > static_cast<double>(env::DEV_TIME_THINKING_TRANSITION))) return false;
  const nlohmann::ordered_json& issue = get_workflow_state().issue;
  // A null record holds no level and so counts as default; the assignment in the tool's callback
  // then turns the null into an object.
  if (!issue.is_object()) return true;
  auto it = issue.find("thinking");
  return it == issue.end() || is_default_thinking(*it);
}

}  // namespace detail

namespace {

// Takes a pointer so that a missing argument and an explicit null both log as "None".
std::string shown(const nlohmann::ordered_json* v) {
  if (v == nullptr || v->is_null()) return "None";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
  if (v->is_number_float()) return pytext::py_float_str(v->get<double>());
  return v->dump();
}

}  // namespace

ToolResult dev_time_update_tool(const ToolCallContext&, const nlohmann::ordered_json& args) {
  if (!args.is_object()) throw std::invalid_argument("dev_time_update() arguments must be an object");
  for (const auto& [key, value] : args.items())
    if (key != "dev_time") throw std::invalid_argument("dev_time_update() got an unexpected keyword argument '" + key + "'");
  auto it = args.find("dev_time");
  const nlohmann::ordered_json* value = it == args.end() ? nullptr : &*it;
  logger::root()->info("[TOOL] dev_time_update({})", shown(value));
  const auto estimate = value ? detail::parse_dev_time(*value) : std::nullopt;
  // Only a missing or unreadable value gets the usage text; wrong argument names have already
  // thrown above.
  if (!estimate) return ToolResult{std::string(DEV_TIME_USAGE_ERROR), {}};
  ToolResult result{std::string(DEV_TIME_RECEIVED), {}};
  // The goal record belongs to the loop: the decision and the write happen there.
  result.apply_on_loop.push_back([estimate = *estimate] {
    if (detail::should_enable_boost(estimate)) get_workflow_state().issue["thinking_boost"] = true;
  });
  return result;
}

}  // namespace zembra::ai::tools
