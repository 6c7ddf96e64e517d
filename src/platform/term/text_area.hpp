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
  // text equals the old, as a program write is still a write).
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
  struct VisualRow {
    int line = 0;
    int start = 0;  // code point column where the row starts
    int end = 0;    // code point column where the row ends (exclusive)
  };
  // Rows after soft wrapping, cached per width and text revision.
  const std::vector<VisualRow>& visual_rows(int width) const;
  int grapheme_col_before(int row, int col) const;
  // Up (-1) or down (+1) one visual row, keeping the preferred display column.
  void move_vertically(int step);
  int grapheme_col_after(int row, int col) const;

  std::vector<std::string> lines_{std::string()};
  Location cursor_;
  int preferred_x_ = -1;  // visual column kept across up/down moves
  std::string placeholder_;
  TabBehavior tab_behavior_ = TabBehavior::Focus;
  int indent_width_ = 4;
  int scroll_row_ = 0;
  std::uint64_t revision_ = 0;
  mutable std::vector<VisualRow> rows_cache_;
  mutable int rows_cache_width_ = -1;
  mutable std::uint64_t rows_cache_revision_ = ~std::uint64_t{0};
};

}  // namespace term
