/*
 * Compiles ignore lines into patterns classed by how cheaply they can be tested, and judges paths
 * from the last pattern back to the first, so the first hit found decides. Plain names, suffixes
 * and paths are compared directly; the rest goes through a recursive glob matcher, whose bracket
 * parser also weeds out malformed lines at compile time. A path can be judged whole, or a walk can
 * start with root_scope, call enter for each folder it goes into and ask matches_entry about the
 * entries, carrying folder hits along as one bit per pattern.
 */
#include "platform/files/ignore.hpp"

#include <cctype>
#include <cstring>

namespace platform {
namespace {

// NoMatch lets a star further out try a later position. AbortAll says no later position can help;
// AbortToStarStar says so for single stars only, because a slash is in the way that a "**" may
// still cross. Without the two, patterns with several stars would retry hopeless positions.
enum class Wm { Match, NoMatch, AbortAll, AbortToStarStar };

using Ptr = const unsigned char*;

bool class_member(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// class_member returns false both for an unknown name and for a character outside a known class,
// so this test tells them apart. A class added there must be listed here too, or match_bracket
// rejects it.
bool known_class(std::string_view name) {
  static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                "lower", "print", "punct", "space", "upper", "xdigit"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Matches a bracket expression starting at p (just after "["). On return p points at the closing
// "]". Result: Match/NoMatch for the character c, AbortAll for a malformed expression.
Wm match_bracket(Ptr& p, Ptr pend, unsigned char c) {
  if (p == pend) return Wm::AbortAll;
  bool negated = false;
  if (*p == '!' || *p == '^') {
    negated = true;
    ++p;
  }
  bool matched = false;
  unsigned prev = 0;  // 0: no character a range could start from
  bool first = true;
  for (;; first = false) {
    if (p == pend) return Wm::AbortAll;
    unsigned char pc = *p;
    // A "]" in first place, also after "!" or "^", is an ordinary member: "[]a]" matches "]" and
    // "a".
    if (pc == ']' && !first) break;
    if (pc == '\\') {
      ++p;
      if (p == pend) return Wm::AbortAll;
      pc = *p;
      if (c == pc) matched = true;
      prev = pc;
    } else if (pc == '-' && prev != 0 && p + 1 < pend && p[1] != ']') {
      ++p;
      unsigned char hi = *p;
      if (hi == '\\') {
        ++p;
        if (p == pend) return Wm::AbortAll;
        hi = *p;
      }
      if (c >= prev && c <= hi) matched = true;
      // The end of a range cannot start another: in "[a-c-e]" the second "-" is a plain member, so
      // "d" does not match.
      prev = 0;
    } else if (pc == '[' && p + 1 < pend && p[1] == ':') {
      Ptr s = p + 2;
      Ptr e = s;
      while (e < pend && *e != ']') ++e;
      if (e == pend) return Wm::AbortAll;
      if (e - s < 1 || e[-1] != ':') {
        // Not a class after all: "[" is an ordinary member.
        if (c == '[') matched = true;
        prev = '[';
      } else {
        std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(e - 1 - s));
        if (!known_class(name)) return Wm::AbortAll;
        if (class_member(name, c)) matched = true;
        p = e;
        prev = 0;
      }
    } else {
      if (c == pc) matched = true;
      prev = pc;
    }
    ++p;
  }
  // The equality covers both failures: no hit in a plain set, or a hit in a negated one. The slash
  // is refused separately, or "[!a]" would match it.
  if (matched == negated || c == '/') return Wm::NoMatch;
  return Wm::Match;
}

Wm dowild(Ptr p, Ptr pend, Ptr t, Ptr tend, Ptr pstart) {
  for (; p < pend; ++p, ++t) {
    unsigned char pc = *p;
    // Only a star can do without a character, so this also guards the reads of *t below.
    if (t == tend && pc != '*') return Wm::AbortAll;
    switch (pc) {
      case '\\':
        ++p;
        if (p == pend) return Wm::NoMatch;  // a dangling escape never matches
        if (*t != *p) return Wm::NoMatch;
        break;
      case '?':
        if (*t == '/') return Wm::NoMatch;
        break;
      case '[': {
        ++p;
        Wm r = match_bracket(p, pend, *t);
        if (r != Wm::Match) return r;
        break;
      }
      case '*': {
        bool match_slash = false;
        if (p + 1 < pend && p[1] == '*') {
          Ptr before = p - 1;
          while (p + 1 < pend && p[1] == '*') ++p;
          Ptr after = p + 1;
          bool boundary_before = before < pstart || *before == '/';
          bool boundary_after = after == pend || *after == '/' ||
                                (after + 1 < pend && after[0] == '\\' && after[1] == '/');
          // "**" crosses slashes only when it fills a whole path component; in "a**b" it acts as
          // one star and matches "axb" but not "a/b". pstart stays the start of the whole pattern
          // in recursive calls, so the test sees the real neighbour.
          if (boundary_before && boundary_after) {
            // "**/" may also match no folder at all: "a/**/b" matches "a/b".
            if (after < pend && *after == '/' && dowild(after + 1, pend, t, tend, pstart) == Wm::Match)
              return Wm::Match;
            match_slash = true;
          }
        }
        ++p;  // p now at what follows the star(s)
        if (p == pend) {
          if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(tend - t)) != nullptr)
            return Wm::AbortToStarStar;
          return Wm::Match;
        }
        if (!match_slash && *p == '/') {
          // One star before a slash matches the rest of this folder name.
          auto slash = static_cast<Ptr>(std::memchr(t, '/', static_cast<std::size_t>(tend - t)));
          if (slash == nullptr) return Wm::AbortAll;
          t = slash;
          break;  // the loop steps over both slashes
        }
        // Gives the star nothing at first, then one more character each time: for "*b" on "ab",
        // "b" fails at the first character and matches at the second. A single star hands either
        // abort outwards at once, while a "**" ignores AbortToStarStar and goes on.
        for (; t < tend; ++t) {
          Wm r = dowild(p, pend, t, tend, pstart);
          if (r != Wm::NoMatch) {
            if (!match_slash || r != Wm::AbortToStarStar) return r;
          } else if (!match_slash && *t == '/') {
            return Wm::AbortToStarStar;
          }
        }
        return Wm::AbortAll;
      }
      default:
        if (*t != pc) return Wm::NoMatch;
        break;
    }
  }
  return t == tend ? Wm::Match : Wm::NoMatch;
}

// The backslash counts because only wildmatch resolves escapes; compared as a literal, "\#a" would
// not hit the file "#a".
bool has_glob(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Why a pattern can never match, or empty when it can.
std::string never_matches(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      if (i + 1 == body.size()) return "it ends in a lone \"\\\"";
      ++i;
    } else if (c == '[') {
      Ptr p = reinterpret_cast<Ptr>(body.data()) + i + 1;
      Ptr pend = reinterpret_cast<Ptr>(body.data()) + body.size();
      // Any character will do: only the shape of the expression is checked here.
      if (match_bracket(p, pend, 'a') == Wm::AbortAll) return "it has an unclosed or malformed \"[\"";
      // p is on the closing "]", and the loop's own step goes past it.
      i = static_cast<std::size_t>(p - reinterpret_cast<Ptr>(body.data()));
    }
  }
  return {};
}

