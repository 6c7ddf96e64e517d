#pragma once

// How GNU sed reads its command line and its script, as far as the shell command policy needs:
// whether it edits files in place, which script it runs, and whether that script writes files or
// runs programs, and which files it reads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::ai::tools {

// `sed` in place in any spelling: -i, -i.bak, -ni, -Ei, --in-place[=…] and its abbreviations.
// `words` is the whole command, the program name first.
bool sed_in_place(const std::vector<std::string>& words);

// The script the command runs: its -e/--expression pieces joined by line breaks (as sed joins
// them), else its first operand. Nullopt when it reads a script file (-f, --file), which cannot be
// judged from the command.
std::optional<std::string> sed_script_of(const std::vector<std::string>& words);

// GNU sed scripts can write files (w, W, the s flag w) and run programs (e, the s flag e). This
// reads a script as sed does and answers whether it holds any of these, or anything it cannot
// read, which counts the same. The names of the files the script reads (r, R) are added to
// `reads`: they are judged like arguments.
bool sed_script_writes_or_runs(std::string_view script, std::vector<std::string>& reads);

}  // namespace zembra::ai::tools
