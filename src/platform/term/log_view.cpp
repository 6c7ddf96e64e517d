/*
 * Cuts styled text into lines, wraps them to a width and draws the part of a scrolling log that is
 * in view. A line is split into atoms and break_rows chooses ranges over them; heights, drawn rows
 * and kept row bounds rest on those same ranges, so their row counts agree. The log's position is
 * either follow_end_ or the anchor top_item_/top_row_. While following, the anchor may be stale,
 * so code that moves away from the end calls normalise_anchor before it clears follow_end_.
 */
#include "platform/term/log_view.hpp"

#include <algorithm>

#include "platform/term/markdown.hpp"
#include "platform/term/width.hpp"

namespace term {

// --- Text ------------------------------------------------------------------------------------------

Text::Text(std::string text, Style style) { append(std::move(text), style); }

Text::Text(std::string text, std::string_view style_names) { append(std::move(text), Style::parse(style_names)); }

Text& Text::append(std::string text, Style style) {
  spans_.push_back({std::move(text), style});
  return *this;
}

Text& Text::append(std::string text, std::string_view style_names) {
  return append(std::move(text), Style::parse(style_names));
}

std::string Text::plain() const {
  std::string out;
  for (const auto& s : spans_) out += s.text;
  return out;
}

// Starts with one line and adds another per line break, so empty text gives one empty line and
// text ending in "\n" gives an empty last line.
std::vector<StyledLine> to_lines(const Text& text) {
  std::vector<StyledLine> lines(1);
  // Kept across spans, so a tab stop depends on all the text before it on the line, not just on
  // its own span.
  int col = 0;
  for (const auto& span : text.spans()) {
    std::string clean = sanitize(span.text, true, true);
    std::string piece;
    auto flush_piece = [&] {
      if (!piece.empty()) lines.back().spans.push_back({std::move(piece), span.style});
      piece.clear();
    };
    for (std::size_t i = 0; i < clean.size(); ++i) {
      char c = clean[i];
      if (c == '\n') {
        flush_piece();
        lines.emplace_back();
        col = 0;
      } else if (c == '\t') {
        // Next multiple of 8 strictly beyond col: at column 2 a tab adds 6 spaces, at column 8 it
        // adds 8.
        int next = (col / 8 + 1) * 8;
        piece.append(static_cast<std::size_t>(next - col), ' ');
        col = next;
      } else {
        piece.push_back(c);
        // UTF-8 continuation bytes are skipped, so a multi-byte character advances the column by
        // one whatever its display width.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;  // approximate; only for tab stops
      }
    }
    // A piece takes the style of the span it came from, so it must be closed before the loop moves
    // to the next span.
    flush_piece();
  }
  return lines;
}

// --- wrapping ---------------------------------------------------------------------------------------

namespace {

// The smallest unit that wrapping may move: one grapheme, given as its span index, byte offset and
// byte size there, and its width in columns. Rows are ranges of atoms, so a break cannot fall
// inside a grapheme.
struct Atom {
  std::uint32_t span;
  std::uint32_t offset;
  std::uint16_t size;
  std::uint8_t width;
  bool space;
};

void build_atoms(const StyledLine& line, std::vector<Atom>& atoms) {
  atoms.clear();
  for (std::uint32_t si = 0; si < line.spans.size(); ++si) {
    const std::string& t = line.spans[si].text;
    bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      // In pure ASCII text each byte is taken as one grapheme one column wide, which avoids the
      // grapheme scan.
      for (std::uint32_t i = 0; i < t.size(); ++i) atoms.push_back({si, i, 1, 1, t[i] == ' '});
      continue;
    }
    for (const auto& g : graphemes(t)) {
      if (g.width <= 0) continue;
      atoms.push_back({si, static_cast<std::uint32_t>(g.offset), static_cast<std::uint16_t>(g.size),
                       static_cast<std::uint8_t>(g.width), g.size == 1 && t[g.offset] == ' '});
    }
  }
}

struct RowRange {
  std::size_t begin, end;  // atoms [begin, end)
  int indent;
};

// Greedy: each pass fills a row until the next atom would overflow, then backs up to the last
// space. With "hello world" at width 8 the scan stops at atom 8; the space at 5 gives the row [0,
// 5) and the next row starts at 6.
std::vector<RowRange> break_rows(const std::vector<Atom>& atoms, int width, int hang) {
  std::vector<RowRange> rows;
  width = std::max(1, width);
  // An indent as wide as the row would leave continuation rows no room for text, so it is dropped.
  if (hang >= width) hang = 0;
  std::size_t start = 0;
  int indent = 0;
  while (true) {
    int x = indent;
    std::size_t i = start;
    std::size_t last_break = SIZE_MAX;  // index of a space inside the row
    while (i < atoms.size()) {
      const Atom& a = atoms[i];
      if (x + a.width > width && i > start) break;
      // Taking at least one atom per row keeps the loop moving; a two-column grapheme at width 1
      // would otherwise be tried forever.
      if (x + a.width > width && i == start) {  // wider than the row: take it anyway
        ++i;
        x += a.width;
        break;
      }
      if (a.space) last_break = i;
      x += a.width;
      ++i;
    }
    // The rest fits, so it becomes the last row with its trailing spaces kept. With no atoms at
    // all this still adds the range [0, 0).
    if (i >= atoms.size()) {
      rows.push_back({start, atoms.size(), indent});
      break;
    }
    std::size_t end = i;
    std::size_t next = i;
    // If the atom that did not fit is itself a space, the row already ends at a word boundary. A
    // space at the very start of the row does not count as a break, since breaking there would
    // leave the row empty; the word is split instead.
    if (!atoms[i].space && last_break != SIZE_MAX && last_break > start) {
      end = last_break;
      next = last_break + 1;
    }
    // Spaces at the break are swallowed.
    while (end > start && atoms[end - 1].space) --end;
    while (next < atoms.size() && atoms[next].space) ++next;
    rows.push_back({start, end, indent});
    // Only spaces were left after the break, so they do not produce a further blank row.
    if (next >= atoms.size()) break;
    start = next;
    indent = hang;
  }
  return rows;
}

// Bytes above which a line's row bounds are kept per width rather than found again on each frame.
constexpr std::size_t kLongLineBytes = 1024;

std::size_t line_bytes(const StyledLine& line) {
  std::size_t n = 0;
  for (const auto& s : line.spans) n += s.text.size();
  return n;
}

// The row between two kept bounds, built as wrap_line builds it: graphemes of no width are left out.
WrappedRow row_between(const StyledLine& line, std::uint32_t begin_span, std::uint32_t begin_offset,
                       std::uint32_t end_span, std::uint32_t end_offset, int indent) {
  // The end span is inclusive, with end_offset limiting it; spans strictly between the two are
  // taken whole. Equal begin and end bounds give a row with no spans.
  WrappedRow row;
  row.indent = indent;
  for (std::uint32_t si = begin_span; si <= end_span && si < line.spans.size(); ++si) {
    const Span& src = line.spans[si];
    const std::size_t from = si == begin_span ? begin_offset : 0;
    const std::size_t to = si == end_span ? end_offset : src.text.size();
    if (to <= from) continue;
    const std::string_view piece = std::string_view(src.text).substr(from, to - from);
    std::string text;
    const bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      text.assign(piece);
    } else {
      for (const auto& g : graphemes(piece))
        if (g.width > 0) text.append(piece, g.offset, g.size);
    }
    if (!text.empty()) row.spans.push_back({std::move(text), src.style});
  }
  return row;
}

}  // namespace

