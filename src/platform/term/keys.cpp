/*
 * Turns raw terminal input bytes into key, paste and mouse events. feed appends to a buffer, and
 * decode consumes it from the front, one sequence per pass; an incomplete sequence stays there
 * until more bytes arrive or flush forces a decision. Finished events collect in a queue that take
 * empties. Between the paste markers the bytes bypass key decoding and become one event. Modifiers
 * are put into key names in the order ctrl, meta, shift, so handlers can compare names as plain
 * strings.
 */
#include "platform/term/keys.hpp"

#include <cstdlib>

#include <utf8proc.h>

#include "platform/term/width.hpp"
#include "platform/text/pytext.hpp"

namespace term {

namespace {

constexpr int kShift = 1, kMeta = 2, kCtrl = 4;

std::string with_mods(int mods, std::string_view base) {
  std::string out;
  if (mods & kCtrl) out += "ctrl+";
  if (mods & kMeta) out += "meta+";
  if (mods & kShift) out += "shift+";
  out += base;
  return out;
}

// xterm modifier parameter (1 + bit mask) to our bits; super/hyper/lock bits are dropped, the
// "meta" bit counts as meta.
int decode_mods(int param) {
  // A missing parameter reaches this as 1, meaning no modifiers. 6 gives the mask 5, shift and
  // ctrl, which with_mods writes as "ctrl+shift+".
  if (param <= 1) return 0;
  int m = param - 1;
  int out = 0;
  if (m & 1) out |= kShift;
  if (m & 2) out |= kMeta;
  if (m & 4) out |= kCtrl;
  if (m & 32) out |= kMeta;
  return out;
}

KeyEvent named(std::string key) {
  KeyEvent e;
  e.key = std::move(key);
  return e;
}

KeyEvent printable(std::string ch) {
  KeyEvent e;
  // The key is copied before ch is moved into character. A blank is named "space" but keeps " " as
  // its character.
  e.key = ch == " " ? "space" : ch;
  e.character = std::move(ch);
  return e;
}

// A key given as a Unicode code point with modifier bits (kitty "CSI u", modifyOtherKeys).
std::optional<KeyEvent> key_from_codepoint(long cp, int mods) {
  std::string base;
  switch (cp) {
    case 13:
    case 57414:  // keypad enter
      base = "enter";
      break;
    case 9:
      base = "tab";
      break;
    case 27:
      base = "escape";
      break;
    case 127:
    case 8:
      base = "backspace";
      break;
    case 32:
      // A plain or shifted blank still types text. With ctrl or meta it becomes a named key such
      // as "ctrl+space", which gets no character.
      if (mods == 0 || mods == kShift) return printable(" ");
      base = "space";
      break;
    default:
      break;
  }
  if (!base.empty()) return named(with_mods(mods, base));
  // A code missing from the sequence arrives as 0 and is rejected here as well.
  if (cp < 32 || cp > 0x10FFFF || (cp >= 57344 && cp <= 63743)) return std::nullopt;  // PUA: other functional keys
  char32_t c = static_cast<char32_t>(cp);
  if (mods == kShift || mods == 0) {
    // Shift is folded into the character, so 97 with shift becomes "A", the same event a plain "A"
    // byte makes. With ctrl or meta also held, shift stays in the name instead: "ctrl+shift+a".
    if (mods == kShift) c = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    std::string s;
    append_utf8(s, c);
    return printable(s);
  }
  std::string s;
  append_utf8(s, c);
  return named(with_mods(mods, s));
}

// Number in a "CSI n ~" sequence to key name. Home and end have two numbers each because terminals
// differ; an unknown number gives an empty name, which the caller drops.
std::string_view tilde_key(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pageup";
    case 6:
      return "pagedown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return {};
  }
}

// Serves both CSI and SS3 sequences. 'M' means enter only after SS3; the CSI branch excludes it.
std::string_view letter_key(char f) {
  switch (f) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    case 'M':
      return "enter";
    default:
      return {};
  }
}

