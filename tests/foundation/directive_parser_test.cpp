// Goal directives given as command-line options.
#include "foundation/directive_parser.hpp"

#include <gtest/gtest.h>

namespace zembra::directive_parser {
namespace {

using Args = std::vector<std::string>;

// Covers which arguments are taken as directives and what value each one stores.
TEST(DirectiveParser, Maps) {
  struct Case {
    Args argv;
    const char* expected;
  };
  // A bare flag means true, and the boolean words are read without regard to case. Flag names do
  // depend on case, so --Commit is ignored, as are -commit, a lone -- and unknown flags. When a
  // single-valued flag comes twice the last one wins, so "--commit --commit=false" gives false,
  // while repeated patterns are appended in order. Just the first = splits, so "--focus=a=b"
  // stores "a=b".
  const Case cases[] = {
      {{}, "{}"},
      {{"--full-auto"}, R"({"full_auto": true})"},
      {{"--full-auto=no"}, R"({"full_auto": false})"},
      {{"--full-auto=YES "}, R"({"full_auto": true})"},
      {{"--commit=1", "--yolo=0", "--build=True", "--test=FALSE"},
       R"({"commit": true, "yolo": false, "build": true, "test": false})"},
      {{"--no-commit"}, R"({"no_commit": true})"},
      {{"--thinking", "max"}, R"({"thinking": "MAX"})"},
      {{"--thinking=Max"}, R"({"thinking": "MAX"})"},
      {{"--thinking=default"}, R"({"thinking": "DEFAULT"})"},
      {{"--llm-family", "gemini"}, R"({"llm_family": "GEMINI"})"},
      {{"--focus", "src", "--focus=tests"}, R"({"focus": ["src", "tests"]})"},
      {{"--focus= src "}, R"({"focus": ["src"]})"},
      {{"--focus", " src"}, R"({"focus": [" src"]})"},
      {{"--focus=a=b"}, R"({"focus": ["a=b"]})"},
      {{"--unknown", "value", "--commit"}, R"({"commit": true})"},
      {{"--Commit", "-commit", "--", "plain"}, "{}"},
      {{"--commit", "--commit=false"}, R"({"commit": false})"},
      {{"--ignore", "b", "--full-auto", "--ignore=a"}, R"({"ignore": ["b", "a"], "full_auto": true})"},
  };
  for (const Case& c : cases) {
    const Json got = directive_parser(c.argv);
    // The expected text is parsed and dumped again so that its spacing doesn't matter in the
    // comparison.
    EXPECT_EQ(got.dump(), Json::parse(c.expected).dump()) << ::testing::PrintToString(c.argv);
  }
}

// These texts are compared whole, so a change in wording or spacing fails.
TEST(DirectiveParser, ErrorTexts) {
  const std::string comma =
      "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus tests). Do not "
      "pass comma-separated lists.";
  struct Case {
    Args argv;
    std::string message;
  };
  // The boolean and thinking messages quote the value as it was given: "--commit= maybe " keeps
  // both spaces in the text, although accepted values are trimmed. An argument starting with a
  // dash, even "-v", counts as a missing value. A pattern made of spaces counts as empty.
  const Case cases[] = {
      {{"--commit=maybe"}, "Invalid boolean value for --commit: maybe"},
      {{"--commit= maybe "}, "Invalid boolean value for --commit:  maybe "},
      {{"--thinking=slow"}, "Invalid --thinking value: slow (expected: more|fast|default)"},
      {{"--thinking", "slow "}, "Invalid --thinking value: slow  (expected: more|fast|default)"},
      {{"--llm-family=gpt"},
       "Invalid --llm-family value: gpt (pass only a family name: openai|anthropic|xai|gemini|qwen|openrouter)"},
      {{"--thinking"}, "Missing value for --thinking"},
      {{"--thinking", "--commit"}, "Missing value for --thinking"},
      {{"--thinking", "-v"}, "Missing value for --thinking"},
      {{"--focus=src,tests"}, comma},
      {{"--focus", "src,tests"}, comma},
      {{"--focus="}, "Invalid pattern: pattern must be a non-empty string"},
      {{"--focus= "}, "Invalid pattern: pattern must be a non-empty string"},
      {{"--focus", " "}, "Invalid pattern: pattern must be a non-empty string"},
  };
  for (const Case& c : cases) {
    try {
      directive_parser(c.argv);
      // Reached when the parser accepts bad input; without it such a case would pass unnoticed. An
      // exception of another type isn't caught here and fails the test.
      ADD_FAILURE() << "no error for " << ::testing::PrintToString(c.argv);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message) << ::testing::PrintToString(c.argv);
    }
  }
}

TEST(DirectiveParser, TableRowsWithoutIssueKeyUseTheFlagName) {
  // A small table of its own leaves the issue keys empty, which the real directives in
  // CLI_DIRECTIVES don't do.
  const env::CliDirective table[] = {{"dry-run", "", false, "", false, ""}, {"level", "", true, "n", false, ""}};
  // With no key in the table, dashes turn into underscores: "dry-run" becomes dry_run. A flag
  // missing from the table gets the same treatment.
  EXPECT_EQ(flag_to_issue_key("dry-run", table), "dry_run");
  EXPECT_EQ(flag_to_issue_key("not-there", table), "not_there");
  EXPECT_EQ(flag_to_issue_key("llm-family", env::CLI_DIRECTIVES), "llm_family");
  // A valued flag without special rules keeps its argument as text, so 3 is stored as the string
  // "3" and not as a number.
  EXPECT_EQ(directive_parser({"--dry-run", "--level", "3"}, table).dump(), R"({"dry_run":true,"level":"3"})");
}

}  // namespace
}  // namespace zembra::directive_parser
