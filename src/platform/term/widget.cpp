/*
 * Widgets form a tree in which each parent owns its children, and this code measures, places,
 * styles and paints that tree. Heights are gathered from the children upwards through
 * content_height and outer_height, then layout hands out regions downwards, and paint draws a
 * parent before its children. Painting relies on the region_ stored by the last layout, so layout
 * has to come first. Setters write style_ and call refresh, which does nothing until attach has
 * supplied the application.
 */
#include "platform/term/widget.hpp"

#include <algorithm>

#include "platform/term/app.hpp"

namespace term {

Widget::Widget(std::string id) : id_(std::move(id)) {}

Widget::~Widget() {
  // app_ is a raw pointer, so the application must outlive its attached widgets. children_ is
  // destroyed after this body, so a parent reports itself before its children do.
  if (app_) app_->forget_widget(this);
}

bool Widget::is_type(std::string_view name) const { return name == "Widget"; }

WidgetStyle& Widget::styles() {
  // The request precedes the caller's write, which works because drawing happens later. Writing
  // through a reference kept from an earlier call requests no redraw.
  refresh();
  return style_;
}

void Widget::set_max_height(std::optional<int> rows) {
  style_.max_height = rows;
  refresh();
}

void Widget::set_min_height(std::optional<int> rows) {
  style_.min_height = rows;
  refresh();
}

void Widget::set_opacity(double opacity) {
  style_.opacity = std::clamp(opacity, 0.0, 1.0);
  refresh();
}

void Widget::set_background(Color color) {
  style_.background = color;
  refresh();
}

void Widget::set_color(Color color) {
  style_.color = color;
  refresh();
}

void Widget::set_padding(Edges padding) {
  style_.padding = padding;
  refresh();
}

Widget& Widget::mount(std::unique_ptr<Widget> child) {
  child->parent_ = this;
  // Taken before the move below, which leaves child null.
  Widget& ref = *child;
  children_.push_back(std::move(child));
  if (app_) {
    ref.attach(app_);
    // Widgets mounted after start-up get the style sheet the others got at composition.
    if (app_->is_mounted()) ref.apply_style_sheet(app_->style_sheet());
  }
  refresh();
  return ref;
}

Widget* Widget::find(std::string_view id) {
  // An empty id matches nothing; with duplicate ids the first in depth-first order wins, parents
  // before children.
  if (!id.empty() && id_ == id) return this;
  for (auto& c : children_) {
    if (auto* w = c->find(id)) return w;
  }
  return nullptr;
}

bool Widget::has_focus() const { return app_ && app_->focused() == this; }

void Widget::focus() {
  if (app_ && focusable()) app_->set_focus(this);
}

void Widget::set_disabled(bool disabled) {
  if (disabled_ == disabled) return;
  disabled_ = disabled;
  // A disabled widget cannot hold the focus: keys then go to the application.
  if (disabled_ && has_focus()) app_->set_focus(nullptr);
  refresh();
}

void Widget::refresh() {
  if (app_) app_->refresh();
}

Rect Widget::content_region() const {
  Edges p = style_.padding.value_or(Edges{});
  // Padding wider than the region yields size 0, not a negative one: width 4 with 3 on both sides
  // gives 0.
  return {region_.x + p.left, region_.y + p.top, std::max(0, region_.width - p.left - p.right),
          std::max(0, region_.height - p.top - p.bottom)};
}

int Widget::content_height(int width) const {
  int h = 0;
  for (const auto& c : children_) h += c->outer_height(width);
  return h;
}

void Widget::render(Canvas&) {}

asio::awaitable<void> Widget::on_key(KeyEvent&) { co_return; }
bool Widget::key_default(KeyEvent&) { return false; }
void Widget::on_paste(PasteEvent&) {}
void Widget::paste_default(PasteEvent&) {}
void Widget::on_mouse(MouseEvent&) {}

int Widget::outer_height(int width) const {
  Edges p = style_.padding.value_or(Edges{});
  int h = 0;
  // A fixed height already includes the padding, while the other branch adds it to the content's
  // height.
  if (style_.height_mode.value_or(HeightMode::Auto) == HeightMode::Fixed) {
    h = style_.height.value_or(1);
  } else {
    h = content_height(std::max(0, width - p.left - p.right)) + p.top + p.bottom;
  }
  if (style_.max_height) h = std::min(h, *style_.max_height);
  // Applied after the maximum, so the minimum wins a conflict: max 5 and min 8 give 8.
  if (style_.min_height) h = std::max(h, *style_.min_height);
  return std::max(0, h);
}

void Widget::layout(const Rect& region) {
  region_ = region;
  Rect inner = content_region();
  std::vector<int> heights(children_.size(), 0);
  int used = 0;
  int fills = 0;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    const auto& st = children_[i]->style_;
    if (st.height_mode.value_or(HeightMode::Auto) == HeightMode::Fill) {
      ++fills;
      continue;
    }
    heights[i] = children_[i]->outer_height(inner.width);
    used += heights[i];
  }
  int remaining = std::max(0, inner.height - used);
  for (std::size_t i = 0; i < children_.size() && fills > 0; ++i) {
    const auto& st = children_[i]->style_;
    if (st.height_mode.value_or(HeightMode::Auto) != HeightMode::Fill) continue;
    // Dividing by the fills still left spreads the rounding: 10 rows over 3 fills give 3, 3 and 4.
    // Rows cut off by a maximum are not passed on, since the full share is already subtracted.
    int share = remaining / fills;
    remaining -= share;
    --fills;
    if (st.max_height) share = std::min(share, *st.max_height);
    if (st.min_height) share = std::max(share, *st.min_height);
    heights[i] = share;
  }
  int y = inner.y;
  int bottom = inner.y + inner.height;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    // Keeps y from passing bottom: heights 6 and 6 in 8 rows become 6 and 2, and later children
    // get 0.
    int h = std::max(0, std::min(heights[i], bottom - y));
    children_[i]->layout({inner.x, y, inner.width, h});
    y += h;
  }
}