// Numbers of a parameter list "a;b:c;d": fields split at ';', sub-fields at ':'.
std::vector<std::vector<long>> parse_params(std::string_view p) {
  // The list starts with one field holding one 0, and each new field does too, so a field is never
  // empty and the first can be read without a check. "1;5:3" gives {{1}, {5, 3}}.
  std::vector<std::vector<long>> out(1, std::vector<long>(1, 0));
  bool any = false;
  for (char c : p) {
    if (c == ';') {
      out.emplace_back(1, 0);
    } else if (c == ':') {
      out.back().push_back(0);
    } else if (c >= '0' && c <= '9') {
      out.back().back() = out.back().back() * 10 + (c - '0');
      any = true;
    }
  }
  // An empty list is marked with -1, which param turns into its default.
  if (!any && p.empty()) out[0][0] = -1;
  return out;
}

// First number of field i; a field that is absent, empty or zero gives dflt. Plain "CSI A" has no
// second field, so its modifier parameter becomes 1.
long param(const std::vector<std::vector<long>>& ps, std::size_t i, long dflt) {
  if (i >= ps.size() || ps[i].empty()) return dflt;
  return ps[i][0] <= 0 ? dflt : ps[i][0];
}


// Length of a complete UTF-8 sequence starting with `lead`, 0 for a byte that cannot start one.
int utf8_len(unsigned char lead) {
  // 0x80 to 0xC1 and everything above 0xF4 fall through to 0: continuation bytes, leads of
  // overlong forms and leads beyond U+10FFFF.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One key without ESC prefix at the start of `s`: control byte or UTF-8 character. Returns the
// bytes used; 0 when more bytes are needed; the event is empty for bytes that make no key.
std::size_t simple_key(std::string_view s, bool final, std::optional<KeyEvent>& out) {
  // s must not be empty; both calls in decode make sure of that.
  unsigned char c = static_cast<unsigned char>(s[0]);
  out.reset();
  if (c < 0x20 || c == 0x7F) {
    switch (c) {
      case 0x0D:
        out = named("enter");
        break;
      case 0x0A:
        out = named("ctrl+j");
        break;
      case 0x09:
        out = named("tab");
        break;
      case 0x7F:
      case 0x08:
        out = named("backspace");
        break;
      case 0x00:
        out = named("ctrl+space");
        break;
      case 0x1C:
        out = named("ctrl+backslash");
        break;
      case 0x1D:
        out = named("ctrl+right_square_bracket");
        break;
      case 0x1E:
        out = named("ctrl+circumflex_accent");
        break;
      case 0x1F:
        out = named("ctrl+underscore");
        break;
      default:
        // 0x03 gives 'a' + 3 - 1, so "ctrl+c". ESC would land here too, but decode handles it
        // before calling.
        out = named(std::string("ctrl+") + static_cast<char>('a' + c - 1));
        break;
    }
    return 1;
  }
  int n = utf8_len(c);
  if (n == 0) return 1;  // stray continuation or invalid lead byte: dropped
  if (s.size() < static_cast<std::size_t>(n)) {
    if (!final) return 0;
    return s.size();  // truncated character at the very end: dropped
  }
  for (int i = 1; i < n; ++i) {
    // A broken character uses up only the bytes before the one that does not fit, so that byte is
    // read afresh: 0xC3 followed by "a" loses 0xC3 and keeps the "a".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return static_cast<std::size_t>(i);
  }
  std::string ch(s.substr(0, n));
  auto cps = to_u32(ch);
  // The bytes have the right shape but may still decode to no usable character, or to a control
  // character; the whole sequence is then dropped. A genuine U+FFFD goes the same way.
  if (cps.size() != 1 || cps[0] == 0xFFFD || is_control(cps[0])) return static_cast<std::size_t>(n);
  out = printable(ch);
  return static_cast<std::size_t>(n);
}

}  // namespace

// A single non-control character gets its text as well as its name, as if typed. Longer names such
// as "ctrl+r" or "enter" carry only the key.
KeyEvent KeyEvent::from_name(std::string_view name) {
  if (name == "space") return printable(" ");
  if (!name.empty() && codepoint_count(name) == 1) {
    auto cps = to_u32(name);
    if (!is_control(cps[0])) return printable(std::string(name));
  }
  return named(std::string(name));
}

void KeyDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  decode(false);
}

std::vector<InputEvent> KeyDecoder::take() {
  std::vector<InputEvent> out;
  out.swap(out_);
  return out;
}

void KeyDecoder::flush() { decode(true); }

// final says that no more bytes are expected, so an unfinished key sequence is settled now instead
// of waiting. Each pass must either remove bytes from the buffer or return, or the loop would not
// end.
void KeyDecoder::decode(bool final) {
  static constexpr std::string_view kPasteEnd = "\x1b[201~";
  while (!buffer_.empty()) {
    if (in_paste_) {
      auto pos = buffer_.find(kPasteEnd);
      if (pos == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = std::min(buffer_.size(), kPasteEnd.size() - 1);
        // The marker has 6 bytes, so at most 5 are held back. With "hello" ESC "[20" in the
        // buffer, "hell" moves to paste_ and the last 5 bytes wait. This happens under final too:
        // flush does not end an open paste.
        paste_.append(buffer_, 0, buffer_.size() - keep);
        buffer_.erase(0, buffer_.size() - keep);
        return;
      }
      paste_.append(buffer_, 0, pos);
      buffer_.erase(0, pos + kPasteEnd.size());
      in_paste_ = false;
      PasteEvent p;
      // The pasted bytes move into the event (a huge paste is never copied): line breaks are
      // normalised in place, and an invalid byte becomes U+FFFD at once rather than hiding the
      // character after it.
      p.text.swap(paste_);
      // w never runs ahead of r, so writing cannot overtake reading. "a\r\nb" becomes "a\nb": the
      // "\n" after "\r" is skipped and the text shrinks to 3 bytes.
      std::size_t w = 0;
      for (std::size_t r = 0; r < p.text.size(); ++r) {
        char c = p.text[r];
        if (c == '\r') {
          c = '\n';
          if (r + 1 < p.text.size() && p.text[r + 1] == '\n') ++r;
        }
        p.text[w++] = c;
      }
      p.text.resize(w);
      if (!pytext::is_valid_utf8(p.text)) p.text = pytext::to_valid_utf8(p.text);
      out_.emplace_back(std::move(p));
      continue;
    }

    unsigned char c = static_cast<unsigned char>(buffer_[0]);
    if (c != 0x1B) {
      std::optional<KeyEvent> k;
      std::size_t used = simple_key(buffer_, final, k);
      if (used == 0) return;
      buffer_.erase(0, used);
      if (k) out_.emplace_back(std::move(*k));
      continue;
    }

    if (buffer_.size() == 1) {
      // A lone ESC is either the Escape key or the start of a sequence. It waits for the next byte
      // or for flush, which the terminal reader calls after its timeout.
      if (!final) return;
      out_.emplace_back(named("escape"));
      buffer_.clear();
      continue;
    }

    char c2 = buffer_[1];
    if (c2 == '[') {
      // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, final byte 0x40-0x7E.
      std::size_t i = 2;
      while (i < buffer_.size() && static_cast<unsigned char>(buffer_[i]) >= 0x20 &&
             static_cast<unsigned char>(buffer_[i]) <= 0x3F) {
        ++i;
      }
      if (i >= buffer_.size()) {
        if (!final) return;
        // An unfinished sequence at the end: ESC then "[" as meta+[.
        out_.emplace_back(named("meta+["));
        buffer_.erase(0, 2);
        continue;
      }
      unsigned char f = static_cast<unsigned char>(buffer_[i]);
      if (f < 0x40 || f > 0x7E) {
        // Malformed: drop the introducer and read the rest as keys.
        out_.emplace_back(named("escape"));
        // Only the ESC goes, so the "[" and what follows are decoded again. ESC "[" 0x03 gives
        // "escape", "[" and "ctrl+c", and the ctrl+c is not lost.
        buffer_.erase(0, 1);
        continue;
      }
      std::string params = buffer_.substr(2, i - 2);
      char fin = static_cast<char>(f);
      if (fin == 'M' && params.empty()) {
        // X10 mouse report (terminals without SGR mode): three bytes follow, each offset by 32.
        if (buffer_.size() < i + 4) {
          if (!final) return;
          buffer_.clear();
          continue;
        }
        int b = static_cast<unsigned char>(buffer_[i + 1]) - 32;
        MouseEvent m;
        // 33 rather than 32 because coordinates are also one-based: byte 33 is column 0.
        m.x = static_cast<unsigned char>(buffer_[i + 2]) - 33;
        m.y = static_cast<unsigned char>(buffer_[i + 3]) - 33;
        buffer_.erase(0, i + 4);
        m.shift = b & 4;
        m.meta = b & 8;
        m.ctrl = b & 16;
        if (b & 64) {
          // Codes 2 and 3 with the wheel bit are sideways scrolling. The report has already left
          // the buffer, so continue simply drops it.
          if ((b & 3) > 1) continue;
          m.kind = (b & 3) == 0 ? MouseEvent::Kind::WheelUp : MouseEvent::Kind::WheelDown;
        } else if ((b & 3) == 3) {
          // This form does not tell which button was let go, so m.button keeps its default.
          m.kind = MouseEvent::Kind::Release;
        } else {
          m.kind = b & 32 ? MouseEvent::Kind::Move : MouseEvent::Kind::Press;
          m.button = b & 3;
        }
        out_.emplace_back(m);
        continue;
      }
      // The sequence is removed before it is interpreted, so each continue below can discard an
      // unwanted one without further clean-up.
      buffer_.erase(0, i + 1);

      if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
        auto ps = parse_params(std::string_view(params).substr(1));
        long b = ps.size() > 0 ? ps[0][0] : 0;
        MouseEvent m;
        // One-based coordinates become zero-based, and a missing one gives 0. "<0;10;5M" is a
        // press of button 0 at x 9, y 4.
        m.x = static_cast<int>(param(ps, 1, 1) - 1);
        m.y = static_cast<int>(param(ps, 2, 1) - 1);
        m.shift = b & 4;
        m.meta = b & 8;
        m.ctrl = b & 16;
        if (b & 64) {
          if ((b & 3) == 0) {
            m.kind = MouseEvent::Kind::WheelUp;
          } else if ((b & 3) == 1) {
            m.kind = MouseEvent::Kind::WheelDown;
          } else {
            continue;  // horizontal wheel
          }
        } else if (b & 32) {
          m.kind = MouseEvent::Kind::Move;
          m.button = static_cast<int>(b & 3);
        } else {
          // SGR reports keep the button number on release, so the final letter alone separates
          // press from release.
          m.kind = fin == 'M' ? MouseEvent::Kind::Press : MouseEvent::Kind::Release;
          m.button = static_cast<int>(b & 3);
        }
        out_.emplace_back(m);
        continue;
      }
      if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=' || params[0] == '<')) {
        continue;  // replies to queries: not keys
      }
      auto ps = parse_params(params);
      if (fin == '~') {
        long n = param(ps, 0, 0);
        if (n == 200) {
          in_paste_ = true;
          continue;
        }
        // An end marker with no paste open is ignored.
        if (n == 201) continue;
        if (n == 27) {  // modifyOtherKeys: CSI 27 ; mods ; code ~
          // "27;5;13~" has modifier parameter 5, which is ctrl, and code 13, so it gives
          // "ctrl+enter".
          if (auto k = key_from_codepoint(param(ps, 2, 0), decode_mods(static_cast<int>(param(ps, 1, 1))))) {
            out_.emplace_back(std::move(*k));
          }
          continue;
        }
        auto name = tilde_key(static_cast<int>(n));
        if (!name.empty()) out_.emplace_back(named(with_mods(decode_mods(static_cast<int>(param(ps, 1, 1))), name)));
        continue;
      }
      if (fin == 'u') {  // kitty: CSI code[:alternates] ; mods[:event] ; text u
        // The event type is the second sub-field of the modifiers and counts as a press when
        // absent. "97;5:3u" is the release of ctrl+a and is dropped; a repeat, type 2, passes as
        // another key press.
        long event_type = ps.size() > 1 && ps[1].size() > 1 ? ps[1][1] : 1;
        if (event_type == 3) continue;  // release
        if (auto k = key_from_codepoint(param(ps, 0, 0), decode_mods(static_cast<int>(param(ps, 1, 1))))) {
          out_.emplace_back(std::move(*k));
        }
        continue;
      }
      if (fin == 'Z') {
        out_.emplace_back(named("shift+tab"));
        continue;
      }
      auto name = letter_key(fin);
      // "1;5A" gives "ctrl+up".
      if (!name.empty() && fin != 'M') {
        out_.emplace_back(named(with_mods(decode_mods(static_cast<int>(param(ps, 1, 1))), name)));
      }
      continue;  // focus reports and anything unknown are dropped
    }

    if (c2 == 'O') {  // SS3: ESC O <letter>
      if (buffer_.size() < 3) {
        if (!final) return;
        // No letter followed before the flush, so the two bytes are taken as Alt with a capital O.
        out_.emplace_back(named("meta+O"));
        buffer_.erase(0, 2);
        continue;
      }
      auto name = letter_key(buffer_[2]);
      buffer_.erase(0, 3);
      if (!name.empty()) out_.emplace_back(named(std::string(name)));
      continue;
    }

    if (c2 == 0x1B) {
      // The first ESC is the Escape key; the second stays because it may begin a sequence. ESC ESC
      // "[A" gives "escape" and then "up".
      out_.emplace_back(named("escape"));
      buffer_.erase(0, 1);
      continue;
    }

    // ESC + key: the key with the meta (Alt) modifier.
    std::optional<KeyEvent> k;
    std::size_t used = simple_key(std::string_view(buffer_).substr(1), final, k);
    // The ESC stays in the buffer with the partial character, so the meta modifier is still known
    // when the rest arrives.
    if (used == 0) return;
    buffer_.erase(0, used + 1);
    if (k) {
      std::string_view rest = k->key;
      // ctrl has to stay in front of meta, as with_mods writes it: ESC 0x01 yields "ctrl+a" and
      // becomes "ctrl+meta+a". The event is built from the name alone, so a key with Alt carries
      // no character.
      bool ctrl = rest.starts_with("ctrl+");
      if (ctrl) rest.remove_prefix(5);
      out_.emplace_back(named((ctrl ? "ctrl+meta+" : "meta+") + std::string(rest)));
    }
  }
}