std::vector<WrappedRow> wrap_line(const StyledLine& line, int width) {
  std::vector<Atom> atoms;
  build_atoms(line, atoms);
  std::vector<WrappedRow> out;
  for (const auto& r : break_rows(atoms, width, line.hang)) {
    WrappedRow row;
    row.indent = r.indent;
    for (std::size_t i = r.begin; i < r.end; ++i) {
      const Atom& a = atoms[i];
      const Span& src = line.spans[a.span];
      // A new piece starts at the row's beginning and wherever the source span changes, so
      // neighbouring atoms of one style run share a string. The earlier tests also keep i - 1 from
      // being read at index 0.
      if (row.spans.empty() || i == r.begin || atoms[i - 1].span != a.span) {
        row.spans.push_back({std::string(), src.style});
      }
      row.spans.back().text.append(src.text, a.offset, a.size);
    }
    out.push_back(std::move(row));
  }
  return out;
}

int wrapped_height(const StyledLine& line, int width) {
  // Short ASCII lines need no wrapping work at all.
  std::size_t bytes = 0;
  bool ascii = true;
  for (const auto& s : line.spans) {
    bytes += s.text.size();
    for (char c : s.text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
  }
  // Byte count equals column count only for ASCII, so other text goes through the atoms even when
  // it is short. The result must match the number of rows wrap_line builds, because scrolling and
  // drawing both count on it.
  if (ascii && static_cast<int>(bytes) <= std::max(1, width)) return 1;
  std::vector<Atom> atoms;
  build_atoms(line, atoms);
  return static_cast<int>(break_rows(atoms, width, line.hang).size());
}

// --- LogView ----------------------------------------------------------------------------------------

LogView::LogView(std::string id) : Widget(std::move(id)) { styles().height_mode = HeightMode::Fill; }

bool LogView::is_type(std::string_view name) const {
  return name == "LogView" || Widget::is_type(name);
}

void LogView::write(const Text& text) { write_lines(to_lines(text)); }

void LogView::write(std::string_view text, const Style& style) { write(Text(std::string(text), style)); }

void LogView::write_markdown(std::string_view markdown) { write_lines(render_markdown(markdown)); }

void LogView::write_lines(std::vector<StyledLine> lines) {
  // An item has at least one line, so even an empty write takes up a row.
  if (lines.empty()) lines.emplace_back();
  if (!auto_scroll_ && follow_end_) {
    // Keep the rows in view where they are: pin the view at its current top.
    normalise_anchor();
    follow_end_ = false;
  }
  Item item;
  item.lines = std::move(lines);
  items_.push_back(std::move(item));
  // heights_ runs parallel to items_; -1 makes item_height measure the new item on first use.
  heights_.push_back(-1);
  refresh();
}

void LogView::clear() {
  items_.clear();
  items_.shrink_to_fit();
  heights_.clear();
  heights_.shrink_to_fit();
  top_item_ = 0;
  top_row_ = 0;
  follow_end_ = true;
  refresh();
}

std::string LogView::plain_text() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    for (std::size_t l = 0; l < items_[i].lines.size(); ++l) {
      // A break goes before each line except the very first, so the result has no added trailing
      // newline. Wrapping and hanging indents do not show here.
      if (i || l) out += '\n';
      for (const auto& s : items_[i].lines[l].spans) out += s.text;
    }
  }
  return out;
}

