/*
 * Drawing goes through a Canvas into a Grid of cells, and render_diff compares two grids and emits
 * the escape sequences for the difference. Canvas coordinates are relative to its area, which is
 * clipped to the grid on construction. Grid::at does no bounds check, so callers rely on that
 * clipping and on their own range tests. put() cleans and splits text, resolves each piece with
 * make_cell and stores it with set_cell, which keeps the halves of wide characters consistent.
 */
#include "platform/term/screen.hpp"

#include <algorithm>

#include "platform/term/width.hpp"

namespace term {

// Right and bottom edges are exclusive. {0, 0, 10, 5} and {8, 2, 5, 5} meet in {8, 2, 2, 3}; areas
// that only touch give zero width and height.
Rect Rect::intersect(const Rect& o) const {
  int x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  int x2 = std::min(x + width, o.x + o.width), y2 = std::min(y + height, o.y + o.height);
  if (x2 <= x1 || y2 <= y1) return {x1, y1, 0, 0};
  return {x1, y1, x2 - x1, y2 - y1};
}

Grid::Grid(int width, int height) { resize(width, height); }

void Grid::resize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  cells_.assign(static_cast<std::size_t>(width_) * height_, Cell{});
}

void Grid::clear(const Cell& blank) { std::fill(cells_.begin(), cells_.end(), blank); }

