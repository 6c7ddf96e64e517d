#pragma once

// Reads the top-level "id" of a JSON-RPC message from its bytes without parsing the whole: for a
// message too large to keep, or one the parser refuses (invalid UTF-8, nesting past the limit), so
// the request it answers can fail at once instead of waiting for its deadline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::mcp {

// Follows the bytes of one JSON message without keeping them, to learn its top-level "id": a key
// string at depth one, then its value. A message with a "method" is the server's own, never an
// answer.
class TopLevelIdScanner {
 public:
  void feed(std::string_view bytes) {
    for (char c : bytes) step(c);
  }
  // A notification or request of the server's: no request of ours waits for it.
  bool servers_own() const { return saw_method_; }
  // The integer id of an answer, when it could be read.
  std::optional<std::int64_t> id() const;

 private:
  void end_string();
  void step(char c);

  int depth_ = 0;
  bool in_string_ = false, escape_ = false, expect_value_ = false, reading_id_ = false;
  bool saw_method_ = false, id_text_complete_ = false;
  std::string string_, key_, id_text_;
};

}  // namespace zembra::mcp
