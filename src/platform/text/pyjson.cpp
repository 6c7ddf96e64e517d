/*
 * Writes and reads JSON with Python's layout and error distinctions. The dumps variants only
 * choose options; write_value then walks the value recursively, appending to one string, with
 * write_string and float_text handling the leaves. Reading goes the other way through a fixed
 * series of checks (encoding, byte-order mark, nesting) before the library parses, and load_file
 * puts file access in front of that. The remaining functions answer Python-style questions about a
 * value's truth and type.
 */
#include "platform/text/pyjson.hpp"

#include "platform/text/pytext.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace pyjson {
namespace {

void append_hex4(std::string& out, unsigned v) {
  // Backslash, u, four digits and the terminator take seven bytes. Values must stay below 0x10000,
  // which is why write_string splits larger ones.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Invalid bytes become U+FFFD: Python strings cannot hold them, so there is
    // nothing truer to write.
    char32_t cp = pytext::next_code_point(s, i);
    // The continue statements belong to the while loop, so a character with a short escape skips
    // the range tests below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_hex4(out, cp);
    } else if (!ensure_ascii) {
      // The code point is encoded afresh instead of copying the source bytes, so an invalid byte
      // ends up as a valid U+FFFD.
      pytext::append_utf8(out, cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_hex4(out, cp);
    } else {
      // A surrogate pair carries the 20 bits left after the subtraction, ten in each half. U+1F600
      // leaves 0xF600, whose upper bits 0x3D give d83d and lower bits 0x200 give de00.
      char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 | (v >> 10));
      append_hex4(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

std::string float_text(double v) {
  // Python writes the non-finite values as these bare words.
  if (std::isnan(v)) return "NaN";
  // Infinities and NaN are handled before the call, so py_float_str receives only finite numbers.
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return pytext::py_float_str(v);
}

void write_value(std::string& out, const json& v, const DumpOptions& o, int depth) {
  // The outermost value has depth 0. The exception leaves through dumps, whose partly filled
  // string is discarded.
  if (depth > kMaxWriteDepth) throw std::invalid_argument("JSON value nested too deeply to write");
  auto newline = [&](int d) {
    out += '\n';
    // Called only when indent is 0 or more; a negative one would turn into a huge count in the
    // cast. An indent of 0 gives line breaks without spaces.
    out.append(static_cast<std::size_t>(o.indent) * d, ' ');
  };
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Unsigned values are read as such because those above the signed 64-bit maximum would not fit
    // the case before.
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case json::value_t::number_float: out += float_text(v.get<double>()); return;
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case json::value_t::array: {
      // An empty array stays on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        // The separator precedes each item but the first, so none trails the last. When indenting,
        // the line break follows it directly, and a space in the separator would end up at the end
        // of the line.
        if (!first) out += o.item_separator;
        first = false;
        if (o.indent >= 0) newline(depth + 1);
        write_value(out, item, o, depth + 1);
      }
      // The closing bracket goes back to the depth of the array itself: with indent 2, [1] puts
      // the 1 behind two spaces and the bracket at the margin.
      if (o.indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // The ordered JSON type yields members in insertion order, which keeps the output's key
      // order.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += o.item_separator;
        first = false;
        if (o.indent >= 0) newline(depth + 1);
        write_string(out, key, o.ensure_ascii);
        out += o.key_separator;
        write_value(out, item, o, depth + 1);
      }
      if (o.indent >= 0) newline(depth);
      out += '}';
      return;
    }
    default:
      // binary / discarded values never come from our own data.
      out += "null";
      return;
  }
}

// Depth of the deepest array or object outside strings, stopping once it passes the cap. The
// parser itself would follow any depth, and every later walk over the value recurses.
bool nested_too_deeply(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is skipped, so an escaped quote does not end the string
        // and brackets behind it are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 512th open bracket still passes and the 513th is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // Bracket kinds are not matched and the count may fall below zero; judging malformed text is
      // left to the parser.
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string dumps(const json& v, const DumpOptions& options) {
  std::string out;
  write_value(out, v, options, 0);
  return out;
}

// The item separator has no space here because a line break follows each one.
std::string dumps_indent2(const json& v) { return dumps(v, DumpOptions{2, ",", ": ", true}); }
std::string dumps_compact(const json& v) { return dumps(v, DumpOptions{-1, ",", ":", true}); }
std::string dumps_default(const json& v) { return dumps(v, DumpOptions{-1, ", ", ": ", true}); }

json loads(std::string_view bytes) {
  // This comes first so that bad encoding is reported as a ReadError; the parser would report it
  // as a parse error like any other.
  if (auto bad = pytext::utf8_error_offset(bytes))
    throw ReadError("text is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
  // The parser skips a leading byte-order mark by itself, so without this test such text would be
  // accepted.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    throw ParseError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  // This has to run before the parse, because the limit protects the recursive walks over the
  // resulting value.
  if (nested_too_deeply(bytes))
    throw ParseError("JSON nested more than " + std::to_string(kMaxDepth) + " levels deep");
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error& e) {
    throw ParseError(e.what());
  }
}

json load_file(const std::filesystem::path& path) {
  std::string data;
  try {
    data = pytext::read_file(path);
  } catch (const pytext::FileError& e) {
    throw ReadError(e.what());
  }
  try {
    return loads(data);
  } catch (const ReadError& e) {
    // The path is added because loads knows only the bytes. A ParseError passes through without
    // it.
    throw ReadError(path.string() + ": " + e.what());
  }
}

bool py_truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true, as in Python
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The ordered and the default JSON type are separate types, so each has its own overload; a change
// to one rule has to be made in both.
bool py_truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string py_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    // The parser stores non-negative integers as unsigned and negative ones as signed, a
    // difference Python's int does not have.
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return "bytes";
  }
}

}  // namespace pyjson
