#include "ai/tools/sed_script.hpp"

#include "ai/tools/option_words.hpp"

namespace zembra::ai::tools {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one script, command by command; each step leaves the position after what it read.
class SedScriptReader {
 public:
  SedScriptReader(std::string_view script, std::vector<std::string>& reads) : s_(script), reads_(reads) {}

  bool writes_or_runs() {
    while (!at_end()) {
      if (skip_separator()) continue;
      if (!read_addresses()) return true;
      skip_negation();
      if (at_end()) return true;
      if (command_writes_or_runs(s_[i_++])) return true;
    }
    return false;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_to_line_end() {
    while (!at_end() && s_[i_] != '\n') ++i_;
  }
  void skip_label() {
    while (!at_end() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
  }
  void skip_digits() {
    while (!at_end() && is_digit(s_[i_])) ++i_;
  }
  // Up to the next unescaped `delim`; false when the script ends first.
  bool skip_delimited(char delim) {
    for (; !at_end(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
        continue;
      }
      if (s_[i_] == delim) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  // Blanks, line breaks, ";" and "}" between commands, and comments; false when none was there.
  bool skip_separator() {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '}') {
      ++i_;
      return true;
    }
    if (c == '#') {
      skip_to_line_end();
      return true;
    }
    return false;
  }

  // One address, if any: a line number (with a "~step"), "$", or a regular expression in slashes
  // or in "\c…c" with its I and M flags. False when the expression never ends.
  bool read_address() {
    if (at_end()) return true;
    char c = s_[i_];
    if (is_digit(c)) {
      skip_digits();
      if (!at_end() && s_[i_] == '~') {
        ++i_;
        skip_digits();
      }
    } else if (c == '$') {
      ++i_;
    } else if (c == '/' || c == '\\') {
      if (c == '\\') {
        ++i_;
        if (at_end()) return false;
      }
      char delim = s_[i_++];
      if (!skip_delimited(delim)) return false;
      while (!at_end() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
    return true;
  }

  // The command's address or range ("addr1,addr2", "addr1,+N", "addr1,~N").
  bool read_addresses() {
    if (!read_address()) return false;
    skip_blanks();
    if (!at_end() && s_[i_] == ',') {
      ++i_;
      skip_blanks();
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '~')) {
        ++i_;
        skip_digits();
      } else if (!read_address()) {
        return false;
      }
    }
    return true;
  }

  void skip_negation() {
    skip_blanks();
    while (!at_end() && (s_[i_] == '!' || s_[i_] == ' ')) ++i_;
  }

  // Reads the rest of command `cmd`; true when it writes, runs, or is not one sed knows.
  bool command_writes_or_runs(char cmd) {
    switch (cmd) {
      case '{':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        return false;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_blanks();
        skip_digits();
        return false;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        skip_label();
        return false;
      case 'a':
      case 'i':
      case 'c':
        skip_text();
        return false;
      case 'r':
      case 'R':
        read_file_name();
        return false;
      case 's':
      case 'y':
        return replacement_writes_or_runs(cmd);
      default:
        return true;  // w, W, e, or something unknown
    }
  }

  // Text up to a line end that no backslash escapes.
  void skip_text() {
    for (; !at_end() && s_[i_] != '\n'; ++i_)
      if (s_[i_] == '\\') ++i_;
  }

  // The file name is the rest of the line, blanks before it skipped, as sed reads it.
  void read_file_name() {
    skip_blanks();
    const std::size_t start = i_;
    skip_to_line_end();
    reads_.emplace_back(s_.substr(start, i_ - start));
  }

  // s/…/…/flags or y/…/…/: the two delimited parts, then for s its flags, of which e, w and W (and
  // any sed does not know) write or run.
  bool replacement_writes_or_runs(char cmd) {
    if (at_end() || s_[i_] == '\n' || s_[i_] == '\\') return true;
    char delim = s_[i_++];
    if (!skip_delimited(delim) || !skip_delimited(delim)) return true;
    if (cmd == 's') {
      for (; !at_end() && s_[i_] != ';' && s_[i_] != '\n' && s_[i_] != '}' && s_[i_] != ' '; ++i_) {
        char flag = s_[i_];
        if (flag == 'e' || flag == 'w' || flag == 'W') return true;
        if (!(flag == 'g' || flag == 'p' || flag == 'i' || flag == 'I' || flag == 'm' || flag == 'M' || is_digit(flag)))
          return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<std::string>& reads_;
};

}  // namespace

bool sed_in_place(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "-i" || w.starts_with("-i") || w == "--in-place") return true;
    if (long_option(w, "--in-place", 1)) return true;
    if (cluster_sets(w, 'i', "efl")) return true;
  }
  return false;
}

std::optional<std::string> sed_script_of(const std::vector<std::string>& words) {
  std::vector<std::string> scripts;
  bool script_given = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--") {
      if (!script_given && i + 1 < words.size()) scripts.push_back(words[i + 1]);
      script_given = true;
      break;
    }
    if (long_option(w, "--expression")) {
      auto eq = w.find('=');
      if (eq != std::string::npos) {
        scripts.push_back(w.substr(eq + 1));
      } else if (i + 1 < words.size()) {
        scripts.push_back(words[++i]);
      }
      script_given = true;
      continue;
    }
    if (long_option(w, "--file")) return std::nullopt;
    if (long_option(w, "--line-length") && w.find('=') == std::string::npos) {
      ++i;
      continue;
    }
    if (is_short_cluster(w)) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        char o = w[k];
        if (o == 'f') return std::nullopt;
        if (o == 'e' || o == 'l') {
          std::string value = w.substr(k + 1);
          if (value.empty() && i + 1 < words.size()) value = words[++i];
          if (o == 'e') {
            scripts.push_back(value);
            script_given = true;
          }
          break;
        }
      }
      continue;
    }
    if (w.starts_with("--")) continue;
    if (!script_given) {
      scripts.push_back(w);
      script_given = true;
    }
  }
  // sed joins its -e pieces with line breaks into one script.
  std::string script;
  for (const auto& piece : scripts) {
    if (!script.empty()) script += '\n';
    script += piece;
  }
  return script;
}

bool sed_script_writes_or_runs(std::string_view script, std::vector<std::string>& reads) {
  return SedScriptReader(script, reads).writes_or_runs();
}

}  // namespace zembra::ai::tools
