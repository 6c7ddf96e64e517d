#include "platform/text/tokenizer.hpp"

#include "platform/text/pytext.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <xxhash.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <type_traits>
#include <unordered_map>

namespace tokenizer {

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// Pieces up to this length are merged with the plain quadratic scan (fast for short pieces);
// longer ones with a heap, so a long run of one character class stays linear-logarithmic.
constexpr std::size_t kHeapMergeThreshold = 96;

// Slots of the per-thread cache of token-pair ranks (16 bytes each: fits a core's L2 cache).
constexpr unsigned kPairBits = 14;

// Pieces up to this length go through the per-thread cache of recent merges.
constexpr std::size_t kCacheMaxPiece = 64;
constexpr unsigned kCacheBits = 13;
// Bytes of the pieces and tokens those cache slots hold; when full, the cache starts over.
constexpr std::size_t kArenaBytes = std::size_t{1} << 20;

// A thread's caches start at a small size and take the sizes above once it has encoded this many
// bytes. Every fresh page of memory costs a page fault when first touched, and the full-size
// caches, spread over hundreds of pages that a short text touches at random, would cost a
// program that counts the tokens of one short text more than the encoding itself.
constexpr unsigned kSmallPairBits = 10;
constexpr unsigned kSmallCacheBits = 9;
constexpr std::size_t kSmallArenaBytes = std::size_t{1} << 15;
constexpr std::size_t kGrowAfterBytes = std::size_t{1} << 17;

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0x100000001b3ULL);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return mix(h ^ v);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid there.
// Follows the Unicode table of well-formed byte sequences (no overlongs, no surrogates).
inline std::size_t utf8_sequence_length(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// How many bytes of the invalid sequence at s[i] form one maximal subpart (replaced by one U+FFFD).
inline std::size_t invalid_subpart_length(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
    ++k;
    while (k <= need && i + k < n && s[i + k] >= 0x80 && s[i + k] <= 0xBF) ++k;
  }
  return k;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, s + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t len = utf8_sequence_length(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Appends the bytes of one base64 token to `out`; returns how many were appended.
std::size_t base64_append(std::string_view in, std::string& out) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::size_t before = out.size();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) throw TokenizerError("bad base64 text");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out.size() - before;
}

// The rank file is one flat JSON object of texts plus the "special_tokens" map; reading it with a
// general JSON library costs more than the rest of loading, so this small reader takes it apart.
class RankFileReader {
 public:
  explicit RankFileReader(std::string_view text) : s_(text) {}

  struct Contents {
    std::string pat_str;
    std::string bpe_ranks;
    std::vector<std::pair<std::string, std::uint64_t>> special_tokens;
    bool has_pat_str = false;
    bool has_bpe_ranks = false;
  };

  Contents read() {
    Contents c;
    skip_ws();
    expect('{');
    skip_ws();
    if (peek() == '}') return c;
    for (;;) {
      skip_ws();
      std::string key = string();
      skip_ws();
      expect(':');
      skip_ws();
      if (key == "pat_str") {
        c.pat_str = string();
        c.has_pat_str = true;
      } else if (key == "bpe_ranks") {
        c.bpe_ranks = string();
        c.has_bpe_ranks = true;
      } else if (key == "special_tokens") {
        expect('{');
        skip_ws();
        if (peek() == '}') {
          ++i_;
        } else {
          for (;;) {
            skip_ws();
            std::string name = string();
            skip_ws();
            expect(':');
            skip_ws();
            c.special_tokens.emplace_back(std::move(name), number());
            skip_ws();
            if (peek() == ',') {
              ++i_;
              continue;
            }
            expect('}');
            break;
          }
        }
      } else {
        throw TokenizerError("unexpected key \"" + key + "\"");
      }
      skip_ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      break;
    }
    skip_ws();
    if (i_ != s_.size()) throw TokenizerError("text after the JSON object");
    return c;
  }

 private:
  char peek() const {
    if (i_ >= s_.size()) throw TokenizerError("unexpected end of file");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c)
      throw TokenizerError(std::string("expected '") + c + "' at byte " + std::to_string(i_));
    ++i_;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  std::uint64_t number() {
    std::uint64_t v = 0;
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > 0xFFFFFFF0u) throw TokenizerError("token id too large");
      ++i_;
    }
    if (i_ == start)
      throw TokenizerError("expected a whole number at byte " + std::to_string(start));
    return v;
  }
  std::uint32_t hex4() {
    if (i_ + 4 > s_.size()) throw TokenizerError("unexpected end of file");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        throw TokenizerError("bad \\u escape");
    }
    return v;
  }
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      std::size_t stop = s_.find_first_of("\"\\", i_);
      if (stop == std::string_view::npos) throw TokenizerError("unterminated text");
      out.append(s_.data() + i_, stop - i_);
      i_ = stop + 1;
      if (s_[stop] == '"') return out;
      char e = peek();
      ++i_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            i_ += 2;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) throw TokenizerError("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            throw TokenizerError("lone surrogate escape");
          }
          pytext::append_utf8(out, cp);
          break;
        }
        default:
          throw TokenizerError("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The reference encoder's regular-expression engine uses newer Unicode tables than the PCRE2 on
// this system. These are the code points the reference counts in each property class and PCRE2
// does not (characters assigned after PCRE2's Unicode version), so the split pattern is widened
// with them and both engines cut text into the same pieces.
struct CodePointRange {
  char32_t first, last;
};
struct ClassSupplement {
  std::string_view property;
  std::vector<CodePointRange> ranges;
};

const std::vector<ClassSupplement>& class_supplements() {
  static const std::vector<ClassSupplement> table = {
      {"L", {{0x1C89, 0x1C8A},   {0xA7CB, 0xA7CD},   {0xA7DA, 0xA7DC},   {0x105C0, 0x105F3},
             {0x10D4A, 0x10D65}, {0x10D6F, 0x10D85}, {0x10EC2, 0x10EC4}, {0x1123F, 0x11240},
             {0x11380, 0x11389}, {0x1138B, 0x1138B}, {0x1138E, 0x1138E}, {0x11390, 0x113B5},
             {0x113B7, 0x113B7}, {0x113D1, 0x113D1}, {0x113D3, 0x113D3}, {0x11BC0, 0x11BE0},
             {0x11F02, 0x11F02}, {0x11F04, 0x11F10}, {0x11F12, 0x11F33}, {0x1342F, 0x1342F},
             {0x13441, 0x13446}, {0x13460, 0x143FA}, {0x16100, 0x1611D}, {0x16D40, 0x16D6C},
             {0x18CFF, 0x18CFF}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155}, {0x1DF25, 0x1DF2A},
             {0x1E030, 0x1E06D}, {0x1E4D0, 0x1E4EB}, {0x1E5D0, 0x1E5ED}, {0x1E5F0, 0x1E5F0},
             {0x2B739, 0x2B739}, {0x2EBF0, 0x2EE5D}, {0x31350, 0x323AF}}},
      {"N",
       {{0x10D40, 0x10D49},
        {0x116D0, 0x116E3},
        {0x11BF0, 0x11BF9},
        {0x11F50, 0x11F59},
        {0x16130, 0x16139},
        {0x16D70, 0x16D79},
        {0x1CCF0, 0x1CCF9},
        {0x1D2C0, 0x1D2D3},
        {0x1E4F0, 0x1E4F9},
        {0x1E5F1, 0x1E5FA}}},
      {"Lu",
       {{0x1C89, 0x1C89},
        {0xA7CB, 0xA7CC},
        {0xA7DA, 0xA7DA},
        {0xA7DC, 0xA7DC},
        {0x10D50, 0x10D65}}},
      {"Lm",
       {{0x10D4E, 0x10D4E},
        {0x10D6F, 0x10D6F},
        {0x16D40, 0x16D42},
        {0x16D6B, 0x16D6C},
        {0x1E030, 0x1E06D},
        {0x1E4EB, 0x1E4EB}}},
      {"Lo", {{0x295, 0x295},     {0x105C0, 0x105F3}, {0x10D4A, 0x10D4D}, {0x10D4F, 0x10D4F},
              {0x10EC2, 0x10EC4}, {0x1123F, 0x11240}, {0x11380, 0x11389}, {0x1138B, 0x1138B},
              {0x1138E, 0x1138E}, {0x11390, 0x113B5}, {0x113B7, 0x113B7}, {0x113D1, 0x113D1},
              {0x113D3, 0x113D3}, {0x11BC0, 0x11BE0}, {0x11F02, 0x11F02}, {0x11F04, 0x11F10},
              {0x11F12, 0x11F33}, {0x1342F, 0x1342F}, {0x13441, 0x13446}, {0x13460, 0x143FA},
              {0x16100, 0x1611D}, {0x16D43, 0x16D6A}, {0x18CFF, 0x18CFF}, {0x1B132, 0x1B132},
              {0x1B155, 0x1B155}, {0x1E4D0, 0x1E4EA}, {0x1E5D0, 0x1E5ED}, {0x1E5F0, 0x1E5F0},
              {0x2B739, 0x2B739}, {0x2EBF0, 0x2EE5D}, {0x31350, 0x323AF}}},
      {"M", {{0x897, 0x897},     {0xCF3, 0xCF3},     {0xECE, 0xECE},     {0x10D69, 0x10D6D},
             {0x10EFC, 0x10EFF}, {0x11241, 0x11241}, {0x113B8, 0x113C0}, {0x113C2, 0x113C2},
             {0x113C5, 0x113C5}, {0x113C7, 0x113CA}, {0x113CC, 0x113D0}, {0x113D2, 0x113D2},
             {0x113E1, 0x113E2}, {0x11F00, 0x11F01}, {0x11F03, 0x11F03}, {0x11F34, 0x11F3A},
             {0x11F3E, 0x11F42}, {0x11F5A, 0x11F5A}, {0x13440, 0x13440}, {0x13447, 0x13455},
             {0x1611E, 0x1612F}, {0x1E08F, 0x1E08F}, {0x1E4EC, 0x1E4EF}, {0x1E5EE, 0x1E5EF}}},
      {"Ll",
       {{0x1C8A, 0x1C8A},
        {0xA7CD, 0xA7CD},
        {0xA7DB, 0xA7DB},
        {0x10D70, 0x10D85},
        {0x1DF25, 0x1DF2A}}},
  };
  return table;
}

