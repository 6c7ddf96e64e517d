/*
 * Compares two texts line by line. The lines are cut as views, turned into small integers so that
 * comparing them is cheap, and matched by taking the longest common run and then searching the
 * ranges before and after it. The changed line count is what those runs leave over. Matcher keeps
 * scratch arrays between searches, and each search must leave them zeroed for the next.
 */
#include "platform/text/line_diff.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace linediff {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t break_len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      break_len = 1;
    } else if (c == '\r') {
      // CR LF is taken as one break; otherwise it would produce an extra empty line.
      break_len = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      break_len = 2;  // NEL
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      break_len = 3;  // LINE SEPARATOR, PARAGRAPH SEPARATOR
    }
    if (break_len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += break_len;
    start = i;
  }
  // Only text after the last break makes another line: "a\n" gives one line, "a\nb" two, and "\n"
  // a single empty one.
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

namespace {

// The two sequences as small integers (equal text, equal number) with the index of `b`.
class Matcher {
 public:
  Matcher(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::unordered_map<std::string_view, int> ids;
    auto id_of = [&](std::string_view line) {
      // The size is read before the insertion, so new lines are numbered 0, 1, 2 and so on without
      // gaps, while a known line keeps its number.
      auto [it, inserted] = ids.try_emplace(line, static_cast<int>(ids.size()));
      return it->second;
    };
    b_.reserve(b.size());
    for (auto line : b) b_.push_back(id_of(line));
    a_.reserve(a.size());
    for (auto line : a) a_.push_back(id_of(line));

    // Sized for the lines of both sequences, so a line found only in a has an empty list and the
    // lookup in longest_match stays in range.
    positions_.resize(ids.size());
    // Positions are added in ascending order, which lets longest_match stop at the first one past
    // its range.
    for (std::size_t j = 0; j < b_.size(); ++j) positions_[b_[j]].push_back(static_cast<int>(j));
    const std::size_t n = b_.size();
    if (n >= 200) {
      // With 200 lines the limit is 3, so a line occurring four times loses its list.
      const std::size_t limit = n / 100 + 1;
      for (auto& list : positions_) {
        if (list.size() > limit) list.clear();  // popular: never seeds a match
      }
    }
    run_prev_.assign(n, 0);
    run_cur_.assign(n, 0);
  }

  std::vector<Match> blocks() {
    std::vector<Match> found;
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue;
    queue.emplace_back(0, a_.size(), 0, b_.size());
    while (!queue.empty()) {
      // The order in which ranges are taken does not matter, as the blocks are sorted at the end.
      // An explicit stack also avoids recursion on long inputs.
      auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      const Match m = longest_match(alo, ahi, blo, bhi);
      if (m.size == 0) continue;
      found.push_back(m);
      // A range is searched further only when both sides still have lines; the two new ranges
      // exclude the block just found, so blocks cannot overlap.
      if (alo < m.a && blo < m.b) queue.emplace_back(alo, m.a, blo, m.b);
      if (m.a + m.size < ahi && m.b + m.size < bhi)
        queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
    }
    std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) {
      return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
    });
    return found;
  }

 private:
  // Longest run of equal lines in a[alo:ahi] and b[blo:bhi], seeded through the index; ties go to
  // the earliest start in a, then in b. The run is then widened over equal neighbours.
  Match longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    std::size_t best_i = alo, best_j = blo, best_size = 0;
    // run_prev_[j]: length of the run ending at (i - 1, j); only entries listed in touched_prev_
    // are set.
    for (std::size_t i = alo; i < ahi; ++i) {
      for (int pj : positions_[a_[i]]) {
        const auto j = static_cast<std::size_t>(pj);
        if (j < blo) continue;
        if (j >= bhi) break;
        // A run ending at (i, j) extends the one ending at (i - 1, j - 1). At the left edge of the
        // range it starts afresh, so nothing before blo is read.
        const std::size_t k = (j > blo ? run_prev_[j - 1] : 0) + 1;
        run_cur_[j] = k;
        touched_cur_.push_back(j);
        // Strictly greater, so that the first of several equally long runs is kept.
        if (k > best_size) {
          // The run ends at i, so with i = 5 and k = 3 it starts at 3.
          best_i = i + 1 - k;
          best_j = j + 1 - k;
          best_size = k;
        }
      }
      // Only the entries that were set are cleared, which costs far less than wiping the whole row
      // when matches are few. After the swap run_cur_ is all zero again.
      for (auto j : touched_prev_) run_prev_[j] = 0;
      touched_prev_.clear();
      std::swap(run_prev_, run_cur_);
      std::swap(touched_prev_, touched_cur_);
    }
    // The last row's runs remain after the final swap; left in place, they would lengthen runs in
    // the next search.
    for (auto j : touched_prev_) run_prev_[j] = 0;
    touched_prev_.clear();

    while (best_i > alo && best_j > blo && a_[best_i - 1] == b_[best_j - 1]) {
      --best_i;
      --best_j;
      ++best_size;
    }
    // This also runs when no seed was found: the start is then still (alo, blo), so equal popular
    // lines at the front of both ranges can form a block.
    while (best_i + best_size < ahi && best_j + best_size < bhi &&
           a_[best_i + best_size] == b_[best_j + best_size]) {
      ++best_size;
    }
    return Match{best_i, best_j, best_size};
  }

  std::vector<int> a_;
  std::vector<int> b_;
  // For each line number, its places in b; empty for lines absent from b or too frequent there.
  std::vector<std::vector<int>> positions_;
  std::vector<std::size_t> run_prev_;
  std::vector<std::size_t> run_cur_;
  std::vector<std::size_t> touched_prev_;
  std::vector<std::size_t> touched_cur_;
};

}  // namespace

std::vector<Match> matching_blocks(const std::vector<std::string_view>& a,
                                   const std::vector<std::string_view>& b) {
  return Matcher(a, b).blocks();
}

std::size_t changed_line_count(std::string_view before, std::string_view after) {
  const auto a = split_lines(before);
  const auto b = split_lines(after);
  std::size_t matched = 0;
  for (const auto& m : matching_blocks(a, b)) matched += m.size;
  // A matched line is counted in both totals, hence twice the sum. With 10 lines before, 12 after
  // and 9 matched, 1 was removed and 3 inserted, giving 4.
  return a.size() + b.size() - 2 * matched;
}

}  // namespace linediff
