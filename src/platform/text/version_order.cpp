/*
 * Parses a version text into epoch, release, pre, post, dev and local parts, writes it back in one
 * normal spelling, and orders two versions. The constructor lowers and trims the text, then walks
 * one Scanner over it from left to right, so each part is looked for only after the part before
 * it. Anything left over at the end makes the text invalid. The comparison turns the optional
 * parts into small sortable keys and stops at the first key that differs. Equality goes through
 * the same comparison, so differently written versions can be equal.
 */
#include "platform/text/version_order.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <tuple>

namespace version_order {
namespace {

bool is_sep(char c) { return c == '-' || c == '_' || c == '.'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Upper-case letters need no test, because the constructor scans text that is already lower-cased.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

std::string strip_and_lower(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out(text.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A cursor over the lower-cased text; every step either consumes what it matched or nothing.
struct Scanner {
  // Held by reference, so the string must outlive the scanner.
  const std::string& s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  // Past the end this yields a null character, which is neither digit nor separator, so scanning
  // loops stop there without a bounds check.
  char peek(std::size_t ahead = 0) const { return i + ahead < s.size() ? s[i + ahead] : '\0'; }

  std::optional<std::uint64_t> number() {
    if (!is_digit(peek())) return std::nullopt;
    std::uint64_t value = 0;
    bool overflow = false;
    while (is_digit(peek())) {
      std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With
      // 1844674407370955161 read so far, a next digit 5 still fits and 6 does not. The flag stays
      // set while the remaining digits are consumed.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++i;
    }
    if (overflow) throw std::out_of_range("version segment too large");
    return value;
  }

  // One of `words` (longest first) at the cursor.
  std::optional<std::string_view> word(std::initializer_list<std::string_view> words) {
    // The first match wins, so order matters: with "b" ahead of "beta", "1.0beta1" would stop
    // after the "b" and leave "eta1" unread.
    for (std::string_view w : words) {
      if (s.compare(i, w.size(), w) == 0) {
        i += w.size();
        return w;
      }
    }
    return std::nullopt;
  }

  // [-_.]? word [-_.]? number?  (the optional separators of the scheme's labelled parts)
  std::optional<std::pair<std::string_view, std::uint64_t>> labelled(std::initializer_list<std::string_view> words) {
    // Remembered so that a separator is given back when no word follows; in "1.0.dev1" the failed
    // pre-release and post-release attempts must leave ".dev1" whole.
    const std::size_t start = i;
    if (is_sep(peek())) ++i;
    auto w = word(words);
    if (!w) {
      i = start;
      return std::nullopt;
    }
    // The separator after the word stays consumed even without a number ("1.0a." is 1.0a0), as
    // every later part may also be written without its own separator.
    if (is_sep(peek())) ++i;
    auto n = number();
    // A missing number counts as 0, so "1.0rc" equals "1.0rc0".
    return std::pair{*w, n.value_or(0)};
  }
};

}  // namespace

Version::Version(std::string_view text) {
  const std::string s = strip_and_lower(text);
  // Quotes the text as the caller gave it, not the trimmed, lower-cased copy.
  auto invalid = [&] { return InvalidVersion("Invalid version: '" + std::string(text) + "'"); };
  try {
    Scanner sc{s};
    if (sc.peek() == 'v') ++sc.i;
    auto first = sc.number();
    if (!first) throw invalid();
    // The first number is the epoch only if "!" follows: "2!1.0" gives epoch 2 and release 1.0,
    // while "1.0" keeps epoch 0.
    if (sc.peek() == '!') {
      ++sc.i;
      epoch_ = *first;
      first = sc.number();
      if (!first) throw invalid();
    }
    release_.push_back(*first);
    // Looks one character past the dot, so the dot of ".post1" or ".dev4" stays for the later
    // parts.
    while (sc.peek() == '.' && is_digit(sc.peek(1))) {
      ++sc.i;
      release_.push_back(*sc.number());
    }
    if (auto pre = sc.labelled({"alpha", "beta", "preview", "pre", "rc", "a", "b", "c"})) {
      // Covers the remaining spellings: "c", "pre" and "preview" all mean "rc".
      int kind = 2;
      if (pre->first == "alpha" || pre->first == "a") kind = 0;
      if (pre->first == "beta" || pre->first == "b") kind = 1;
      pre_ = Pre{kind, pre->second};
    }
    // A bare "-1" is a post-release without its word: "1.0-1" gives post 1. Without a digit after
    // the dash, the labelled form is tried.
    if (sc.peek() == '-' && is_digit(sc.peek(1))) {
      ++sc.i;
      post_ = *sc.number();
    } else if (auto post = sc.labelled({"post", "rev", "r"})) {
      post_ = post->second;
    }
    if (auto dev = sc.labelled({"dev"})) dev_ = dev->second;
    if (sc.peek() == '+') {
      ++sc.i;
      do {
        // On the first pass the "+" is already consumed; later passes start on the separator that
        // kept the loop going.
        if (!local_.empty()) ++sc.i;  // the separator
        const std::size_t start = sc.i;
        while (is_alnum(sc.peek())) ++sc.i;
        // Rejects an empty label part, as in "1.0+" or "1.0+a..b".
        if (sc.i == start) throw invalid();
        std::string part = s.substr(start, sc.i - start);
        // A part made of digits alone is stored as a number, so "007" becomes 7; "1a" stays text.
        if (std::all_of(part.begin(), part.end(), is_digit)) {
          Scanner digits{part};
          local_.emplace_back(*digits.number());
        } else {
          local_.emplace_back(std::move(part));
        }
      } while (is_sep(sc.peek()));
    }
    if (!sc.at_end()) throw invalid();
  } catch (const std::out_of_range&) {
    throw invalid();
  }
}

// Trailing release zeros are kept, so "1.0" and "1.0.0" compare equal yet print differently.
// "V1.0-Alpha_2" comes out as "1.0a2".
std::string Version::str() const {
  std::string out;
  if (epoch_ != 0) out += std::to_string(epoch_) + "!";
  for (std::size_t k = 0; k < release_.size(); ++k) {
    if (k) out += ".";
    out += std::to_string(release_[k]);
  }
  if (pre_) out += std::string(pre_->kind == 0 ? "a" : pre_->kind == 1 ? "b" : "rc") + std::to_string(pre_->number);
  if (post_) out += ".post" + std::to_string(*post_);
  if (dev_) out += ".dev" + std::to_string(*dev_);
  if (!local_.empty()) {
    out += "+";
    for (std::size_t k = 0; k < local_.size(); ++k) {
      if (k) out += ".";
      if (auto* n = std::get_if<std::uint64_t>(&local_[k])) {
        out += std::to_string(*n);
      } else {
        out += std::get<std::string>(local_[k]);
      }
    }
  }
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.epoch_ <=> b.epoch_; c != 0) return c;

  // Release segments compare as if trailing zeros were absent (1.0 == 1.0.0).
  auto trimmed = [](const std::vector<std::uint64_t>& r) {
    std::size_t n = r.size();
    while (n > 0 && r[n - 1] == 0) --n;
    return std::vector<std::uint64_t>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Compares segment by segment as numbers, so 1.2 sorts before 1.10, and a shorter list sorts
  // before a longer one it begins.
  if (auto c = trimmed(a.release_) <=> trimmed(b.release_); c != 0) return c;

  // Pre-release: a bare dev release sorts before every pre-release of the same release; a final
  // release (no pre) after them all.
  auto pre_key = [](const Version& v) -> std::pair<int, std::uint64_t> {
    // The keys run -1 for a bare dev release, 0 to 2 for a, b and rc, and 3 for none, giving
    // 1.0.dev1 < 1.0a1 < 1.0rc1 < 1.0. A dev release of a post-release takes 3, so it stays after
    // 1.0.
    if (!v.pre_ && !v.post_ && v.dev_) return {-1, 0};
    if (!v.pre_) return {3, 0};
    return {v.pre_->kind, v.pre_->number};
  };
  if (auto c = pre_key(a) <=> pre_key(b); c != 0) return c;

  // False sorts before true, so a version without a post-release comes before one with it, even
  // ".post0".
  auto post_key = [](const Version& v) { return std::pair<bool, std::uint64_t>{v.post_.has_value(), v.post_.value_or(0)}; };
  if (auto c = post_key(a) <=> post_key(b); c != 0) return c;

  // The flag is inverted here: having a dev part sorts first, so 1.0a1.dev2 comes before 1.0a1.
  auto dev_key = [](const Version& v) { return std::pair<bool, std::uint64_t>{!v.dev_.has_value(), v.dev_.value_or(0)}; };
  if (auto c = dev_key(a) <=> dev_key(b); c != 0) return c;

  // Local labels: none sorts first; numeric parts sort above alphanumeric ones.
  if (a.local_.empty() != b.local_.empty()) return a.local_.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  const std::size_t n = std::min(a.local_.size(), b.local_.size());
  for (std::size_t k = 0; k < n; ++k) {
    const auto& x = a.local_[k];
    const auto& y = b.local_[k];
    // Index 0 is the numeric alternative, so "1.0+5" sorts above "1.0+abc".
    if (x.index() != y.index()) return x.index() == 0 ? std::strong_ordering::greater : std::strong_ordering::less;
    if (x.index() == 0) {
      if (auto c = std::get<0>(x) <=> std::get<0>(y); c != 0) return c;
    } else {
      if (auto c = std::get<1>(x).compare(std::get<1>(y)); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // With all shared parts equal, the label with more parts is greater: "1.0+a" before "1.0+a.1".
  return a.local_.size() <=> b.local_.size();
}

std::optional<Version> try_parse(std::string_view text) {
  try {
    return Version(text);
  } catch (const InvalidVersion&) {
    return std::nullopt;
  }
}

}  // namespace version_order
