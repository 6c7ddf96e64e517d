/*
 * Checks the pytext helpers against fixed results: quoting, stripping, line splitting, number
 * formatting and UTF-8 handling first, then file writing and reading on a real directory. The text
 * tests walk tables of inputs and expected outputs, and many print py_repr of the input when a
 * check fails, so a fault in py_repr also distorts their messages. The file tests share a fixture
 * that holds a temporary directory. They count its entries to prove that a write, even a failed
 * one, leaves nothing extra behind.
 */
#include "platform/text/pytext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "support/core_fixtures.hpp"

namespace fs = std::filesystem;
using pytext::py_repr;

namespace {

// Expected values below were produced by Python 3.11.
TEST(PyRepr, QuotesEscapesAndPrintability) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"docs", "'docs'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
      {"back\\slash", "'back\\\\slash'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"caf\u00e9", "'caf\u00e9'"},
      {"\u00a0nbsp", "'\\xa0nbsp'"},
      {"\u0085", "'\\x85'"},
      {"\u200b", "'\\u200b'"},
      {"\u2028", "'\\u2028'"},
      {"\U0001f600", "'\U0001f600'"},
      {"\ue000", "'\\ue000'"},
      {"\U000e0001", "'\\U000e0001'"},
      {"\ufeff", "'\\ufeff'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.in), c.out) << c.out;
  // Bytes that are not UTF-8 still give a readable, ASCII-only result.
  EXPECT_EQ(py_repr("a\xff"), "'a\\xff'");
}

TEST(PyStrip, PythonWhitespaceSet) {
  // `left` is what py_lstrip returns, so it still carries the trailing blanks, and `right` still
  // carries the leading ones. NUL is not whitespace; its row passes an explicit length because a
  // plain literal would end at the first NUL.
  struct Case {
    std::string in, both, left, right;
  } cases[] = {
      {" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1fx y\u00a0\u3000", "x y", "x y\u00a0\u3000",
       " \t\n\x0b\x0c\r\x1c\x1d\x1e\x1fx y"},
      // Neither the byte-order mark nor the zero-width space is whitespace.
      {"\ufeffx\ufeff", "\ufeffx\ufeff", "\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"\u0085\u2028\u2029\u202f\u205f\u1680 z \u2000\u200a", "z", "z \u2000\u200a",
       "\u0085\u2028\u2029\u202f\u205f\u1680 z"},
      {"", "", "", ""},
      {"   ", "", "", ""},
      {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::py_strip(c.in), c.both) << py_repr(c.in);
    EXPECT_EQ(pytext::py_lstrip(c.in), c.left) << py_repr(c.in);
    EXPECT_EQ(pytext::py_rstrip(c.in), c.right) << py_repr(c.in);
  }
}

TEST(SplitLines, PythonLineBoundaries) {
  using V = std::vector<std::string>;
  // `plain` drops the line ends and `kept` leaves them on. A final line end adds no empty last
  // line, so "a\n" is one line, while "\r\r\n" is two: a lone \r, then the pair \r\n. The byte
  // \x1f does not end a line although py_strip removes it. Literals such as "a\x0b" "b" are split
  // because a hex escape would otherwise swallow the b.
  struct Case {
    std::string in;
    V plain, kept;
  } cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}, {"a\n", "b\r\n", "c\r", "d"}},
      {"a\n", {"a"}, {"a\n"}},
      {"\n", {""}, {"\n"}},
      {"", {}, {}},
      {"a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f\x1fg",
       {"a", "b", "c", "d", "e", "f\x1fg"},
       {"a\x0b", "b\x0c", "c\x1c", "d\x1d", "e\x1e", "f\x1fg"}},
      {"x\u0085y\u2028z\u2029w", {"x", "y", "z", "w"}, {"x\u0085", "y\u2028", "z\u2029", "w"}},
      {"a\r\n\r\nb", {"a", "", "b"}, {"a\r\n", "\r\n", "b"}},
      {"\r\r\n", {"", ""}, {"\r", "\r\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::splitlines(c.in), c.plain) << py_repr(c.in);
    EXPECT_EQ(pytext::splitlines(c.in, true), c.kept) << py_repr(c.in);
  }
}

TEST(UniversalNewlines, TranslateAndReadLines) {
  // After the c come \n, \r and \r\n, three line ends, hence three \n in the result. A pair must
  // count once, or "a\r\nb" would gain an empty line.
  EXPECT_EQ(pytext::universal_newlines("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
  // Unlike splitlines, read_lines breaks at newlines alone, so \x0b stays inside the third line.
  EXPECT_EQ(pytext::read_lines("a\r\nb\rc\x0b" "d\n"),
            (std::vector<std::string>{"a\n", "b\n", "c\x0b" "d\n"}));
  // A last line without a line end is returned as it is, with no newline added.
  EXPECT_EQ(pytext::read_lines("x\ny"), (std::vector<std::string>{"x\n", "y"}));
  EXPECT_TRUE(pytext::read_lines("").empty());
}

TEST(FloatText, PythonReprOfFloats) {
  // Fixed notation holds from 0.0001 up to just below 1e16; outside that range an exponent with a
  // sign and at least two digits is used. So 1e15 is written out in full with ".0", 1e16 gives
  // "1e+16" and 1e-05 keeps its padded exponent. The sign of negative zero survives.
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {10.0, "10.0"},          {1e16, "1e+16"},        {0.1, "0.1"},
      {1e-05, "1e-05"},        {0.0001, "0.0001"},     {123456789.123, "123456789.123"},
      {-0.0, "-0.0"},          {1.5e300, "1.5e+300"},  {2.5e-7, "2.5e-07"},
      {1e15, "1000000000000000.0"}, {1e22, "1e+22"},   {100.0, "100.0"},
      {1234.5, "1234.5"},      {-1e-7, "-1e-07"},      {0.5, "0.5"},
      {3e-5, "3e-05"},         {9999999999999998.0, "9999999999999998.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(pytext::py_float_str(c.v), c.out);
  EXPECT_EQ(pytext::py_float_str(1.0 / 0.0), "inf");
  EXPECT_EQ(pytext::py_float_str(-1.0 / 0.0), "-inf");
  EXPECT_EQ(pytext::py_float_str(std::nan("")), "nan");
}

TEST(Money, TwoDecimalsRoundedLikePython) {
  // Rounding works on the stored binary value, not on the decimal in the source. 0.015 and 2.675
  // are stored slightly low and go down, 0.005 is stored slightly high and goes up, and 0.125 is
  // an exact tie that goes to the even digit. A negative value that rounds to zero keeps its sign.
  struct Case {
    double v;
    const char* out;
  } cases[] = {{0.005, "0.01"}, {0.015, "0.01"}, {2.675, "2.67"}, {1.0, "1.00"},
               {-0.001, "-0.00"}, {1234567.891, "1234567.89"}, {0.125, "0.12"}};
  for (const auto& c : cases) EXPECT_EQ(pytext::money(c.v), c.out);
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string in;
    // Offset of the first byte of the first bad sequence, or nullopt when the text is valid. A
    // truncated sequence is reported at its lead byte, not at the end of the text where the
    // missing byte would be.
    std::optional<std::size_t> bad;
  } cases[] = {
      {"plain", std::nullopt},
      {"caf\u00e9 \U0001f600", std::nullopt},
      {"ab\xff", 2},
      {"\xc0\xaf", 0},                  // overlong
      {"x\xed\xa0\x80", 1},             // encoded surrogate
      {"\xf4\x90\x80\x80", 0},          // above U+10FFFF
      {"\xe2\x82", 0},                  // truncated
      {"\xef\xbb\xbf{}", std::nullopt},  // a BOM is valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::utf8_error_offset(c.in), c.bad) << py_repr(c.in);
    EXPECT_EQ(pytext::is_valid_utf8(c.in), !c.bad.has_value());
  }
}

TEST(Utf8, DecodeReplacesEachBadByteAndEncodeRoundTrips) {
  struct Case {
    std::string in;
    std::u32string out;
  } cases[] = {
      {"a\u00e9\u20ac\U0001f600", U"a\u00e9\u20ac\U0001f600"},
      {"ab\xff", U"ab\uFFFD"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},              // overlong: one U+FFFD per byte
      {"x\xed\xa0\x80", U"x\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xe2\x82", U"\uFFFD\uFFFD"},              // cut off
      {"\xef\xbf\xbd", U"\uFFFD"},                // a real U+FFFD stays one code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::to_u32(c.in), c.out) << py_repr(c.in);
    std::string back;
    for (char32_t cp : c.out) pytext::append_utf8(back, cp);
    // Bad input cannot come back unchanged: U+FFFD takes three bytes in UTF-8, so "ab\xff" would
    // return as five bytes instead of three.
    if (pytext::is_valid_utf8(c.in)) {
      EXPECT_EQ(back, c.in) << py_repr(c.in);
    }
  }
}

TEST(Utf8, ToValidReplacesEachInvalidByteAtOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \u00e9", "plain \u00e9"},
      {"a\x80" "b", "a\uFFFD" "b"},                       // a stray continuation byte hides nothing
      {"\x80\x80xy", "\uFFFD\uFFFDxy"},
      {"\xe2\x82z", "\uFFFD\uFFFDz"},                // cut-off sequence before a character
      {"\xc3(", "\uFFFD("},
      {"end\xf0\x9f", "end\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::string got = pytext::to_valid_utf8(c.in);
    EXPECT_EQ(got, c.out) << py_repr(c.in);
    // The result must itself pass the strict check, whatever the input held.
    EXPECT_TRUE(pytext::is_valid_utf8(got));
  }
}

TEST(Utf8, CodePointsAreCountedAndCutAtLeadBytes) {
  // `count` belongs to the whole text and `first` is its prefix of at most `limit` code points.
  // The cut falls just before the next lead byte, so in "a\x80b" a limit of 1 stops before the b
  // and the stray byte stays with the a.
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t limit;
    std::string first;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 3, "abc"},
      {"abcd", 4, 2, "ab"},
      {"\u00e9t\u00e9", 3, 1, "\u00e9"},               // never cut inside a sequence
      {"\U0001F600x", 2, 1, "\U0001F600"},
      {"a\x80" "b", 2, 1, "a\x80"},                     // a stray continuation byte counts for none
      {"xyz", 3, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pytext::code_point_count(c.text), c.count) << py_repr(c.text);
    EXPECT_EQ(pytext::first_code_points(c.text, c.limit), c.first) << py_repr(c.text);
  }
}

// Outside text in a one-line message: no control can start a line or move the cursor, and a long
// text is cut where a character starts.
TEST(Printable, ControlsBecomeQuestionMarksAndLongTextIsCut) {
  // `cap` counts bytes of the text, and the three dots come on top of it. "ab" plus é is four
  // bytes; a cap of 3 would split the é, so the cut moves back to "ab". A text exactly as long as
  // the cap is left whole. An escape sequence loses just its control byte, and "[31m" remains as
  // plain text.
  struct Case {
    std::string text;
    std::size_t cap;
    std::string shown;
  } cases[] = {
      {"plain/path caf\u00e9", 200, "plain/path caf\u00e9"},
      {"a\nb\r\tc\x1b[31m\x7f", 200, "a?b??c?[31m?"},
      {"abcdef", 4, "abcd..."},
      {"abcd", 4, "abcd"},
      {"ab\u00e9", 3, "ab..."},  // never cut inside a sequence
      {"http://x/\x01" "a", std::string_view::npos, "http://x/?a"},
  };
  for (const auto& c : cases) EXPECT_EQ(pytext::printable(c.text, c.cap), c.shown) << py_repr(c.text);
}

class TempDir : public ::testing::Test {
 protected:
  // Uses lstat, so a symlink would report its own mode and not its target's. The struct starts
  // zeroed: if the call fails the result is 0, which matches none of the expected modes.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Hidden files are counted too, while "." and ".." are not, so a leftover temp file shows up
  // under whatever name it has.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // Must stay declared before `dir`, which is initialised from it; members are set up in
  // declaration order.
  const zembra::testkit::TempDir tmp;
  const fs::path dir = tmp.path();
};

TEST_F(TempDir, AtomicWriteCreatesReplacesAndSetsMode) {
  auto p = dir / "settings.json";
  pytext::atomic_write_file(p, "first", 0600);
  EXPECT_EQ(pytext::read_file(p), "first");
  EXPECT_EQ(mode_of(p), 0600u);
  ::chmod(p.c_str(), 0640);
  // 0640 differs from the 0600 given at creation, so reusing the first mode would be noticed.
  pytext::atomic_write_file(p, "second");  // keeps the existing bits
  EXPECT_EQ(pytext::read_file(p), "second");
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(entries(), 1u);  // no temp file left behind
}

TEST_F(TempDir, AtomicWriteReplacesAPlantedSymlinkInsteadOfFollowingIt) {
  auto target = dir / "victim";
  pytext::atomic_write_file(target, "precious");
  auto link = dir / "config";
  fs::create_symlink(target, link);
  pytext::atomic_write_file(link, "new");
  // Writing through the link would have left it a link and put "new" into the target. The three
  // checks together show that the link itself gave way to a regular file.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(pytext::read_file(link), "new");
  EXPECT_EQ(pytext::read_file(target), "precious");
}

TEST_F(TempDir, AtomicWriteFailureKeepsTheOldFileAndLeavesNoTemp) {
  auto sub = dir / "folder";
  fs::create_directory(sub);
  // Renaming a file over a folder fails: the folder stays, nothing is left over.
  EXPECT_THROW(pytext::atomic_write_file(sub, "x"), pytext::FileError);
  EXPECT_TRUE(fs::is_directory(sub));
  // The one entry is the folder itself; a leftover temp file would make it two.
  EXPECT_EQ(entries(), 1u);
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_THROW(pytext::atomic_write_file(dir / "missing" / "f", "x"), pytext::FileError);
}

TEST_F(TempDir, SeedFileIsCreatedOnlyWhenNothingIsThere) {
  auto p = dir / ".seedrc";
  // The return value tells whether the file was created. Finding something in place is a normal
  // false, with the old content untouched, and not an exception.
  EXPECT_TRUE(pytext::create_seed_file(p, "{}", 0644));
  EXPECT_EQ(pytext::read_file(p), "{}");
  EXPECT_FALSE(pytext::create_seed_file(p, "other"));
  EXPECT_EQ(pytext::read_file(p), "{}");

  // A dangling symlink is not followed (the target must not appear).
  auto link = dir / ".ignore";
  fs::create_symlink(dir / "elsewhere", link);
  EXPECT_FALSE(pytext::create_seed_file(link, "x"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // A missing parent throws instead of returning false, so a caller can tell "already there" from
  // "could not be created".
  EXPECT_THROW(pytext::create_seed_file(dir / "no" / "such", "x"), pytext::FileError);
  EXPECT_THROW(pytext::read_file(dir / "absent"), pytext::FileError);
}

}  // namespace

namespace {

TEST(ReadFile, OnlyRegularFilesWithinTheSizeCap) {
  const zembra::testkit::TempDir tmp;
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here.
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The device reports a size of 0 yet never ends, so looking at the size alone would let it
  // through. The link also shows that the file type is judged after links are resolved.
  const fs::path zero = tmp / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path big = tmp.write("big", std::string(2000, 'x'));
  // None of these may block or run out of memory: each is refused at once.
  for (const fs::path& p : {fifo, zero, tmp.path()}) EXPECT_THROW(pytext::read_file(p), pytext::FileError) << p;
  // The cap is inclusive: 2000 bytes are refused at a cap of 1000 and accepted at exactly 2000.
  EXPECT_THROW(pytext::read_file(big, 1000), pytext::FileError);
  EXPECT_EQ(pytext::read_file(big, 2000).size(), 2000u);
  EXPECT_EQ(pytext::read_file(big).size(), 2000u);
}

}  // namespace