namespace {
// Items of more lines than this keep a row index.
constexpr std::size_t kIndexedLines = 64;
}  // namespace

const LogView::LongLineRows* LogView::long_line_rows(const Item& item, std::size_t line, int width) const {
  const StyledLine& styled = item.lines[line];
  if (line_bytes(styled) <= kLongLineBytes) return nullptr;
  if (!item.long_rows) item.long_rows = std::make_unique<std::map<std::size_t, LongLineRows>>();
  // A new entry starts with width -1, which fails the test below and is filled in. Map nodes stay
  // put, so the returned pointer survives entries being added for other lines, but its rows are
  // replaced when the width changes.
  LongLineRows& kept = (*item.long_rows)[line];
  if (kept.width == width) return &kept;
  std::vector<Atom> atoms;
  build_atoms(styled, atoms);
  const std::vector<RowRange> ranges = break_rows(atoms, width, styled.hang);
  kept.rows.clear();
  kept.rows.reserve(ranges.size());
  for (const auto& r : ranges) {
    // A row left empty once its spaces are swallowed has no first or last atom to read, so it
    // keeps zero bounds, which row_between turns into an empty row.
    RowBounds b{0, 0, 0, 0, r.indent};
    if (r.end > r.begin) {
      const Atom& first = atoms[r.begin];
      const Atom& last = atoms[r.end - 1];
      b = {first.span, first.offset, last.span, last.offset + last.size, r.indent};
    }
    kept.rows.push_back(b);
  }
  kept.rows.shrink_to_fit();
  kept.width = width;
  return &kept;
}

