#pragma once

// Reading a command line as words, the two ways the shell command policy needs: by quoting rules
// alone (what the tools hand on), and as /bin/sh's tokenizer reads it (the simple commands the
// shell would run, or the verdict that the text holds something whose effect cannot be judged
// from its words). Pure functions of the text.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::ai::tools {

// The command text cannot be split into words (an unclosed quote, a final backslash).
class ShellSplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits a command into words by POSIX shell quoting rules alone: blanks, tabs, CR and LF separate
// words; single quotes are literal; in double quotes only \" and \\ are escapes; outside quotes a
// backslash makes the next character literal. No other character is special. Throws
// ShellSplitError "No closing quotation" or "No escaped character".
std::vector<std::string> split_command_words(std::string_view command);

// The words of `split_command_words` cut into segments at the separator words "|", "||", "&&",
// "&" and ";" (empty segments dropped).
std::vector<std::vector<std::string>> segments_of(const std::vector<std::string>& words);

// What /bin/sh will run: the simple commands, each as its words after quote removal.
struct ShellScan {
  bool judged = true;  // false: something the policy cannot see through
  std::vector<std::vector<std::string>> segments;
  // Per word of each segment: it holds an unquoted *, ? or [ the shell may expand into file names.
  std::vector<std::vector<bool>> globbed;
};

// Reads the text as the shell's tokenizer does: it also splits at operators glued to words and at
// line breaks, and expands $…, `…` and (…). Substitutions, expansions, subshells, redirections,
// brace lists, unbalanced quotes and NUL bytes leave the text unjudged.
ShellScan scan_as_shell(std::string_view text);

}  // namespace zembra::ai::tools
