/*
 * Drives the command-line parser in-process and checks what it stores, prints and returns. The
 * run() helper turns a list of arguments into an argv, calls the parser with string streams and
 * hands back the exit code, options and both outputs as one Result. An empty code means the
 * program should carry on; 0 follows help or version, and 2 follows bad usage. The tables of cases
 * cover options that are accepted and options that are refused.
 */
#include "foundation/cli.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// The code stays empty when parsing succeeds and the program is to go on, so tests compare it with
// nullopt and not with 0.
struct Result {
  std::optional<int> code;
  Json options = Json::object();
  std::string out, err;
};

Result run(std::vector<const char*> args) {
  // argv[0] is the program name by convention, so callers pass just the real arguments. The vector
  // is taken by value, which lets it grow here without touching the caller's list.
  args.insert(args.begin(), "zembra");
  Result r;
  std::ostringstream out, err;
  r.code = zembra::parse_command_line(static_cast<int>(args.size()), args.data(), r.options, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(CommandLine, LauncherOptionsFillCliOptions) {
  auto r = run({"--goal", "goal.md", "--exit", "--no-index", "--usage=stats.jsonl"});
  ASSERT_EQ(r.code, std::nullopt) << r.err;
  // Comparing the dumped text checks the key order as well as the values, because this Json type
  // keeps insertion order.
  EXPECT_EQ(r.options.dump(), R"({"goal":"goal.md","exit":true,"no_index":true,"usage":"stats.jsonl"})");
  EXPECT_EQ(run({}).options.dump(), "{}");
}

TEST(CommandLine, DirectivesGoInUnderTheirIssueKeys) {
  struct Case {
    std::vector<const char*> args;
    const char* expected;
  };
  // The rows pin down the spacing rule: a value after = is trimmed, so "--focus= src " gives
  // "src", but a separate argument " src" keeps its space. Repeated --focus options collect into
  // one array.
  for (const Case& c : {
           Case{{"--full-auto"}, R"({"full_auto":true})"},
           Case{{"--full-auto=no"}, R"({"full_auto":false})"},
           Case{{"--full-auto=YES "}, R"({"full_auto":true})"},
           Case{{"--no-commit"}, R"({"no_commit":true})"},
           Case{{"--thinking", "max"}, R"({"thinking":"MAX"})"},
           Case{{"--thinking=Max"}, R"({"thinking":"MAX"})"},
           Case{{"--llm-family", "gemini"}, R"({"llm_family":"GEMINI"})"},
           Case{{"--focus", "src", "--focus=tests"}, R"({"focus":["src","tests"]})"},
           Case{{"--focus= src "}, R"({"focus":["src"]})"},
           Case{{"--focus", " src"}, R"({"focus":[" src"]})"},
           Case{{"--goal", "g.md", "--yolo", "--ignore", "build/*"}, R"({"goal":"g.md","yolo":true,"ignore":["build/*"]})"},
       }) {
    auto r = run(c.args);
    ASSERT_EQ(r.code, std::nullopt) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.options.dump(), c.expected) << c.args[0];
  }
}

TEST(CommandLine, BadUsageExitsWithAClearError) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  // A value may not be missing or be replaced by the next option: in "--thinking --commit",
  // --commit is not taken as the level. The last three rows come with just the offending word,
  // which the error must mention.
  for (const Case& c : {
           Case{{"--commit=maybe"}, "Invalid boolean value for --commit: maybe"},
           Case{{"--thinking=slow"}, "Invalid --thinking value: slow (expected: more|fast|default)"},
           Case{{"--llm-family=gpt"},
                "Invalid --llm-family value: gpt (pass only a family name: openai|anthropic|xai|gemini|qwen|openrouter)"},
           Case{{"--thinking"}, "Missing value for --thinking"},
           Case{{"--thinking", "--commit"}, "Missing value for --thinking"},
           Case{{"--focus=src,tests"}, "Do not pass comma-separated lists."},
           Case{{"--focus="}, "Invalid pattern: pattern must be a non-empty string"},
           Case{{"--bogus"}, "--bogus"},
           Case{{"stray"}, "stray"},
           Case{{"--goal"}, "--goal"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    // Options start as an empty object and must still be empty, so a caller never sees half-filled
    // settings after exit code 2.
    EXPECT_TRUE(r.options.empty()) << "nothing is stored on a usage error";
  }
}

// Both requests end with code 0 and write to the normal output, not to the error stream.
TEST(CommandLine, HelpAndVersion) {
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* word : {"--goal", "--exit", "--no-index", "--usage", "--full-auto", "--llm-family",
                           "Set thinking level: more|fast", "--version"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
  auto version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "zembra " + std::string(ZEMBRA_VERSION) + "\n");
}

}  // namespace