std::string class_additions(std::string_view property) {
  std::string out;
  char buf[40];
  for (const auto& s : class_supplements()) {
    if (s.property != property) continue;
    for (const auto& r : s.ranges) {
      if (r.first == r.last)
        std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r.first));
      else
        std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(r.first),
                      static_cast<unsigned>(r.last));
      out += buf;
    }
  }
  return out;
}

// Rewrites a split pattern for PCRE2: \p{..} classes take the supplements above, and U+180E
// (MONGOLIAN VOWEL SEPARATOR), which PCRE2 still counts as white space, is taken out of \s.
std::string adapt_pattern(std::string_view pat) {
  constexpr std::string_view kNotSpaceChar = "\\x{180E}";
  std::string out;
  out.reserve(pat.size() * 2);
  bool in_class = false, negated = false, class_has_space = false;
  std::size_t class_start = 0;
  std::size_t i = 0;
  while (i < pat.size()) {
    char c = pat[i];
    if (c == '\\' && i + 1 < pat.size()) {
      char e = pat[i + 1];
      if ((e == 'p' || e == 'P') && i + 2 < pat.size() && pat[i + 2] == '{') {
        std::size_t close = pat.find('}', i);
        if (close == std::string_view::npos) break;  // left for the compiler to report
        std::string_view escape = pat.substr(i, close + 1 - i);
        std::string additions =
            e == 'p' ? class_additions(pat.substr(i + 3, close - i - 3)) : std::string();
        if (additions.empty())
          out += escape;
        else if (in_class)
          out.append(escape).append(additions);
        else
          out.append("[").append(escape).append(additions).append("]");
        i = close + 1;
        continue;
      }
      if (e == 's') {
        if (!in_class)
          out.append("[^\\S").append(kNotSpaceChar).append("]");
        else {
          out += "\\s";
          if (negated) class_has_space = true;
        }
        i += 2;
        continue;
      }
      if (e == 'S' && !in_class) {
        out.append("[\\S").append(kNotSpaceChar).append("]");
        i += 2;
        continue;
      }
      out.append(pat.substr(i, 2));
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      class_start = out.size();
      out += '[';
      ++i;
      if (i < pat.size() && pat[i] == '^') {
        negated = true;
        out += '^';
        ++i;
      }
      if (i < pat.size() && pat[i] == ']') {  // a leading ']' is literal
        out += ']';
        ++i;
      }
      continue;
    }
    if (in_class && c == '[' && i + 1 < pat.size() &&
        pat[i + 1] == ':') {  // POSIX class, copied whole
      std::size_t close = pat.find(":]", i + 2);
      std::size_t end = close == std::string_view::npos ? pat.size() : close + 2;
      out.append(pat.substr(i, end - i));
      i = end;
      continue;
    }
    if (in_class && c == ']') {
      out += ']';
      if (negated && class_has_space) {
        // "not white space" must now also take U+180E.
        std::string cls = out.substr(class_start);
        out.resize(class_start);
        out.append("(?:").append(kNotSpaceChar).append("|").append(cls).append(")");
      }
      in_class = negated = class_has_space = false;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The rank table in the form the encoder uses, laid out so that it can be written to a file and
// mapped back as it is: a header, then the sections below, each 8-byte aligned. The cache beside
// the rank file holds this image. It is only ever written whole (temporary file, flushed to disk,
// renamed into place), so what can befall it is being stale, cut short, or written by another
// layout, or damaged on disk; its header names the JSON content it was built from (size and
// content hash, plus the file's identity and times when they had settled, so an unchanged JSON
// need not be read at all), the image size, a hash of itself with the small sections a load reads
// (split pattern, special tokens, byte ranks), and an XXH3 hash of every byte after the header.
// Every load checks that whole-image hash (XXH3 reads the few megabytes in a fraction of a
// millisecond), so one changed table entry means a rebuild, never wrong token counts.
struct ImageHeader {
  char magic[8];
  std::uint32_t layout;
  std::uint32_t byte_order;
  std::uint64_t json_size;
  std::uint64_t json_hash;
  // The JSON file's identity when the image was checked against its content; all zero when its
  // times were too recent to rule out a change within the same clock tick.
  std::uint64_t json_dev, json_ino, json_mtime_ns, json_ctime_ns;
  std::uint64_t image_size;
  std::uint64_t payload_hash;  // XXH3 of every byte after the header, checked on every load
  std::uint64_t capacity;      // hash slots, a power of two
  std::uint64_t rank_count;    // ordinary ranks
  std::uint64_t rank_limit;    // highest rank + 1
  std::uint64_t bytes_size;    // token bytes, in rank order
  std::uint64_t pattern_size;
  std::uint64_t specials_size;  // records of (u32 id, u32 length, text), each padded to 4 bytes
  std::uint64_t header_hash;    // of the fields above and the sections from the pattern on
  std::uint64_t reserved;
};
static_assert(sizeof(ImageHeader) == 144);

constexpr char kImageMagic[8] = {'Z', 'T', 'K', 'R', 'A', 'N', 'K', '\n'};
constexpr std::uint32_t kImageLayout = 6;

// A filter over the tokens' hashes, two bits per token in one 64-bit word: 256 KiB, small enough
// to stay in a core's cache, so most lookups of byte sequences that are no token (the common case
// when merging text in non-Latin scripts) end without touching the large hash table.
constexpr std::size_t kFilterWordBits = 15;
constexpr std::size_t kFilterWords = std::size_t{1} << kFilterWordBits;
inline std::size_t filter_word(std::uint64_t h) {
  return (h >> 40) & (kFilterWords - 1);
}
inline std::uint64_t filter_bits(std::uint64_t h) {
  return (std::uint64_t{1} << ((h >> 55) & 63)) | (std::uint64_t{1} << ((h >> 20) & 63));
}
constexpr std::uint32_t kByteOrderMark = 0x01020304;

// A hash slot is four bytes: the token's rank in the low bits and, above it, as many high bits of
// the token's hash as the ranks leave room for, so that most probes are decided without touching
// the token's bytes. All ones is an empty slot (its rank field is no rank). Small slots keep the
// table small to map, to check on every load and to probe.
using ImageSlot = std::uint32_t;
constexpr ImageSlot kEmptySlot = ~ImageSlot{0};
struct SlotCoding {
  std::uint32_t rank_mask = 0;  // the rank's bits: the fewest that hold every rank and all ones
  explicit SlotCoding(std::uint64_t rank_limit) {
    unsigned bits = 1;
    while (bits < 32 && (std::uint64_t{1} << bits) <= rank_limit) ++bits;
    rank_mask = bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
  }
  std::uint32_t tag(std::uint64_t h) const { return static_cast<std::uint32_t>(h >> 32) & ~rank_mask; }
  ImageSlot slot(std::uint64_t h, std::uint32_t rank) const { return tag(h) | rank; }
};

constexpr std::size_t align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

// Where each section starts, from the sizes in the header; nullopt when they do not add up.
struct ImageLayout {
  std::size_t slots, filter, two_byte, rank_offsets, bytes, pattern, specials, byte_ranks, end;
};
std::optional<ImageLayout> layout_of(const ImageHeader& h) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;  // offsets are 32-bit
  if (h.capacity == 0 || (h.capacity & (h.capacity - 1)) != 0 || h.capacity > kLimit ||
      h.rank_limit == 0 || h.rank_limit >= kLimit - 1 || h.rank_count > h.rank_limit ||
      h.bytes_size >= kLimit || h.pattern_size > kLimit || h.specials_size > kLimit)
    return std::nullopt;
  ImageLayout l{};
  l.slots = sizeof(ImageHeader);
  l.filter = l.slots + align8(h.capacity * sizeof(ImageSlot));
  l.two_byte = l.filter + kFilterWords * sizeof(std::uint64_t);
  l.rank_offsets = l.two_byte + 65536 * sizeof(std::uint32_t);
  l.bytes = l.rank_offsets + align8((h.rank_limit + 1) * sizeof(std::uint32_t));
  l.pattern = l.bytes + align8(h.bytes_size);
  l.specials = l.pattern + align8(h.pattern_size);
  l.byte_ranks = l.specials + align8(h.specials_size);
  l.end = l.byte_ranks + 256 * sizeof(std::uint32_t);
  return l;
}

// A fast 64-bit checksum: four independent lanes, so it runs near memory speed.
std::uint64_t content_hash(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  const std::size_t total = n;
  std::uint64_t lane[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                           0x082EFA98EC4E6C89ULL};
  while (n >= 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t v;
      std::memcpy(&v, p + 8 * k, 8);
      lane[k] = (lane[k] ^ v) * 0x9E3779B97F4A7C15ULL;
      lane[k] = (lane[k] << 31) | (lane[k] >> 33);
    }
    p += 32;
    n -= 32;
  }
  std::uint64_t h = hash_bytes(p, n) ^ (total * 0x100000001b3ULL);
  for (int k = 0; k < 4; ++k) h = mix(h ^ lane[k]);
  return h;
}

// Hash of the header's fields before `header_hash` and of the image's tail (pattern, special
// tokens, byte ranks): the small parts that a load reads.
std::uint64_t header_hash_of(const ImageHeader& h, const char* image, const ImageLayout& l) {
  const std::uint64_t head = content_hash(&h, offsetof(ImageHeader, header_hash));
  const std::uint64_t tail = content_hash(image + l.pattern, l.end - l.pattern);
  return mix(head ^ (tail * 0x9E3779B97F4A7C15ULL));
}

// A read-only mapping of a whole file, unmapped when dropped.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  // Maps a regular file; false when there is none to map. Links are followed only when asked;
  // `populate` maps every page at once (for a file about to be read whole).
  bool open(const std::filesystem::path& path, bool no_links = true, bool populate = false) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_links ? O_NOFOLLOW : 0));
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (ok) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                       MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
      if (p != MAP_FAILED) {
        data_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
        dev_ = static_cast<std::uint64_t>(st.st_dev);
        ino_ = static_cast<std::uint64_t>(st.st_ino);
      }
    }
    ::close(fd);
    return data_ != nullptr;
  }
  const char* data() const { return static_cast<const char*>(data_); }
  std::size_t size() const { return size_; }
  // Whether `fd` is the very file that is mapped.
  bool is_file(int fd) const {
    struct stat st {};
    return data_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == dev_ &&
           static_cast<std::uint64_t>(st.st_ino) == ino_ &&
           static_cast<std::size_t>(st.st_size) == size_;
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t dev_ = 0, ino_ = 0;
};

