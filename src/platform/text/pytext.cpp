/*
 * Turns UTF-8 text into the strings Python would produce, makes outside text fit to show, and
 * reads and writes whole files through raw descriptors. Text work goes through decode_at, which
 * takes one sequence, moves the index forward and reports whether it was valid; stripping, repr,
 * line splitting, UTF-8 checks and repairs are loops around it. Functions that look only for ASCII
 * or lead bytes scan bytes directly. The file functions throw FileError with the errno value saved
 * before cleanup, and none leaves its descriptor open on the failures it reports.
 */
#include "platform/text/pytext.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pytext {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and advances i;
// an invalid byte decodes as itself with `ok` false (one byte consumed).
char32_t decode_at(std::string_view s, std::size_t& i, bool& ok) {
  // The caller must ensure i < s.size(), since the first byte is read unchecked. Bytes are taken
  // as unsigned so that values from 0x80 up compare and shift correctly.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char c = p[i];
  ok = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length. A smaller result is an overlong form: C0 80
  // decodes to 0, below 0x80, and is rejected.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ok = false;
    ++i;
    return c;
  }
  // A sequence cut off by the end of the text fails here, before the loop could read past the
  // view.
  if (i + len > n) {
    ok = false;
    ++i;
    return c;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = p[i + k];
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh on
      // the next call and a valid character after a broken one is not lost.
      ok = false;
      ++i;
      return c;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    ++i;
    return c;
  }
  i += len;
  return cp;
}

// str.isprintable() for one code point.
bool py_isprintable(char32_t cp) {
  // The plain space has category ZS, which the switch refuses, yet Python counts it as printable,
  // so it is answered first.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Takes the error number as an argument instead of reading errno, because callers run close or
// unlink first and those may overwrite it.
std::string errno_message(const std::string& what, const std::filesystem::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

mode_t current_umask() {
  // Reading the umask without changing it (umask() is process-wide and racy).
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal text after the six characters of "Umask:"; strtol skips the whitespace in
    // between.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
  }
  // Used when the status file can't be opened or has no such line.
  return 022;
}

// Returns false with errno still set by the failed write, which the callers read for their
// message. A short write is normal: the written part is dropped from the view and the loop goes on
// with the rest.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_line_break(char32_t cp) {
  switch (cp) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool py_isspace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case 0x0B: case 0x0C: case '\r':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string py_lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    bool ok;
    char32_t cp = decode_at(s, j, ok);
    // On an invalid byte cp holds the raw byte value, so a stray 0x85 or 0xA0 would pass as
    // whitespace without the ok test.
    if (!ok || !py_isspace(cp)) break;
    i = j;
  }
  return std::string(s.substr(i));
}

std::string py_rstrip(std::string_view s) {
  // Walk forwards, remembering where the trailing run of whitespace starts.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    bool ok;
    char32_t cp = decode_at(s, i, ok);
    // For "a b  " keep becomes 1 after "a" and 3 after "b", and the two last spaces leave it
    // there, so the result is "a b". A text of whitespace alone leaves it at 0 and yields an empty
    // string.
    if (!ok || !py_isspace(cp)) keep = i;
  }
  return std::string(s.substr(0, keep));
}

std::string py_strip(std::string_view s) { return py_rstrip(py_lstrip(s)); }

