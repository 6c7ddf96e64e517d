/*
 * Decodes HTML character references in one pass from left to right, copying the text between them
 * unchanged. At each "&" the scan goes either to the numeric branch, which gathers a value and
 * hands it to append_numeric, or to the name branch, which searches the sorted table for the whole
 * name and then for shorter prefixes. Decoded output is never scanned again, so "&amp;lt;" yields
 * "&lt;" and not "<".
 */
#include "platform/web/html_charref.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/text/pytext.hpp"

namespace platform::html {
namespace {

// Numeric references the standard maps to another character (mostly Windows-1252 for C1).
char32_t remapped(std::uint32_t n, bool& found) {
  // The entries that map to themselves matter: a hit here bypasses is_dropped, which would
  // otherwise discard 0x81 and its like.
  static constexpr struct {
    std::uint32_t from;
    char32_t to;
  } kRemaps[] = {
      {0x00, 0xFFFD}, {0x0D, 0x0D},   {0x80, 0x20AC}, {0x81, 0x81},   {0x82, 0x201A}, {0x83, 0x0192},
      {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030},
      {0x8A, 0x0160}, {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8D, 0x8D},   {0x8E, 0x017D}, {0x8F, 0x8F},
      {0x90, 0x90},   {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022},
      {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A},
      {0x9C, 0x0153}, {0x9D, 0x9D},   {0x9E, 0x017E}, {0x9F, 0x0178},
  };
  for (const auto& r : kRemaps) {
    if (r.from == n) {
      found = true;
      return r.to;
    }
  }
  found = false;
  return 0;
}

// Code points a numeric reference may not produce: they are dropped.
bool is_dropped(std::uint32_t n) {
  if ((n >= 0x1 && n <= 0x8) || n == 0xB || (n >= 0xE && n <= 0x1F) || (n >= 0x7F && n <= 0x9F)) return true;
  if (n >= 0xFDD0 && n <= 0xFDEF) return true;
  // The mask ignores the lowest bit and the plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  return (n & 0xFFFE) == 0xFFFE;  // U+xFFFE and U+xFFFF of every plane
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 folds upper case to lower, so "F" and "f" both give 15. The caller must have
  // checked is_hex first.
  return (c | 0x20) - 'a' + 10;
}

void append_numeric(std::string& out, std::uint64_t n) {
  bool found = false;
  // Remapping must come before the drop test, since 0x80 to 0x9F lie in a dropped range.
  if (n <= 0xFF) {
    char32_t to = remapped(static_cast<std::uint32_t>(n), found);
    if (found) {
      pytext::append_utf8(out, to);
      return;
    }
  }
  if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) {
    pytext::append_utf8(out, 0xFFFD);
    return;
  }
  if (is_dropped(static_cast<std::uint32_t>(n))) return;
  pytext::append_utf8(out, static_cast<char32_t>(n));
}

// A character that ends the run of a reference name.
bool ends_name(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';'; }

}  // namespace

const char* find_named_reference(std::string_view name) {
  const NamedReference* begin = kNamedReferences;
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  // The binary search relies on the table being sorted bytewise; an entry out of order could be
  // missed.
  const NamedReference* it =
      std::lower_bound(begin, end, name, [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

std::string unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t p = amp + 1;
    if (p < s.size() && s[p] == '#') {
      std::size_t q = p + 1;
      const bool hex = q < s.size() && (s[q] == 'x' || s[q] == 'X');
      if (hex) ++q;
      const std::size_t digits_start = q;
      std::uint64_t n = 0;
      // Once set, further digits are consumed but no longer added, so a long run cannot wrap n
      // round to a valid code point.
      bool huge = false;
      while (q < s.size() && (hex ? is_hex(s[q]) : is_digit(s[q]))) {
        if (!huge) {
          n = n * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex ? hex_value(s[q]) : s[q] - '0');
          if (n > 0x10FFFF) huge = true;  // stays beyond the range however many digits follow
        }
        ++q;
      }
      if (q == digits_start) {  // "&#" or "&#x" without digits is plain text
        out += '&';
        // Resumes just after the "&", so the "#" and what follows are copied as ordinary text.
        i = p;
        continue;
      }
      if (q < s.size() && s[q] == ';') ++q;
      // 0x110000 is one past the last code point, so an oversized value becomes U+FFFD.
      append_numeric(out, huge ? 0x110000 : n);
      i = q;
      continue;
    }
    // A name: 1 to 32 characters (code points) up to a delimiter, then an optional ";".
    std::size_t q = p;
    int count = 0;
    while (q < s.size() && count < 32 && !ends_name(s[q])) {
      std::size_t next = q;
      // Advances by whole code points, so the limit of 32 counts characters rather than bytes and
      // does not cut one in half.
      pytext::next_code_point(s, next);
      q = next;
      ++count;
    }
    if (count == 0) {
      out += '&';
      i = p;
      continue;
    }
    // The ";" becomes part of the name, because the table lists "amp;" and "amp" as separate
    // entries.
    if (q < s.size() && s[q] == ';') ++q;
    std::string_view name = s.substr(p, q - p);
    if (const char* value = find_named_reference(name)) {
      out += value;
    } else {
      // The longest listed prefix of at least two characters (only legacy names lack the ";").
      bool matched = false;
      // Starts one byte short, as the full name has already failed. "&notit;" tries "notit",
      // "noti", then "not", giving the not sign followed by "it;". A one-byte name skips the loop.
      for (std::size_t len = name.size() - 1; len >= 2 && len < name.size(); --len) {
        if (const char* v = find_named_reference(name.substr(0, len))) {
          out += v;
          out.append(name.substr(len));
          matched = true;
          break;
        }
      }
      // An unknown name is put back as written, including its ";" if there was one.
      if (!matched) {
        out += '&';
        out.append(name);
      }
    }
    i = q;
  }
  return out;
}

}  // namespace platform::html
