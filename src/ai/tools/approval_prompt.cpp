/*
 * Builds the text and style of each line of an approval prompt without printing anything or
 * reading a key. Both prompt builders put their own heading lines first and take the rest from
 * approval_choice_lines, so the choices look the same everywhere.
 */
#include "ai/tools/approval_prompt.hpp"

#include <algorithm>
#include <array>

#include "ai/tools/shell_open.hpp"

namespace zembra::ai::tools {

namespace {

struct ChoiceLine {
  std::string_view key;
  std::string_view text;
  std::string_view style;
};

// The order here is the order shown, whatever the order of the caller's keys: "d", "y" still lists
// Y before D.
constexpr std::array<ChoiceLine, 4> kChoices{{
    {"y", "  (Y) Yolo, allow all commands for this goal.", "green"},
    {"g", "  (G) Grant, just for this goal.", "yellow"},
    {"d", "  (D) Deny, do not run the command.", "red"},
    {"r", "  (R) Deny, and provide a reason.", "red"},
}};

}  // namespace

// A key without an entry in the table is ignored and a repeated one shows once; with no keys only
// the question and the reset line remain.
std::vector<PromptLine> approval_choice_lines(const std::vector<std::string>& keys) {
  std::vector<PromptLine> lines{{"\nGrant permission?", "default"}};
  for (const auto& choice : kChoices)
    if (std::find(keys.begin(), keys.end(), choice.key) != keys.end())
      lines.push_back({std::string(choice.text), std::string(choice.style)});
  lines.push_back({"\nCtrl+R to reset.", "white"});
  return lines;
}

// `details` is used as it comes, so the caller must have escaped it already.
std::vector<PromptLine> approval_prompt(std::string_view heading, std::string_view details,
                                        const std::vector<std::string>& keys) {
  std::vector<PromptLine> lines{{"\n" + std::string(heading), "white"}, {"\n" + std::string(details), "blue"}};
  for (auto& line : approval_choice_lines(keys)) lines.push_back(std::move(line));
  return lines;
}

std::vector<PromptLine> shell_approval_prompt(std::string_view command, std::string_view reason,
                                              const std::vector<std::string>& keys) {
  // The leading line breaks are added after visible_text has run, so they remain real breaks while
  // those inside the command or reason are escaped.
  std::vector<PromptLine> lines{{"\nZembra needs your permission to run the following shell command:", "white"},
                                {"\n" + visible_text(command, false), "blue"},
                                {"\nReason: " + visible_text(reason, false), "white"}};
  for (auto& line : approval_choice_lines(keys)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace zembra::ai::tools