// The flush settles a trailing ESC as a key at once. A paste without its end marker yields no
// event.
std::vector<InputEvent> decode_all(std::string_view bytes) {
  KeyDecoder d;
  d.feed(bytes);
  d.flush();
  return d.take();
}

// Short text form of an event: a ctrl press of button 0 at x 9, y 4 reads "ctrl+press0@9,4". Moves
// leave out the button.
std::string describe(const InputEvent& event) {
  if (auto* k = std::get_if<KeyEvent>(&event)) return k->key;
  if (auto* p = std::get_if<PasteEvent>(&event)) return "paste:" + p->text;
  const auto& m = std::get<MouseEvent>(event);
  std::string kind;
  switch (m.kind) {
    case MouseEvent::Kind::Press:
      kind = "press" + std::to_string(m.button);
      break;
    case MouseEvent::Kind::Release:
      kind = "release" + std::to_string(m.button);
      break;
    case MouseEvent::Kind::Move:
      kind = "move";
      break;
    case MouseEvent::Kind::WheelUp:
      kind = "wheelup";
      break;
    case MouseEvent::Kind::WheelDown:
      kind = "wheeldown";
      break;
  }
  std::string mods;
  if (m.ctrl) mods += "ctrl+";
  if (m.meta) mods += "meta+";
  if (m.shift) mods += "shift+";
  return mods + kind + "@" + std::to_string(m.x) + "," + std::to_string(m.y);
}

}  // namespace term