constexpr std::uint64_t kMaxRankFile = 256u << 20;

// Which file the rank file is and when it last changed. The change time cannot be set from user
// space, and any write, rename or replacement moves it, so an equal stamp means the same content
// as long as the stamp was taken when the file's times lay clearly in the past (see settled()).
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
  bool empty() const { return *this == FileStamp{}; }
};

// The rank file's stamp; throws TokenizerError when it is missing, not a regular file or huge.
FileStamp stat_rank_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw TokenizerError("Tokenizer rank file not found: " + path.string());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRankFile)
    throw TokenizerError("Tokenizer rank file is too large: " + path.string());
  auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// A stamp may stand for the content read under it only when the file's times are a few seconds
// old: a change within the same tick of a coarse file-system clock would otherwise leave the
// stamp as it was.
bool settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t now_ns =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  constexpr std::uint64_t kMargin = 3000000000u;
  const std::uint64_t latest = std::max(stamp.mtime_ns, stamp.ctime_ns);
  return latest + kMargin < now_ns;
}

// Maps the rank file (a regular file of sane size); throws TokenizerError when there is none.
std::string_view map_rank_file(const std::filesystem::path& path, Mapping& mapping) {
  const FileStamp stamp = stat_rank_file(path);
  if (stamp.size == 0) return {};
  if (!mapping.open(path, false, true))
    throw TokenizerError("Cannot read tokenizer rank file: " + path.string());
  if (mapping.size() > kMaxRankFile)
    throw TokenizerError("Tokenizer rank file is too large: " + path.string());
  return {mapping.data(), mapping.size()};
}

std::filesystem::path cache_path_for(const std::filesystem::path& rank_file) {
  std::filesystem::path p = rank_file;
  p += ".cache";
  return p;
}

