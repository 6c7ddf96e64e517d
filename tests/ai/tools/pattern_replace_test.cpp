// The substitution engine of the pattern replace tool, checked against python3's re.subn: models
// write Python-flavoured patterns and templates, so the same text must come out.
#include "ai/tools/pattern_replace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/core_fixtures.hpp"
#include "support/child_stdin.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

struct Case {
  const char* name;
  std::string pattern;
  std::string replacement;
  std::string subject;
};

// Pattern, template and subject; python3 says what comes out.
const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"numbered groups", R"((\w+)@(\w+))", R"(\2 at \1)", "me@host you@there"},
      {"named groups", R"((?P<k>\w+)=(?P<v>\d+))", R"(\g<v>=\g<k>)", "a=1, b=22"},
      {"whole match", R"(\d+)", R"(<\g<0>>)", "a1b22"},
      {"numbered in angle brackets", R"((a)(b))", R"(\g<2>\g<1>)", "abab"},
      {"lazy", R"(<.+?>)", "[]", "<a><b>"},
      {"greedy", R"(a.*b)", "X", "a1b2b"},
      {"look-behind", R"((?<=\$)\d+)", "N", "$10 and 20 $3"},
      {"negative look-behind", R"((?<!-)\b\d+)", "N", "-1 2 -3 4"},
      {"look-ahead", R"(\w+(?=!))", "W", "hi! yo"},
      {"caret at the start only", "^x", "y", "x\nx\n"},
      {"dollar before the final LF", "x$", "y", "x\nx\n"},
      {"dollar at the end", "x$", "y", "x\nx"},
      {"empty dollar matches twice", "$", "E", "a\nb\n"},
      {"multi-line flag", "(?m)^x", "y", "x\nx\n"},
      {"backslash Z is the very end", R"(x\Z)", "y", "x\nx\n"},
      {"backslash Z", R"(x\Z)", "y", "ax"},
      {"backslash A", R"(\Ax)", "y", "xx"},
      {"empty matches next to matches", "x*", "-", "abxd"},
      {"empty pattern", "", "-", "abc"},
      {"empty pattern over wide characters", "", "-", "h\xc3\xa9\xf0\x9f\x98\x80"},
      {"word boundaries", R"(\b)", "|", "ab cd"},
      {"empty then non-empty at one place", "(?=b)|b", "-", "ab"},
      {"optional alternative", "a|", "-", "baac"},
      {"template escapes", "a", R"(\n\t\\)", "xa"},
      {"other escapes keep the backslash", "a", R"(\.\-\&)", "a"},
      {"octal and NUL", "(a)", R"(\101\0x)", "a"},
      {"template group then digit", "(a)", R"(\1\1)", "a"},
      {"unmatched group is empty", "(a)|(b)", R"([\2])", "ab"},
      {"unicode word characters", R"(\w+)", "W", "h\xc3\xa9llo w\xc3\xb6rld"},
      {"unicode digits", R"(\d)", "D", "\xd9\xa3" "3"},
      {"dot takes one character", ".", "x", "\xf0\x9f\x98\x80" "a"},
      {"dot stops at LF", "a.c", "X", "a\nc abc"},
      {"alternation in order", "ab|abc", "X", "abc"},
      {"backreference", R"((\w)\1)", "D", "aabbc"},
      {"named backreference", R"((?P<c>\w)(?P=c))", "D", "aabbc"},
      {"inline ignore case", "(?i)abc", "x", "ABC abc"},
      {"unicode escape", R"(\u00e9)", "e", "caf\xc3\xa9"},
      {"hex escape", R"(\x41)", "a", "ABA"},
      {"vertical tab only", R"(\v)", "V", "a\x0b" "b\nc"},
      {"character class", R"([^\w\s]+)", "", "a, b; c!"},
      {"class with bracket first", R"([]a]+)", "X", "a]b"},
      {"possessive", "a++b", "X", "aaab aa"},
      {"counted", R"(\d{2,3})", "N", "1 12 1234"},
      {"dollar in template is literal", "a", "$1", "a"},
      // Errors: of the pattern or template (the invalid-pattern text), or general.
      {"unbalanced parenthesis", "(a", "", "a"},
      {"closing parenthesis alone", "a)", "", "a"},
      {"nothing to repeat", "*a", "", "a"},
      {"unterminated class", "[a", "", "a"},
      {"unknown pattern escape", R"(\q)", "", "a"},
      {"pattern escape PCRE knows", R"(\h)", "", "a"},
      {"missing numbered group", "a", R"(\2)", "zzz"},
      {"missing numbered group in brackets", "(a)", R"(\g<2>)", "zzz"},
      {"unknown template escape", "a", R"(\q)", "zzz"},
      {"trailing backslash", "a", "x\\", "zzz"},
      {"bad group name", "a", R"(\g<1x>)", "a"},
      {"unterminated group name", "a", R"(\g<a)", "a"},
      {"empty group name", "a", R"(\g<>)", "a"},
      {"missing angle bracket", "a", R"(\gx)", "a"},
      {"unknown group name", "a", R"(\g<nope>)", "zzz"},
  };
  return list;
}

