// JSON in the dialect of Python's json module: byte-identical layouts for the
// three ways the program writes JSON, and strict reads that tell a text that
// is not UTF-8 apart from one that is not JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pyjson {

using json = nlohmann::ordered_json;

// json.dumps(v, indent=2): one item per line, ", " never, ": " after keys,
// no final newline. Non-ASCII as \uXXXX escapes (surrogate pairs above BMP).
std::string dumps_indent2(const json& v);
// Compact wire form: separators "," and ":", ASCII escapes, key order kept.
std::string dumps_compact(const json& v);
// json.dumps(v) with Python's default separators ", " and ": ".
std::string dumps_default(const json& v);

// The general form behind the three above. indent < 0 means a single line.
struct DumpOptions {
  int indent = -1;
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool ensure_ascii = true;
};
std::string dumps(const json& v, const DumpOptions& options);

// The text is not valid UTF-8 (or could not be read at all): "Error reading".
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Valid text that is not JSON, including a leading byte-order mark: "Error parsing".
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects loads() accepts; deeper text is a ParseError, so a
// hostile file can neither exhaust the stack here nor in any later write of what was read.
inline constexpr int kMaxDepth = 512;
// The deepest nesting the writers take (values built in code may nest what was read); deeper
// values throw std::invalid_argument instead of overflowing the stack.
inline constexpr int kMaxWriteDepth = 4 * kMaxDepth;

// Parses bytes: validates UTF-8 first (ReadError), then parses (ParseError).
json loads(std::string_view bytes);
// Reads and parses a file; I/O failures and bad UTF-8 give ReadError.
json load_file(const std::filesystem::path& path);

// Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
bool py_truthy(const json& v);
bool py_truthy(const nlohmann::json& v);

// Python type names for messages ("dict", "list", "str", "int", "float",
// "bool", "NoneType").
std::string py_type_name(const json& v);

}  // namespace pyjson