// Writes the image beside the rank file under a temporary name and renames it into place, so
// processes starting at the same time see either no cache or a whole one. Failing to write
// (a read-only folder) only means the next process builds the table again.
void write_cache(const std::filesystem::path& path, std::string_view image) {
  std::random_device rd;
  std::filesystem::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < image.size()) {
    ssize_t w = ::write(fd, image.data() + done, image.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  // On disk before it is renamed into place: after a crash the cache is the old one or this one,
  // never a file of the right size with blocks that were not written yet.
  bool ok = done == image.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::atomic<std::uint64_t> next_encoding_serial{1};

}  // namespace

struct Encoding::Impl {
  using Slot = ImageSlot;

  std::uint64_t serial = next_encoding_serial.fetch_add(1);
  // The table image: built here (owned) or mapped from the cache file.
  std::string owned;
  Mapping mapping;
  const char* bytes = nullptr;                // every token's bytes, back to back in rank order
  std::size_t bytes_size = 0;
  const std::uint32_t* rank_offset = nullptr;  // rank r is bytes [rank_offset[r], rank_offset[r+1])
  std::size_t rank_limit = 0;
  std::size_t ranks = 0;
  const Slot* slots = nullptr;
  SlotCoding slot_coding{1};
  std::uint64_t mask = 0;
  const std::uint64_t* filter = nullptr;         // kFilterWords words, see filter_bits
  const std::uint32_t* two_byte_rank = nullptr;  // 65536 entries: every merge starts with byte pairs
  std::array<std::uint32_t, 256> byte_rank{};     // every merge starts from single bytes
  std::unordered_map<std::uint32_t, std::string> special_by_id;
  // The table's pattern as written, and the same pattern widened for the characters PCRE2's
  // Unicode tables do not know (see adapt_pattern). Both cut text without such characters
  // identically; the plain one is several times faster, so it serves all other text.
  //
  // A pattern is matched by PCRE2's interpreter until the texts it has split add up to enough
  // bytes for its JIT compilation (about half a millisecond) to pay; a program that counts the
  // tokens of one short text never pays for it.
  struct SplitPattern {
    pcre2_code* code = nullptr;  // interpreted
    mutable std::once_flag jit_once;
    mutable std::atomic<bool> jit_done{false};
    mutable pcre2_code* jit_code = nullptr;  // a JIT-compiled copy; null until made or where JIT fails
    mutable std::atomic<std::size_t> interpreted_bytes{0};
    ~SplitPattern() {
      if (code) pcre2_code_free(code);
      if (jit_code) pcre2_code_free(jit_code);
    }
  };
  SplitPattern plain;
  // The widened pattern is compiled the first time a text needs it (few do), not at load.
  std::string widened_pattern;  // empty when the plain pattern needs no widening
  mutable SplitPattern widened;
  mutable std::once_flag widened_once;
  // Bit set over code points (texts holding one need `widened`), in two levels so that only the
  // few 4096-code-point blocks holding such characters take memory: 0 in `widened_block` = none,
  // else the block's 64 words start at (value - 1) * 64 in `widened_bits`.
  std::array<std::uint8_t, 0x110> widened_block{};
  std::vector<std::uint64_t> widened_bits;
  bool is_widened_char(char32_t cp) const {
    if (cp >= 0x110000) return false;
    const std::uint8_t block = widened_block[cp >> 12];
    return block != 0 &&
           ((widened_bits[(block - 1u) * 64u + ((cp >> 6) & 63u)] >> (cp & 63u)) & 1u) != 0;
  }


  bool needs_widened(std::string_view text) const;
  const SplitPattern& widened_split() const;
  // The JIT-compiled form of `p` for a text of `n` bytes, or null to use the interpreter.
  const pcre2_code* jit_code_for(const SplitPattern& p, std::size_t n) const;

  // The checks on the slot's rank, the offsets and the probe count cost next to nothing and keep
  // every read inside the table whatever a mapped cache holds.
  std::uint32_t find(const char* p, std::size_t n, std::uint64_t h) const {
    const std::uint64_t bits = filter_bits(h);
    if ((filter[filter_word(h)] & bits) != bits) return kNoRank;
    std::uint64_t i = h & mask;
    const std::uint32_t rank_mask = slot_coding.rank_mask;
    const std::uint32_t tag = slot_coding.tag(h);
    for (std::uint64_t probes = 0; probes <= mask; ++probes) {
      const Slot s = slots[i];
      if (s == kEmptySlot) return kNoRank;
      const std::uint32_t rank = s & rank_mask;
      if ((s & ~rank_mask) == tag && rank < rank_limit) {
        const std::uint32_t end = rank_offset[rank + 1];
        if (end - rank_offset[rank] == n && end <= bytes_size &&
            std::memcmp(bytes + (end - n), p, n) == 0)
          return rank;
      }
      i = (i + 1) & mask;
    }
    return kNoRank;
  }
  std::uint32_t find(const char* p, std::size_t n) const { return find(p, n, hash_bytes(p, n)); }

  std::uint32_t rank_of_part(std::string_view piece, std::size_t begin, std::size_t end) const {
    std::uint32_t r = find(piece.data() + begin, end - begin);
    if (r == kNoRank) throw TokenizerError("rank table lacks a byte sequence the merge produced");
    return r;
  }

  // Points the views into an image whose layout was checked and reads its small parts (byte
  // ranks, special tokens, split pattern). Returns what is wrong with the table, or nothing.
  std::optional<std::string> attach(const char* image, const ImageHeader& h, const ImageLayout& l);

  void merge_simple(std::string_view piece, std::vector<std::uint32_t>& out) const;
  void merge_heap(std::string_view piece, std::vector<std::uint32_t>& out) const;
  void encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const;
};

namespace {

// An array of trivially copyable slots whose all-zero state means empty, taken from calloc: a large
// one comes as fresh pages from the system, so nothing is written up front and a page is touched
// only once a slot on it is used (a short text touches a few).
template <class T>
class ZeroedArray {
 public:
  void reset(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    data_.reset(static_cast<T*>(std::calloc(n, sizeof(T))));
    if (!data_) throw TokenizerError("out of memory for the encoder's caches");
  }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
};

// Per-thread matching state and caches, rebuilt when a thread switches to another encoding. The
// caches are set up on first use and start empty without being written, so the first encode in a
// process pays only for what it touches.
struct ThreadState {
  std::uint64_t serial = 0;
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  // Recent merges of short pieces. A slot names a record in `arena` (the piece's bytes, then its
  // tokens); size 0 = empty. When the arena is full, the cache starts over.
  struct CacheSlot {
    std::uint64_t hash;
    std::uint32_t offset;
    std::uint16_t size;   // piece bytes
    std::uint16_t count;  // tokens
  };
  ZeroedArray<CacheSlot> cache;
  std::size_t cache_mask = 0;
  std::vector<char> arena;  // capacity arena_limit, reserved (not written) up front
  std::size_t arena_limit = 0;

  // Ranks of concatenated token pairs already looked up, keyed by the two tokens' ranks. The
  // rank table is far larger than the processor's caches, so nearly every lookup in it waits for
  // memory; the same pairs recur within and across pieces, and this small table stays cached.
  // The key is stored complemented so that a zeroed slot (key all ones: no rank is 2^32 - 1)
  // matches no pair.
  struct PairSlot {
    std::uint64_t inverted_key;  // ~((left rank << 32) | right rank)
    std::uint32_t rank;
    std::uint32_t unused;
  };
  ZeroedArray<PairSlot> pairs;
  unsigned pair_shift = 64;  // 64 - log2 of the slots
  std::size_t encoded_bytes = 0;
  bool grown = false;

  // Scratch of the merges, reused so a piece costs no allocation.
  struct Part {
    std::uint32_t start;      // first byte of the part in the piece
    std::uint32_t token;      // rank of the part's bytes
    std::uint32_t pair_rank;  // rank of this part joined with the next, kNoRank if none
  };
  std::vector<Part> parts;
  std::vector<std::uint32_t> rank, token, next, prev;
  std::vector<std::uint64_t> heap;

  // The stack JIT-compiled matching runs on, made when first needed; false when it cannot be had
  // (the interpreter then serves).
  bool ensure_jit_stack() {
    if (!jit_stack) {
      jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
      if (jit_stack) pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
    }
    return jit_stack != nullptr;
  }

  void release() {
    if (match_data) pcre2_match_data_free(match_data);
    if (match_context) pcre2_match_context_free(match_context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    match_data = nullptr;
    match_context = nullptr;
    jit_stack = nullptr;
  }
  ~ThreadState() { release(); }

  void bind(const Encoding::Impl& impl) {
    if (serial == impl.serial) return;
    release();
    serial = 0;
    match_data = pcre2_match_data_create(4, nullptr);  // only the whole match is read
    match_context = pcre2_match_context_create(nullptr);
    if (!match_data || !match_context) throw TokenizerError("out of memory for the split pattern");
    size_caches(kSmallPairBits, kSmallCacheBits, kSmallArenaBytes);
    encoded_bytes = 0;
    grown = false;
    serial = impl.serial;
  }

  // Empty caches of the given sizes.
  void size_caches(unsigned pair_bits, unsigned cache_bits, std::size_t arena_bytes) {
    pairs.reset(std::size_t{1} << pair_bits);
    pair_shift = 64 - pair_bits;
    cache.reset(std::size_t{1} << cache_bits);
    cache_mask = (std::size_t{1} << cache_bits) - 1;
    arena = std::vector<char>();
    arena.reserve(arena_bytes);
    arena_limit = arena_bytes;
  }

  // Counts a text about to be encoded; the caches take their full size once enough was.
  void note_text(std::size_t n) {
    encoded_bytes += n;
    if (!grown && encoded_bytes >= kGrowAfterBytes) {
      size_caches(kPairBits, kCacheBits, kArenaBytes);
      grown = true;
    }
  }

  PairSlot& pair_slot(std::uint64_t key) {
    return pairs[(key * 0x9E3779B97F4A7C15ULL) >> pair_shift];
  }

  // The cached tokens of `piece` (hash `h`) appended to `out`; false when not cached.
  bool cached(std::string_view piece, std::uint64_t h, std::vector<std::uint32_t>& out) {
    const CacheSlot& slot = cache[(h >> 17) & cache_mask];
    if (slot.size != piece.size() || slot.hash != h ||
        std::memcmp(arena.data() + slot.offset, piece.data(), piece.size()) != 0)
      return false;
    const std::size_t before = out.size();
    out.resize(before + slot.count);
    std::memcpy(out.data() + before, arena.data() + slot.offset + slot.size,
                slot.count * sizeof(std::uint32_t));
    return true;
  }

  void remember(std::string_view piece, std::uint64_t h, const std::uint32_t* tokens,
                std::size_t count) {
    const std::size_t need = piece.size() + count * sizeof(std::uint32_t);
    if (arena.size() + need > arena_limit) {
      std::memset(&cache[0], 0, (cache_mask + 1) * sizeof(CacheSlot));
      arena.clear();
    }
    CacheSlot& slot = cache[(h >> 17) & cache_mask];
    slot.hash = h;
    slot.offset = static_cast<std::uint32_t>(arena.size());
    slot.size = static_cast<std::uint16_t>(piece.size());
    slot.count = static_cast<std::uint16_t>(count);
    arena.insert(arena.end(), piece.begin(), piece.end());
    const auto* raw = reinterpret_cast<const char*>(tokens);
    arena.insert(arena.end(), raw, raw + count * sizeof(std::uint32_t));
  }
};

thread_local ThreadState thread_state;

}  // namespace

bool Encoding::Impl::needs_widened(std::string_view text) const {
  // Only characters of three bytes or more can be in the set (U+088F is the lowest).
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, s + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0xE0) {
      i += c < 0x80 ? 1 : 2;
      continue;
    }
    char32_t cp;
    if (c < 0xF0) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      i += 4;
    }
    if (is_widened_char(cp)) return true;
  }
  return false;
}

