/*
 * Reads command text in two independent ways. One follows the quoting rules alone and leaves
 * operators inside words; its result can then be cut into segments at words that are exactly a
 * separator. The other walks the text as a shell would, gathering words into simple commands with
 * a glob mark for each word, and gives up on the whole text once it meets a construct it refuses.
 * The first reports bad quoting by throwing, the second through an unjudged result.
 */
#include "ai/tools/shell_words.hpp"

namespace zembra::ai::tools {

namespace {

using Words = std::vector<std::string>;

bool is_split_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares the whole word, so the single word `a;b` from split_command_words is not cut by
// segments_of, while scan_as_shell does split there.
bool is_separator_token(std::string_view w) { return w == "|" || w == "||" || w == "&&" || w == "&" || w == ";"; }

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// `$` followed by this starts an expansion (or, for "'", bash's $'…' quoting).
bool starts_expansion(std::string_view s, std::size_t dollar, bool in_double_quotes) {
  if (dollar + 1 >= s.size()) return false;
  char n = s[dollar + 1];
  if (n == '(' || n == '{' || is_name_start(n) || (n >= '0' && n <= '9')) return true;
  if (std::string_view("@*#?$!-").find(n) != std::string_view::npos) return true;
  // Inside double quotes a following `"` closes the string and a following `'` is plain text, so
  // these two count only outside.
  return !in_double_quotes && (n == '\'' || n == '"');
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view s) {
  Words words;
  std::string word;
  // Kept apart from the word's text so that an empty quoted word survives: `a ''` gives two words,
  // the second one empty.
  bool have = false;
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (quote) {
      case Quote::None:
        if (is_split_blank(c)) {
          if (have) words.push_back(std::move(word));
          word.clear();
          have = false;
        } else if (c == '\\') {
          if (i + 1 >= s.size()) throw ShellSplitError("No escaped character");
          word += s[++i];
          have = true;
        } else if (c == '\'') {
          quote = Quote::Single;
          have = true;
        } else if (c == '"') {
          quote = Quote::Double;
          have = true;
        } else {
          word += c;
          have = true;
        }
        break;
      case Quote::Single:
        if (c == '\'')
          quote = Quote::None;
        else
          word += c;
        break;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\') {
          if (i + 1 >= s.size()) throw ShellSplitError("No escaped character");
          char next = s[++i];
          // Other escapes keep their backslash here: `"\d"` yields both characters, while `"\\"`
          // yields a single backslash.
          if (next != '"' && next != '\\') word += '\\';
          word += next;
        } else {
          word += c;
        }
        break;
    }
  }
  if (quote != Quote::None) throw ShellSplitError("No closing quotation");
  if (have) words.push_back(std::move(word));
  return words;
}

std::vector<Words> segments_of(const Words& words) {
  std::vector<Words> segments;
  Words current;
  for (const auto& w : words) {
    if (is_separator_token(w)) {
      if (!current.empty()) segments.push_back(std::move(current));
      // A moved-from vector holds unspecified contents, so it must be cleared before reuse.
      current.clear();
    } else {
      current.push_back(w);
    }
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

ShellScan scan_as_shell(std::string_view s) {
  ShellScan scan;
  Words current;
  std::vector<bool> current_globs;
  std::string word;
  bool in_word = false, glob = false;
  // Brace expansion (bash, the macOS /bin/sh) turns one word into several: {a,b} or {1..3}.
  bool brace_open = false, brace_list = false;
  // Tests in_word, not the text, so `''` still counts as a word. Words and glob marks are pushed
  // together, which keeps `globbed` index for index in step with `segments`.
  auto end_word = [&] {
    if (in_word) {
      current.push_back(word);
      current_globs.push_back(glob);
    }
    word.clear();
    in_word = glob = false;
    brace_open = brace_list = false;
  };
  auto end_segment = [&] {
    end_word();
    if (!current.empty()) {
      scan.segments.push_back(std::move(current));
      scan.globbed.push_back(std::move(current_globs));
    }
    current.clear();
    current_globs.clear();
  };
  // Drops the commands gathered so far, so an unjudged result carries no partial list.
  auto refuse = [&] {
    scan.judged = false;
    scan.segments.clear();
    scan.globbed.clear();
    return scan;
  };

  std::size_t i = 0;
  // A case that ends in `continue` must advance i itself; one that ends in `break` falls to the
  // tail, which adds the character to the word.
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case '\0':
        return refuse();  // the shell would see the text only up to here
      case ' ':
      case '\t':
        end_word();
        ++i;
        continue;
      case '\n':
      case ';':
      case '&':
      case '|':
        // Each operator character ends the segment by itself. In `a && b` the second `&` finds
        // nothing gathered, so the result is just [a] and [b].
        end_segment();
        ++i;
        continue;
      case '(':
      case ')':
      case '<':
      case '>':
      case '`':
        return refuse();
      case '#':
        // A hash starts a comment only at the start of a word: `a#b` is one word, `a #b` leaves
        // only `a`.
        if (!in_word) {
          while (i < s.size() && s[i] != '\n') ++i;  // a comment: the shell runs none of it
          continue;
        }
        break;
      case '$':
        if (starts_expansion(s, i, false)) return refuse();
        break;
      case '\\':
        if (i + 1 < s.size()) {
          // The escaped character skips the switch, so `\*` adds a star without a glob mark and
          // `\;` does not end the command.
          if (s[i + 1] != '\n') {
            word += s[i + 1];
            in_word = true;
          }
          i += 2;  // an escaped line break joins the lines
          continue;
        }
        break;
      case '\'': {
        auto close = s.find('\'', i + 1);
        if (close == std::string_view::npos) return refuse();
        word.append(s.substr(i + 1, close - i - 1));
        in_word = true;
        i = close + 1;
        continue;
      }
      case '"': {
        std::size_t j = i + 1;
        for (;; ++j) {
          if (j >= s.size()) return refuse();
          char d = s[j];
          if (d == '"') break;
          if (d == '`') return refuse();
          if (d == '$' && starts_expansion(s, j, true)) return refuse();
          // Consumes both characters, so an escaped quote does not close the string and an escaped
          // `$` is not tested as an expansion.
          if (d == '\\' && j + 1 < s.size() && std::string_view("$`\"\\\n").find(s[j + 1]) != std::string_view::npos) {
            if (s[j + 1] != '\n') word += s[j + 1];
            ++j;
            continue;
          }
          word += d;
        }
        in_word = true;
        i = j + 1;
        continue;
      }
      case '{':
        brace_open = true;
        break;
      case ',':
        if (brace_open) brace_list = true;
        break;
      case '.':
        if (brace_open && i + 1 < s.size() && s[i + 1] == '.') brace_list = true;
        break;
      case '}':
        if (brace_open && brace_list) return refuse();
        brace_open = brace_list = false;
        break;
      case '*':
      case '?':
      case '[':
        glob = true;
        break;
      default:
        break;
    }
    word += c;
    in_word = true;
    ++i;
  }
  // Closes the last command, which need not be followed by an operator.
  end_segment();
  return scan;
}

}  // namespace zembra::ai::tools
