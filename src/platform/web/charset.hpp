// Strict decoding of bytes in a named character set into UTF-8 text: an invalid byte sequence is
// a failure, never a replacement character.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::charset {

// The name is not a character set this decoder knows.
class UnknownCharset : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The bytes decoded from `name` ("utf-8", "latin-1", and whatever the C library's iconv knows,
// such as "windows-1252" or "shift_jis"; letter case and "_" for "-" do not matter), or none when
// the bytes are not valid in that set. UTF-8 keeps a leading byte-order mark as U+FEFF. Throws
// UnknownCharset for a name it does not know.
std::optional<std::string> decode(std::string_view bytes, std::string_view name);

// Whether `name` is one of the names of UTF-8 that decode() knows ("utf-8", "UTF8", ...).
bool is_utf8_name(std::string_view name);

}  // namespace platform::charset
