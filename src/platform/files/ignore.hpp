#pragma once

// Gitignore-style path rules. Lines follow Git's .gitignore syntax ("!" negates, a trailing "/"
// limits a pattern to folders, a "/" at the start or in the middle anchors it at the root, "*",
// "?", "[...]" and "**" as in Git's wildmatch), and the last line that hits a path decides.
//
// One deliberate difference from Git: a path is judged on its own. A pattern hits a path when it
// matches the path itself or any folder above it, so "!keep/" after "*" also re-includes every
// path beneath keep/. Git instead stops at an excluded folder and never looks inside it; a walk
// that prunes matched folders (as ours does) sees the same files as Git in every common case.
//
// Paths are root-relative with "/" separators and no "." components; a folder is written with a
// trailing "/". Matching is byte-wise and case-sensitive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IgnoreRules {
 public:
  // Rules that match nothing.
  IgnoreRules() = default;

  // Compiles pattern lines as read from a file (line ends allowed). Blank and "#" lines match
  // nothing. Lines that can never match anything (a dangling "\" at the end, an unclosed "[", an
  // unknown "[:class:]") are left out and described, one text each, in `problems` when given.
  static IgnoreRules compile(const std::vector<std::string>& lines,
                             std::vector<std::string>* problems = nullptr);

  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

  // Whether the path is matched (see above). `path` is used as given: normalise it first.
  bool matches(std::string_view path) const;

  // Incremental form for a walk from the root: a Scope records which patterns already hit a
  // folder or one of the folders above it, so each entry costs one test per pattern.
  class Scope {
   public:
    Scope() = default;

   private:
    friend class IgnoreRules;
    std::vector<std::uint64_t> hits_;
  };
  Scope root_scope() const;
  // Whether the entry `name` of the folder described by `parent` is matched; `path` is its
  // root-relative path without a trailing "/".
  bool matches_entry(const Scope& parent, std::string_view path, std::string_view name,
                     bool is_dir) const;
  // The scope of the folder entry `name` (for its own entries).
  Scope enter(const Scope& parent, std::string_view path, std::string_view name) const;

  struct Pattern {
    enum class Kind : std::uint8_t { BaseLiteral, BaseSuffix, BaseGlob, PathLiteral, PathGlob };
    std::string body;  // without "!", the trailing "/" and an anchoring leading "/"
    std::string literal;  // BaseSuffix: the text after "*"
    Kind kind = Kind::BaseGlob;
    bool negated = false;
    bool dir_only = false;
  };

 private:
  bool hits(const Pattern& p, std::string_view path, std::string_view name, bool is_dir) const;

  std::vector<Pattern> patterns_;
};

// Git's wildmatch with the pathname flag: "*", "?" and classes never match "/", "**" between
// slashes (or at the ends) matches across folders. True when `text` matches `pattern` whole.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace platform