void Widget::paint(Grid& grid, Color inherited_fg, Color inherited_bg) {
  // An empty region skips the whole subtree, children included.
  if (region_.empty()) return;
  Color fg = style_.color.value_or(inherited_fg);
  Color bg = style_.background.value_or(inherited_bg);
  Canvas canvas(grid, region_, fg, bg, style_.opacity.value_or(1.0));
  // Without a background of its own the parent's fill already blanked this area.
  if (style_.background || !parent_) canvas.fill();
  Rect inner = content_region();
  // Canvas.sub takes coordinates relative to region_, hence the subtraction.
  Canvas content = canvas.sub({inner.x - region_.x, inner.y - region_.y, inner.width, inner.height});
  if (!content.area().empty()) render(content);
  for (auto& c : children_) c->paint(grid, fg, bg);
}

void Widget::attach(App* app) {
  // Set before on_attach so that the hook can already use app().
  app_ = app;
  if (app_) on_attach();
  for (auto& c : children_) c->attach(app);
}

void Widget::apply_style_sheet(const StyleSheet& sheet) {
  // Type rules first, id rules after them: an id selector is the more specific one.
  for (const auto& rule : sheet) {
    if (!rule.selector.starts_with('#') && is_type(rule.selector)) style_.merge(rule.style);
  }
  for (const auto& rule : sheet) {
    if (rule.selector.starts_with('#') && !id_.empty() && rule.selector.substr(1) == id_) style_.merge(rule.style);
  }
  for (auto& c : children_) c->apply_style_sheet(sheet);
}

Container::Container(std::string id) : Widget(std::move(id)) {}

// Falling back to the base lets style rules for "Widget" match containers too.
bool Container::is_type(std::string_view name) const { return name == "Container" || Widget::is_type(name); }

}  // namespace term
