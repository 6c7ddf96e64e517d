// The file view tool against real files.
#include "ai/tools/file_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/core_fixtures.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes real files under root_, calls the tool through view() and checks the text that comes
// back. Failures arrive as text too, not as exceptions, so they are compared like any other reply.
class FileViewTest : public testkit::LoggingSessionFixture {
 protected:
  // The bounds are Json rather than int so that a test can pass other JSON types, such as true or
  // the string "2".
  std::string view(std::string_view path, Json start = 1, Json end = 2000) {
    return file_view(root(), path, start, end);
  }
  static std::string numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }
};

TEST_F(FileViewTest, RangesAndTheTruncationNote) {
  root_.write("big.txt", numbered(1, 5000));
  root_.write("small.txt", numbered(1, 10));
  // Mixes CRLF, a lone CR and LF, and ends without a newline. The expected reply has "\n" for each
  // of the three and adds nothing after "last".
  root_.write("crlf.txt", "a\r\nb\rc\nlast");
  root_.write("empty.txt", "");
  root_.write("bom.txt", "\xef\xbb\xbfx\n");
  const std::string note_5000 =
      "\n\n[--- File content truncated ---]\nLines read: 2000 (from line 1 to 2000)\nRemaining lines in file: "
      "3000\nTotal lines in file: 5000\n\nCall file_view again with updated start_line and end_line parameters to "
      "read more of the file.";
  struct Case {
    std::string path;
    Json start, end;
    std::string expected;
  };
  // A start below 1 is raised to 1 before the bounds are compared, hence "start_line (1)" for 0 to
  // 0. The bounds are checked before the file is looked up, so missing.txt with 10 to 5 gets the
  // range error. The note appears when lines remain after the range: 3 to 3 of 10 leaves 7, while
  // 10 to 10 leaves none. A start past the end gives an empty reply without a note.
  const std::vector<Case> cases = {
      {"big.txt", 1, 2000, numbered(1, 2000) + note_5000},
      {"small.txt", 1, 10, numbered(1, 10)},
      {"small.txt", -5, 2, numbered(1, 2) +
                               "\n\n[--- File content truncated ---]\nLines read: 2 (from line 1 to 2)\nRemaining lines "
                               "in file: 8\nTotal lines in file: 10\n\nCall file_view again with updated start_line and "
                               "end_line parameters to read more of the file."},
      {"small.txt", 0, 0, "ERROR: end_line (0) is less than start_line (1)."},
      {"small.txt", 10, 5, "ERROR: end_line (5) is less than start_line (10)."},
      {"missing.txt", 10, 5, "ERROR: end_line (5) is less than start_line (10)."},
      {"small.txt", 20, 30, ""},
      {"small.txt", 10, 10, "line 10\n"},
      {"small.txt", 3, 3, "line 3\n\n\n[--- File content truncated ---]\nLines read: 1 (from line 3 to 3)\nRemaining "
                          "lines in file: 7\nTotal lines in file: 10\n\nCall file_view again with updated start_line "
                          "and end_line parameters to read more of the file."},
      {"small.txt", true, 1, "line 1\n\n\n[--- File content truncated ---]\nLines read: 1 (from line 1 to 1)\nRemaining "
                             "lines in file: 9\nTotal lines in file: 10\n\nCall file_view again with updated start_line "
                             "and end_line parameters to read more of the file."},
      {"empty.txt", 1, 2000, ""},
      {"crlf.txt", 1, 2000, "a\nb\nc\nlast"},
      {"bom.txt", 1, 2000, "\xef\xbb\xbfx\n"},
      {"missing.txt", 1, 2000, "File not found: missing.txt"},
      {"no/such/dir.txt", 1, 2000, "File not found: no/such/dir.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(view(c.path, c.start, c.end), c.expected) << c.path << " " << c.start << "-" << c.end;
}

TEST_F(FileViewTest, FailuresGiveTheGeneralText) {
  root_.write("bad.txt", "fine\nfine\n\xff\n");
  root_.write("dir/x.txt", "x");
  ::mkfifo((root() / "pipe").c_str(), 0600);
  EXPECT_EQ(view("bad.txt", 1, 1),
            "Error getting file contents: 'utf-8' codec can't decode byte 0xff in position 10: invalid start byte");
  EXPECT_EQ(view("dir"), "Error getting file contents: [Errno 21] Is a directory: 'dir'");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test. The
  // tool has to learn the file's type first.
  EXPECT_EQ(view("pipe"), "Error getting file contents: 'pipe' is not a regular file");
  // A string is not converted to a number, even when it holds digits. The call is logged all the
  // same, with the default end of 2000.
  EXPECT_THAT(view("dir/x.txt", "2"), StartsWith("Error getting file contents: "));
  EXPECT_THAT(log_text(), HasSubstr("info|[TOOL] file_view(dir/x.txt, 2, 2000)"));
}

TEST_F(FileViewTest, LogsTheCallAndTheCountButNotTheContent) {
  root_.write("a.txt", "secret\nline\n");
  // The file has two lines, so an end of 9 runs past it: one line comes back without a note, and
  // the logged count is the lines read, not the eight asked for.
  EXPECT_EQ(view("a.txt", 2, 9), "line\n");
  EXPECT_THAT(log_text(), HasSubstr("info|[TOOL] file_view(a.txt, 2, 9)"));
  EXPECT_THAT(log_text(), HasSubstr("info|[TOOL] file_view : 1 lines read from 'a.txt'"));
  EXPECT_EQ(log_text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zembra::ai::tools
