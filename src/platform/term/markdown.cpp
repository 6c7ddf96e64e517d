/*
 * Markdown is run through md4c, whose callbacks drive one Renderer that builds the output line by
 * line. Block callbacks open and close lines and keep stacks of quotes, items and lists; span
 * callbacks keep a stack of inline styles; text is added to the open line in the combined block
 * and span style. A gap after a block is only remembered in a flag, and a later block writes it.
 * Enter and leave calls must come in matched pairs, because a leave pops what its enter pushed.
 */
#include "platform/term/markdown.hpp"

#include <cstdlib>

#include <md4c.h>

#include "platform/term/width.hpp"

namespace term {

namespace {

const Color kCodeColor = Color::rgb(0xe0, 0xa0, 0x70);
const Color kLinkColor = Color::indexed(12);
const Color kQuoteColor = Color::rgb(0x90, 0x90, 0x90);

Style colored(Color c) {
  Style s;
  s.fg = c;
  return s;
}

// An open quote or list item, which puts a prefix on the lines written inside it. `first` stays
// true until the item's bullet has been printed; quotes ignore it, since their bar repeats.
struct Frame {
  enum Kind { Quote, Item } kind;
  std::string bullet;
  bool first = true;
};

struct ListState {
  bool ordered = false;
  bool tight = false;
  unsigned number = 1;
};

class Renderer {
 public:
  std::vector<StyledLine> lines;

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
        break;
      case MD_BLOCK_QUOTE:
        blank_if_needed();
        frames_.push_back({Frame::Quote, "▌ "});
        break;
      case MD_BLOCK_UL: {
        if (lists_.empty()) blank_if_needed();
        auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        lists_.push_back({false, d->is_tight != 0, 1});
        break;
      }
      case MD_BLOCK_OL: {
        if (lists_.empty()) blank_if_needed();
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back({true, d->is_tight != 0, d->start});
        break;
      }
      case MD_BLOCK_LI: {
        // In a tight list md4c reports item text without a paragraph block, so the parent item's
        // line may still be open when a nested item begins.
        end_line();
        if (!lists_.empty() && !lists_.back().tight) blank_if_needed();  // loose lists keep their gaps
        std::string bullet;
        if (!lists_.empty() && lists_.back().ordered) {
          bullet = std::to_string(lists_.back().number++) + ". ";
        } else {
          bullet = lists_.size() % 2 == 1 ? "• " : "◦ ";
        }
        frames_.push_back({Frame::Item, bullet});
        // Cleared so that the item's first block lands beside its bullet instead of after a gap.
        need_blank_ = false;
        break;
      }
      case MD_BLOCK_HR:
        blank_if_needed();
        start_line();
        add("────────────────────────────────────────", colored(kQuoteColor));
        end_line();
        need_blank_ = true;
        break;
      case MD_BLOCK_H: {
        blank_if_needed();
        auto* d = static_cast<MD_BLOCK_H_DETAIL*>(detail);
        Style s;
        s.bold = true;
        if (d->level == 1) s.underline = true;
        if (d->level >= 3) s.italic = d->level >= 4;
        block_style_ = s;
        start_line();
        break;
      }
      case MD_BLOCK_CODE:
        blank_if_needed();
        in_code_ = true;
        block_style_ = colored(kCodeColor);
        break;
      case MD_BLOCK_P:
        if (!in_tight_item()) blank_if_needed();
        start_line();
        break;
      case MD_BLOCK_TABLE:
        blank_if_needed();
        break;
      case MD_BLOCK_TR:
        start_line();
        first_cell_ = true;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (!first_cell_) add(" │ ", colored(kQuoteColor));
        first_cell_ = false;
        if (type == MD_BLOCK_TH) block_style_.bold = true;
        break;
      default:
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        end_line();
        frames_.pop_back();
        need_blank_ = true;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        end_line();
        lists_.pop_back();
        need_blank_ = lists_.empty();
        break;
      case MD_BLOCK_LI:
        end_line();
        frames_.pop_back();
        // Overrides what the item's last paragraph requested: a tight list goes on without a gap,
        // a loose one gets it.
        need_blank_ = !lists_.empty() && !lists_.back().tight;
        break;
      case MD_BLOCK_H:
      case MD_BLOCK_P:
        end_line();
        block_style_ = {};
        need_blank_ = true;
        break;
      case MD_BLOCK_CODE: {
        // The block's text ends with a line break; every line before it becomes one line.
        if (!code_.empty() && code_.back() == '\n') code_.pop_back();
        // "a\n\nb\n" has lost its last break by now and gives three lines: "a", an empty one and
        // "b". An empty block still gives one line, because the loop tests for the end only after
        // writing.
        std::size_t start = 0;
        while (true) {
          auto nl = code_.find('\n', start);
          start_line();
          std::string piece = code_.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
          if (!piece.empty()) add(piece, current_style());
          end_line();
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        code_.clear();
        in_code_ = false;
        block_style_ = {};
        need_blank_ = true;
        break;
      }
      case MD_BLOCK_TH:
        block_style_.bold = false;
        break;
      case MD_BLOCK_TR:
        end_line();
        break;
      case MD_BLOCK_TABLE:
        need_blank_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    Style s = span_styles_.empty() ? Style{} : span_styles_.back();
    switch (type) {
      case MD_SPAN_EM:
        s.italic = true;
        break;
      case MD_SPAN_STRONG:
        s.bold = true;
        break;
      case MD_SPAN_U:
        s.underline = true;
        break;
      case MD_SPAN_CODE:
        s.fg = kCodeColor;
        break;
      case MD_SPAN_A: {
        s.fg = kLinkColor;
        s.underline = true;
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // The offset marks where the link's visible text will begin in link_text_, so that
        // leave_span can cut it out.
        links_.push_back({std::string(d->href.text, d->href.size), link_text_.size()});
        break;
      }
      default:
        break;
    }
    span_styles_.push_back(s);
    return 0;
  }

