#pragma once

// The lines of an approval prompt, built in one place for every approval Zembra asks (a shell
// command the model chose, a model-written project command, an MCP action): the heading, what is
// to run, and the choice lines. Text that comes from outside (the command, the model's reason) is
// shown on one line with controls escaped, so it can never draw a prompt of its own above the
// real one.

#include <string>
#include <string_view>
#include <vector>

namespace zembra::ai::tools {

struct PromptLine {
  std::string text;
  std::string style;
};

// "\nGrant permission?", the line of each offered key in the order y, g, d, r (keys not offered
// are left out), then "\nCtrl+R to reset.".
std::vector<PromptLine> approval_choice_lines(const std::vector<std::string>& keys);

// The heading, the already one-lined `details` in blue, then the choice lines.
std::vector<PromptLine> approval_prompt(std::string_view heading, std::string_view details,
                                        const std::vector<std::string>& keys);

// The prompt for a shell command: the command (blue) and "Reason: " with the reason (white), each
// on one line with controls escaped, then the choice lines.
std::vector<PromptLine> shell_approval_prompt(std::string_view command, std::string_view reason,
                                              const std::vector<std::string>& keys);

}  // namespace zembra::ai::tools
