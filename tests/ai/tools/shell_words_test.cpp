/*
 * Checks split_command_words against Python's own shlex. One test writes a corpus as JSON, has a
 * short python3 script split each entry, and compares the two results entry by entry. The other
 * test needs no Python and feeds in texts that must throw ShellSplitError.
 */
#include "ai/tools/shell_words.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_stdin.hpp"
#include "support/core_fixtures.hpp"

namespace {

using namespace zembra::ai::tools;
using zembra::testkit::TempDir;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Word split: the same words as Python's shlex.split (POSIX mode, no comments).

TEST(SplitCommandWords, AgreesWithPythonShlexOnAQuotingCorpus) {
  // Without python3 there is nothing to compare with, so the test is skipped and not failed.
  if (zembra::testkit::system_null_stdin("python3 -c 'import shlex' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  const std::vector<std::string> corpus = {
      "ls -la",
      "  ls   -la  ",
      "echo 'a b'  \"c d\"",
      "echo \"a \\\" b\"",
      "echo \"a \\\\ b\"",
      "echo \"a \\n b \\$x \\` \"",
      "echo a\\ b c\\\\d \\'e",
      "echo 'it'\\''s'",
      "echo '' \"\" x''y",
      "grep -E \"^a|b$\" file.txt",
      "find . -name '*.tmp' -exec rm {} \\;",
      "ls|grep x;rm -rf y&&z||w&",
      "echo $(id) `id` ${HOME} <(ls) # not a comment",
      "a\tb\rc\nd",
      "echo \"multi\nline\" 'single\nquoted'",
      "echo \"\\\\\\\"\"",
      "echo 'double \" inside single'",
      "echo \"single ' inside double\"",
      "x=\"a\"'b'c\\d",
      "echo café 'naïve' \"日本\"",
      "git log --format='%H %s' -5",
      "sed -n '1,5p' \"my file.txt\"",
      "echo \\\"unbalanced\\\"",
      "echo \\\\\\\\",
  };
  TempDir dir;
  // The entries travel in a JSON file and only paths go on the command line, so no shell can touch
  // their quotes and backslashes before Python sees them.
  Json in = corpus;
  dir.write("corpus.json", in.dump());
  dir.write("oracle.py",
            "import json, shlex, sys\n"
            "out = []\n"
            "for s in json.load(open(sys.argv[1], encoding='utf-8')):\n"
            "    try:\n"
            "        out.append(shlex.split(s))\n"
            "    except ValueError as e:\n"
            "        out.append(str(e))\n"
            "json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'))\n");
  const std::string cmd = "python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "corpus.json").string() + "' '" +
                          (dir / "out.json").string() + "'";
  ASSERT_EQ(zembra::testkit::system_null_stdin(cmd), 0);
  const Json expected = Json::parse(dir.read("out.json"));
  ASSERT_EQ(expected.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Holds either the array of words or the error text, just as the script stores str(e) for a
    // ValueError. One comparison therefore covers both outcomes, including the wording of the
    // error.
    Json got;
    try {
      got = split_command_words(corpus[i]);
    } catch (const ShellSplitError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, expected[i]) << corpus[i];
  }
}

TEST(SplitCommandWords, FailsOnUnclosedQuotesAndAFinalBackslash) {
  // In the last text the backslash ends the input inside an open double quote, so both faults
  // meet.
  for (const char* text : {"echo 'abc", "echo \"abc", "echo abc\\", "echo \"abc\\"}) {
    EXPECT_THROW(split_command_words(text), ShellSplitError) << text;
  }
}

}  // namespace