  int leave_span(MD_SPANTYPE type, void*) {
    if (!span_styles_.empty()) span_styles_.pop_back();
    if (type == MD_SPAN_A && !links_.empty()) {
      auto [href, from] = links_.back();
      links_.pop_back();
      std::string shown = link_text_.substr(from);
      // The address is added only when the reader cannot already see it: not for a link shown as
      // its own address, nor for a mail link whose text merely lacks "mailto:".
      if (!href.empty() && href != shown && "mailto:" + shown != href) add(" (" + href + ")", colored(kQuoteColor));
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size) {
    std::string_view t(data, size);
    switch (type) {
      case MD_TEXT_BR:
        end_line();
        start_line();
        return 0;
      case MD_TEXT_SOFTBR:
        add(" ", current_style());
        return 0;
      case MD_TEXT_NULLCHAR:
        add("\xEF\xBF\xBD", current_style());
        return 0;
      case MD_TEXT_ENTITY:
        add(decode_entity(t), current_style());
        return 0;
      default:
        break;
    }
    if (in_code_) {
      code_ += t;
      return 0;
    }
    add(std::string(t), current_style());
    return 0;
  }

  void finish() { end_line(); }

 private:
  Style current_style() const {
    Style s = block_style_;
    if (!span_styles_.empty()) s = s.patched(span_styles_.back());
    return s;
  }

  bool in_tight_item() const { return !lists_.empty() && lists_.back().tight && !frames_.empty() && frames_.back().kind == Frame::Item; }

  // Writes the pending gap, except at the very top of the output. Inside a quote the gap line
  // still carries the bar, so the quote looks unbroken; item bullets leave nothing on it.
  void blank_if_needed() {
    if (!need_blank_ || lines.empty()) return;
    end_line();
    StyledLine blank;
    for (auto& f : frames_) {
      if (f.kind == Frame::Quote) blank.spans.push_back({f.bullet, colored(kQuoteColor)});
    }
    lines.push_back(std::move(blank));
    need_blank_ = false;
  }

  // Does nothing when a line is already open, so callers need not check. Prefixes run from the
  // outermost frame inwards; an item prints its bullet once, and later lines get spaces of equal
  // display width. An item "7. " inside an item "10. " has a hang of 4 + 3 = 7, and its later
  // lines start with seven spaces.
  void start_line() {
    if (open_) return;
    cur_ = {};
    int width = 0;
    for (auto& f : frames_) {
      if (f.kind == Frame::Quote) {
        cur_.spans.push_back({f.bullet, colored(kQuoteColor)});
      } else if (f.first) {
        cur_.spans.push_back({f.bullet, Style{}});
        f.first = false;
      } else {
        cur_.spans.push_back({std::string(static_cast<std::size_t>(display_width(f.bullet)), ' '), Style{}});
      }
      width += display_width(f.bullet);
    }
    cur_.hang = width;
    // add() must not merge text into these leading spans, even when the style matches, so their
    // count is kept.
    prefix_spans_ = cur_.spans.size();
    open_ = true;
  }

  void end_line() {
    if (!open_) return;
    lines.push_back(std::move(cur_));
    cur_ = {};
    open_ = false;
  }

  // link_text_ receives the text before cleaning, because leave_span compares it with the address
  // as parsed. Text in the same style as the last span extends that span instead of adding
  // another.
  void add(std::string text, const Style& style) {
    if (!open_) start_line();
    link_text_ += text;
    std::string clean = sanitize(text, false, true);
    if (!cur_.spans.empty() && cur_.spans.size() > prefix_spans_ && cur_.spans.back().style == style) {
      cur_.spans.back().text += clean;
    } else {
      cur_.spans.push_back({std::move(clean), style});
    }
  }

  // Named entities outside this short list come back as written, as do numeric ones that are zero,
  // surrogates or above 0x10FFFF. For "&#x41;" the substring drops three leading characters and
  // the semicolon, leaving "41", which in base 16 is "A"; "&#65;" drops two and reaches the same
  // letter in base 10.
  static std::string decode_entity(std::string_view e) {
    if (e == "&amp;") return "&";
    if (e == "&lt;") return "<";
    if (e == "&gt;") return ">";
    if (e == "&quot;") return "\"";
    if (e == "&apos;") return "'";
    if (e == "&nbsp;") return "\xC2\xA0";
    if (e.size() > 3 && e[1] == '#') {
      unsigned long cp = 0;
      if (e[2] == 'x' || e[2] == 'X') {
        cp = std::strtoul(std::string(e.substr(3, e.size() - 4)).c_str(), nullptr, 16);
      } else {
        cp = std::strtoul(std::string(e.substr(2, e.size() - 3)).c_str(), nullptr, 10);
      }
      if (cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        std::string out;
        append_utf8(out, static_cast<char32_t>(cp));
        return out;
      }
    }
    return std::string(e);
  }

  std::vector<Frame> frames_;
  std::vector<ListState> lists_;
  std::vector<Style> span_styles_;
  std::vector<std::pair<std::string, std::size_t>> links_;
  // Text added so far for the whole document; it is never cleared, so the offsets in links_ stay
  // valid.
  std::string link_text_;
  Style block_style_;
  StyledLine cur_;
  std::size_t prefix_spans_ = 0;
  bool open_ = false;
  // Set when a block ends and used up by a later one, so no gap is left after the last block.
  bool need_blank_ = false;
  bool in_code_ = false;
  std::string code_;
  bool first_cell_ = true;
};

}  // namespace

// Returns at least one line, even for empty input. The callbacks return 0 because md4c stops
// parsing on any other value.
std::vector<StyledLine> render_markdown(std::string_view markdown) {
  Renderer r;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_block(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_block(t, d); };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->enter_span(t, d); };
  parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<Renderer*>(u)->leave_span(t, d); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return static_cast<Renderer*>(u)->text(t, s, n);
  };
  if (md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &r) != 0) {
    // Unparseable input is shown as plain text.
    return to_lines(Text(std::string(markdown)));
  }
  r.finish();
  if (r.lines.empty()) r.lines.emplace_back();
  return r.lines;
}

}  // namespace term
