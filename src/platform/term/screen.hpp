// The cell grid that widgets draw into, drawing regions, and the diff renderer that turns the
// change between two grids into ANSI output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/style.hpp"

namespace term {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  Rect intersect(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One screen cell: a grapheme cluster (already free of control characters) and its resolved look.
// A wide character occupies its cell and a following cell whose text is empty.
struct Cell {
  std::string text = " ";
  Color fg;
  Color bg;
  bool bold = false, dim = false, italic = false, underline = false, reverse = false;
  std::string link;  // hyperlink address, empty for none
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Grid {
 public:
  Grid() = default;
  Grid(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  Size size() const { return {width_, height_}; }
  void resize(int width, int height);
  void clear(const Cell& blank = {});
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  // Text of one row, wide characters once, trailing spaces removed.
  std::string row_text(int y) const;
  friend bool operator==(const Grid&, const Grid&) = default;

 private:
  int width_ = 0, height_ = 0;
  std::vector<Cell> cells_;
};

// A clipped drawing region on a grid with the base look of the widget that draws.
class Canvas {
 public:
  Canvas(Grid& grid, Rect area, Color fg, Color bg, double opacity = 1.0);
  const Rect& area() const { return area_; }
  int width() const { return area_.width; }
  int height() const { return area_.height; }
  Color fg() const { return fg_; }
  Color bg() const { return bg_; }
  double opacity() const { return opacity_; }
  // Region relative to this one, clipped to it, with its own base colours.
  Canvas sub(Rect relative, Color fg, Color bg, double opacity) const;
  Canvas sub(Rect relative) const;
  // Paints the whole region with the background.
  void fill();
  // Writes text at (x, y) relative to the region, one grapheme per cell (wide ones take two),
  // clipped at the right edge. Control characters are drawn as visible escapes; a tab advances
  // to the next multiple of 4 columns. Returns the column after the text.
  int put(int x, int y, std::string_view utf8, const Style& style = {});
  // Resolves a style against the base colours and opacity, as `put` does.
  Cell make_cell(std::string text, const Style& style) const;
  void set_cell(int x, int y, const Cell& cell);

 private:
  Grid* grid_;
  Rect area_;
  Color fg_, bg_;
  double opacity_;
};

// ANSI bytes that turn a terminal showing `prev` into `next`: cursor moves and SGR changes for the
// cells that differ, nothing at all when the grids are equal. With `full` (or a size change) the
// whole screen is written. Cells with a link are wrapped in OSC 8 hyperlink sequences.
std::string render_diff(const Grid& prev, const Grid& next, ColorMode mode, bool full = false);

}  // namespace term
