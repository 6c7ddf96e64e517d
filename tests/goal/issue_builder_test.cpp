// The goal record made from goal text, and the directives read out of it.
#include "goal/issue_builder.hpp"

#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace zembra::issue_builder {
namespace {

using Json = nlohmann::ordered_json;

// Runs issue_builder inside a session whose output is recorded. The warnings of the parser are the
// texts shown in yellow, which warnings() reads back.
class IssueBuilderTest : public testkit::SessionFixture {
 protected:
  std::vector<std::string> warnings() { return ui.texts_in("yellow"); }
};

TEST_F(IssueBuilderTest, PlainTextGivesTheDefaultRecordWithItsKeysInOrder) {
  const Json issue = issue_builder("  Add a greet() function \n");
  const Json expected = Json::parse(R"({
    "goal": "Add a greet() function", "files": [], "focus": ["**"], "ignore": [], "modified_files": [],
    "deltas": [], "full_auto": false, "clarify": false, "no_clarify": false, "commit": false,
    "no_commit": false, "yolo": false, "thinking": "DEFAULT", "llm_family": null, "directives": [],
    "test": false, "no_test": false, "build": false, "no_build": false,
    "user_lists": {"focus": ["**"], "ignore": []}})");
  EXPECT_EQ(issue, expected);
  EXPECT_EQ(issue.dump(), expected.dump());  // key order too
  EXPECT_TRUE(warnings().empty());
}

