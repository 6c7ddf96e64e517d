/*
 * Checks the program's constants: the worker limit, the paths of project state files and the two
 * directive tables. One table holds the patterns that find directives in goal text, the other
 * describes the command-line flags, and both must know the same words. The patterns are run
 * through PCRE2 by first_match(), with case ignored, to see what text they really cover.
 */
#include "foundation/env.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

// PCRE2 needs this before its header is included; it makes the generic names stand for the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

using namespace zembra::env;

TEST(Env, MaxAiWorkersIsAtLeastTen) {
  struct Case {
    unsigned cpus;
    int expected;
  };
  // A count of 0 is what the standard library reports when the number of processors is unknown,
  // and it still gives 10 workers. From 10 up the count itself is used, so 16 gives 16.
  for (const Case& c : {Case{0, 10}, Case{4, 10}, Case{10, 10}, Case{16, 16}}) {
    EXPECT_EQ(max_ai_workers_for(c.cpus), c.expected) << c.cpus;
  }
  EXPECT_GE(MAX_AI_WORKERS, 10);
}

TEST(Env, ProjectStatePathsAreRelativeToTheStateFolder) {
  EXPECT_EQ(SUMMARIES_DB, ".zembra/codebase_index.sqlite");
  EXPECT_EQ(LAST_GOAL_FILE, ".zembra/last_goal.md");
  EXPECT_EQ(LAST_PROPOSAL_FILE, ".zembra/last_proposal.md");
  EXPECT_EQ(PREV_GOAL_CONTEXT_FILE, ".zembra/prev_goal_context.md");
  for (auto p : {SUMMARIES_DB, LAST_GOAL_FILE, LAST_PROPOSAL_FILE, PREV_GOAL_CONTEXT_FILE})
    EXPECT_TRUE(p.starts_with(std::string(ZEMBRA_DIR) + "/"));
}

TEST(Env, DirectiveTablesAgree) {
  // Sets compare the words whatever their order in the tables.
  std::set<std::string_view> regex_words, cli_words;
  for (const auto& d : GOAL_DIRECTIVE_REGEX) regex_words.insert(d.word);
  for (const auto& d : CLI_DIRECTIVES) {
    cli_words.insert(d.word);
    // The issue key must be the word with dashes turned into underscores, as in llm-family and
    // llm_family.
    std::string key(d.word);
    for (auto& c : key)
      if (c == '-') c = '_';
    EXPECT_EQ(d.issue_key, key);
    // A new directive that takes a value has to be added here too, since the flag and its
    // description are both checked against this list.
    const bool valued = d.word == "thinking" || d.word == "llm-family" || d.word == "focus" || d.word == "ignore";
    EXPECT_EQ(d.accept_value, valued) << d.word;
    EXPECT_EQ(d.repeatable, d.word == "focus" || d.word == "ignore") << d.word;
    EXPECT_EQ(d.value_desc.empty(), !valued) << d.word;
  }
  // The size is checked on the set, so a word listed twice in the table would count once.
  EXPECT_EQ(regex_words.size(), 14u);
  EXPECT_EQ(regex_words, cli_words);
  EXPECT_EQ(find_cli_directive("llm-family")->issue_key, "llm_family");
  EXPECT_EQ(find_cli_directive("nope"), nullptr);
}

// The first match of `pattern` (case-insensitive, as the issue builder uses it) in `subject`.
std::string first_match(std::string_view pattern, std::string_view subject) {
  // PCRE2 reports compile errors through these two, and the call needs both.
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
  EXPECT_NE(re, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::string out;
  // The result is positive on a match and negative when there is none or on an error, in which
  // case the returned string stays empty.
  if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr) > 0) {
    // The first pair of offsets marks the start and end of the whole match.
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out = std::string(subject.substr(ov[0], ov[1] - ov[0]));
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

TEST(Env, ValuedDirectivePatternsStopAtTheFirstClosingParenthesis) {
  const auto focus = find_goal_directive("focus")->pattern;
  EXPECT_EQ(focus, R"(#focus\([^)]*?\))");
  EXPECT_EQ(first_match(focus, "fix it #focus(src/*.py) now"), "#focus(src/*.py)");
  // The class [^)] can't cross a closing parenthesis, so "#focus(a)(b)" yields "#focus(a)" and
  // leaves "(b)" out.
  EXPECT_EQ(first_match(focus, "#focus(a)(b)"), "#focus(a)");
  // The match ignores case but returns the text as the user wrote it.
  EXPECT_EQ(first_match(find_goal_directive("llm-family")->pattern, "#LLM-Family(gemini)"), "#LLM-Family(gemini)");
  EXPECT_EQ(first_match(find_goal_directive("yolo")->pattern, "go #yolo"), "#yolo");
}

}  // namespace
