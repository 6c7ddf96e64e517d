// Chat transcripts: the block layout, the file name rules and the writer's refusals.
#include "chat_archive.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/rt.hpp"
#include "state.hpp"
#include "support/core_fixtures.hpp"

namespace zembra::chat_archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A discarded value means "leave this key out", while null is stored as a real value. So
// msg(kMissing, "x") has no role key at all, and msg(nullptr, "z") has a role that holds null.
Json msg(Json role, Json content) {
  Json m = Json::object();
  if (!role.is_discarded()) m["role"] = std::move(role);
  if (!content.is_discarded()) m["content"] = std::move(content);
  return m;
}
const Json kMissing = Json::value_t::discarded;

// Each block is the heading line, the content and a line feed, with one more line feed between
// blocks. A message without content therefore gives "### User\n" plus "\n", and the separator
// before the next block makes it three line feeds in a row.
TEST(ChatTranscriptFormat, BlocksAndHeadings) {
  struct Case {
    std::vector<Json> messages;
    std::string text;
  };
  // Roles match in any letter case, and both "assistant" and "ZEMBRA" get the Zembra heading.
  // Other roles are written with a capital first letter and the rest small, so "tOOl" becomes
  // "Tool". A missing, empty or null role falls back to "Message".
  const std::vector<Case> cases = {
      {{}, ""},
      {{msg("user", "Hello"), msg("assistant", "Hi there")}, "### User\nHello\n\n### Zembra\nHi there\n"},
      {{msg("ZEMBRA", "a"), msg("USER", "b")}, "### Zembra\na\n\n### User\nb\n"},
      {{msg("system", "s"), msg("tOOl", "t")}, "### System\ns\n\n### Tool\nt\n"},
      {{msg(kMissing, "x"), msg("", "y"), msg(nullptr, "z")}, "### Message\nx\n\n### Message\ny\n\n### Message\nz\n"},
      // Missing or empty content: the heading, an empty line, then the separating empty line.
      {{msg("user", kMissing), msg("user", "")}, "### User\n\n\n### User\n\n"},
      // A content ending in a line feed is followed by two empty lines.
      {{msg("user", "a\n"), msg("assistant", "b")}, "### User\na\n\n\n### Zembra\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::compose_transcript(c.messages), c.text);
  // A role of another type gets no "Message" fallback: the number 7 makes the call throw.
  EXPECT_THROW(detail::compose_transcript({msg(7, "x")}), std::invalid_argument);
}

TEST(ChatTranscriptFormat, FileNames) {
  struct Case {
    std::string given;
    std::string name;
  };
  // ".md" is added only when the last path part has no extension. A closing full stop counts as
  // one, so "notes." stays, but leading full stops do not, so ".hidden" and "..." get the suffix.
  // In "a.b/c" the full stop belongs to the folder and is ignored.
  const std::vector<Case> cases = {
      {"notes", "notes.md"}, {"notes.txt", "notes.txt"}, {"notes.md", "notes.md"},
      {"notes.", "notes."},  {".hidden", ".hidden.md"},  {"...", "....md"},
      {"a.b/c", "a.b/c.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::transcript_file_name(c.given), c.name) << c.given;
  // The default name holds the current time, so only its shape can be checked.
  EXPECT_THAT(detail::transcript_file_name(std::nullopt),
              MatchesRegex(R"(chat_transcript_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.md)"));
  // An empty name is treated like no name. rfind with position 0 looks only at the start, so 0
  // means the prefix is there.
  EXPECT_EQ(detail::transcript_file_name(std::string()).rfind("chat_transcript_", 0), 0u);
}

class ChatArchiveTest : public testkit::LoggingSessionFixture {
 protected:
  // Runs the coroutine to its end, so a test can check files, output and log straight after the
  // call.
  void save(std::vector<Json> messages, std::optional<std::string> name) {
    rt::run_until_complete(chat_archive(std::move(messages), std::move(name)));
  }
  fs::path dir() { return root() / ".zembra"; }
};

TEST_F(ChatArchiveTest, WritesIntoANewHiddenFolderAndReplacesAnOldFile) {
  save({msg("user", "one")}, "notes");
  EXPECT_EQ(testkit::read_file(dir() / "notes.md"), "### User\none\n");
  save({msg("user", "two")}, "notes");
  EXPECT_EQ(testkit::read_file(dir() / "notes.md"), "### User\ntwo\n");
  EXPECT_THAT(ui.texts_in("green"),
              ::testing::ElementsAre("\nChat transcript saved to: " + (dir() / "notes.md").string(),
                                     "\nChat transcript saved to: " + (dir() / "notes.md").string()));
  // An empty history still writes an (empty) file.
  save({}, "empty");
  EXPECT_EQ(testkit::read_file(dir() / "empty.md"), "");
}

TEST_F(ChatArchiveTest, LinksAreRefusedAndOnlyLogged) {
  testkit::TempDir outside;
  // A planted link at the target name: nothing is written through it or in its place.
  fs::create_directories(dir());
  // The link's target does not exist yet, so a writer that followed the link would create it, and
  // the check on the outside folder would see that.
  fs::create_symlink(outside.path() / "authorized_keys", dir() / "authorized_keys.md");
  save({msg("user", "ssh-ed25519 AAAA")}, "authorized_keys");
  EXPECT_FALSE(fs::exists(outside.path() / "authorized_keys"));
  // Still being a link shows that the save did not swap a regular file into its place either.
  EXPECT_TRUE(fs::is_symlink(dir() / "authorized_keys.md"));
  // A hidden folder that is itself a link out of the project.
  fs::remove_all(dir());
  // The real folder had to be removed first, because a link cannot be created over an existing
  // path. remove_all deletes the planted link itself, not what it points to.
  fs::create_symlink(outside.path(), dir());
  save({msg("user", "x")}, "notes");
  EXPECT_FALSE(fs::exists(outside.path() / "notes.md"));

  EXPECT_TRUE(ui.printed.empty()) << ui.all_text();
  EXPECT_THAT(log_text(), HasSubstr("Failed to save chat transcript"));
}

// The exception that compose_transcript throws for such a role does not reach the caller of
// chat_archive: it ends as a log entry, with no file and nothing shown to the user.
TEST_F(ChatArchiveTest, ARoleThatIsNotTextIsLoggedNotWritten) {
  save({msg(Json::array(), "x")}, "bad");
  EXPECT_FALSE(fs::exists(dir() / "bad.md"));
  EXPECT_TRUE(ui.printed.empty());
  EXPECT_THAT(log_text(), HasSubstr("Failed to save chat transcript"));
}

}  // namespace
}  // namespace zembra::chat_archive
