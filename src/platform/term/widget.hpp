// Widgets: the base class with style, focus, children, layout and event hooks, and the plain
// vertical container.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/term/keys.hpp"
#include "platform/term/screen.hpp"
#include "platform/term/style.hpp"

namespace term {

class App;

class Widget {
 public:
  explicit Widget(std::string id = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  const std::string& id() const { return id_; }
  // Type names this widget answers to in style-sheet selectors; a subclass keeps its bases' names.
  virtual bool is_type(std::string_view name) const;

  // --- style -------------------------------------------------------------------------------
  const WidgetStyle& style() const { return style_; }
  // Mutable style; asks for a redraw, so changes made through it show on the next frame.
  WidgetStyle& styles();
  void set_max_height(std::optional<int> rows);
  void set_min_height(std::optional<int> rows);
  void set_opacity(double opacity);
  void set_background(Color color);
  void set_color(Color color);
  void set_padding(Edges padding);

  // --- tree ----------------------------------------------------------------------------------
  Widget* parent() const { return parent_; }
  App* app() const { return app_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  // Appends a child; the widget joins the application when this one has.
  Widget& mount(std::unique_ptr<Widget> child);
  template <class T>
  T& mount_as(std::unique_ptr<T> child) {
    T& ref = *child;
    mount(std::move(child));
    return ref;
  }
  // Depth-first search for an id in this widget and its descendants.
  Widget* find(std::string_view id);

  // --- focus and state -------------------------------------------------------------------------
  bool can_focus() const { return can_focus_; }
  void set_can_focus(bool can) { can_focus_ = can; }
  bool focusable() const { return can_focus_ && !disabled_; }
  bool has_focus() const;
  // Asks the application to move the keyboard focus here (ignored while not focusable).
  void focus();
  bool disabled() const { return disabled_; }
  void set_disabled(bool disabled);

  // --- drawing ---------------------------------------------------------------------------------
  // Schedules a redraw of the screen (coalesced with every other request).
  void refresh();
  // Region given by the last layout, in screen cells, padding included.
  const Rect& region() const { return region_; }
  // Region inside the padding.
  Rect content_region() const;
  // Rows the content wants at the given content width (for automatic height). Containers
  // answer the sum of their children's heights.
  virtual int content_height(int width) const;
  // Draws the content (inside the padding). The background is already filled; children are
  // drawn after this, over it.
  virtual void render(Canvas& canvas);

  // --- events ----------------------------------------------------------------------------------
  // Key handler; runs before the built-in action. May await; later events wait for it.
  virtual asio::awaitable<void> on_key(KeyEvent& event);
  // The widget's built-in key action (typing, cursor movement); returns true when it used the key,
  // which then travels no further.
  virtual bool key_default(KeyEvent& event);
  virtual void on_paste(PasteEvent& event);
  virtual void paste_default(PasteEvent& event);
  virtual void on_mouse(MouseEvent& event);

  // --- used by the application ------------------------------------------------------------------
  // Heights the style allows around the content height.
  int outer_height(int width) const;
  void layout(const Rect& region);
  void paint(Grid& grid, Color inherited_fg, Color inherited_bg);
  void attach(App* app);
  void apply_style_sheet(const StyleSheet& sheet);

 protected:
  // Called when the widget joins a running application.
  virtual void on_attach() {}

 private:
  std::string id_;
  WidgetStyle style_;
  Widget* parent_ = nullptr;
  App* app_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  bool can_focus_ = false;
  bool disabled_ = false;
  Rect region_;
};

// A plain box that stacks its children from top to bottom.
class Container : public Widget {
 public:
  explicit Container(std::string id = {});
  bool is_type(std::string_view name) const override;
};

}  // namespace term
