/*
 * Turns colour and style text into values, converts colours between indexed, RGB and 256-colour
 * form, and layers one style over another. Style::parse hands words that are not keywords to
 * Color::parse, which returns nullopt for what it cannot read; such words are then dropped without
 * an error. blend works on the values from to_rgb, so a colour that has none is not mixed.
 */
#include "platform/term/style.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace term {

namespace {

constexpr std::array<std::array<std::uint8_t, 3>, 16> kAnsi = {{
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
    {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
    {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
}};

// Channel levels of the 6x6x6 cube in the 256-colour palette. The first step is 95 and the others
// are 40, so the nearest level is searched for rather than computed.
constexpr std::array<std::uint8_t, 6> kCube = {0, 95, 135, 175, 215, 255};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A tie goes to the lower level: 115 is 20 away from both 95 and 135 and yields index 1.
int cube_index(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCube[i] - v) < std::abs(kCube[best] - v)) best = i;
  }
  return best;
}

int dist2(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

}  // namespace

std::optional<Color> Color::parse(std::string_view text) {
  std::string t = lower(text);
  if (t.empty()) return std::nullopt;
  if (t[0] == '#') {
    std::string_view h(t);
    h.remove_prefix(1);
    if (h.size() != 6 && h.size() != 3) return std::nullopt;
    for (char c : h) {
      if (hex_digit(c) < 0) return std::nullopt;
    }
    if (h.size() == 3) {
      // Multiplying by 17 repeats the hex digit, so "#f80" equals "#ff8800": 255, 136, 0.
      return rgb(static_cast<std::uint8_t>(hex_digit(h[0]) * 17), static_cast<std::uint8_t>(hex_digit(h[1]) * 17),
                 static_cast<std::uint8_t>(hex_digit(h[2]) * 17));
    }
    auto byte = [&](int i) { return static_cast<std::uint8_t>(hex_digit(h[i]) * 16 + hex_digit(h[i + 1])); };
    return rgb(byte(0), byte(2), byte(4));
  }
  if (t == "default") return default_color();
  if (t == "grey" || t == "gray") return rgb(128, 128, 128);
  static constexpr std::array<std::string_view, 8> kNames = {"black", "red",     "green", "yellow",
                                                             "blue",  "magenta", "cyan",  "white"};
  bool bright = false;
  std::string_view name(t);
  if (name.starts_with("bright_")) {
    bright = true;
    name.remove_prefix(7);
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The position in the list is the palette index: "bright_red" is 1 + 8 = 9.
    if (kNames[i] == name) return indexed(static_cast<std::uint8_t>(i + (bright ? 8 : 0)));
  }
  if (t.starts_with("color(") && t.ends_with(")")) {
    int v = std::atoi(t.c_str() + 6);
    if (v >= 0 && v <= 255) return indexed(static_cast<std::uint8_t>(v));
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 3>> Color::to_rgb() const {
  switch (kind) {
    case Kind::Default:
      return std::nullopt;
    case Kind::Rgb:
      return std::array<std::uint8_t, 3>{r, g, b};
    case Kind::Indexed:
      break;
  }
  if (index < 16) return kAnsi[index];
  if (index < 232) {
    // Index 208 leaves 192, which splits into levels 5, 2 and 0 and gives 255, 135, 0.
    int i = index - 16;
    return std::array<std::uint8_t, 3>{kCube[i / 36], kCube[(i / 6) % 6], kCube[i % 6]};
  }
  auto v = static_cast<std::uint8_t>(8 + 10 * (index - 232));
  return std::array<std::uint8_t, 3>{v, v, v};
}

// Returns the nearer of the best cube colour and the best grey, the cube winning a tie. For 128,
// 128, 128 the cube offers 135 per channel at squared distance 3 * 49 = 147; the grey ramp has
// step (128 - 8 + 5) / 10 = 12, exactly 128, so the result is 232 + 12 = 244.
std::uint8_t Color::to_256() const {
  if (kind == Kind::Indexed) return index;
  if (kind == Kind::Default) return 0;
  int ri = cube_index(r), gi = cube_index(g), bi = cube_index(b);
  int cube_d = dist2(r, g, b, kCube[ri], kCube[gi], kCube[bi]);
  int avg = (r + g + b) / 3;
  int gi_ramp = std::clamp((avg - 8 + 5) / 10, 0, 23);
  int gv = 8 + 10 * gi_ramp;
  int grey_d = dist2(r, g, b, gv, gv, gv);
  if (grey_d < cube_d) return static_cast<std::uint8_t>(232 + gi_ramp);
  return static_cast<std::uint8_t>(16 + 36 * ri + 6 * gi + bi);
}

// At full opacity fg comes back untouched, so an indexed colour stays indexed. Otherwise each
// channel moves from bg towards fg: 200 over 100 at 0.25 gives 125. A default colour has no RGB
// value to mix, so fg is kept.
Color blend(const Color& fg, const Color& bg, double opacity) {
  if (opacity >= 1.0) return fg;
  auto f = fg.to_rgb();
  auto b = bg.to_rgb();
  if (!f || !b) return fg;
  opacity = std::max(0.0, opacity);
  auto mix = [&](int i) {
    return static_cast<std::uint8_t>(std::lround((*b)[i] + ((*f)[i] - (*b)[i]) * opacity));
  };
  return Color::rgb(mix(0), mix(1), mix(2));
}

// Colours and links in `over` replace, but flags only add up: a patch cannot switch bold off.
Style Style::patched(const Style& over) const {
  Style s = *this;
  if (over.fg) s.fg = over.fg;
  if (over.bg) s.bg = over.bg;
  s.bold = bold || over.bold;
  s.dim = dim || over.dim;
  s.italic = italic || over.italic;
  s.underline = underline || over.underline;
  s.reverse = reverse || over.reverse;
  if (!over.link.empty()) s.link = over.link;
  return s;
}

// Accepts printable ASCII without spaces. render_diff writes the address into an escape sequence
// as it is, so a control byte such as ESC would end that sequence early.
bool is_safe_link(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c >= 0x7F) return false;
  return !address.empty();
}

// "on" and "link" claim the next word, whatever it is. "bold red on blue" sets bold, a red
// foreground and a blue background. "default" alone leaves fg unset, so the base colour applies,
// while "on default" sets bg explicitly.
Style Style::parse(std::string_view names) {
  Style s;
  bool background_next = false;
  bool link_next = false;
  std::size_t i = 0;
  while (i < names.size()) {
    while (i < names.size() && std::isspace(static_cast<unsigned char>(names[i]))) ++i;
    std::size_t j = i;
    while (j < names.size() && !std::isspace(static_cast<unsigned char>(names[j]))) ++j;
    if (j == i) break;
    std::string_view original = names.substr(i, j - i);
    std::string word = lower(original);
    i = j;
    if (link_next) {
      link_next = false;
      // The address keeps its original case, since lowercasing could change where it leads.
      if (is_safe_link(original)) s.link = std::string(original);
      continue;
    }
    if (word == "link") {
      link_next = true;
      continue;
    }
    if (word == "on") {
      background_next = true;
      continue;
    }
    if (background_next) {
      background_next = false;
      if (auto c = Color::parse(word)) s.bg = *c;
      continue;
    }
    if (word == "bold" || word == "b") {
      s.bold = true;
    } else if (word == "dim") {
      s.dim = true;
    } else if (word == "italic" || word == "i") {
      s.italic = true;
    } else if (word == "underline" || word == "u") {
      s.underline = true;
    } else if (word == "reverse") {
      s.reverse = true;
    } else if (word == "default" || word == "none") {
      // plain look: nothing to add
    } else if (auto c = Color::parse(word)) {
      s.fg = *c;
    }
  }
  return s;
}

ColorMode detect_color_mode() {
  const char* ct = std::getenv("COLORTERM");
  if (ct) {
    std::string v = lower(ct);
    if (v == "truecolor" || v == "24bit") return ColorMode::TrueColor;
  }
  return ColorMode::Color256;
}

// Fields unset in `rule` keep their current value, so of two merged rules the later wins where
// both set a field.
void WidgetStyle::merge(const WidgetStyle& rule) {
  if (rule.color) color = rule.color;
  if (rule.background) background = rule.background;
  if (rule.padding) padding = rule.padding;
  if (rule.height_mode) height_mode = rule.height_mode;
  if (rule.height) height = rule.height;
  if (rule.min_height) min_height = rule.min_height;
  if (rule.max_height) max_height = rule.max_height;
  if (rule.opacity) opacity = rule.opacity;
}

}  // namespace term