inline bool bit(const std::vector<std::uint64_t>& v, std::size_t i) {
  return (v[i / 64] >> (i % 64)) & 1u;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  auto p = reinterpret_cast<Ptr>(pattern.data());
  auto t = reinterpret_cast<Ptr>(text.data());
  return dowild(p, p + pattern.size(), t, t + text.size(), p) == Wm::Match;
}

IgnoreRules IgnoreRules::compile(const std::vector<std::string>& lines, std::vector<std::string>* problems) {
  IgnoreRules rules;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Trailing blanks do not count unless escaped ("foo\ " keeps its blank).
    while (!line.empty() && line.back() == ' ') {
      // An odd count means the last backslash escapes the blank; two escape each other, so the
      // blank is dropped.
      std::size_t backslashes = 0;
      for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
      if (backslashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    // Tested after the trailing slash is gone, so "build/" still matches at any depth, while
    // "/build" and "a/build/" are tied to the root.
    bool anchored = line.find('/') != std::string_view::npos;
    if (anchored && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (auto why = never_matches(line); !why.empty()) {
      if (problems) problems->push_back("pattern \"" + std::string(raw.substr(0, raw.find_first_of("\r\n"))) +
                                        "\" is skipped: " + why);
      continue;
    }
    p.body = std::string(line);
    if (anchored) {
      p.kind = has_glob(line) ? Pattern::Kind::PathGlob : Pattern::Kind::PathLiteral;
    } else if (!has_glob(line)) {
      p.kind = Pattern::Kind::BaseLiteral;
    } else if (line.size() > 1 && line.front() == '*' && !has_glob(line.substr(1))) {
      // "*.o" becomes a comparison with the end of the name, here ".o"; a name holds no slash, so
      // the star can cover whatever comes before.
      p.kind = Pattern::Kind::BaseSuffix;
      p.literal = std::string(line.substr(1));
    } else {
      p.kind = Pattern::Kind::BaseGlob;
    }
    rules.patterns_.push_back(std::move(p));
  }
  return rules;
}

// The Base kinds test the last name alone and so match at any depth; the Path kinds need the whole
// root-relative path. Folders above the path are left to the callers.
bool IgnoreRules::hits(const Pattern& p, std::string_view path, std::string_view name, bool is_dir) const {
  if (p.dir_only && !is_dir) return false;
  switch (p.kind) {
    case Pattern::Kind::BaseLiteral:
      return name == p.body;
    case Pattern::Kind::BaseSuffix:
      return name.size() >= p.literal.size() && name.ends_with(p.literal);
    case Pattern::Kind::BaseGlob:
      return wildmatch(p.body, name);
    case Pattern::Kind::PathLiteral:
      return path == p.body;
    case Pattern::Kind::PathGlob:
      return wildmatch(p.body, path);
  }
  return false;
}

bool IgnoreRules::matches(std::string_view path) const {
  if (patterns_.empty()) return false;
  bool is_dir = !path.empty() && path.back() == '/';
  std::string_view self = is_dir ? path.substr(0, path.size() - 1) : path;
  // The folders above the path, each as (path, name).
  std::vector<std::pair<std::string_view, std::string_view>> folders;
  std::size_t start = 0;
  for (std::size_t slash = self.find('/'); slash != std::string_view::npos; slash = self.find('/', slash + 1)) {
    // For "src/build/x.o" this collects ("src", "src") and ("src/build", "build"), leaving "x.o"
    // as the name.
    folders.emplace_back(self.substr(0, slash), self.substr(start, slash - start));
    start = slash + 1;
  }
  std::string_view name = self.substr(start);
  // Each pattern is tried on the path and all its folders before an earlier pattern gets a turn.
  // With "*" and then "!keep/", "keep/a" hits the later pattern through its folder and is not
  // matched.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    bool hit = hits(*it, self, name, is_dir);
    for (std::size_t i = 0; !hit && i < folders.size(); ++i)
      hit = hits(*it, folders[i].first, folders[i].second, true);
    if (hit) return !it->negated;
  }
  return false;
}

IgnoreRules::Scope IgnoreRules::root_scope() const {
  Scope s;
  // Rounds up to whole words: 64 patterns take one, 65 take two.
  s.hits_.assign((patterns_.size() + 63) / 64, 0);
  return s;
}

// The parent's bits replace new tests of the folders above. They are numbered by pattern, so
// parent must come from root_scope or enter of these same rules.
bool IgnoreRules::matches_entry(const Scope& parent, std::string_view path, std::string_view name,
                                bool is_dir) const {
  for (std::size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& p = patterns_[i];
    if (bit(parent.hits_, i) || hits(p, path, name, is_dir)) return !p.negated;
  }
  return false;
}

// Bits are only added, so a folder's hits reach everything beneath it. Negated patterns are
// recorded too, since matches_entry needs them to let a later "!" line win.
IgnoreRules::Scope IgnoreRules::enter(const Scope& parent, std::string_view path, std::string_view name) const {
  Scope s = parent;
  for (std::size_t i = 0; i < patterns_.size(); ++i)
    if (!bit(s.hits_, i) && hits(patterns_[i], path, name, true)) s.hits_[i / 64] |= std::uint64_t{1} << (i % 64);
  return s;
}

}  // namespace platform
