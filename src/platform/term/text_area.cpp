#include "platform/term/text_area.hpp"

#include <algorithm>

#include "platform/term/app.hpp"
#include "platform/term/width.hpp"

namespace term {

namespace {

const Color kPlaceholderColor = Color::rgb(0x80, 0x80, 0x80);

int cp_len(const std::string& s) { return static_cast<int>(codepoint_count(s)); }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A grapheme of a line with its code point column and the columns it takes in the text area.
struct Glyph {
  int col;     // code point column where it starts
  int cps;     // code points
  int width;   // display columns
  std::size_t offset, size;
  bool space;
};

std::vector<Glyph> glyphs(const std::string& line) {
  std::vector<Glyph> out;
  int col = 0;
  for (const auto& g : graphemes(line)) {
    std::string_view t(line.data() + g.offset, g.size);
    int w = g.width;
    if (t == "\t") {
      w = 4;
    } else if (g.codepoints == 1 && is_control(to_u32(t)[0])) {
      w = display_width(sanitize(t, false, false));
    }
    out.push_back({col, g.codepoints, w, g.offset, g.size, t == " "});
    col += g.codepoints;
  }
  return out;
}

bool is_word_char(char32_t c) { return !(c == ' ' || c == '\t'); }

}  // namespace

TextArea::TextArea(std::string id) : Widget(std::move(id)) { set_can_focus(true); }

bool TextArea::is_type(std::string_view name) const { return name == "TextArea" || Widget::is_type(name); }

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

void TextArea::set_text(std::string_view text) {
  lines_ = split_lines(text);
  cursor_ = {static_cast<int>(lines_.size()) - 1, cp_len(lines_.back())};
  preferred_x_ = -1;
  scroll_row_ = 0;
  text_changed();
}

void TextArea::set_placeholder(std::string_view text) {
  placeholder_ = std::string(text);
  refresh();
}

void TextArea::set_cursor_location(Location location) {
  int row = std::clamp(location.row, 0, static_cast<int>(lines_.size()) - 1);
  int col = std::clamp(location.column, 0, cp_len(lines_[row]));
  cursor_ = {row, col};
  preferred_x_ = -1;
  refresh();
}

void TextArea::insert(std::string_view text) {
  std::string& line = lines_[cursor_.row];
  std::size_t b = codepoint_offset(line, static_cast<std::size_t>(cursor_.column));
  std::string after = line.substr(b);
  line.erase(b);
  auto parts = split_lines(text);
  line += parts[0];
  if (parts.size() == 1) {
    line += after;
    cursor_.column += cp_len(parts[0]);
  } else {
    std::vector<std::string> extra(parts.begin() + 1, parts.end());
    int last_len = cp_len(extra.back());
    extra.back() += after;
    lines_.insert(lines_.begin() + cursor_.row + 1, extra.begin(), extra.end());
    cursor_.row += static_cast<int>(extra.size());
    cursor_.column = last_len;
  }
  preferred_x_ = -1;
  text_changed();
}

void TextArea::replace(Location start, Location end, std::string_view text) {
  if (end < start) std::swap(start, end);
  auto clamp = [&](Location l) {
    l.row = std::clamp(l.row, 0, static_cast<int>(lines_.size()) - 1);
    l.column = std::clamp(l.column, 0, cp_len(lines_[l.row]));
    return l;
  };
  start = clamp(start);
  end = clamp(end);
  std::string head = lines_[start.row].substr(0, codepoint_offset(lines_[start.row], start.column));
  std::string tail = lines_[end.row].substr(codepoint_offset(lines_[end.row], end.column));
  lines_.erase(lines_.begin() + start.row + 1, lines_.begin() + end.row + 1);
  lines_[start.row] = head + tail;
  cursor_ = start;
  insert(text);  // notifies the change once
}

int TextArea::grapheme_col_before(int row, int col) const {
  int prev = 0;
  for (const auto& g : glyphs(lines_[row])) {
    if (g.col >= col) break;
    prev = g.col;
  }
  return prev;
}

int TextArea::grapheme_col_after(int row, int col) const {
  for (const auto& g : glyphs(lines_[row])) {
    if (g.col >= col) return g.col + g.cps;
    if (g.col + g.cps > col) return g.col + g.cps;
  }
  return cp_len(lines_[row]);
}

void TextArea::delete_left() {
  if (cursor_.column > 0) {
    int from = grapheme_col_before(cursor_.row, cursor_.column);
    std::string& line = lines_[cursor_.row];
    std::size_t a = codepoint_offset(line, from), b = codepoint_offset(line, cursor_.column);
    line.erase(a, b - a);
    cursor_.column = from;
  } else if (cursor_.row > 0) {
    int col = cp_len(lines_[cursor_.row - 1]);
    lines_[cursor_.row - 1] += lines_[cursor_.row];
    lines_.erase(lines_.begin() + cursor_.row);
    cursor_ = {cursor_.row - 1, col};
  } else {
    return;
  }
  preferred_x_ = -1;
  text_changed();
}

void TextArea::delete_right() {
  std::string& line = lines_[cursor_.row];
  if (cursor_.column < cp_len(line)) {
    int to = grapheme_col_after(cursor_.row, cursor_.column);
    std::size_t a = codepoint_offset(line, cursor_.column), b = codepoint_offset(line, to);
    line.erase(a, b - a);
  } else if (cursor_.row + 1 < static_cast<int>(lines_.size())) {
    line += lines_[cursor_.row + 1];
    lines_.erase(lines_.begin() + cursor_.row + 1);
  } else {
    return;
  }
  preferred_x_ = -1;
  text_changed();
}

void TextArea::move_left() {
  if (cursor_.column > 0) {
    cursor_.column = grapheme_col_before(cursor_.row, cursor_.column);
  } else if (cursor_.row > 0) {
    --cursor_.row;
    cursor_.column = cp_len(lines_[cursor_.row]);
  }
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_right() {
  if (cursor_.column < cp_len(lines_[cursor_.row])) {
    cursor_.column = grapheme_col_after(cursor_.row, cursor_.column);
  } else if (cursor_.row + 1 < static_cast<int>(lines_.size())) {
    ++cursor_.row;
    cursor_.column = 0;
  }
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_home() {
  cursor_.column = 0;
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_end() {
  cursor_.column = cp_len(lines_[cursor_.row]);
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_word_left() {
  if (cursor_.column == 0) {
    move_left();
    return;
  }
  auto u = to_u32(lines_[cursor_.row]);
  int c = cursor_.column;
  while (c > 0 && !is_word_char(u[c - 1])) --c;
  while (c > 0 && is_word_char(u[c - 1])) --c;
  cursor_.column = c;
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_word_right() {
  auto u = to_u32(lines_[cursor_.row]);
  int n = static_cast<int>(u.size());
  if (cursor_.column >= n) {
    move_right();
    return;
  }
  int c = cursor_.column;
  while (c < n && !is_word_char(u[c])) ++c;
  while (c < n && is_word_char(u[c])) ++c;
  cursor_.column = c;
  preferred_x_ = -1;
  refresh();
}

const std::vector<TextArea::VisualRow>& TextArea::visual_rows(int width) const {
  if (rows_cache_width_ == width && rows_cache_revision_ == revision_) return rows_cache_;
  rows_cache_width_ = width;
  rows_cache_revision_ = revision_;
  // One column stays free for the cursor behind the last character of a row.
  int avail = std::max(1, width > 1 ? width - 1 : width);
  std::vector<VisualRow>& rows = rows_cache_;
  rows.clear();
  for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
    auto gs = glyphs(lines_[li]);
    int end_col = cp_len(lines_[li]);
    std::size_t start = 0;
    if (gs.empty()) {
      rows.push_back({li, 0, 0});
      continue;
    }
    while (start < gs.size()) {
      int x = 0;
      std::size_t i = start;
      std::size_t last_space = SIZE_MAX;
      while (i < gs.size() && (x + gs[i].width <= avail || i == start)) {
        if (gs[i].space) last_space = i;
        x += gs[i].width;
        ++i;
      }
      std::size_t next = i;
      if (i < gs.size() && !gs[i].space && last_space != SIZE_MAX && last_space > start) next = last_space + 1;
      int row_end = next < gs.size() ? gs[next].col : end_col;
      rows.push_back({li, gs[start].col, row_end});
      start = next;
    }
  }
  return rows;
}

int TextArea::content_height(int width) const { return std::max(1, static_cast<int>(visual_rows(width).size())); }

void TextArea::move_up() { move_vertically(-1); }

void TextArea::move_down() { move_vertically(1); }

void TextArea::move_vertically(int step) {
  int width = std::max(1, content_region().width);
  const auto& rows = visual_rows(width);
  int vr = 0;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (rows[i].line == cursor_.row && rows[i].start <= cursor_.column) vr = i;
  }
  int x = preferred_x_;
  if (x < 0) {
    x = 0;
    for (const auto& g : glyphs(lines_[rows[vr].line])) {
      if (g.col < rows[vr].start) continue;
      if (g.col >= cursor_.column) break;
      x += g.width;
    }
  }
  int target = vr + step;
  if (target < 0 || target >= static_cast<int>(rows.size())) {
    // No row further that way: go to the start (up) or the end (down) of the line.
    cursor_.column = target < 0 ? 0 : cp_len(lines_[cursor_.row]);
    refresh();
    return;
  }
  const VisualRow& t = rows[target];
  int col = t.start;
  int acc = 0;
  for (const auto& g : glyphs(lines_[t.line])) {
    if (g.col < t.start) continue;
    if (g.col >= t.end || acc + g.width > x) break;
    acc += g.width;
    col = g.col + g.cps;
  }
  // A wrapped row's last column is the next row's first: stay before it.
  if (col == t.end && t.end < cp_len(lines_[t.line])) col = grapheme_col_before(t.line, t.end);
  cursor_ = {t.line, col};
  preferred_x_ = x;
  refresh();
}

bool TextArea::key_default(KeyEvent& event) {
  if (disabled()) return false;
  const std::string& k = event.key;
  if (event.character) {
    insert(*event.character);
    return true;
  }
  if (k == "enter" || k == "shift+enter") {
    insert("\n");
    return true;
  }
  if (k == "tab") {
    if (tab_behavior_ != TabBehavior::Indent) return false;
    int n = indent_width_ - cursor_.column % indent_width_;
    insert(std::string(static_cast<std::size_t>(n), ' '));
    return true;
  }
  if (k == "backspace") {
    delete_left();
  } else if (k == "delete") {
    delete_right();
  } else if (k == "left") {
    move_left();
  } else if (k == "right") {
    move_right();
  } else if (k == "up") {
    move_up();
  } else if (k == "down") {
    move_down();
  } else if (k == "home") {
    move_home();
  } else if (k == "end") {
    move_end();
  } else if (k == "ctrl+left" || k == "meta+left" || k == "meta+b") {
    move_word_left();
  } else if (k == "ctrl+right" || k == "meta+right" || k == "meta+f") {
    move_word_right();
  } else if (k == "ctrl+home") {
    set_cursor_location({0, 0});
  } else if (k == "ctrl+end") {
    set_cursor_location({static_cast<int>(lines_.size()) - 1, cp_len(lines_.back())});
  } else if (k == "ctrl+w" || k == "meta+backspace" || k == "ctrl+backspace") {
    Location end = cursor_;
    move_word_left();
    if (cursor_ != end) replace(cursor_, end, "");
  } else if (k == "ctrl+delete" || k == "meta+d") {
    Location start = cursor_;
    move_word_right();
    if (cursor_ != start) replace(start, cursor_, "");
  } else if (k == "ctrl+u") {
    if (cursor_.column > 0) replace({cursor_.row, 0}, cursor_, "");
  } else if (k == "ctrl+k") {
    int len = cp_len(lines_[cursor_.row]);
    if (cursor_.column < len) replace(cursor_, {cursor_.row, len}, "");
  } else {
    return false;
  }
  return true;
}

void TextArea::paste_default(PasteEvent& event) {
  if (disabled() || event.text.empty()) return;
  insert(event.text);
}

void TextArea::render(Canvas& canvas) {
  int width = canvas.width(), height = canvas.height();
  if (width <= 0 || height <= 0) return;
  bool show_cursor = has_focus() && !disabled();
  Style cursor_style;
  cursor_style.reverse = true;

  if (lines_.size() == 1 && lines_[0].empty()) {
    scroll_row_ = 0;
    if (!placeholder_.empty()) {
      Style ph;
      ph.fg = kPlaceholderColor;
      canvas.put(0, 0, placeholder_, ph);
    }
    if (show_cursor) {
      std::string under = " ";
      if (!placeholder_.empty()) {
        auto gs = graphemes(placeholder_);
        if (!gs.empty() && gs[0].width == 1) under = placeholder_.substr(gs[0].offset, gs[0].size);
        cursor_style.fg = kPlaceholderColor;
      }
      canvas.put(0, 0, under, cursor_style);
    }
    return;
  }

  const auto& rows = visual_rows(width);
  int cursor_vrow = 0;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (rows[i].line == cursor_.row && rows[i].start <= cursor_.column) cursor_vrow = i;
  }
  if (cursor_vrow < scroll_row_) scroll_row_ = cursor_vrow;
  if (cursor_vrow >= scroll_row_ + height) scroll_row_ = cursor_vrow - height + 1;
  scroll_row_ = std::clamp(scroll_row_, 0, std::max(0, static_cast<int>(rows.size()) - height));

  for (int y = 0; y < height && scroll_row_ + y < static_cast<int>(rows.size()); ++y) {
    const VisualRow& r = rows[scroll_row_ + y];
    const std::string& line = lines_[r.line];
    int x = 0;
    bool cursor_drawn = false;
    for (const auto& g : glyphs(line)) {
      if (g.col < r.start) continue;
      if (g.col >= r.end) break;
      std::string_view piece(line.data() + g.offset, g.size);
      bool at_cursor = show_cursor && r.line == cursor_.row && g.col == cursor_.column && scroll_row_ + y == cursor_vrow;
      Style s = at_cursor ? cursor_style : Style{};
      if (piece == "\t") {
        canvas.put(x, y, std::string(4, ' '), Style{});
        if (at_cursor) canvas.put(x, y, " ", s);
      } else {
        canvas.put(x, y, piece, s);
      }
      cursor_drawn = cursor_drawn || at_cursor;
      x += g.width;
    }
    if (show_cursor && !cursor_drawn && scroll_row_ + y == cursor_vrow && r.line == cursor_.row) {
      canvas.put(x, y, " ", cursor_style);
    }
  }
}

void TextArea::text_changed() {
  ++revision_;
  refresh();
  if (app()) app()->post_text_area_changed(*this);
}

}  // namespace term