namespace {

// Rank of the token that joins two adjacent parts (left token `a` over bytes [begin, mid), right
// token `b` over [mid, end)), through the thread's pair cache.
inline std::uint32_t joined_rank(const Encoding::Impl& impl, ThreadState& ts, const char* piece,
                                 std::uint32_t begin, std::uint32_t end, std::uint32_t a,
                                 std::uint32_t b) {
  const std::uint64_t key = (std::uint64_t{a} << 32) | b;
  ThreadState::PairSlot& slot = ts.pair_slot(key);
  if (slot.inverted_key == ~key) return slot.rank;
  const std::uint32_t r = impl.find(piece + begin, end - begin);
  slot.inverted_key = ~key;
  slot.rank = r;
  return r;
}

}  // namespace

void Encoding::Impl::merge_simple(std::string_view piece, std::vector<std::uint32_t>& out) const {
  // Parts are kept at the byte position where they start: pair_rank[i] is the rank of part i
  // joined with the next one (kNoRank when there is none or part i was merged away), token[i] the
  // rank of part i itself, so pair ranks come from the pair cache and the result needs no further
  // lookups. The lowest pair rank is found by a scan over the flat array, leftmost on ties,
  // exactly as the reference merge does; for short pieces this beats any heap, and nothing moves.
  ThreadState& ts = thread_state;
  const std::size_t n = piece.size();
  for (auto* scratch : {&ts.rank, &ts.token, &ts.next, &ts.prev})
    if (scratch->size() < n + 1) scratch->resize(n + 1);
  std::uint32_t* pair_rank = ts.rank.data();
  std::uint32_t* token = ts.token.data();
  std::uint32_t* next = ts.next.data();
  std::uint32_t* prev = ts.prev.data();
  const auto* b = reinterpret_cast<const unsigned char*>(piece.data());
  for (std::size_t i = 0; i + 1 < n; ++i) {
    pair_rank[i] = two_byte_rank[(b[i] << 8) | b[i + 1]];
    token[i] = byte_rank[b[i]];
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i - 1);  // unused at 0
  }
  pair_rank[n - 1] = kNoRank;
  token[n - 1] = byte_rank[b[n - 1]];
  next[n - 1] = static_cast<std::uint32_t>(n);
  prev[n - 1] = static_cast<std::uint32_t>(n - 2);
  next[n] = static_cast<std::uint32_t>(n);
  for (;;) {
    std::uint32_t min_rank = kNoRank;
    std::size_t i = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
      if (pair_rank[k] < min_rank) {
        min_rank = pair_rank[k];
        i = k;
      }
    }
    if (min_rank == kNoRank) break;
    const std::uint32_t j = next[i];
    const std::uint32_t after = next[j];
    token[i] = min_rank;
    pair_rank[j] = kNoRank;
    next[i] = after;
    if (after < n) {
      prev[after] = static_cast<std::uint32_t>(i);
      pair_rank[i] = joined_rank(*this, ts, piece.data(), static_cast<std::uint32_t>(i),
                                 next[after], min_rank, token[after]);
    } else {
      pair_rank[i] = kNoRank;
    }
    if (i > 0) {
      const std::uint32_t p = prev[i];
      pair_rank[p] = joined_rank(*this, ts, piece.data(), p, after, token[p], min_rank);
    }
  }
  for (std::size_t i = 0; i < n; i = next[i]) out.push_back(token[i]);
}