int LogView::line_height(const Item& item, std::size_t line, int width) const {
  if (const LongLineRows* kept = long_line_rows(item, line, width)) return static_cast<int>(kept->rows.size());
  return wrapped_height(item.lines[line], width);
}

const std::vector<int>* LogView::row_index(const Item& item, int width) const {
  if (item.lines.size() <= kIndexedLines) return nullptr;
  if (item.rows_width != width) {
    // One slot more than there are lines, for the total: heights 1, 3, 2 would be stored as 0, 1,
    // 4, 6.
    item.row_start.resize(item.lines.size() + 1);
    int rows = 0;
    for (std::size_t l = 0; l < item.lines.size(); ++l) {
      item.row_start[l] = rows;
      rows += line_height(item, l, width);
    }
    item.row_start.back() = rows;
    item.rows_width = width;
  }
  return &item.row_start;
}

int LogView::item_height(std::size_t i, int width) const {
  // All cached heights belong to one width, so asking for another discards the whole set before
  // anything is read.
  if (heights_width_ != width) {
    std::fill(heights_.begin(), heights_.end(), -1);
    heights_width_ = width;
  }
  int& h = heights_[i];
  if (h < 0) {
    if (const std::vector<int>* index = row_index(items_[i], width)) {
      h = index->back();
    } else {
      h = 0;
      for (std::size_t l = 0; l < items_[i].lines.size(); ++l) h += line_height(items_[i], l, width);
    }
  }
  return h;
}

int LogView::view_width() const { return std::max(1, content_region().width); }
int LogView::view_height() const { return std::max(1, content_region().height); }

// Sets the anchor to the top of the view that "following the end" shows.
void LogView::normalise_anchor() {
  // When not following, the anchor is already the real position and must not be overwritten.
  if (!follow_end_) return;
  int w = view_width(), rows = view_height();
  top_item_ = 0;
  top_row_ = 0;
  int acc = 0;
  // Walks back from the newest item until the view is full. With 10 rows, a last item of 4 and one
  // of 8 before it, the top is row 8 - (10 - 4) = 2 of the earlier item. If everything fits, the
  // anchor stays at the first row.
  for (std::size_t i = items_.size(); i-- > 0;) {
    int h = item_height(i, w);
    if (acc + h >= rows) {
      top_item_ = i;
      top_row_ = h - (rows - acc);
      return;
    }
    acc += h;
  }
}

void LogView::scroll_end() {
  if (!follow_end_) {
    // The anchor is left as it is; normalise_anchor works it out when it is next needed.
    follow_end_ = true;
    refresh();
  }
}

void LogView::scroll_home() {
  normalise_anchor();
  follow_end_ = false;
  top_item_ = 0;
  top_row_ = 0;
  scroll_down(0);  // back to following when everything fits
  refresh();
}

void LogView::scroll_up(int rows) {
  if (items_.empty() || rows <= 0) return;
  normalise_anchor();
  follow_end_ = false;
  int w = view_width();
  top_row_ -= rows;
  // A negative row borrows the height of the item above: from row 1, going up 3 gives -2, and a
  // previous item of 5 rows makes that row 3.
  while (top_row_ < 0 && top_item_ > 0) {
    --top_item_;
    top_row_ += item_height(top_item_, w);
  }
  // The first item has been reached, so the rest of the distance is dropped.
  if (top_row_ < 0) top_row_ = 0;
  // Moves nothing, but switches following back on when the rows from the anchor down still fit in
  // the view.
  scroll_down(0);
  refresh();
}

