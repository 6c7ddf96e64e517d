// Colours, text styles and the small style sheet of the terminal layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace term {

// A terminal colour: the terminal's own default, one of the 256 indexed colours, or 24-bit RGB.
struct Color {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;

  static Color default_color() { return {}; }
  static Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }
  // "#rrggbb", "#rgb", the eight ANSI names ("red", "bright_red"...), "grey"/"gray", "default".
  static std::optional<Color> parse(std::string_view text);

  bool is_default() const { return kind == Kind::Default; }
  // RGB value (indexed colours by the xterm palette); nullopt for the default colour.
  std::optional<std::array<std::uint8_t, 3>> to_rgb() const;
  // Nearest entry of the xterm 256-colour cube/grey ramp, for terminals without 24-bit colour.
  std::uint8_t to_256() const;

  friend bool operator==(const Color&, const Color&) = default;
};

// Mixes `fg` toward `bg`: opacity 1.0 keeps `fg`, 0.0 gives `bg`. Default colours stay as they are.
Color blend(const Color& fg, const Color& bg, double opacity);

// Style of a run of text. Unset colours inherit from the widget underneath.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  // Address the text links to (an OSC 8 hyperlink), empty for none.
  std::string link;

  // `over` laid on this style: its colours win where set, attributes add up.
  Style patched(const Style& over) const;
  // Space-separated style names: colour names, "#rrggbb", "bold", "dim", "italic", "underline",
  // "reverse", "on <colour>" for a background, "link <address>" for a hyperlink,
  // "default"/"none"/"" for the plain look.
  // Unknown words are ignored.
  static Style parse(std::string_view names);

  friend bool operator==(const Style&, const Style&) = default;
};

enum class ColorMode { TrueColor, Color256 };
// 24-bit colour when COLORTERM says "truecolor" or "24bit", the 256-colour palette otherwise.
ColorMode detect_color_mode();

enum class HeightMode { Auto, Fill, Fixed };

struct Edges {
  int top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(int n) { return {n, n, n, n}; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

// Layout and look of one widget. Every field is optional so that style-sheet rules can be laid
// over each other; `merge` copies the fields that `rule` sets.
struct WidgetStyle {
  std::optional<Color> color;       // text colour
  std::optional<Color> background;  // fill colour
  std::optional<Edges> padding;
  std::optional<HeightMode> height_mode;
  std::optional<int> height;  // rows, for HeightMode::Fixed
  std::optional<int> min_height;
  std::optional<int> max_height;
  std::optional<double> opacity;  // 0.5 dims the text toward the background

  void merge(const WidgetStyle& rule);
};

// One rule of a style sheet: "#id" matches a widget id, any other selector a widget type name
// ("Screen", "Container", "LogView", "TextArea"; a subclass matches its bases' names too).
struct StyleRule {
  std::string selector;
  WidgetStyle style;
};
using StyleSheet = std::vector<StyleRule>;

// Only printable ASCII can go into a hyperlink's escape sequence: anything else is no link at all.
bool is_safe_link(std::string_view address);

}  // namespace term