void Encoding::Impl::merge_heap(std::string_view piece, std::vector<std::uint32_t>& out) const {
  // Parts are a linked list over the byte positions where a part starts; the heap holds
  // (pair rank, start) so ties go to the leftmost pair, as in the scan. Outdated entries are
  // skipped when popped.
  ThreadState& ts = thread_state;
  const std::size_t n = piece.size();
  if (ts.parts.size() < n + 1) ts.parts.resize(n + 1);
  for (auto* scratch : {&ts.next, &ts.prev})
    if (scratch->size() < n + 1) scratch->resize(n + 1);
  ThreadState::Part* parts = ts.parts.data();  // indexed by start; start = alive flag
  std::uint32_t* next = ts.next.data();
  std::uint32_t* prev = ts.prev.data();
  auto& heap = ts.heap;
  heap.clear();
  const auto* b = reinterpret_cast<const unsigned char*>(piece.data());
  constexpr std::uint32_t kGone = kNoRank;
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
    parts[i] = {i, byte_rank[b[i]], i + 1 < n ? two_byte_rank[(b[i] << 8) | b[i + 1]] : kNoRank};
    if (parts[i].pair_rank != kNoRank)
      heap.push_back((static_cast<std::uint64_t>(parts[i].pair_rank) << 32) | i);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  auto join_at = [&](std::uint32_t i) -> std::uint32_t {
    const std::uint32_t j = next[i];
    if (j >= n) return kNoRank;
    return joined_rank(*this, ts, piece.data(), i, next[j], parts[i].token, parts[j].token);
  };
  auto push = [&](std::uint32_t i) {
    if (parts[i].pair_rank == kNoRank) return;
    heap.push_back((static_cast<std::uint64_t>(parts[i].pair_rank) << 32) | i);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto r = static_cast<std::uint32_t>(top >> 32);
    const auto i = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
    if (parts[i].start == kGone || parts[i].pair_rank != r) continue;
    const std::uint32_t j = next[i];
    parts[j].start = kGone;
    parts[i].token = r;
    next[i] = next[j];
    if (next[j] < n) prev[next[j]] = i;
    parts[i].pair_rank = join_at(i);
    push(i);
    if (i > 0) {
      const std::uint32_t p = prev[i];
      parts[p].pair_rank = join_at(p);
      push(p);
    }
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) out.push_back(parts[i].token);
}

void Encoding::Impl::encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const {
  std::uint64_t h = hash_bytes(piece.data(), piece.size());
  std::uint32_t whole = find(piece.data(), piece.size(), h);
  if (whole != kNoRank) {
    out.push_back(whole);
    return;
  }
  if (piece.size() > kCacheMaxPiece) {
    if (piece.size() > kHeapMergeThreshold)
      merge_heap(piece, out);
    else
      merge_simple(piece, out);
    return;
  }
  ThreadState& ts = thread_state;
  if (ts.cached(piece, h, out)) return;
  const std::size_t before = out.size();
  merge_simple(piece, out);
  ts.remember(piece, h, out.data() + before, out.size() - before);
}

