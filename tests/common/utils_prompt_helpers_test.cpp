// The repository instructions and clarification text that the planning prompts carry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/utils.hpp"
#include "support/core_fixtures.hpp"

namespace zembra {
namespace {

using Json = nlohmann::ordered_json;

TEST(PrintClarification, NumbersEachPair) {
  EXPECT_EQ(print_clarification(Json::array()), "");
  // A blank line separates the pairs and none follows the last. An answer that is not a string,
  // such as 3, is written as its text.
  EXPECT_EQ(print_clarification(Json::parse(R"([{"question": "Which file?", "answer": "app.py"},
                                                {"question": "Tests?", "answer": 3}])")),
            "Q1: Which file?\nA1: app.py\n\nQ2: Tests?\nA2: 3");
  // A missing answer still gets its A line, with nothing after the space.
  EXPECT_EQ(print_clarification(Json::parse(R"([{"question": "Q only"}])")), "Q1: Q only\nA1: ");
}

TEST(AgentsFile, ReadsOnlyARegularUtf8FileInsideTheProject) {
  testkit::TempDir project;
  testkit::TempDir outside;
  EXPECT_EQ(get_agents_file_contents(project.path()), "");

  // Line breaks around the text are stripped in both the CRLF and the LF form.
  project.write("AGENTS.md", "\r\nUse tabs.\r\n\n");
  EXPECT_EQ(get_agents_file_contents(project.path()), "Use tabs.");

  std::filesystem::remove(project / "AGENTS.md");
  // The byte 0xFF cannot occur in UTF-8, and one such byte discards the whole file.
  project.write("AGENTS.md", "bad \xff");
  EXPECT_EQ(get_agents_file_contents(project.path()), "");

  // The old entry is removed first, because create_symlink fails on a path that exists.
  std::filesystem::remove(project / "AGENTS.md");
  outside.write("secret.md", "secret");
  std::filesystem::create_symlink(outside / "secret.md", project / "AGENTS.md");
  EXPECT_EQ(get_agents_file_contents(project.path()), "");

  std::filesystem::remove(project / "AGENTS.md");
  project.write("docs/agents.md", "Inside");
  // A link as such is allowed; what decides is whether its target lies inside the project.
  std::filesystem::create_symlink(project / "docs/agents.md", project / "AGENTS.md");
  EXPECT_EQ(get_agents_file_contents(project.path()), "Inside");

  std::filesystem::remove(project / "AGENTS.md");
  std::filesystem::create_directory(project / "AGENTS.md");
  EXPECT_EQ(get_agents_file_contents(project.path()), "");

  // A FIFO never blocks the read.
  std::filesystem::remove(project / "AGENTS.md");
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang here.
  ASSERT_EQ(::mkfifo((project / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(get_agents_file_contents(project.path()), "");
}

}  // namespace
}  // namespace zembra
