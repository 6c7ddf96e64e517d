#pragma once

// Option words as the programs the shell command policy allows read them: GNU-style long options
// by any unambiguous prefix, clusters of short options, and the first option of a set that a
// command line gives.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::ai::tools {

// A GNU-style long option given as `word` (possibly abbreviated, possibly with "=value") names
// `option` ("--output"). GNU getopt and git take any unambiguous prefix, and an ambiguous one is
// an error, so by default a single letter already counts.
bool long_option(std::string_view word, std::string_view option, std::size_t min_chars = 1);

// "-x…": a cluster of short options (not "-" alone, not a long option).
bool is_short_cluster(std::string_view w);

// Scans a cluster of short options ("-nEi"): the letters in `with_argument` take the rest of the
// word (or the next word) as their value, so the scan stops there. True when `letter` is set.
bool cluster_sets(std::string_view w, char letter, std::string_view with_argument);

// Options that make an allow-listed program run another program, write files or read a list of
// files to open, for one program. Matched as the program's own parser matches them: a long option
// by any prefix of its name (with or without "=value"); short options anywhere in a cluster
// ("-nO…") until a letter that takes the rest of the word as its value; `whole` words are
// single-dash options matched whole (find's "-delete") or, for Go's flag parser, with one or two
// dashes and an optional "=value".
struct RiskyOptions {
  std::initializer_list<std::string_view> longs = {};
  std::string_view shorts = {};
  std::string_view short_values = {};
  std::initializer_list<std::string_view> whole = {};
};

// The first of the options that the words from `from` on set, as its full name ("--output",
// "-o"); the scan ends at "--".
std::optional<std::string> find_option(const std::vector<std::string>& words, std::size_t from,
                                       const RiskyOptions& options);

}  // namespace zembra::ai::tools
