#include "platform/text/name_fold.hpp"

#include <utf8proc.h>

#include <cstdlib>

namespace name_fold {

namespace {

bool ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// One pass of the fold; none where `s` is not UTF-8.
bool fold_once(std::string& s) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE |
                                                      UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_STRIPMARK);
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &mapped, options);
  if (n < 0) return false;
  s.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  return true;
}

}  // namespace

std::string folded(std::string_view name) {
  if (ascii(name)) return ascii_lowered(name);
  std::string out(name);
  // Twice: what one pass makes (a letter freed of its mark, say) may fold again.
  if (name.find('\0') != std::string_view::npos || !fold_once(out) || !fold_once(out)) return ascii_lowered(name);
  // The dotless i, which case folding keeps apart and upper-case tables map to I.
  for (std::size_t at = out.find("\xC4\xB1"); at != std::string::npos; at = out.find("\xC4\xB1", at))
    out.replace(at, 2, "i");
  return out;
}

bool same(std::string_view a, std::string_view b) {
  if (ascii(a) && ascii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
      const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
      if (x != y) return false;
    }
    return true;
  }
  return folded(a) == folded(b);
}

}  // namespace name_fold