// Each case lists only the keys it is about; the plain text test above covers the complete record.
TEST_F(IssueBuilderTest, DirectivesInGoalText) {
  struct Case {
    const char* text;
    const char* expected;  // the keys to compare
  };
  // Matching ignores case and needs no word end: "#tests" is read as "#test" and leaves its "s"
  // behind. The white space around a removed directive stays, so "Fix  #commit  now" keeps four
  // blanks. An argument ends at the first closing bracket, which makes "#focus(a(b))" yield "a(b"
  // and leave ")" in the goal. A comma does not split a pattern. Repeated focus patterns are
  // dropped and repeated ignore patterns kept. An empty "#focus()" is recorded as a directive but
  // leaves the default "**".
  const Case cases[] = {
      {"#Full-Auto Fix the login", R"({"full_auto": true, "directives": ["#Full-Auto"], "goal": "Fix the login"})"},
      {"Fix  #commit  now", R"({"commit": true, "goal": "Fix    now"})"},
      {"#no-test x", R"({"no_test": true, "test": false})"},
      {"#commit #no-commit x", R"({"commit": true, "no_commit": true})"},
      {"Write #tests for it", R"({"test": true, "directives": ["#test"], "goal": "Write s for it"})"},
      {"x #focus(src/**) #focus(lib/*) #focus(src/**)",
       R"J({"focus": ["src/**", "lib/*"], "directives": ["#focus(src/**)", "#focus(lib/*)", "#focus(src/**)"],
           "user_lists": {"focus": ["src/**", "lib/*"], "ignore": []}})J"},
      {"x #ignore(a) #ignore(a)", R"({"ignore": ["a", "a"], "user_lists": {"focus": ["**"], "ignore": ["a", "a"]}})"},
      {"x #focus(a, b)", R"({"focus": ["a, b"]})"},
      {"x #focus( docs/** )", R"({"focus": ["docs/**"]})"},
      {"x #focus() #focus(   )", R"J({"focus": ["**"], "directives": ["#focus()", "#focus(   )"], "goal": "x"})J"},
      {"see #focus here", R"({"focus": ["**"], "directives": [], "goal": "see #focus here"})"},
      {"x #focus(a(b))", R"J({"focus": ["a(b"], "goal": "x )"})J"},
      {"x #focus(\nsrc\n)", R"({"focus": ["src"], "goal": "x"})"},
      {"x #thinking(more)", R"({"thinking": "MORE"})"},
      {"x #thinking(Max)", R"({"thinking": "MAX"})"},
      {"x #thinking(fast) #thinking(more)", R"({"thinking": "MORE"})"},
      {"x #llm-family(gemini)", R"({"llm_family": "GEMINI"})"},
      {"x #yolo #build #no-build #clarify #no-clarify",
       R"({"yolo": true, "build": true, "no_build": true, "clarify": true, "no_clarify": true})"},
      {"#commit", R"({"goal": "", "commit": true, "directives": ["#commit"]})"},
  };
  for (const Case& c : cases) {
    const Json issue = issue_builder(c.text);
    const Json expected = Json::parse(c.expected);
    // The call to at() throws on an absent key, so a key missing from the record cannot pass
    // unnoticed.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(issue.at(key), value) << c.text << " " << key;
  }
}

TEST_F(IssueBuilderTest, InvalidThinkingAndFamilyValuesWarnAndAreIgnored) {
  struct Case {
    const char* text;
    const char* thinking;
    Json family;
    std::vector<std::string> warnings;
  };
  // An invalid value changes nothing: after "more", a later "bogus" leaves MORE in force. The
  // warning quotes the value in upper case, as it was compared.
  const Case cases[] = {
      {"x #thinking(bogus)", "DEFAULT", nullptr, {"\nInvalid #thinking value: BOGUS"}},
      {"x #thinking(more) #thinking(bogus)", "MORE", nullptr, {"\nInvalid #thinking value: BOGUS"}},
      {"x #llm-family(foo)", "DEFAULT", nullptr, {"\nInvalid #llm-family value: FOO"}},
      // The thinking warnings come first, whatever the order in the text.
      {"x #llm-family(foo) #llm-family(xai) #thinking(zz)", "DEFAULT", "XAI",
       {"\nInvalid #thinking value: ZZ", "\nInvalid #llm-family value: FOO"}},
  };
  for (const Case& c : cases) {
    // Clears the output of the previous case, so that each comparison sees its own warnings only.
    ui.clear();
    const Json issue = issue_builder(c.text);
    EXPECT_EQ(issue["thinking"], c.thinking) << c.text;
    EXPECT_EQ(issue["llm_family"], c.family) << c.text;
    EXPECT_EQ(warnings(), c.warnings) << c.text;
  }
}

TEST_F(IssueBuilderTest, UserListsAreSeparateCopies) {
  Json issue = issue_builder("x #focus(src) #ignore(tmp)");
  // Later changes to the working lists must not reach user_lists, which keep what the user asked
  // for.
  issue["focus"].push_back("more");
  issue["ignore"].clear();
  EXPECT_EQ(issue["user_lists"], Json::parse(R"({"focus": ["src"], "ignore": ["tmp"]})"));
}

TEST_F(IssueBuilderTest, ParseUserInputHasNoDefaultFocus) {
  // The "**" default is added by issue_builder, so here an empty focus list still means that the
  // user gave none. The texts are compared, so the key order counts as well.
  const Json parsed = parse_user_input("#commit");
  EXPECT_EQ(parsed.dump(), Json::parse(R"({"goal": "", "full_auto": false, "commit": true, "no_commit": false,
    "thinking": "DEFAULT", "llm_family": null, "focus": [], "ignore": [], "directives": ["#commit"],
    "clarify": false, "no_clarify": false, "yolo": false, "test": false, "no_test": false, "build": false,
    "no_build": false})").dump());
}

TEST_F(IssueBuilderTest, StripAllDirectivesKeepsInnerWhiteSpace) {
  // Only the ends are trimmed. Taking "#YOLO" out of "a #YOLO b" leaves the blank on either side
  // of it, hence the two blanks in the result. Arguments may hold blanks and line breaks.
  EXPECT_EQ(strip_all_directives("  a #YOLO b #thinking(x y) c #focus(\n) "), "a  b  c");
  EXPECT_EQ(strip_all_directives("goal #yolo"), "goal");
  EXPECT_EQ(strip_all_directives("#testing it"), "ing it");
  EXPECT_EQ(strip_all_directives("#commit #no-build"), "");
  // A table of the caller's own.
  const env::DirectivePattern only_commit[] = {{"commit", "#commit"}};
  // With this table "#yolo" is ordinary text and stays.
  EXPECT_EQ(strip_all_directives("x #commit #yolo", only_commit), "x  #yolo");
}

TEST_F(IssueBuilderTest, HasDirectiveAndExtractPatterns) {
  EXPECT_TRUE(has_directive("run #TESTS", "test"));
  EXPECT_FALSE(has_directive("run test", "test"));
  // Patterns are trimmed, the directive name is matched in any case, and the empty one is left
  // out.
  EXPECT_EQ(extract_patterns("#ignore( a ) #IGNORE(b)#ignore()", "ignore"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IssueBuilderTest, ModelWrittenYoloIsDropped) {
  // The text is trimmed only when something was removed; without "#yolo" it comes back unchanged,
  // outer blanks included. Other directives are left in place.
  EXPECT_EQ(drop_model_yolo("Do it #YOLO"), "Do it");
  EXPECT_EQ(drop_model_yolo("  keep as is  "), "  keep as is  ");
  EXPECT_EQ(drop_model_yolo("a #yolo b #commit"), "a  b #commit");
}

TEST_F(IssueBuilderTest, InvalidUtf8InGoalTextDoesNotStopMatching) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. They have to pass through unchanged, and
  // the goal is compared as a string because dumping such a value as JSON would throw.
  const Json issue = issue_builder("fix \xff\xfe bug #commit");
  EXPECT_TRUE(issue["commit"].get<bool>());
  EXPECT_EQ(issue["goal"].get<std::string>(), "fix \xff\xfe bug");
}

TEST_F(IssueBuilderTest, TypedReads) {
  // A record without the key reads as DEFAULT, so callers need not check for it first.
  EXPECT_EQ(issue_thinking(Json::object()), ThinkingLevel::DEFAULT);
  EXPECT_EQ(issue_thinking(Json{{"thinking", "MAX"}}), ThinkingLevel::MAX);
  EXPECT_EQ(issue_llm_family(Json{{"llm_family", nullptr}}), std::nullopt);
  EXPECT_EQ(issue_llm_family(Json{{"llm_family", "QWEN"}}), LlmFamily::QWEN);
}

}  // namespace
}  // namespace zembra::issue_builder
