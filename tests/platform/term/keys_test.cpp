/*
 * Checks how bytes from a terminal become key, paste and mouse events. Tests on complete input
 * decode a whole string at once and compare readable names; tests on input that arrives in pieces
 * keep one KeyDecoder and alternate feed and take. An unfinished sequence yields nothing from take
 * until more bytes complete it or flush settles it.
 */
#include "platform/term/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using term::decode_all;
using term::describe;

// Complete input also means a settled end: a lone ESC comes out as "escape" here, while a
// KeyDecoder would hold it until flush.
std::vector<std::string> names(std::string_view bytes) {
  std::vector<std::string> out;
  for (const auto& e : decode_all(bytes)) out.push_back(describe(e));
  return out;
}

// The bytes end at the first NUL, so a NUL byte cannot be a case here. An empty expected list
// means that the input must yield no event at all.
struct Case {
  const char* bytes;
  std::vector<std::string> expected;
};

// The modifier number in a sequence is one more than a sum of shift 1, meta 2 and ctrl 4: 5 gives
// ctrl and 6 gives ctrl+shift. A control byte is the letter's low five bits, so 0x12 is ctrl+r.
// Shift on a letter changes the letter itself: code 97 with modifier 2 is "A", not "shift+a".
TEST(KeyDecoder, DecodesTheKeysTheApplicationUses) {
  const std::vector<Case> cases = {
      // Plain and control keys.
      {"a", {"a"}},
      {"A", {"A"}},
      {" ", {"space"}},
      {"\r", {"enter"}},
      {"\n", {"ctrl+j"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"backspace"}},
      {"\x12", {"ctrl+r"}},
      {"\x11", {"ctrl+q"}},
      {"\x13", {"ctrl+s"}},
      {"\x1b", {"escape"}},
      // Meta as an ESC prefix.
      {"\x1br", {"meta+r"}},
      {"\x1bq", {"meta+q"}},
      {"\x1b\r", {"meta+enter"}},
      {"\x1b\x13", {"ctrl+meta+s"}},
      // CSI and SS3 cursor and editing keys.
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH\x1bOF", {"up", "home", "end"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"pageup", "pagedown", "delete", "insert"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b[1;5A\x1b[1;2B\x1b[1;3C\x1b[1;6D", {"ctrl+up", "shift+down", "meta+right", "ctrl+shift+left"}},
      {"\x1b[5;2~", {"shift+pageup"}},
      // Function keys, both encodings.
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
      {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {"f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
      {"\x1b[1;5P", {"ctrl+f1"}},
      // Kitty keyboard protocol.
      {"\x1b[13;5u", {"ctrl+enter"}},
      {"\x1b[13;3u", {"meta+enter"}},
      {"\x1b[13;2u", {"shift+enter"}},
      {"\x1b[114;5u", {"ctrl+r"}},
      {"\x1b[115;5u", {"ctrl+s"}},
      {"\x1b[27u", {"escape"}},
      {"\x1b[97;2u", {"A"}},
      {"\x1b[114;5:3u", {}},  // key release: ignored
      {"\x1b[57414;5u", {"ctrl+enter"}},
      // xterm modifyOtherKeys.
      {"\x1b[27;5;13~", {"ctrl+enter"}},
      {"\x1b[27;3;13~", {"meta+enter"}},
      {"\x1b[27;5;114~", {"ctrl+r"}},
      // UTF-8 text.
      {"\xc3\xa9", {"\xc3\xa9"}},
      {"\xf0\x9f\xa4\x98", {"\xf0\x9f\xa4\x98"}},
      // Replies and focus reports are not keys.
      {"\x1b[?1;2c\x1b[I\x1b[O", {}},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failure message shows the sequence instead of
    // sending it to the terminal.
    EXPECT_EQ(names(c.bytes), c.expected) << "bytes: " << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(KeyDecoder, PrintableKeysCarryTheirCharacter) {
  // Five bytes but four events, since the accented letter takes two bytes. The space is named
  // "space" yet carries " ", and the control key carries no character.
  auto events = decode_all("x \xc3\xa9\x12");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<term::KeyEvent>(events[0]).character, "x");
  EXPECT_EQ(std::get<term::KeyEvent>(events[1]).character, " ");
  EXPECT_EQ(std::get<term::KeyEvent>(events[2]).character, "\xc3\xa9");
  EXPECT_FALSE(std::get<term::KeyEvent>(events[3]).character.has_value());
}

TEST(KeyDecoder, BracketedPasteIsOneEventWithNormalisedLineBreaks) {
  // A CR LF pair becomes one line break and a lone CR becomes one too. The "x" after the end
  // marker shows that normal decoding resumes.
  EXPECT_EQ(names("\x1b[200~line one\r\nline two\rthree\x1b[201~x"),
            (std::vector<std::string>{"paste:line one\nline two\nthree", "x"}));
  // Escape sequences inside a paste are text, not keys.
  EXPECT_EQ(names("\x1b[200~a\x1b[Ab\x1b[201~"), (std::vector<std::string>{"paste:a\x1b[Ab"}));
}

TEST(KeyDecoder, PasteSplitAcrossReads) {
  term::KeyDecoder d;
  d.feed("\x1b[20");
  EXPECT_TRUE(d.take().empty());
  // The tail could be the start of the end marker, so it must be held back and not added to the
  // pasted text.
  d.feed("0~hello \x1b[2");
  EXPECT_TRUE(d.take().empty());
  d.feed("01~");
  auto events = d.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe(events[0]), "paste:hello ");
}

// Reported positions count from 1 and events from 0, so 10;5 becomes 9,4. The X10 form adds 32 to
// each byte: "`" is 96, which gives 64, wheel up; "+" is 43, which gives column 11 and so 10 here.
TEST(KeyDecoder, SgrMouse) {
  EXPECT_EQ(names("\x1b[<64;10;5M\x1b[<65;1;1M"), (std::vector<std::string>{"wheelup@9,4", "wheeldown@0,0"}));
  EXPECT_EQ(names("\x1b[<0;3;4M\x1b[<0;3;4m"), (std::vector<std::string>{"press0@2,3", "release0@2,3"}));
  // 80 is wheel up (64) plus the ctrl bit (16).
  EXPECT_EQ(names("\x1b[<80;2;2M"), (std::vector<std::string>{"ctrl+wheelup@1,1"}));
  // The older X10 form never leaks its bytes as typed keys.
  EXPECT_EQ(names("\x1b[M`!!\x1b[Ma+#x"), (std::vector<std::string>{"wheelup@0,0", "wheeldown@10,2", "x"}));
}

TEST(KeyDecoder, HoldsIncompleteInputUntilMoreArrivesOrFlush) {
  term::KeyDecoder d;
  // A lone ESC may be the Escape key or the start of a sequence; only later bytes or flush can
  // tell.
  d.feed("\x1b");
  EXPECT_TRUE(d.pending());
  EXPECT_TRUE(d.take().empty());
  d.feed("[1;5");
  EXPECT_TRUE(d.take().empty());
  d.feed("A");
  auto events = d.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe(events[0]), "ctrl+up");

  d.feed("\xe2\x80");  // first two bytes of a three-byte character
  EXPECT_TRUE(d.take().empty());
  d.feed("\xa2");
  events = d.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe(events[0]), "\xe2\x80\xa2");

  d.feed("\x1b");
  d.flush();
  events = d.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(describe(events[0]), "escape");
}

TEST(KeyDecoder, InvalidBytesAreDropped) {
  // The literal is split because "a" is a hex digit and would otherwise join the \xff escape. The
  // valid letter between the two bad bytes must survive.
  EXPECT_EQ(names("\xff" "a\x80"), (std::vector<std::string>{"a"}));
}

TEST(KeyEvent, FromName) {
  auto a = term::KeyEvent::from_name("a");
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(a.character, "a");
  auto sp = term::KeyEvent::from_name("space");
  EXPECT_EQ(sp.character, " ");
  auto cr = term::KeyEvent::from_name("ctrl+r");
  EXPECT_FALSE(cr.is_printable());
  cr.prevent_default();
  cr.stop();
  EXPECT_TRUE(cr.default_prevented());
  EXPECT_TRUE(cr.stopped());
}

}  // namespace
