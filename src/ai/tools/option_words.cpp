/*
 * Decides whether a command-line word sets a given option: long_option and cluster_sets each test
 * one word, and find_option walks a word list to the first listed option, reusing the prefix rule
 * of long_option.
 */
#include "ai/tools/option_words.hpp"

#include <algorithm>

namespace zembra::ai::tools {

bool long_option(std::string_view word, std::string_view option, std::size_t min_chars) {
  if (word.size() < 3 || word.substr(0, 2) != "--") return false;
  std::string_view name = word.substr(2);
  name = name.substr(0, name.find('='));
  std::string_view full = option.substr(2);
  // The minimum is capped at the option's own length, so a short name can still match in full.
  // Under the default minimum, `--=x` has an empty name and fails.
  if (name.size() < std::min(min_chars, full.size())) return false;
  return full.substr(0, name.size()) == name;
}

bool is_short_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

bool cluster_sets(std::string_view w, char letter, std::string_view with_argument) {
  if (!is_short_cluster(w)) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    // The letter is tested before the stop, so `-nEi` with `E` taking a value sets `E` but not
    // `i`.
    if (w[i] == letter) return true;
    if (with_argument.find(w[i]) != std::string_view::npos) return false;
  }
  return false;
}

std::optional<std::string> find_option(const std::vector<std::string>& words, std::size_t from,
                                       const RiskyOptions& options) {
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-') continue;
    for (std::string_view o : options.whole) {
      // `--exec=x` and `-exec` both reduce to `exec` here.
      std::string_view name = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
      if (name.substr(0, name.find('=')) == o.substr(1)) return std::string(o);
    }
    if (w[1] == '-') {
      for (std::string_view o : options.longs)
        if (long_option(w, o)) return std::string(o);
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (options.shorts.find(w[k]) != std::string_view::npos) return std::string("-") + w[k];
      if (options.short_values.find(w[k]) != std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

}  // namespace zembra::ai::tools
