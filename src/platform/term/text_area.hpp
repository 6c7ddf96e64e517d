// Multi-line text area: editing keys, cursor, placeholder, disabled look, automatic height
// between its minimum and maximum with internal scrolling, and a change notification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term/widget.hpp"

namespace term {

// Cursor position: row in the lines split at "\n", column in code points within the row.
struct Location {
  int row = 0;
  int column = 0;
  friend bool operator==(const Location&, const Location&) = default;
  friend auto operator<=>(const Location&, const Location&) = default;
};

enum class TabBehavior { Focus, Indent };

class TextArea : public Widget {
 public:
  explicit TextArea(std::string id = {});
  bool is_type(std::string_view name) const override;

  // The whole text, lines joined with "\n".
  std::string text() const;
  // Replaces the whole text; the cursor goes to the end. Notifies a change (also when the new
  // text equals the old, as a program write is still a write). Text is kept as valid UTF-8: an
  // invalid byte, typed, pasted or set, becomes U+FFFD.
  void set_text(std::string_view text);
  const std::vector<std::string>& lines() const { return lines_; }

  const std::string& placeholder() const { return placeholder_; }
  void set_placeholder(std::string_view text);

  TabBehavior tab_behavior() const { return tab_behavior_; }
  void set_tab_behavior(TabBehavior behavior) { tab_behavior_ = behavior; }
  int indent_width() const { return indent_width_; }

  Location cursor_location() const { return cursor_; }
  // Clamps the row to the lines and the column to the row's length.
  void set_cursor_location(Location location);

  // Inserts at the cursor and leaves the cursor behind the inserted text.
  void insert(std::string_view text);
  // Replaces the text between two locations (start < end or either order) and leaves the cursor
  // behind the replacement.
  void replace(Location start, Location end, std::string_view text);
  void delete_left();   // one grapheme, or joins with the previous line
  void delete_right();  // one grapheme, or joins with the next line

  void move_left();
  void move_right();
  void move_up();
  void move_down();
  void move_home();
  void move_end();
  void move_word_left();
  void move_word_right();
  // Editing keys of terminal text areas: line start and end, delete to the line's end / start,
  // delete the word left of the cursor.
  void delete_to_line_end();
  void delete_to_line_start();
  void delete_word_left();

  bool key_default(KeyEvent& event) override;
  void paste_default(PasteEvent& event) override;
  int content_height(int width) const override;
  void render(Canvas& canvas) override;

  // First visual row in view (internal scrolling beyond the maximum height).
  int scroll_row() const { return scroll_row_; }

 protected:
  // Every change of the text ends here: redraw and the application's change notification. An
  // override must call this one.
  virtual void text_changed();

 private:
  // Soft-wrapped rows of one line, laid out lazily from the line's start and only as far as
  // something asked, so that a keystroke in a very long line costs what the visible rows cost.
  // An edit keeps every row whose layout never looked at the edited columns.
  struct RowStart {
    int col = 0;            // code point column
    std::size_t byte = 0;   // byte offset
  };
  struct LineLayout {
    int width = -1;                // the width the rows were laid out for; -1: none yet
    std::vector<RowStart> starts;  // rows begun; the last one is still open unless complete
    std::vector<int> seen;         // per finished row: the column up to which its layout looked
    bool complete = false;
  };
  // Lays out line `li` for `width` until the row holding column `col` is known, at least
  // `rows` rows exist, or the line ends.
  LineLayout& layout_line(int li, int width, int col, int rows) const;
  // Rows of line `li` (the whole line is laid out).
  int line_row_count(int li, int width) const;
  // Row of line `li` that shows column `col`.
  int row_of(int li, int width, int col) const;
  // Column where row `r` of line `li` ends (exclusive); the row must be laid out.
  int row_end(const LineLayout& layout, int li, int r) const;
  // The visual row of the cursor counted over all lines.
  int cursor_visual_row(int width) const;
  // The layouts of an edit: line `li` changed from column `col` on.
  void edited(int li, int col);
  // Byte offset of column `col` of line `li`, found from a laid-out row when possible.
  std::size_t byte_of(int li, int col) const;
  int line_length(int li) const;
  int layout_width() const;
  int grapheme_col_before(int row, int col) const;
  int grapheme_col_after(int row, int col) const;
  // Up (-1) or down (+1) one visual row, keeping the preferred display column.
  void move_vertically(int step);

  std::vector<std::string> lines_{std::string()};
  mutable std::vector<LineLayout> layouts_{LineLayout{}};
  Location cursor_;
  int preferred_x_ = -1;  // visual column kept across up/down moves
  std::string placeholder_;
  TabBehavior tab_behavior_ = TabBehavior::Focus;
  int indent_width_ = 4;
  int scroll_row_ = 0;
  int last_width_ = -1;  // width of the last drawing, for moves between drawings
};

}  // namespace term