std::string py_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one. A text with
  // both kinds gets single quotes, and its inner single quotes are escaped below.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  char buf[16];
  std::size_t i = 0;
  while (i < s.size()) {
    bool ok;
    char32_t cp = decode_at(s, i, ok);
    if (!ok) {
      // Not text at all: show the raw byte (as Python shows surrogate escapes).
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp < 0x7F || py_isprintable(cp)) {
      append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += quote;
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    bool ok;
    char32_t cp = decode_at(s, i, ok);
    // The ok test keeps a stray raw byte 0x85 from counting as the line break U+0085.
    if (!ok || !is_line_break(cp)) continue;
    std::size_t end_of_break = i;
    // \r\n is one break, so the \n is consumed too. In "a\r\nb" the break starts at 1 and ends at
    // 3: the first line is "a", or "a\r\n" with keepends, and the next starts at "b".
    if (cp == '\r' && i < s.size() && s[i] == '\n') end_of_break = ++i;
    lines.emplace_back(s.substr(start, (keepends ? end_of_break : at) - start));
    start = end_of_break;
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Working on bytes is enough, since every byte of a multi-byte UTF-8 sequence is 0x80 or higher
  // and can't be mistaken for \r or \n. "a\r\nb\rc" becomes "a\nb\nc".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at \n alone once the newlines are unified, so a form feed or U+2028 stays inside its
// line, unlike in splitlines. Empty input gives no lines.
std::vector<std::string> read_lines(std::string_view s) {
  std::string text = universal_newlines(s);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return lines;
}

std::string py_float_str(double v) {
  // NaN and infinity must leave here, because their text has no exponent for the parsing below.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then Python's repr layout: positional when
  // the decimal exponent is in [-4, 16), scientific otherwise.
  char buf[64];
  // Gives a form such as "1.2345e+03". The sign is taken off, then the mantissa without its point
  // becomes digits "12345" and the exponent becomes 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int decpt = exp10 + 1;  // digits are 0.d1d2... x 10^decpt
  // The test is on decpt, one more than the exponent: 0.0001 has decpt -3 and stays positional,
  // 1e-05 has -4 and does not; 1e15 has 16 and stays, 1e16 has 17 and does not.
  if (decpt > -4 && decpt <= 16) {
    std::string out;
    if (decpt <= 0) {
      // The value is below 1: 0.001 has digits "1" and decpt -2, so two zeros go in between.
      out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      // No fraction digits: 10.0 has digits "1" and decpt 2, so one zero is filled in, and ".0"
      // keeps it looking like a float.
      out = digits + std::string(decpt - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits: "12345" with decpt 4 gives "1234.5".
      out = digits.substr(0, decpt) + "." + digits.substr(decpt);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char ebuf[16];
  // The exponent has at least two digits and always a sign, as in 1e-05 and 1e+16.
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  return sign + out + ebuf;
}

std::string money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::optional<std::size_t> utf8_error_offset(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    bool ok;
    decode_at(s, i, ok);
    if (!ok) return at;
  }
  return std::nullopt;
}

// On malformed text this can differ from the length of to_u32: a lone continuation byte counts as
// nothing here but becomes one U+FFFD there.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_code_points(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte that would start one code point too many, so the last kept sequence
      // is whole. With limit 2, "héllo" is cut at byte 3, giving "hé".
      if (n == limit) return std::string(s.substr(0, i));
      ++n;
    }
  }
  return std::string(s);
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  bool ok;
  char32_t cp = decode_at(s, i, ok);
  // A U+FFFD really present in the text gives the same result as a bad byte, so callers that must
  // tell them apart need utf8_error_offset.
  return ok ? cp : 0xFFFD;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each step consumes at least one byte, so the byte count is an upper bound for the code points.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(next_code_point(utf8, i));
  return out;
}

// Doesn't check the value: the caller must pass a code point up to U+10FFFF that is not a
// surrogate, or the bytes are not valid UTF-8. U+20AC takes the three-byte branch and gives E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) { return !utf8_error_offset(s).has_value(); }

namespace {

bool hides_text(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C || cp == 0xFEFF;
}

}  // namespace

std::string visible_text(std::string_view text, bool keep_line_breaks) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = pytext::next_code_point(text, i);
    // A carriage return is escaped even when line breaks are kept, since only \n and \t are
    // exempt.
    if (!hides_text(cp) || (keep_line_breaks && (cp == '\n' || cp == '\t'))) {
      pytext::append_utf8(out, cp);
      continue;
    }
    switch (cp) {
      // The continue in these cases goes on with the while loop, skipping the numeric escape
      // below.
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    char buf[16];
    // Two digits cover C0, DEL and C1. The other code points hides_text accepts are at most
    // 0xFEFF, so four digits suffice.
    if (cp < 0x100)
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

std::string printable(std::string_view text, std::size_t cap) {
  std::string out;
  if (text.size() > cap) {
    // text[cut] is a valid index because the text is longer than cap. Stepping back over
    // continuation bytes keeps a character whole: "aéb" with cap 2 points at the second byte of
    // "é", moves back to 1 and gives "a...". The dots come on top of cap.
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.assign(text.substr(0, cut)).append("...");
  } else {
    out.assign(text);
  }
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string to_valid_utf8(std::string_view s) {
  auto bad = utf8_error_offset(s);
  if (!bad) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  // Everything before the first bad byte is known to be valid and is copied in one piece; decoding
  // resumes at the bad byte.
  out.append(s.substr(0, *bad));
  std::size_t i = *bad;
  while (i < s.size()) {
    std::size_t start = i;
    bool ok;
    decode_at(s, i, ok);
    if (ok) {
      out.append(s.substr(start, i - start));
    } else {
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since building the message or closing a descriptor could change errno.
    int err = errno;
    throw FileError(errno_message("Cannot open", path, err), std::error_code(err, std::generic_category()));
  }
  struct stat st {};
  // The checks run on the open descriptor, not on the path, so they describe the very file that is
  // read even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw FileError(errno_message("Cannot read", path, err), std::error_code(err, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    throw FileError("Cannot read " + path.string() + ": not a regular file",
                    std::error_code(err, std::generic_category()));
  }
  // Refusing by size comes before the reserve below, which is therefore bounded by max_bytes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    throw FileError("Cannot read " + path.string() + ": the file is larger than " + std::to_string(max_bytes) +
                        " bytes",
                    std::error_code(EFBIG, std::generic_category()));
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileError(errno_message("Cannot read", path, err), std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      throw FileError("Cannot read " + path.string() + ": the file is larger than " + std::to_string(max_bytes) +
                          " bytes",
                      std::error_code(EFBIG, std::generic_category()));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

void atomic_write_file(const std::filesystem::path& path, std::string_view data,
                       std::optional<mode_t> mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file must be in the target's folder because rename works only within one file
  // system. mkostemp overwrites the X characters in this string, so tmpl afterwards holds the real
  // name used for cleanup and rename.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw FileError(errno_message("Cannot create a temporary file for", path, err),
                    std::error_code(err, std::generic_category()));
  }
  // Ends each failed step up to the flush: saves errno before close and unlink can change it,
  // removes the temporary file and throws, so no later step runs.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw FileError(errno_message(what, path, err), std::error_code(err, std::generic_category()));
  };
  mode_t bits;
  struct stat st {};
  if (mode) {
    // lstat doesn't follow a symlink, so a link at the path is not a regular file here and the
    // replacement gets the bits of a new file, not those of the link's target.
    bits = *mode;
  } else if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bits = st.st_mode & 07777;
  } else {
    // With a umask of 022 this gives 0644.
    bits = 0666 & ~current_umask();
  }
  // mkostemp creates the file with mode 0600, so the bits must be set explicitly; fchmod is not
  // subject to the umask.
  if (::fchmod(fd, bits) != 0) fail("Cannot set the mode of");
  if (!write_all(fd, data)) fail("Cannot write");
  // The data must reach the disk before the rename, or a crash could leave the name pointing at an
  // incomplete file.
  if (::fsync(fd) != 0) fail("Cannot flush");
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw FileError(errno_message("Cannot write", path, err), std::error_code(err, std::generic_category()));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw FileError(errno_message("Cannot replace", path, err), std::error_code(err, std::generic_category()));
  }
  // Make the rename itself durable; a failure here no longer risks the data.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool create_seed_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step, so of several callers racing for
  // the name only one succeeds. The mode is reduced by the umask, unlike in atomic_write_file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return false;
    throw FileError(errno_message("Cannot create", path, err), std::error_code(err, std::generic_category()));
  }
  // A half-written file is removed, because a later call would find it, return false and leave it
  // in place as if it were complete.
  if (!write_all(fd, data) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw FileError(errno_message("Cannot write", path, err), std::error_code(err, std::generic_category()));
  }
  ::close(fd);
  return true;
}

}  // namespace pytext