void LogView::scroll_down(int rows) {
  if (follow_end_) return;
  int w = view_width(), h = view_height();
  top_row_ += std::max(0, rows);
  // Carries the surplus into later items, so top_row_ ends inside top_item_ unless the items run
  // out.
  while (top_item_ < items_.size() && top_row_ >= item_height(top_item_, w)) {
    top_row_ -= item_height(top_item_, w);
    ++top_item_;
  }
  // At (or past) the end: follow it again.
  int below = 0;
  // Counts rows from the anchor down and stops once they exceed the view, so a long log is not
  // measured to its end. If 9 rows remain in a view of 10, following resumes and the last 10 rows
  // are shown without a gap.
  for (std::size_t i = top_item_; i < items_.size() && below <= h; ++i) {
    below += item_height(i, w) - (i == top_item_ ? top_row_ : 0);
  }
  if (below <= h) follow_end_ = true;
  refresh();
}

void LogView::page_up() { scroll_up(view_height()); }
void LogView::page_down() { scroll_down(view_height()); }

int LogView::content_height(int width) const {
  int h = 0;
  // Shares the height cache with scrolling and drawing, so a call at a different width makes them
  // measure again.
  for (std::size_t i = 0; i < items_.size(); ++i) h += item_height(i, std::max(1, width));
  return h;
}

void LogView::render(Canvas& canvas) {
  int w = canvas.width(), rows = canvas.height();
  if (w <= 0 || rows <= 0 || items_.empty()) return;
  if (w != last_width_ && !follow_end_) {
    // New width: keep the same item at the top, its row offset clamped.
    top_row_ = std::min(top_row_, std::max(0, item_height(std::min(top_item_, items_.size() - 1), w) - 1));
  }
  last_width_ = w;
  last_height_ = rows;
  normalise_anchor();
  std::size_t item = std::min(top_item_, items_.size());
  // Rows still to pass over before drawing starts; used up within the top item, then zero for what
  // follows.
  int skip = top_row_;
  int y = 0;
  for (; item < items_.size() && y < rows; ++item) {
    const auto& lines = items_[item].lines;
    std::size_t first = 0;
    if (skip > 0) {
      if (const std::vector<int>* index = row_index(items_[item], w)) {
        // The last line that starts at or above the first row in view.
        auto it = std::upper_bound(index->begin(), index->end() - 1, skip);
        first = static_cast<std::size_t>(it - index->begin()) - 1;
        skip -= (*index)[first];
      }
    }
    for (std::size_t l = first; l < lines.size(); ++l) {
      const StyledLine& line = lines[l];
      if (y >= rows) break;
      if (const LongLineRows* kept = long_line_rows(items_[item], l, w)) {
        // Only the rows in view are built.
        const int lh = static_cast<int>(kept->rows.size());
        if (skip >= lh) {
          skip -= lh;
          continue;
        }
        for (int r = skip; r < lh && y < rows; ++r) {
          const RowBounds& b = kept->rows[static_cast<std::size_t>(r)];
          const WrappedRow row = row_between(line, b.begin_span, b.begin_offset, b.end_span, b.end_offset, b.indent);
          int x = row.indent;
          for (const auto& span : row.spans) x = canvas.put(x, y, span.text, span.style);
          ++y;
        }
        skip = 0;
        continue;
      }
      // The height alone is enough to pass a line that lies wholly above the view, without
      // building its rows.
      int lh = wrapped_height(line, w);
      if (skip >= lh) {
        skip -= lh;
        continue;
      }
      auto wrapped = wrap_line(line, w);
      for (std::size_t r = static_cast<std::size_t>(skip); r < wrapped.size() && y < rows; ++r) {
        int x = wrapped[r].indent;
        for (const auto& span : wrapped[r].spans) x = canvas.put(x, y, span.text, span.style);
        ++y;
      }
      skip = 0;
    }
  }
}

void LogView::on_mouse(MouseEvent& event) {
  // The wheel moves three rows a step; other mouse events leave the view where it is.
  if (event.kind == MouseEvent::Kind::WheelUp) scroll_up(3);
  if (event.kind == MouseEvent::Kind::WheelDown) scroll_down(3);
}

}  // namespace term
