/*
 * Checks how a command reference is pulled out of README markdown and how a downloaded one reaches
 * the session. The first suite hands text straight to parse_command_reference and compares the
 * optional map it returns. The second serves a body and status from a loopback server, points
 * ZEMBRA_README_URL at it and runs readme_reader to completion. It then compares both the returned
 * map and session().command_ref, which the reader replaces only when the text holds the section.
 * Server, variable and old map have to be in place before the coroutine runs.
 */
#include "account/readme_reader.hpp"

#include <gtest/gtest.h>

#include "foundation/state.hpp"
#include "support/core_fixtures.hpp"
#include "support/readme_server.hpp"

namespace zembra {
namespace {

struct Case {
  const char* name;
  const char* markdown;
  // nullopt means that the section heading was not found. An empty map is a different answer: the
  // section is there but lists no commands.
  std::optional<CommandReference> expected;
};

class ParseCommandReference : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCommandReference, Parses) {
  EXPECT_EQ(parse_command_reference(GetParam().markdown), GetParam().expected);
}

// A command heading is three hashes, space, one slash word and nothing else. In full_example "###
// /goal <text>" has more after the word, so it stays as text in the body of /help. The "---" line
// ends the section, which keeps /late out. A level 2 heading ends it only when it has no title:
// "## Other" becomes part of the text of /a, while "## " stops the parse before /b.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandReference,
    ::testing::Values(
        Case{"full_example",
             "# Zembra\n## command reference\nintro\n### /help\nShows help.\n\n### /goal <text>\n"
             "Runs a goal.\n### /quit\n### /clear\n\n---\n### /late\n",
             CommandReference{{"/help", "Shows help.\n\n### /goal <text>\nRuns a goal."}, {"/clear", ""}}},
        Case{"heading_any_case_and_spacing", "##   COMMAND reference  \n###   /help   \n  Help text  \n",
             CommandReference{{"/help", "Help text"}}},
        Case{"no_space_after_hashes_is_not_the_section", "##Command Reference\n### /a\nx\n", std::nullopt},
        Case{"three_hashes_is_not_the_section", "### Command Reference\n### /a\nx\n", std::nullopt},
        Case{"not_command_headings",
             "## Command Reference\n### /a\nfirst\n###/b\n### c\n#### /d\n### /e extra\n",
             CommandReference{{"/a", "first\n###/b\n### c\n#### /d\n### /e extra"}}},
        Case{"later_duplicate_wins", "## Command Reference\n### /a\none\n### /a\ntwo\n",
             CommandReference{{"/a", "two"}}},
        Case{"titled_level2_heading_does_not_end", "## Command Reference\n### /a\nx\n## Other\n### /b\ny\n",
             CommandReference{{"/a", "x\n## Other"}, {"/b", "y"}}},
        Case{"bare_level2_heading_ends", "## Command Reference\n### /a\nx\n## \n### /b\ny\n",
             CommandReference{{"/a", "x"}}},
        Case{"crlf_and_cr_line_breaks", "## Command Reference\r\n### /a\r\nx\ry\r\n\r\n### /b\r\nz",
             CommandReference{{"/a", "x\ny"}, {"/b", "z"}}},
        Case{"section_without_commands", "## Command Reference\nnothing here\n---\n### /a\nx\n",
             CommandReference{}},
        Case{"empty_text", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembra

// --- the download and the session's map, against a loopback server ----------------------------------

namespace zembra {
namespace {

using testkit::ReadmeServer;

struct DownloadCase {
  const char* name;
  int status;
  const char* body;
  CommandReference stored;  // the session's map afterwards
};

// Takes WithParamInterface and not TestWithParam, which would bring in a second ::testing::Test
// base beside the fixture's own.
class ReadmeReader : public testkit::SessionFixture, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(ReadmeReader, StoresTheParsedMapOnlyWhenTheSectionIsThere) {
  ReadmeServer server;
  testkit::ScopedEnv url("ZEMBRA_README_URL", server.url());
  server.serve(GetParam().body, GetParam().status);
  // A marker entry, so that a map left alone can be told from one replaced by an empty map.
  session().command_ref = {{"/old", "kept"}};

  CommandReference result = rt::run_until_complete(readme_reader());

  EXPECT_EQ(session().command_ref, GetParam().stored);
  // Where the marker survived, the reader gave up early and returns an empty map although the
  // session still holds /old. In the other cases it returns the same map that it stored.
  bool early_exit = GetParam().stored == CommandReference{{"/old", "kept"}};
  EXPECT_EQ(result, early_exit ? CommandReference{} : GetParam().stored);
}

// An error status, an empty body and a text without the section leave the marker in place. A
// section without commands still counts as a section, so it replaces the map with an empty one.
INSTANTIATE_TEST_SUITE_P(
    Downloads, ReadmeReader,
    ::testing::Values(
        DownloadCase{"parsed", 200, "# Zembra\n## Command Reference\n### /help\nShows help.\n",
                     CommandReference{{"/help", "Shows help."}}},
        DownloadCase{"http_error_keeps_the_map", 404, "", CommandReference{{"/old", "kept"}}},
        DownloadCase{"empty_text_keeps_the_map", 200, "", CommandReference{{"/old", "kept"}}},
        DownloadCase{"no_section_keeps_the_map", 200, "# Zembra\nNothing here.\n", CommandReference{{"/old", "kept"}}},
        DownloadCase{"section_without_commands_empties_the_map", 200, "## Command Reference\ntext\n",
                     CommandReference{}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembra
