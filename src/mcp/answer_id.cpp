/*
 * Walks a JSON message one character at a time, keeping just the nesting depth, the string state
 * and the latest top-level key. step() drives this state and hands each closing quote to
 * end_string(), which tells keys from values by expect_value_; id() then judges the collected
 * digits.
 */
#include "mcp/answer_id.hpp"

namespace zembra::mcp {

std::optional<std::int64_t> TopLevelIdScanner::id() const {
  if (saw_method_ || !id_text_complete_) return std::nullopt;
  try {
    std::size_t used = 0;
    long long v = std::stoll(id_text_, &used);
    // The whole text must be a number: "12-3" stops after two characters and gives no id.
    if (used == id_text_.size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void TopLevelIdScanner::end_string() {
  in_string_ = false;
  if (depth_ != 1) return;
  if (expect_value_) {
    expect_value_ = false;
  } else {
    key_ = string_;
    if (key_ == "method") saw_method_ = true;
  }
}

void TopLevelIdScanner::step(char c) {
  if (in_string_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      end_string();
    } else if (depth_ == 1 && string_.size() < 8) {
      // Eight characters suffice, since a longer key cut there still differs from "id" and
      // "method".
      string_ += c;
    }
    return;
  }
  if (reading_id_) {
    if ((c >= '0' && c <= '9') || c == '-') {
      if (id_text_.size() < 24) id_text_ += c;
      return;
    }
    reading_id_ = false;
    // Set by the character after the number, so an id cut off mid-digits is not reported.
    id_text_complete_ = true;
  }
  switch (c) {
    case '"':
      in_string_ = true;
      string_.clear();
      return;
    case '{':
    case '[':
      ++depth_;
      if (depth_ == 2) expect_value_ = false;
      return;
    case '}':
    case ']':
      --depth_;
      return;
    case ':':
      if (depth_ == 1) expect_value_ = true;
      return;
    case ',':
      if (depth_ == 1) expect_value_ = false;
      return;
    case ' ':
    case '\t':
    case '\r':
      return;
    default:
      if (depth_ == 1 && expect_value_) {
        if (key_ == "id" && ((c >= '0' && c <= '9') || c == '-')) {
          reading_id_ = true;
          id_text_.assign(1, c);
          id_text_complete_ = false;
        }
        expect_value_ = false;
      }
  }
}

}  // namespace zembra::mcp
