#pragma once

// The goal directives given as command-line options ("--full-auto", "--commit=no",
// "--thinking more", "--focus=src/**"), read by a directive table into a map from issue key to
// value. Arguments that name no directive of the table are passed over without complaint.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/env.hpp"

namespace zembra::directive_parser {

using Json = nlohmann::ordered_json;

// Issue key -> value, keys in the order first set: true/false for a flag, a list of texts for a
// repeatable directive, the member name of ThinkingLevel ("MAX") for "thinking", of LlmFamily
// ("GEMINI") for "llm-family", the text otherwise. Throws std::invalid_argument with the usage
// text at the first bad argument.
Json directive_parser(const std::vector<std::string>& argv,
                      std::span<const env::CliDirective> cli_spec = env::CLI_DIRECTIVES);

// The same reading for a command line with options of its own: the directives, and every other
// argument (not a directive nor a directive's value) in order. Same errors as directive_parser.
struct DirectiveSplit {
  Json directives;
  std::vector<std::string> rest;
};
DirectiveSplit split_directives(const std::vector<std::string>& argv,
                                std::span<const env::CliDirective> cli_spec = env::CLI_DIRECTIVES);

// The row's issue key, or the flag name with "-" made "_" when there is no row or no key.
std::string flag_to_issue_key(std::string_view flag_name, std::span<const env::CliDirective> cli_spec);

// Throws std::invalid_argument for an empty (or blank) pattern or one holding a comma.
void validate_glob_pattern(std::string_view pattern);

}  // namespace zembra::directive_parser