namespace {

// Parses the rank file and lays out the table image. Throws TokenizerError with the reason.
std::string build_image(std::string_view json, std::uint64_t json_hash) {
  RankFileReader::Contents doc = RankFileReader(json).read();
  if (!doc.has_pat_str || !doc.has_bpe_ranks)
    throw TokenizerError("expected an object with the texts \"pat_str\" and \"bpe_ranks\"");

  // "bpe_ranks": lines of "<label> <first rank> <base64 token> <base64 token> ...", ranks
  // consecutive.
  const std::string& ranks_text = doc.bpe_ranks;
  std::string decoded;
  decoded.reserve(ranks_text.size() * 3 / 4);
  std::vector<std::uint32_t> token_rank, token_offset;
  std::uint32_t max_rank = 0;
  std::size_t pos = 0;
  while (pos < ranks_text.size()) {
    std::size_t eol = ranks_text.find('\n', pos);
    if (eol == std::string::npos) eol = ranks_text.size();
    std::string_view line(ranks_text.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) throw TokenizerError("a rank line without a first rank");
    std::size_t sp2 = line.find(' ', sp1 + 1);
    std::string_view first = line.substr(
        sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
    std::uint64_t rank = 0;
    if (first.empty()) throw TokenizerError("a rank line without a first rank");
    for (char c : first) {
      if (c < '0' || c > '9') throw TokenizerError("a rank that is not a number");
      rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
      if (rank > 0xFFFFFFF0u) throw TokenizerError("a rank that is too large");
    }
    std::size_t p = sp2;
    while (p != std::string_view::npos && p < line.size()) {
      std::size_t q = line.find(' ', p + 1);
      std::string_view token =
          line.substr(p + 1, q == std::string_view::npos ? std::string_view::npos : q - p - 1);
      p = q;
      if (token.empty()) continue;
      if (rank > 0xFFFFFFF0u) throw TokenizerError("a rank that is too large");
      auto offset = static_cast<std::uint32_t>(decoded.size());
      if (base64_append(token, decoded) == 0) throw TokenizerError("an empty token");
      token_rank.push_back(static_cast<std::uint32_t>(rank));
      token_offset.push_back(offset);
      max_rank = std::max(max_rank, static_cast<std::uint32_t>(rank));
      ++rank;
    }
  }
  if (token_rank.empty()) throw TokenizerError("no ranks");
  if (decoded.size() >= (std::uint64_t{1} << 32)) throw TokenizerError("rank table too large");
  token_offset.push_back(static_cast<std::uint32_t>(decoded.size()));
  const std::size_t count = token_rank.size();

  ImageHeader h{};
  std::memcpy(h.magic, kImageMagic, sizeof h.magic);
  h.layout = kImageLayout;
  h.byte_order = kByteOrderMark;
  h.json_size = json.size();
  h.json_hash = json_hash;
  h.capacity = 1;
  while (h.capacity < count * 2) h.capacity <<= 1;
  h.rank_count = count;
  h.rank_limit = std::uint64_t{max_rank} + 1;
  h.bytes_size = decoded.size();
  h.pattern_size = doc.pat_str.size();
  for (const auto& [text, id] : doc.special_tokens) h.specials_size += 8 + ((text.size() + 3) & ~std::size_t{3});
  const std::optional<ImageLayout> l = layout_of(h);
  if (!l) throw TokenizerError("rank table too large");
  h.image_size = l->end;

  std::string image(l->end, '\0');
  char* base = image.data();
  auto* rank_offset = reinterpret_cast<std::uint32_t*>(base + l->rank_offsets);
  auto* slots = reinterpret_cast<ImageSlot*>(base + l->slots);
  auto* two_byte = reinterpret_cast<std::uint32_t*>(base + l->two_byte);
  auto* filter = reinterpret_cast<std::uint64_t*>(base + l->filter);
  char* bytes = base + l->bytes;

  // Token bytes in rank order; a rank given twice is an error, a rank never given is empty.
  for (std::uint64_t i = 0; i < h.capacity; ++i) slots[i] = kEmptySlot;
  const SlotCoding coding(h.rank_limit);
  std::vector<std::uint32_t> by_rank(h.rank_limit, kNoRank);
  for (std::size_t k = 0; k < count; ++k) {
    if (by_rank[token_rank[k]] != kNoRank)
      throw TokenizerError("rank " + std::to_string(token_rank[k]) + " given twice");
    by_rank[token_rank[k]] = static_cast<std::uint32_t>(k);
  }
  std::uint32_t at = 0;
  for (std::size_t r = 0; r < h.rank_limit; ++r) {
    rank_offset[r] = at;
    std::uint32_t k = by_rank[r];
    if (k == kNoRank) continue;
    std::uint32_t len = token_offset[k + 1] - token_offset[k];
    std::memcpy(bytes + at, decoded.data() + token_offset[k], len);
    at += len;
  }
  rank_offset[h.rank_limit] = at;

  // Hash first, then insert while prefetching the slots a few entries ahead: the table is far
  // larger than the caches, and waiting for each slot in turn would dominate the build time.
  std::vector<std::uint64_t> hashes(h.rank_limit);
  for (std::size_t r = 0; r < h.rank_limit; ++r)
    hashes[r] = hash_bytes(bytes + rank_offset[r], rank_offset[r + 1] - rank_offset[r]);
  const std::uint64_t mask = h.capacity - 1;
  constexpr std::size_t kAhead = 16;
  for (std::size_t r = 0; r < h.rank_limit; ++r) {
    if (r + kAhead < h.rank_limit) __builtin_prefetch(&slots[hashes[r + kAhead] & mask], 1);
    const std::uint32_t offset = rank_offset[r], length = rank_offset[r + 1] - offset;
    if (length == 0) continue;
    std::uint64_t i = hashes[r] & mask;
    while (slots[i] != kEmptySlot) {
      const std::uint32_t other_rank = slots[i] & coding.rank_mask;
      const std::uint32_t other = rank_offset[other_rank];
      if (rank_offset[other_rank + 1] - other == length &&
          std::memcmp(bytes + other, bytes + offset, length) == 0)
        throw TokenizerError("duplicate token in rank table");
      i = (i + 1) & mask;
    }
    slots[i] = coding.slot(hashes[r], static_cast<std::uint32_t>(r));
  }
  std::fill(filter, filter + kFilterWords, 0);
  for (std::size_t r = 0; r < h.rank_limit; ++r)
    if (rank_offset[r + 1] != rank_offset[r]) filter[filter_word(hashes[r])] |= filter_bits(hashes[r]);
  std::fill(two_byte, two_byte + 65536, kNoRank);
  for (std::size_t r = 0; r < h.rank_limit; ++r) {
    if (rank_offset[r + 1] - rank_offset[r] != 2) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes + rank_offset[r]);
    two_byte[(p[0] << 8) | p[1]] = static_cast<std::uint32_t>(r);
  }

  // The rank of each single byte, where every merge starts: kept beside the pattern (under the
  // header hash) so a load need not look up 256 entries scattered over the large tables.
  auto* byte_ranks = reinterpret_cast<std::uint32_t*>(base + l->byte_ranks);
  std::fill(byte_ranks, byte_ranks + 256, kNoRank);
  for (std::size_t r = 0; r < h.rank_limit; ++r)
    if (rank_offset[r + 1] - rank_offset[r] == 1)
      byte_ranks[static_cast<unsigned char>(bytes[rank_offset[r]])] = static_cast<std::uint32_t>(r);
  for (int b = 0; b < 256; ++b)
    if (byte_ranks[b] == kNoRank) throw TokenizerError("byte " + std::to_string(b) + " has no rank");

  std::memcpy(base + l->pattern, doc.pat_str.data(), doc.pat_str.size());
  char* special = base + l->specials;
  for (const auto& [text, id] : doc.special_tokens) {
    const auto id32 = static_cast<std::uint32_t>(id);
    const auto len = static_cast<std::uint32_t>(text.size());
    std::memcpy(special, &id32, 4);
    std::memcpy(special + 4, &len, 4);
    std::memcpy(special + 8, text.data(), text.size());
    special += 8 + ((text.size() + 3) & ~std::size_t{3});
  }

  h.payload_hash = XXH3_64bits(base + sizeof h, image.size() - sizeof h);
  h.header_hash = header_hash_of(h, base, *l);
  std::memcpy(base, &h, sizeof h);
  return image;
}

// The header and layout of an image that is whole: the right magic and layout, the size its
// header gives, the header hash (covering the split pattern and special tokens) and the hash over
// every byte after the header. Which JSON it belongs to is the caller's check.
std::optional<std::pair<ImageHeader, ImageLayout>> checked_image(const char* data, std::size_t size) {
  if (size < sizeof(ImageHeader)) return std::nullopt;
  ImageHeader h;
  std::memcpy(&h, data, sizeof h);
  if (std::memcmp(h.magic, kImageMagic, sizeof h.magic) != 0 || h.layout != kImageLayout ||
      h.byte_order != kByteOrderMark || h.image_size != size)
    return std::nullopt;
  std::optional<ImageLayout> l = layout_of(h);
  if (!l || l->end != size || header_hash_of(h, data, *l) != h.header_hash) return std::nullopt;
  if (XXH3_64bits(data + sizeof h, size - sizeof h) != h.payload_hash) return std::nullopt;
  return std::make_pair(h, *l);
}

// The header with the JSON's stamp put in.
ImageHeader restamped(const ImageHeader& header, const char* image, const ImageLayout& l,
                      const FileStamp& stamp) {
  ImageHeader h = header;
  h.json_dev = stamp.dev;
  h.json_ino = stamp.ino;
  h.json_mtime_ns = stamp.mtime_ns;
  h.json_ctime_ns = stamp.ctime_ns;
  h.header_hash = header_hash_of(h, image, l);
  return h;
}

// Writes the stamped header over the header of the mapped cache file, in place: copying the
// whole image again would cost a rebuild's worth of writing for 144 bytes. Only the very file
// that was mapped and checked is written (never one renamed into its place meanwhile); a torn or
// lost write leaves a header whose hash fails, so the next load checks the JSON's content again.
void restamp_cache(const std::filesystem::path& path, const Mapping& mapping,
                   const ImageHeader& stamped) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  if (mapping.is_file(fd)) {
    std::size_t done = 0;
    const auto* p = reinterpret_cast<const char*>(&stamped);
    while (done < sizeof stamped) {
      ssize_t w = ::pwrite(fd, p + done, sizeof stamped - done, static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    if (done == sizeof stamped) ::fdatasync(fd);
  }
  ::close(fd);
}

FileStamp stamp_in(const ImageHeader& h) {
  return {h.json_dev, h.json_ino, h.json_size, h.json_mtime_ns, h.json_ctime_ns};
}

}  // namespace

namespace {

// Compiles a split pattern into `p` (for the interpreter; see SplitPattern); the reason in `error`
// when it does not compile.
bool compile_split(const std::string& pattern, Encoding::Impl::SplitPattern& p, std::string& error) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  p.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (!p.code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    error = "split pattern does not compile at offset " + std::to_string(error_offset) + ": " +
            reinterpret_cast<const char*>(message);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Encoding::Impl::attach(const char* image, const ImageHeader& h,
                                                  const ImageLayout& l) {
  slots = reinterpret_cast<const Slot*>(image + l.slots);
  slot_coding = SlotCoding(h.rank_limit);
  mask = h.capacity - 1;
  filter = reinterpret_cast<const std::uint64_t*>(image + l.filter);
  two_byte_rank = reinterpret_cast<const std::uint32_t*>(image + l.two_byte);
  rank_offset = reinterpret_cast<const std::uint32_t*>(image + l.rank_offsets);
  rank_limit = h.rank_limit;
  ranks = h.rank_count;
  bytes = image + l.bytes;
  bytes_size = h.bytes_size;

  std::memcpy(byte_rank.data(), image + l.byte_ranks, sizeof byte_rank);
  for (int b = 0; b < 256; ++b)
    if (byte_rank[static_cast<std::size_t>(b)] >= rank_limit)
      return "byte " + std::to_string(b) + " has no rank";
  const char* special = image + l.specials;
  const char* special_end = special + h.specials_size;
  while (special_end - special >= 8) {
    std::uint32_t id, len;
    std::memcpy(&id, special, 4);
    std::memcpy(&len, special + 4, 4);
    if (len > static_cast<std::size_t>(special_end - special - 8)) break;
    special_by_id[id] = std::string(special + 8, len);
    special += 8 + ((std::size_t{len} + 3) & ~std::size_t{3});
  }
  const std::string pat_str(image + l.pattern, h.pattern_size);
  std::string error;
  if (!compile_split(pat_str, plain, error)) return error;
  const std::string widened_text = adapt_pattern(pat_str);
  if (widened_text != pat_str) {
    widened_pattern = widened_text;
    auto mark = [&](char32_t cp) {
      std::uint8_t& block = widened_block[cp >> 12];
      if (block == 0) {
        widened_bits.resize(widened_bits.size() + 64, 0);
        block = static_cast<std::uint8_t>(widened_bits.size() / 64);
      }
      widened_bits[(block - 1u) * 64u + ((cp >> 6) & 63u)] |= std::uint64_t{1} << (cp & 63u);
    };
    mark(0x180E);
    for (const auto& supplement : class_supplements())
      for (const auto& r : supplement.ranges)
        for (char32_t cp = r.first; cp <= r.last; ++cp) mark(cp);
  }
  return std::nullopt;
}

const Encoding::Impl::SplitPattern& Encoding::Impl::widened_split() const {
  std::call_once(widened_once, [&] {
    std::string error;
    if (!compile_split(widened_pattern, widened, error))
      throw TokenizerError("Split pattern failed: " + error);
  });
  return widened;
}

const pcre2_code* Encoding::Impl::jit_code_for(const SplitPattern& p, std::size_t n) const {
  // Interpreted, PCRE2 splits about 20 MB/s and JIT-compiled code four times as fast, so the
  // compilation pays after some 16 KiB.
  constexpr std::size_t kJitAfter = 16 * 1024;
  if (p.jit_done.load(std::memory_order_acquire)) return p.jit_code;
  if (n < kJitAfter && p.interpreted_bytes.fetch_add(n, std::memory_order_relaxed) + n < kJitAfter)
    return nullptr;
  std::call_once(p.jit_once, [&] {
    // A copy, so threads matching the interpreted code meanwhile are not disturbed.
    pcre2_code* copy = pcre2_code_copy(p.code);
    if (copy && pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE) != 0) {
      pcre2_code_free(copy);
      copy = nullptr;
    }
    p.jit_code = copy;
    p.jit_done.store(true, std::memory_order_release);
  });
  return p.jit_code;
}

Encoding::Encoding(std::unique_ptr<Impl> impl, std::string name)
    : impl_(std::move(impl)), name_(std::move(name)) {}
Encoding::~Encoding() = default;

std::size_t Encoding::rank_count() const {
  return impl_->ranks;
}

std::shared_ptr<const Encoding> Encoding::load(const std::filesystem::path& rank_file,
                                               std::string name) {
  auto bad = [&](const std::string& why) {
    return TokenizerError("Invalid tokenizer rank file " + rank_file.string() + ": " + why);
  };
  // What the JSON is now. An image whose header holds this same stamp (recorded when the JSON's
  // content was last checked and its times had settled) is used without reading the JSON; any
  // other image is used only when the JSON's content hashes to what the header names.
  const FileStamp stamp = stat_rank_file(rank_file);
  Mapping json_file;
  std::optional<std::string_view> json;
  std::uint64_t json_hash = 0;
  auto read_json = [&] {
    if (json) return;
    json = map_rank_file(rank_file, json_file);
    json_hash = content_hash(json->data(), json->size());
  };

  const std::filesystem::path cache = cache_path_for(rank_file);
  auto impl = std::make_unique<Impl>();
  bool restamp = false;
  // Mapped with every page at once: the whole-image check reads it all.
  if (impl->mapping.open(cache, true, true)) {
    auto checked = checked_image(impl->mapping.data(), impl->mapping.size());
    bool usable = false;
    if (checked) {
      const ImageHeader& h = checked->first;
      if (!stamp_in(h).empty() && stamp_in(h) == stamp) {
        usable = true;
      } else {
        read_json();
        usable = h.json_size == json->size() && h.json_hash == json_hash;
        restamp = usable;
      }
    }
    if (usable && !impl->attach(impl->mapping.data(), checked->first, checked->second)) {
      if (restamp && settled(stamp) && stat_rank_file(rank_file) == stamp)
        restamp_cache(cache, impl->mapping,
                      restamped(checked->first, impl->mapping.data(), checked->second, stamp));
      return std::shared_ptr<const Encoding>(new Encoding(std::move(impl), std::move(name)));
    }
    impl = std::make_unique<Impl>();  // a cache that will not do: build the table afresh
  }

  read_json();
  try {
    impl->owned = build_image(*json, json_hash);
  } catch (const TokenizerError& e) {
    throw bad(e.what());
  }
  auto checked = checked_image(impl->owned.data(), impl->owned.size());
  if (!checked) throw bad("the table does not fit the encoder's layout");
  if (std::optional<std::string> error = impl->attach(impl->owned.data(), checked->first, checked->second))
    throw bad(*error);
  // The JSON's stamp goes in only when nothing changed it while it was read and its times have
  // settled; a JSON that changed meanwhile leaves no cache at all.
  const FileStamp after = stat_rank_file(rank_file);
  if (after == stamp) {
    if (settled(stamp)) {
      const ImageHeader h = restamped(checked->first, impl->owned.data(), checked->second, stamp);
      std::memcpy(impl->owned.data(), &h, sizeof h);
    }
    write_cache(cache, impl->owned);
  }
  return std::shared_ptr<const Encoding>(new Encoding(std::move(impl), std::move(name)));
}

std::vector<std::uint32_t> Encoding::encode(std::string_view text) const {
  std::string sanitized;
  if (!is_valid_utf8(text)) {
    sanitized = sanitize_utf8(text);
    text = sanitized;
  }
  ThreadState& ts = thread_state;
  ts.bind(*impl_);
  ts.note_text(text.size());
  const Impl::SplitPattern& split = !impl_->widened_pattern.empty() && impl_->needs_widened(text)
                                        ? impl_->widened_split()
                                        : impl_->plain;
  const pcre2_code* jit = impl_->jit_code_for(split, text.size());
  if (jit && !ts.ensure_jit_stack()) jit = nullptr;
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 3 + 4);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE offset = 0;
  while (offset < text.size()) {
    int rc = jit ? pcre2_jit_match(jit, subject, text.size(), offset, PCRE2_NO_UTF_CHECK,
                                   ts.match_data, ts.match_context)
                 : pcre2_match(split.code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK,
                               ts.match_data, ts.match_context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw TokenizerError(std::string("Split pattern failed: ") +
                           reinterpret_cast<const char*>(message));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ts.match_data);
    PCRE2_SIZE start = ov[0], end = ov[1];
    if (end <= start) {
      // An empty match cannot come from the shipped patterns; step over one character anyway.
      offset = start + 1;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
        ++offset;
      continue;
    }
    impl_->encode_piece(text.substr(start, end - start), out);
    offset = end;
  }
  return out;
}

std::size_t Encoding::count(std::string_view text) const {
  return encode(text).size();
}

std::string Encoding::decode_bytes(std::span<const std::uint32_t> tokens) const {
  std::string out;
  out.reserve(tokens.size() * 4);
  for (std::uint32_t id : tokens) {
    if (id < impl_->rank_limit && impl_->rank_offset[id + 1] > impl_->rank_offset[id] &&
        impl_->rank_offset[id + 1] <= impl_->bytes_size) {
      out.append(impl_->bytes + impl_->rank_offset[id],
                 impl_->rank_offset[id + 1] - impl_->rank_offset[id]);
      continue;
    }
    auto special = impl_->special_by_id.find(id);
    if (special == impl_->special_by_id.end())
      throw TokenizerError("Unknown token id: " + std::to_string(id));
    out += special->second;
  }
  return out;
}

std::string Encoding::decode(std::span<const std::uint32_t> tokens) const {
  std::string raw = decode_bytes(tokens);
  if (is_valid_utf8(raw)) return raw;
  return sanitize_utf8(raw);
}

std::vector<std::uint32_t> Encoding::merge_piece_simple(std::string_view piece) const {
  thread_state.bind(*impl_);  // the merges use the thread's scratch and pair cache
  std::vector<std::uint32_t> out;
  if (piece.size() == 1) return {impl_->rank_of_part(piece, 0, 1)};
  if (!piece.empty()) impl_->merge_simple(piece, out);
  return out;
}

std::vector<std::uint32_t> Encoding::merge_piece_heap(std::string_view piece) const {
  thread_state.bind(*impl_);
  std::vector<std::uint32_t> out;
  if (!piece.empty()) impl_->merge_heap(piece, out);
  return out;
}

std::string sanitize_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = utf8_sequence_length(s, n, i);
    if (len > 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_subpart_length(s, n, i);
    }
  }
  return out;
}

std::filesystem::path find_data_file(std::string_view file_name,
                                     const std::filesystem::path& fallback_dir) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "data" / std::string(file_name);
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return fallback_dir / std::string(file_name);
}

}  // namespace tokenizer