// Runs python3's re.subn on every case; each result is {"text", "count"} or {"error": kind}.
Json python_results() {
  testkit::TempDir dir;
  Json in = Json::array();
  for (const auto& c : cases()) in.push_back({{"pattern", c.pattern}, {"repl", c.replacement}, {"subject", c.subject}});
  dir.write("in.json", in.dump());
  dir.write("run.py", R"(import json, re, sys
out = []
for c in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        text, n = re.subn(c["pattern"], c["repl"], c["subject"])
        out.append({"text": text, "count": n})
    except re.error:
        out.append({"error": "pattern"})
    except IndexError:
        out.append({"error": "general"})
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
)");
  const std::string cmd = "python3 '" + (dir / "run.py").string() + "' '" + (dir / "in.json").string() + "' '" +
                          (dir / "out.json").string() + "'";
  if (testkit::system_null_stdin(cmd) != 0) return nullptr;
  return Json::parse(dir.read("out.json"));
}

TEST(RegexSubn, MatchesPythonOnTheGoldenTable) {
  const Json expected = python_results();
  if (expected.is_null()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(expected.size(), cases().size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    const Json& want = expected[i];
    try {
      const auto got = detail::regex_subn(c.pattern, c.replacement, c.subject);
      EXPECT_FALSE(want.contains("error")) << c.name << ": python refused it (" << want["error"] << ")";
      if (want.contains("error")) continue;
      EXPECT_EQ(got.text, want["text"].get<std::string>()) << c.name;
      EXPECT_EQ(got.count, want["count"].get<std::size_t>()) << c.name;
    } catch (const detail::RegexError& e) {
      EXPECT_EQ(want.value("error", ""), "pattern") << c.name << ": " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(want.value("error", ""), "general") << c.name << ": " << e.what();
    }
  }
}

TEST(RegexSubn, ErrorTextsDescribeTheFault) {
  struct ErrorCase {
    std::string pattern, replacement, message;
  };
  const std::vector<ErrorCase> list = {
      {"a", R"(\2)", "invalid group reference 2 at position 1"},
      {"a", R"(x\q)", "bad escape \\q at position 1"},
      {"a", "\\", "bad escape (end of pattern) at position 0"},
      {R"(\q)", "", "bad escape \\q at position 0"},
  };
  for (const auto& c : list) {
    try {
      detail::regex_subn(c.pattern, c.replacement, "zzz");
      ADD_FAILURE() << c.pattern << " / " << c.replacement;
    } catch (const detail::RegexError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(RegexSubn, CatastrophicBacktrackingEndsInAnError) {
  EXPECT_THROW(detail::regex_subn("(a|aa)+$", "x", std::string(60, 'a') + "b"), std::runtime_error);
  EXPECT_THROW(detail::regex_subn("(x+x+)+[yz]", "x", std::string(50, 'x')), std::runtime_error);
}

}  // namespace
}  // namespace zembra::ai::tools