std::string Grid::row_text(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  for (int x = 0; x < width_; ++x) out += at(x, y).text;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Keeps a pointer, so the grid must outlive the canvas, and a later resize of the grid is not
// reflected in area_.
Canvas::Canvas(Grid& grid, Rect area, Color fg, Color bg, double opacity)
    : grid_(&grid), area_(area.intersect({0, 0, grid.width(), grid.height()})), fg_(fg), bg_(bg), opacity_(opacity) {}

// Clipping at the left moves the origin: in a parent at x 10, a region at -2 of width 5 becomes x
// 10, width 3, and its column 0 is the parent's edge.
Canvas Canvas::sub(Rect r, Color fg, Color bg, double opacity) const {
  Rect abs{area_.x + r.x, area_.y + r.y, r.width, r.height};
  Canvas c(*grid_, abs.intersect(area_), fg, bg, opacity);
  return c;
}

Canvas Canvas::sub(Rect r) const { return sub(r, fg_, bg_, opacity_); }

void Canvas::fill() {
  Cell blank = make_cell(" ", {});
  for (int y = 0; y < area_.height; ++y) {
    for (int x = 0; x < area_.width; ++x) grid_->at(area_.x + x, area_.y + y) = blank;
  }
}

Cell Canvas::make_cell(std::string text, const Style& style) const {
  Cell c;
  c.text = std::move(text);
  // The background is settled first because the foreground is blended towards it.
  c.bg = style.bg ? *style.bg : bg_;
  Color fg = style.fg ? *style.fg : fg_;
  c.fg = blend(fg, c.bg, opacity_);
  c.bold = style.bold;
  c.dim = style.dim;
  c.italic = style.italic;
  c.underline = style.underline;
  c.reverse = style.reverse;
  // Checked here too: a style built in code never went through Style::parse.
  if (is_safe_link(style.link)) c.link = style.link;
  return c;
}

void Canvas::set_cell(int x, int y, const Cell& cell) {
  if (x < 0 || y < 0 || x >= area_.width || y >= area_.height) return;
  int ax = area_.x + x, ay = area_.y + y;
  Cell& target = grid_->at(ax, ay);
  // Writing over half of a wide character blanks its other half.
  if (target.text.empty() && ax > 0) {
    Cell& lead = grid_->at(ax - 1, ay);
    lead.text = " ";
  }
  // A non-empty target with an empty right neighbour was the left half of a wide character.
  if (ax + 1 < grid_->width() && grid_->at(ax + 1, ay).text.empty() && !target.text.empty()) {
    grid_->at(ax + 1, ay).text = " ";
  }
  target = cell;
}

int Canvas::put(int x, int y, std::string_view utf8, const Style& style) {
  if (y < 0 || y >= area_.height) return x + display_width(utf8);
  std::string clean = sanitize(utf8, false, true);
  for (const auto& g : graphemes(clean)) {
    std::string_view piece(clean.data() + g.offset, g.size);
    if (piece == "\t") {
      int next = (x / 4 + 1) * 4;
      while (x < next) {
        if (x >= 0 && x < area_.width) set_cell(x, y, make_cell(" ", style));
        ++x;
      }
      continue;
    }
    if (g.width <= 0) continue;
    // Nothing is drawn past the edge, but the columns still count towards the returned position.
    if (x >= area_.width) {
      x += g.width;
      continue;
    }
    // A wide character that starts left of the region is dropped whole, even if its right half
    // would be visible.
    if (x < 0) {
      x += g.width;
      continue;
    }
    if (g.width == 2 && x + 1 >= area_.width) {
      set_cell(x, y, make_cell(" ", style));
      x += 2;
      continue;
    }
    set_cell(x, y, make_cell(std::string(piece), style));
    if (g.width == 2) {
      Cell cont = make_cell("", style);
      int ax = area_.x + x + 1, ay = area_.y + y;
      // The cell taken over by the right half may itself have led a wide character, whose own
      // right half would then be orphaned.
      if (ax + 1 < grid_->width() && grid_->at(ax + 1, ay).text.empty()) grid_->at(ax + 1, ay).text = " ";
      grid_->at(ax, ay) = cont;
    }
    x += g.width;
  }
  return x;
}

namespace {

// Each part starts with a semicolon because it follows the "0" written by sgr(). Foreground index
// 1 gives 31, and index 9 gives 90 + 9 - 8 = 91.
void append_color(std::string& out, const Color& c, bool foreground, ColorMode mode) {
  switch (c.kind) {
    case Color::Kind::Default:
      out += foreground ? ";39" : ";49";
      return;
    case Color::Kind::Indexed:
      if (c.index < 8) {
        out += ';' + std::to_string((foreground ? 30 : 40) + c.index);
      } else if (c.index < 16) {
        out += ';' + std::to_string((foreground ? 90 : 100) + c.index - 8);
      } else {
        out += foreground ? ";38;5;" : ";48;5;";
        out += std::to_string(c.index);
      }
      return;
    case Color::Kind::Rgb:
      if (mode == ColorMode::TrueColor) {
        out += foreground ? ";38;2;" : ";48;2;";
        out += std::to_string(c.r) + ';' + std::to_string(c.g) + ';' + std::to_string(c.b);
      } else {
        out += foreground ? ";38;5;" : ";48;5;";
        out += std::to_string(c.to_256());
      }
      return;
  }
}

// Counts the bytes that begin a UTF-8 sequence; continuation bytes have the form 10xxxxxx.
bool single_codepoint(std::string_view text) {
  std::size_t leads = 0;
  for (unsigned char c : text) leads += (c & 0xC0) != 0x80;
  return leads <= 1;
}

// Links are left out because render_diff switches them with a separate sequence.
bool same_look(const Cell& a, const Cell& b) {
  return a.fg == b.fg && a.bg == b.bg && a.bold == b.bold && a.dim == b.dim && a.italic == b.italic &&
         a.underline == b.underline && a.reverse == b.reverse;
}

std::string sgr(const Cell& c, ColorMode mode) {
  std::string out = "\x1b[0";
  if (c.bold) out += ";1";
  if (c.dim) out += ";2";
  if (c.italic) out += ";3";
  if (c.underline) out += ";4";
  if (c.reverse) out += ";7";
  append_color(out, c.fg, true, mode);
  append_color(out, c.bg, false, mode);
  out += 'm';
  return out;
}

}  // namespace

std::string render_diff(const Grid& prev, const Grid& next, ColorMode mode, bool full) {
  // `full` also short-circuits the reads of prev below, which could go out of range when the sizes
  // differ.
  if (prev.size() != next.size()) full = true;
  std::string out;
  int cur_x = -1, cur_y = -1;
  const Cell* look = nullptr;
  std::string_view open_link;  // the hyperlink the terminal currently applies to written text
  auto switch_link = [&](std::string_view link) {
    if (link == open_link) return;
    if (!open_link.empty() || !link.empty()) {
      out += "\x1b]8;;";
      out += link;
      out += "\x1b\\";
    }
    open_link = link;
  };
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& c = next.at(x, y);
      if (c.text.empty()) continue;  // right half of a wide character, written with it
      bool wide = x + 1 < next.width() && next.at(x + 1, y).text.empty();
      bool changed = full || !(c == prev.at(x, y));
      if (!changed && wide) changed = !(next.at(x + 1, y) == prev.at(x + 1, y));
      // The old right half at x + 1 is being replaced, so the cell to its left is rewritten even
      // though it compares equal.
      if (!changed && x + 1 < next.width() && !wide && prev.at(x + 1, y).text.empty()) changed = true;
      if (!changed) continue;
      if (cur_x != x || cur_y != y) {
        out += "\x1b[" + std::to_string(y + 1) + ';' + std::to_string(x + 1) + 'H';
        cur_y = y;
      }
      if (!look || !same_look(*look, c)) {
        out += sgr(c, mode);
        look = &c;
      }
      switch_link(c.link);
      if (wide && !single_codepoint(c.text)) {
        // A wide cluster (an emoji with its presentation selector, a flag, a ZWJ sequence): some
        // terminals give it one column. Blank both cells first and place the cursor afterwards
        // ourselves, so no stale half is left and nothing after it shifts.
        out += "  \x1b[" + std::to_string(y + 1) + ';' + std::to_string(x + 1) + 'H';
        out += c.text;
        cur_x = -1;
        continue;
      }
      out += c.text;
      cur_x = x + (wide ? 2 : 1);
      if (cur_x >= next.width()) cur_x = -1;  // pending wrap: always reposition
    }
  }
  // Closes a link left open by the last written cell; the reset after it keeps later output from
  // inheriting the look.
  switch_link({});
  if (!out.empty()) out += "\x1b[0m";
  return out;
}

}  // namespace term
