// Styled text and the scrolling log widget.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/style.hpp"
#include "platform/term/widget.hpp"

namespace term {

struct Span {
  std::string text;
  Style style;
};

// A run of styled spans; may hold line breaks. What the application prints when one message has
// several colours.
class Text {
 public:
  Text() = default;
  explicit Text(std::string text, Style style = {});
  Text(std::string text, std::string_view style_names);
  Text& append(std::string text, Style style = {});
  Text& append(std::string text, std::string_view style_names);
  const std::vector<Span>& spans() const { return spans_; }
  std::string plain() const;

 private:
  std::vector<Span> spans_;
};

// One logical line of the log: spans without line breaks, and the indent that wrapped
// continuation rows get (list items and quotes hang under their text).
struct StyledLine {
  std::vector<Span> spans;
  int hang = 0;
};

// Splits styled text at its line breaks; control characters are neutralised and tabs expanded.
std::vector<StyledLine> to_lines(const Text& text);

// One wrapped row: pieces of the spans of a line.
struct WrappedRow {
  std::vector<Span> spans;
  int indent = 0;  // blank columns before the first span
};
// Word wrap by display width: breaks at spaces where possible, inside a word (by grapheme) when a
// word is wider than the row. An empty line gives one empty row.
std::vector<WrappedRow> wrap_line(const StyledLine& line, int width);
// Number of rows `wrap_line` gives, without building them.
int wrapped_height(const StyledLine& line, int width);

// Append-only scrolling log. Only the rows in view are wrapped and drawn; the heights of items
// are cached per width. The view follows new output only while it is at the end.
class LogView : public Widget {
 public:
  explicit LogView(std::string id = {});
  bool is_type(std::string_view name) const override;

  // Each call appends one item.
  void write(const Text& text);
  void write(std::string_view text, const Style& style = {});
  void write_lines(std::vector<StyledLine> lines);
  void write_markdown(std::string_view markdown);
  void clear();

  std::size_t item_count() const { return items_.size(); }
  // Plain text of every item, lines joined with "\n" (for tests and copying).
  std::string plain_text() const;

  void scroll_end();
  void scroll_home();
  void scroll_up(int rows);
  void scroll_down(int rows);
  void page_up();
  void page_down();
  // True while the last row is in view; new output then keeps the view at the end.
  bool at_end() const { return follow_end_; }
  // Whether new items move the view to the end while it is at the end (on by default).
  void set_auto_scroll(bool on) { auto_scroll_ = on; }

  int content_height(int width) const override;
  void render(Canvas& canvas) override;
  void on_mouse(MouseEvent& event) override;

 private:
  // Where each wrapped row of one long line begins and ends at one width: kept, so a frame lays
  // out only the rows it shows instead of wrapping the whole line again.
  struct RowBounds {
    std::uint32_t begin_span, begin_offset;  // first byte of the row's first grapheme
    std::uint32_t end_span, end_offset;      // one past the row's last grapheme
    int indent;
  };
  struct LongLineRows {
    int width = -1;
    std::vector<RowBounds> rows;
  };
  struct Item {
    std::vector<StyledLine> lines;
    // The row bounds of the item's long lines, by line index, at the width they were made for.
    mutable std::unique_ptr<std::map<std::size_t, LongLineRows>> long_rows;
    // For an item of many lines: the rows above each of its lines (and the total last) at
    // `rows_width`, so that a frame finds its first line in view by a search instead of a walk,
    // and lays out only the lines it shows.
    mutable std::vector<int> row_start;
    mutable int rows_width = -1;
  };
  int item_height(std::size_t i, int width) const;
  // Rows of one line of an item at `width` (from the kept bounds for a long line).
  int line_height(const Item& item, std::size_t line, int width) const;
  // The kept row bounds of a long line at `width` (made when missing or made for another width),
  // or null for a line short enough to wrap on every frame.
  const LongLineRows* long_line_rows(const Item& item, std::size_t line, int width) const;
  // The item's row index at `width` (built once per width), or null for an item of few lines.
  const std::vector<int>* row_index(const Item& item, int width) const;
  int view_width() const;
  int view_height() const;
  void normalise_anchor();

  std::vector<Item> items_;
  mutable std::vector<int> heights_;  // per item at heights_width_; -1 not yet known
  mutable int heights_width_ = -1;
  // Top of the view when not following: item index and row within it.
  std::size_t top_item_ = 0;
  int top_row_ = 0;
  bool follow_end_ = true;
  bool auto_scroll_ = true;
  int last_width_ = 0, last_height_ = 0;
};

}  // namespace term
