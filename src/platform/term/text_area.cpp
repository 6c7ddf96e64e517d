/*
 * Edits, wraps and draws a multi-line text whose cursor is a line number and a code point column.
 * The text lives in lines_, without its newlines, and layouts_ runs parallel to it with one cached
 * wrapping per line, so both are inserted into and erased from together. Keys and pastes end in
 * insert, replace, the deletions or the cursor moves; an edit trims the touched line's layout
 * through edited() and then reports through text_changed(). layout_line fills the layouts lazily,
 * only as far as a caller asks, and render records the width that later cursor moves wrap by.
 */
#include "platform/term/text_area.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/term/app.hpp"
#include "platform/term/width.hpp"
#include "platform/text/pytext.hpp"

namespace term {

namespace {

const Color kPlaceholderColor = Color::rgb(0x80, 0x80, 0x80);

// Text this large, once dropped, is worth handing back to the system at once.
constexpr std::size_t kLargeText = std::size_t{1} << 20;

// Columns throughout are counted in code points, neither bytes nor screen cells: a two-byte letter
// is one column here, and so is a character two cells wide.
int cp_len(std::string_view s) { return static_cast<int>(codepoint_count(s)); }

// Gives one piece more than there are newlines, so the result is never empty: "" becomes {""} and
// "a\n" becomes {"a", ""}. The other methods rely on there being at least one line.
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
  int col;    // code point column where it starts
  int cps;    // code points
  int width;  // display columns
  // Byte range within the whole line, so offset + size is where the next glyph starts.
  std::size_t offset, size;
  // True for a plain space alone; a tab is no place to wrap at.
  bool space;
};

// `byte` and `col` must name the same spot in the line. Layout, cursor moves and drawing all
// measure through this one function, so they agree on how wide a glyph is.
Glyph glyph_at(const std::string& line, std::size_t byte, int col) {
  Grapheme g = grapheme_at(line, byte);
  std::string_view t(line.data() + g.offset, g.size);
  int w = g.width;
  if (t == "\t") {
    w = 4;
  } else if (g.codepoints == 1) {
    // A lone control character is as wide as its sanitized text, not as wide as the raw character.
    std::size_t k = 0;
    if (is_control(pytext::next_code_point(t, k))) w = display_width(sanitize(t, false, false));
  }
  return {col, g.codepoints, w, g.offset, g.size, t == " "};
}

// Columns an edit may reach back into: the grapheme cluster before the edited column can change.
constexpr int kClusterSlack = 64;

// Punctuation counts as part of a word, so "foo-bar" is passed in one word move.
bool is_word_char(char32_t c) { return !(c == ' ' || c == '\t'); }

// Valid UTF-8 in, so every code point the cursor counts is one the screen shows: the text
// itself when it is valid (no copy), else its repaired copy kept in `repaired`.
std::string_view valid(std::string_view text, std::string& repaired) {
  if (pytext::is_valid_utf8(text)) return text;
  repaired = pytext::to_valid_utf8(text);
  return repaired;
}

// glibc can keep freed memory for later allocations; the trim returns what it can to the system.
// With another C library this does nothing.
void give_memory_back() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

TextArea::TextArea(std::string id) : Widget(std::move(id)) { set_can_focus(true); }

bool TextArea::is_type(std::string_view name) const { return name == "TextArea" || Widget::is_type(name); }

std::string TextArea::text() const {
  // One newline between each pair of lines. With no line at all the unsigned subtraction would
  // wrap round, hence the need for at least one.
  std::size_t size = lines_.size() - 1;
  for (const auto& line : lines_) size += line.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

void TextArea::set_text(std::string_view text) {
  std::size_t old_size = 0;
  std::string own;
  for (const auto& line : lines_) {
    old_size += line.size();
    // A view into our own text must outlive the old lines.
    if (!text.empty() && text.data() >= line.data() && text.data() <= line.data() + line.size()) {
      // The loop goes on after the copy because old_size still needs the remaining lines.
      own.assign(text);
      text = own;
    }
  }
  {
    // Swapped out so the old text and its layout are freed before anything else is allocated.
    std::vector<std::string> old_lines;
    std::vector<LineLayout> old_layouts;
    old_lines.swap(lines_);
    old_layouts.swap(layouts_);
  }
  if (old_size >= kLargeText) give_memory_back();
  std::string repaired;
  // split_lines copies each piece, so `repaired` and `own` may go away when the method returns.
  lines_ = split_lines(valid(text, repaired));
  layouts_.assign(lines_.size(), LineLayout{});
  cursor_ = {static_cast<int>(lines_.size()) - 1, cp_len(lines_.back())};
  // -1 means that no display column is remembered; the next vertical move then measures it from
  // the cursor.
  preferred_x_ = -1;
  scroll_row_ = 0;
  text_changed();
}

void TextArea::set_placeholder(std::string_view text) {
  placeholder_ = std::string(text);
  refresh();
}

int TextArea::line_length(int li) const { return cp_len(lines_[static_cast<std::size_t>(li)]); }

void TextArea::set_cursor_location(Location location) {
  // The row is clamped first because the column's limit depends on it: {99, 99} in the lines "ab"
  // and "cd" becomes {1, 2}.
  int row = std::clamp(location.row, 0, static_cast<int>(lines_.size()) - 1);
  int col = std::clamp(location.column, 0, line_length(row));
  cursor_ = {row, col};
  preferred_x_ = -1;
  refresh();
}

// --- layout -----------------------------------------------------------------------------------

int TextArea::layout_width() const {
  // Cursor moves wrap by the width last drawn, so up and down follow the rows on the screen;
  // before the first drawing the content region has to serve.
  int width = last_width_ > 0 ? last_width_ : content_region().width;
  return std::max(1, width);
}

// Drops the part of a line's layout that an edit starting at `col` may change, so that typing at
// the end of a long line does not wrap all of it again. A negative width marks a line not laid out
// yet, with nothing to trim.
void TextArea::edited(int li, int col) {
  LineLayout& layout = layouts_[static_cast<std::size_t>(li)];
  if (layout.width < 0) return;
  int from = std::max(0, col - kClusterSlack);
  // Rows whose layout looked only at columns before `from` stay; so does the start of the first
  // row that goes, since the row before it decided it.
  std::size_t keep = 0;
  while (keep < layout.seen.size() && layout.seen[keep] < from) ++keep;
  // For an edit at column 200, `from` is 136: with seen {80, 160} the first row stays and the
  // second goes, but its start is kept. A complete layout's last row has seen the line's end,
  // which is never before `from`, so starts has at least keep + 1 entries here.
  layout.seen.resize(keep);
  layout.starts.resize(keep + 1);
  layout.complete = false;
}

// Wraps line `li` until the last known row starts behind `col` and at least `rows` starts are
// known, or the line ends. It resumes at the last start found earlier; another width begins
// afresh. The result refers into layouts_, so inserting or erasing lines invalidates it.
TextArea::LineLayout& TextArea::layout_line(int li, int width, int col, int rows) const {
  LineLayout& layout = layouts_[static_cast<std::size_t>(li)];
  const std::string& line = lines_[static_cast<std::size_t>(li)];
  if (layout.width != width) {
    layout = LineLayout{};
    layout.width = width;
    layout.starts.push_back({0, 0});
  }
  // One column stays free for the cursor behind the last character of a row.
  const int avail = std::max(1, width > 1 ? width - 1 : width);
  while (!layout.complete &&
         (layout.starts.back().col <= col || static_cast<int>(layout.starts.size()) < rows)) {
    const RowStart start = layout.starts.back();
    if (start.byte >= line.size()) {
      // An empty line still has one row, the one starting at {0, 0}.
      layout.seen.push_back(start.col);
      layout.complete = true;
      break;
    }
    int x = 0;
    RowStart at = start;
    std::optional<RowStart> after_space;  // just behind the last space of the row
    std::optional<Glyph> overflow;         // the first glyph that did not fit
    bool first = true;
    while (at.byte < line.size()) {
      Glyph g = glyph_at(line, at.byte, at.col);
      // The first glyph is taken even if it is wider than the row, such as a four-column tab in
      // three columns; otherwise the row would not advance and the loop would never end.
      if (!first && x + g.width > avail) {
        overflow = g;
        break;
      }
      x += g.width;
      at = {g.col + g.cps, g.offset + g.size};
      // A space that opens the row is no break point: a long word behind it would leave that space
      // alone on its row.
      if (g.space && !first) after_space = at;
      first = false;
    }
    // With width 10, nine columns are usable: "hello world foo" overflows at the "l" of "world",
    // column 9, and the next row starts behind the space, at column 6. Without a space to break
    // at, or when the overflowing glyph is itself a space, the row breaks right before that glyph.
    RowStart next = at;
    if (overflow && !overflow->space && after_space) next = *after_space;
    // The overflowing glyph counts as seen since it decided the break: in the example above the
    // first row has seen 10 columns, though it ends at 6. edited() compares against this.
    layout.seen.push_back(overflow ? overflow->col + overflow->cps : at.col);
    // A complete layout has as many starts as seen entries; an unfinished one has one start more,
    // the row to wrap next.
    if (next.byte >= line.size() && !overflow) {
      layout.complete = true;
    } else {
      layout.starts.push_back(next);
    }
  }
  return layout;
}

int TextArea::row_end(const LineLayout& layout, int li, int r) const {
  if (static_cast<std::size_t>(r) + 1 < layout.starts.size()) return layout.starts[static_cast<std::size_t>(r) + 1].col;
  return line_length(li);
}

// Both limits at their maximum force the whole line to be wrapped, which makes the count exact.
int TextArea::line_row_count(int li, int width) const {
  return static_cast<int>(layout_line(li, width, INT32_MAX, INT32_MAX).starts.size());
}

// A column on a wrap belongs to the row that starts there: with starts {0, 6}, column 5 is in row
// 0 and column 6 in row 1.
int TextArea::row_of(int li, int width, int col) const {
  const LineLayout& layout = layout_line(li, width, col, 0);
  auto it = std::upper_bound(layout.starts.begin(), layout.starts.end(), col,
                             [](int c, const RowStart& s) { return c < s.col; });
  return std::max(0, static_cast<int>(it - layout.starts.begin()) - 1);
}

// Wraps every line above the cursor to its end, since their full row counts are added up.
int TextArea::cursor_visual_row(int width) const {
  int vr = 0;
  for (int li = 0; li < cursor_.row; ++li) vr += line_row_count(li, width);
  return vr + row_of(cursor_.row, width, cursor_.column);
}

// Counts from the nearest known row start at or before `col` instead of from the line's start. The
// layout must still match the text, so callers take their offsets before they change the line.
std::size_t TextArea::byte_of(int li, int col) const {
  const std::string& line = lines_[static_cast<std::size_t>(li)];
  const LineLayout& layout = layouts_[static_cast<std::size_t>(li)];
  RowStart from{0, 0};
  if (layout.width > 0) {
    auto it = std::upper_bound(layout.starts.begin(), layout.starts.end(), col,
                               [](int c, const RowStart& s) { return c < s.col; });
    if (it != layout.starts.begin()) from = *(it - 1);
  }
  return from.byte + codepoint_offset(std::string_view(line).substr(from.byte), static_cast<std::size_t>(col - from.col));
}

int TextArea::content_height(int width) const {
  // No more rows than the widget can show are ever needed for its height.
  const int cap = style().max_height ? std::max(1, *style().max_height) + 1 : INT32_MAX;
  // With max_height 5 the cap is 6: after a first line of 4 rows the second is asked for 2. A line
  // laid out further before may bring more, so the sum is cut to the cap below.
  int total = 0;
  for (int li = 0; li < static_cast<int>(lines_.size()) && total < cap; ++li) {
    const LineLayout& layout = layout_line(li, std::max(1, width), 0, cap - total);
    total += static_cast<int>(layout.starts.size());
  }
  return std::max(1, std::min(total, cap));
}

// --- editing ----------------------------------------------------------------------------------

void TextArea::insert(std::string_view raw) {
  std::string repaired;
  const std::string_view text = valid(raw, repaired);
  std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
  const std::size_t b = byte_of(cursor_.row, cursor_.column);
  edited(cursor_.row, cursor_.column);
  if (text.find('\n') == std::string_view::npos) {
    line.insert(b, text);
    cursor_.column += cp_len(text);
  } else {
    // Inserting "x\ny" into "abcd" at column 2 makes the lines "abx" and "ycd", with the cursor at
    // column 1 of the second.
    auto parts = split_lines(text);
    std::string after = line.substr(b);
    line.erase(b);
    line += parts[0];
    std::vector<std::string> extra(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    // Measured before the old tail is appended, because the cursor goes between the new text and
    // that tail.
    int last_len = cp_len(extra.back());
    extra.back() += after;
    const auto at = static_cast<std::ptrdiff_t>(cursor_.row) + 1;
    // `line` may dangle once this vector grows, so the work on it is finished before. The same
    // number of blank layouts goes in at the same place.
    lines_.insert(lines_.begin() + at, std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    layouts_.insert(layouts_.begin() + at, extra.size(), LineLayout{});
    cursor_.row += static_cast<int>(extra.size());
    cursor_.column = last_len;
  }
  preferred_x_ = -1;
  text_changed();
}

// Takes the two ends in either order and clamps them into the text, removes what lies between,
// then lets insert() put the new text at the start. An empty `text` makes it a plain deletion.
void TextArea::replace(Location start, Location end, std::string_view text) {
  if (end < start) std::swap(start, end);
  auto clamp = [&](Location l) {
    l.row = std::clamp(l.row, 0, static_cast<int>(lines_.size()) - 1);
    l.column = std::clamp(l.column, 0, line_length(l.row));
    return l;
  };
  start = clamp(start);
  end = clamp(end);
  const std::size_t a = byte_of(start.row, start.column);
  const std::size_t b = byte_of(end.row, end.column);
  edited(start.row, start.column);
  std::string& first = lines_[static_cast<std::size_t>(start.row)];
  if (start.row == end.row) {
    first.erase(a, b - a);
  } else {
    first.erase(a);
    // Appends the end line from byte `b` on, before that line is erased: from {0, 1} to {2, 2} in
    // "abc", "def", "ghi" leaves "ai".
    first.append(lines_[static_cast<std::size_t>(end.row)], b);
    lines_.erase(lines_.begin() + start.row + 1, lines_.begin() + end.row + 1);
    layouts_.erase(layouts_.begin() + start.row + 1, layouts_.begin() + end.row + 1);
  }
  cursor_ = start;
  insert(text);  // notifies the change once
}

int TextArea::grapheme_col_before(int row, int col) const {
  // Walks from the start of the visual row that holds `col` (or the line's start).
  const std::string& line = lines_[static_cast<std::size_t>(row)];
  const int width = layout_width();
  // Looks up col - 1 because a column on a wrap belongs to the later row: with starts {0, 6}, a
  // walk for column 6 from its own row would find nothing before it. The call also makes sure that
  // the row's start is laid out before it is read.
  int r = row_of(row, width, std::max(0, col - 1));
  RowStart at = layouts_[static_cast<std::size_t>(row)].starts[static_cast<std::size_t>(r)];
  int prev = at.col;
  while (at.byte < line.size() && at.col < col) {
    Glyph g = glyph_at(line, at.byte, at.col);
    prev = g.col;
    at = {g.col + g.cps, g.offset + g.size};
  }
  return prev;
}

// Returns the end of the first grapheme that reaches past `col`, so a column inside a cluster goes
// to that cluster's end. At the line's end it returns the length.
int TextArea::grapheme_col_after(int row, int col) const {
  const std::string& line = lines_[static_cast<std::size_t>(row)];
  const int width = layout_width();
  int r = row_of(row, width, col);
  RowStart at = layouts_[static_cast<std::size_t>(row)].starts[static_cast<std::size_t>(r)];
  while (at.byte < line.size()) {
    Glyph g = glyph_at(line, at.byte, at.col);
    if (g.col + g.cps > col) return g.col + g.cps;
    at = {g.col + g.cps, g.offset + g.size};
  }
  return line_length(row);
}

void TextArea::delete_left() {
  if (cursor_.column > 0) {
    int from = grapheme_col_before(cursor_.row, cursor_.column);
    std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
    std::size_t a = byte_of(cursor_.row, from), b = byte_of(cursor_.row, cursor_.column);
    edited(cursor_.row, from);
    line.erase(a, b - a);
    cursor_.column = from;
  } else if (cursor_.row > 0) {
    // The old length of the line above is both the seam where its layout is cut and the cursor's
    // new column.
    int col = line_length(cursor_.row - 1);
    edited(cursor_.row - 1, col);
    lines_[static_cast<std::size_t>(cursor_.row) - 1] += lines_[static_cast<std::size_t>(cursor_.row)];
    lines_.erase(lines_.begin() + cursor_.row);
    layouts_.erase(layouts_.begin() + cursor_.row);
    cursor_ = {cursor_.row - 1, col};
  } else {
    // At the very start of the text nothing changes, so no change is reported.
    return;
  }
  preferred_x_ = -1;
  text_changed();
}

void TextArea::delete_right() {
  std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
  int len = line_length(cursor_.row);
  if (cursor_.column < len) {
    int to = grapheme_col_after(cursor_.row, cursor_.column);
    std::size_t a = byte_of(cursor_.row, cursor_.column), b = byte_of(cursor_.row, to);
    edited(cursor_.row, cursor_.column);
    line.erase(a, b - a);
  } else if (cursor_.row + 1 < static_cast<int>(lines_.size())) {
    // Joining the next line leaves the cursor where it is; only the layout from the seam on is
    // dropped.
    edited(cursor_.row, len);
    line += lines_[static_cast<std::size_t>(cursor_.row) + 1];
    lines_.erase(lines_.begin() + cursor_.row + 1);
    layouts_.erase(layouts_.begin() + cursor_.row + 1);
  } else {
    return;
  }
  preferred_x_ = -1;
  text_changed();
}

void TextArea::delete_to_line_end() {
  int len = line_length(cursor_.row);
  // Works on the whole line, not the wrapped row, and at the line's end does nothing rather than
  // join the next line.
  if (cursor_.column < len) replace(cursor_, {cursor_.row, len}, "");
}

void TextArea::delete_to_line_start() {
  if (cursor_.column > 0) replace({cursor_.row, 0}, cursor_, "");
}

void TextArea::delete_word_left() {
  Location end = cursor_;
  // The move finds the other end of the range. From column 0 it goes to the end of the line above,
  // so the deletion joins the two lines.
  move_word_left();
  if (cursor_ != end) replace(cursor_, end, "");
}

// --- cursor moves -------------------------------------------------------------------------------

void TextArea::move_left() {
  if (cursor_.column > 0) {
    cursor_.column = grapheme_col_before(cursor_.row, cursor_.column);
  } else if (cursor_.row > 0) {
    // Crossing a line break is one step of its own, like passing a character.
    --cursor_.row;
    cursor_.column = line_length(cursor_.row);
  }
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_right() {
  if (cursor_.column < line_length(cursor_.row)) {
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
  cursor_.column = line_length(cursor_.row);
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_word_left() {
  if (cursor_.column == 0) {
    // From column 0 the move stops at the end of the line above, without passing a word there.
    move_left();
    return;
  }
  // Walks back code point by code point from the cursor's byte offset.
  const std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
  std::size_t b = byte_of(cursor_.row, cursor_.column);
  int c = cursor_.column;
  auto before = [&]() {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the byte that starts the code point
    // ending at `b`. It needs `b` above 0, which holds while `c` is, as the two move together.
    std::size_t p = b;
    do {
      --p;
    } while (p > 0 && (static_cast<unsigned char>(line[p]) & 0xC0) == 0x80);
    std::size_t q = p;
    char32_t cp = pytext::next_code_point(line, q);
    return std::pair<char32_t, std::size_t>{cp, p};
  };
  // Blanks are passed first, then the word: in "foo bar" followed by two spaces, column 9 goes to
  // 7 and then to 4.
  while (c > 0) {
    auto [cp, p] = before();
    if (is_word_char(cp)) break;
    b = p;
    --c;
  }
  while (c > 0) {
    auto [cp, p] = before();
    if (!is_word_char(cp)) break;
    b = p;
    --c;
  }
  cursor_.column = c;
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_word_right() {
  const std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
  if (cursor_.column >= line_length(cursor_.row)) {
    move_right();
    return;
  }
  std::size_t b = byte_of(cursor_.row, cursor_.column);
  int c = cursor_.column;
  auto at = [&]() {
    std::size_t q = b;
    char32_t cp = pytext::next_code_point(line, q);
    return std::pair<char32_t, std::size_t>{cp, q};
  };
  // Ends behind the word, not at the next one: in "foo bar" column 0 goes to 3, and from there to
  // 7.
  while (b < line.size()) {
    auto [cp, q] = at();
    if (is_word_char(cp)) break;
    b = q;
    ++c;
  }
  while (b < line.size()) {
    auto [cp, q] = at();
    if (!is_word_char(cp)) break;
    b = q;
    ++c;
  }
  cursor_.column = c;
  preferred_x_ = -1;
  refresh();
}

void TextArea::move_up() { move_vertically(-1); }

void TextArea::move_down() { move_vertically(1); }

// Moves by one wrapped row, aiming at a display column rather than a code point column, so the
// cursor keeps its place on the screen across wide characters and tabs.
void TextArea::move_vertically(int step) {
  const int width = layout_width();
  const int r = row_of(cursor_.row, width, cursor_.column);
  const LineLayout& here = layouts_[static_cast<std::size_t>(cursor_.row)];
  const std::string& line = lines_[static_cast<std::size_t>(cursor_.row)];
  // Kept over a series of vertical moves, so passing a short row does not lose the column; edits
  // and other cursor moves reset it.
  int x = preferred_x_;
  if (x < 0) {
    x = 0;
    RowStart at = here.starts[static_cast<std::size_t>(r)];
    while (at.byte < line.size() && at.col < cursor_.column) {
      Glyph g = glyph_at(line, at.byte, at.col);
      x += g.width;
      at = {g.col + g.cps, g.offset + g.size};
    }
  }
  // The target row: in this line, or the last row of the line above / the first of the next.
  int target_line = cursor_.row;
  int target_row = r + step;
  if (target_row < 0) {
    --target_line;
    if (target_line >= 0) target_row = line_row_count(target_line, width) - 1;
  } else if (target_row >= static_cast<int>(layout_line(cursor_.row, width, 0, target_row + 1).starts.size())) {
    ++target_line;
    target_row = 0;
  }
  if (target_line < 0 || target_line >= static_cast<int>(lines_.size())) {
    // No row further that way: go to the start (up) or the end (down) of the line.
    cursor_.column = step < 0 ? 0 : line_length(cursor_.row);
    // preferred_x_ stays as it was: a column remembered from earlier vertical moves still applies
    // when the cursor turns back.
    refresh();
    return;
  }
  // Asks for two starts beyond the rows before the target, so that row_end finds the next row's
  // start if there is one.
  const LineLayout& there = layout_line(target_line, width, 0, target_row + 2);
  const std::string& tline = lines_[static_cast<std::size_t>(target_line)];
  const int t_end = row_end(there, target_line, target_row);
  RowStart at = there.starts[static_cast<std::size_t>(target_row)];
  int col = at.col;
  int acc = 0;
  while (at.byte < tline.size() && at.col < t_end) {
    Glyph g = glyph_at(tline, at.byte, at.col);
    // Stops before a glyph that would pass the wanted column: for x = 5 a wide glyph on columns 4
    // and 5 is not entered, and the cursor stays at 4.
    if (acc + g.width > x) break;
    acc += g.width;
    col = g.col + g.cps;
    at = {g.col + g.cps, g.offset + g.size};
  }
  // A wrapped row's last column is the next row's first: stay before it.
  if (col == t_end && t_end < line_length(target_line)) col = grapheme_col_before(target_line, t_end);
  cursor_ = {target_line, col};
  // Stores the wanted column, not the one reached, so small shifts do not add up from row to row.
  preferred_x_ = x;
  refresh();
}

// Returns whether the key was used. An editing key counts as used even when it changes nothing,
// such as backspace at the start of the text.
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
    // Fills up to the next multiple of the indent: with a width of 4, column 6 gets 2 spaces and
    // column 8 gets 4. indent_width_ must be above zero.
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
  } else if (k == "home" || k == "ctrl+a") {
    move_home();
  } else if (k == "end" || k == "ctrl+e") {
    move_end();
  } else if (k == "ctrl+left" || k == "meta+left" || k == "meta+b") {
    move_word_left();
  } else if (k == "ctrl+right" || k == "meta+right" || k == "meta+f") {
    move_word_right();
  } else if (k == "ctrl+home") {
    set_cursor_location({0, 0});
  } else if (k == "ctrl+end") {
    set_cursor_location({static_cast<int>(lines_.size()) - 1, line_length(static_cast<int>(lines_.size()) - 1)});
  } else if (k == "ctrl+w" || k == "meta+backspace" || k == "ctrl+backspace") {
    delete_word_left();
  } else if (k == "ctrl+delete" || k == "meta+d") {
    Location start = cursor_;
    // At the end of a line this goes to the start of the next one, so the deletion joins them.
    move_word_right();
    if (cursor_ != start) replace(start, cursor_, "");
  } else if (k == "ctrl+u") {
    delete_to_line_start();
  } else if (k == "ctrl+k") {
    delete_to_line_end();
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
  // Stored before anything else so that the next key press wraps as this picture does.
  last_width_ = width;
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
        Grapheme g = grapheme_at(placeholder_, 0);
        // Only a one-column first grapheme is repeated under the cursor; otherwise the cursor is a
        // blank cell.
        if (g.width == 1) under = placeholder_.substr(g.offset, g.size);
        cursor_style.fg = kPlaceholderColor;
      }
      canvas.put(0, 0, under, cursor_style);
    }
    return;
  }

  const int cursor_vrow = cursor_visual_row(width);
  // Scrolls no further than needed to show the cursor: with a height of 5 and cursor row 7, scroll
  // row 0 becomes 3, which shows rows 3 to 7.
  if (cursor_vrow < scroll_row_) scroll_row_ = cursor_vrow;
  if (cursor_vrow >= scroll_row_ + height) scroll_row_ = cursor_vrow - height + 1;

  // The rows from the first line's start up to the end of the view, no further.
  struct Shown {
    int line, row;
  };
  std::vector<Shown> shown;
  int first_row = std::max(0, scroll_row_);
  // Fills `shown` with the rows from `from` on and returns how many rows it walked over. When the
  // view is not filled, that is the row count of the whole text.
  auto collect = [&](int from) {
    shown.clear();
    int vr = 0;
    for (int li = 0; li < static_cast<int>(lines_.size()) && vr < from + height; ++li) {
      const int need = from + height - vr;
      const LineLayout& layout = layout_line(li, width, 0, need);
      const int n = static_cast<int>(layout.starts.size());
      for (int r = 0; r < n && vr < from + height; ++r, ++vr) {
        if (vr >= from) shown.push_back({li, r});
      }
    }
    return vr;
  };
  int reached = collect(first_row);
  if (static_cast<int>(shown.size()) < height && first_row > 0) {
    // The text ends inside the view: scroll back so the view is full.
    first_row = std::max(0, reached - height);
    // With 8 rows of text, a height of 5 and first_row 6, only 2 rows were found; starting at 8 -
    // 5 = 3 fills the view.
    collect(first_row);
  }
  scroll_row_ = first_row;

  for (int y = 0; y < static_cast<int>(shown.size()); ++y) {
    const auto [li, r] = shown[static_cast<std::size_t>(y)];
    const LineLayout& layout = layouts_[static_cast<std::size_t>(li)];
    const std::string& line = lines_[static_cast<std::size_t>(li)];
    const int end = row_end(layout, li, r);
    const bool cursor_row = show_cursor && scroll_row_ + y == cursor_vrow && li == cursor_.row;
    int x = 0;
    bool cursor_drawn = false;
    RowStart at = layout.starts[static_cast<std::size_t>(r)];
    while (at.byte < line.size() && at.col < end && x < width) {
      Glyph g = glyph_at(line, at.byte, at.col);
      std::string_view piece(line.data() + g.offset, g.size);
      bool at_cursor = cursor_row && g.col == cursor_.column;
      Style s = at_cursor ? cursor_style : Style{};
      if (piece == "\t") {
        // Four blanks match the width glyph_at gives a tab; only the first of them shows the
        // cursor.
        canvas.put(x, y, std::string(4, ' '), Style{});
        if (at_cursor) canvas.put(x, y, " ", s);
      } else {
        canvas.put(x, y, piece, s);
      }
      cursor_drawn = cursor_drawn || at_cursor;
      x += g.width;
      at = {g.col + g.cps, g.offset + g.size};
    }
    // The cursor stands behind the last glyph, as at the line's end or on an empty line. With
    // width 10 and a row of nine columns it takes the tenth, the one layout_line leaves free.
    if (cursor_row && !cursor_drawn) canvas.put(x, y, " ", cursor_style);
  }
}

void TextArea::text_changed() {
  refresh();
  // A widget without an application is only refreshed; there is nobody to notify.
  if (app()) app()->post_text_area_changed(*this);
}

}  // namespace term
