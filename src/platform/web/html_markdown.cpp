#include "platform/web/html_markdown.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform::html {
namespace {

// ---- Bounding the nesting before the parser sees it ------------------------------------------
//
// The HTML parser's scope checks walk the stack of open elements, so a page of 100,000 nested
// elements costs it quadratic time, and its tree is freed recursively. A light tag scan drops the
// tags that would open elements beyond the limit (and their end tags), keeping all text.

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold children, or whose end the parser infers from the next sibling (so
// they cannot nest without a counted element between them).
bool is_uncounted(std::string_view name) {
  return name_in(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr", "keygen", "frame", "basefont", "bgsound", "image", "p", "li", "dt", "dd",
                        "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "rb", "rt", "rtc", "rp",
                        "colgroup", "caption", "html", "head", "body"});
}

// Elements whose content the parser reads as text up to their end tag.
bool is_raw_text(std::string_view name) {
  return name_in(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
}

// Case-insensitive search for "</name" followed by a delimiter, from `from`.
std::size_t find_end_tag(std::string_view s, std::string_view name, std::size_t from) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    std::size_t j = i + 2;
    std::size_t k = 0;
    while (k < name.size() && j + k < s.size() && ascii_lower(s[j + k]) == name[k]) ++k;
    if (k != name.size()) continue;
    if (j + k == s.size() || is_html_space(s[j + k]) || s[j + k] == '/' || s[j + k] == '>') return i;
  }
  return s.size();
}

}  // namespace

namespace {

// Elements whose boundaries only start a new block, so a page may be cut between their children.
bool is_transparent_container(std::string_view name) {
  return name_in(name, {"html", "body", "main", "div", "section", "article", "header", "footer", "nav", "aside",
                        "center", "hgroup"});
}

// Start tags of block elements: a cut before one never splits a paragraph.
bool starts_block(std::string_view name) {
  return name_in(name, {"div", "section", "article", "header", "footer", "nav", "aside", "main", "p", "h1", "h2", "h3",
                        "h4", "h5", "h6", "ul", "ol", "dl", "table", "pre", "blockquote", "hr", "figure", "form",
                        "details", "address", "fieldset", "center", "hgroup"});
}

struct TagScan {
  // [begin, end) ranges to leave out, in order: tags beyond the nesting limit, and when asked,
  // comments, scripts and styles (dropped from the Markdown anyway, and often most of a page).
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::vector<std::size_t> splits;  // offsets where the page may be cut into parts, in order
};

// One pass over the tags: which ones open elements beyond `limit`, and (when `part` is not 0)
// where, at least `part` bytes apart, the page can be cut into parts parsed one by one: before a
// block element's start tag while only transparent containers are open. No cut spans a split.
TagScan scan_tags(std::string_view s, std::size_t limit, std::size_t part, bool cut_unseen) {
  TagScan out;
  std::vector<std::string> stack;
  std::unordered_map<std::string, std::size_t> dropped_open;  // dropped start tags awaiting their end tag
  std::size_t foreign = 0;                                      // open svg/math elements
  std::size_t opaque = 0;                                       // open elements that are no transparent container
  std::size_t last_split = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto pop_to = [&](std::size_t k) {
    for (std::size_t m = k; m < stack.size(); ++m) {
      if (stack[m] == "svg" || stack[m] == "math") --foreign;
      if (!is_transparent_container(stack[m])) --opaque;
    }
    stack.resize(k);
  };
  while (i < n) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    const char c = s[lt + 1];
    if (s.compare(lt, 4, "<!--") == 0) {
      const std::size_t end = s.find("-->", lt + 2);
      i = end == std::string_view::npos ? n : end + 3;
      if (cut_unseen) out.cuts.emplace_back(lt, i);
      continue;
    }
    if (c == '!' || c == '?') {
      const std::size_t end = s.find('>', lt + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    const bool closing = c == '/';
    const std::size_t name_start = lt + (closing ? 2 : 1);
    if (name_start >= n || !is_ascii_alpha(s[name_start])) {
      i = lt + 1;
      continue;
    }
    std::size_t j = name_start;
    std::string name;
    while (j < n && !is_html_space(s[j]) && s[j] != '/' && s[j] != '>') name += ascii_lower(s[j++]);
    // The rest of the tag; quoted attribute values may hold ">".
    char prev = 0;
    while (j < n && s[j] != '>') {
      if ((s[j] == '"' || s[j] == '\'') && prev == '=') {
        const std::size_t close = s.find(s[j], j + 1);
        if (close == std::string_view::npos) {
          j = n;
          break;
        }
        j = close + 1;
        prev = 0;
        continue;
      }
      if (!is_html_space(s[j])) prev = s[j];
      ++j;
    }
    if (j >= n) break;
    const bool self_closing = prev == '/';
    const std::size_t tag_end = j + 1;
    i = tag_end;
    if (closing) {
      if (auto it = dropped_open.find(name); it != dropped_open.end() && it->second > 0) {
        --it->second;
        out.cuts.emplace_back(lt, tag_end);
        continue;
      }
      for (std::size_t k = stack.size(); k-- > 0;) {
        if (stack[k] != name) continue;
        pop_to(k);
        break;
      }
      continue;
    }
    if (part > 0 && opaque == 0 && lt - last_split >= part && starts_block(name)) {
      out.splits.push_back(lt);
      last_split = lt;
    }
    if (is_raw_text(name)) {
      i = find_end_tag(s, name, tag_end);
      if (cut_unseen && (name == "script" || name == "style")) {
        const std::size_t gt = s.find('>', i);
        const std::size_t end = gt == std::string_view::npos ? n : gt + 1;
        out.cuts.emplace_back(lt, end);
        i = end;
      }
      continue;
    }
    if (name == "plaintext") break;
    if (is_uncounted(name) || (self_closing && foreign > 0)) continue;
    if (stack.size() >= limit) {
      ++dropped_open[name];
      out.cuts.emplace_back(lt, tag_end);
      continue;
    }
    stack.push_back(name);
    if (name == "svg" || name == "math") ++foreign;
    if (!is_transparent_container(name)) ++opaque;
  }
  return out;
}

// s[from, to) without the cuts that lie in it.
std::string without(std::string_view s, const std::pair<std::size_t, std::size_t>* cut,
                    const std::pair<std::size_t, std::size_t>* cuts_end, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from);
  std::size_t at = from;
  for (; cut != cuts_end && cut->first < to; ++cut) {
    out.append(s.substr(at, cut->first - at));
    at = cut->second;
  }
  if (at < to) out.append(s.substr(at, to - at));
  return out;
}

}  // namespace

std::optional<std::string> bound_nesting(std::string_view s, std::size_t limit) {
  const TagScan scan = scan_tags(s, limit, 0, false);
  if (scan.cuts.empty()) return std::nullopt;
  return without(s, scan.cuts.data(), scan.cuts.data() + scan.cuts.size(), 0, s.size());
}

namespace {

// ---- The emitter -----------------------------------------------------------------------------

// Beyond the bounded nesting the tree can still be a few levels deeper per counted element
// (implicit table sections, paragraphs); past this the rest of a subtree is plain text.
constexpr int kRenderDepthCap = 4 * static_cast<int>(NESTING_LIMIT) + 64;

std::string_view attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a == nullptr ? std::string_view() : std::string_view(a->value);
}

// Appends text with white space collapsed to single blanks (no leading or trailing handling).
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (is_html_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The text of a subtree: br as a line break, dropped elements left out. Iterative.
std::string text_content(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> todo{root};
  while (!todo.empty()) {
    const GumboNode* node = todo.back();
    todo.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out += node->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_DOCUMENT: {
        if (node->type == GUMBO_NODE_ELEMENT) {
          const GumboTag tag = node->v.element.tag;
          if (tag == GUMBO_TAG_BR) {
            out += '\n';
            break;
          }
          if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT ||
              tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_HEAD)
            break;
        }
        const GumboVector& kids = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        for (unsigned k = kids.length; k-- > 0;) todo.push_back(static_cast<const GumboNode*>(kids.data[k]));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::size_t longest_run(std::string_view s, char c) {
  std::size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::string code_language(const GumboNode* pre) {
  auto from_class = [](std::string_view cls) -> std::string {
    std::size_t i = 0;
    while (i < cls.size()) {
      while (i < cls.size() && is_html_space(cls[i])) ++i;
      std::size_t j = i;
      while (j < cls.size() && !is_html_space(cls[j])) ++j;
      std::string_view word = cls.substr(i, j - i);
      for (std::string_view prefix : {"language-", "lang-"}) {
        if (word.starts_with(prefix) && word.size() > prefix.size()) {
          std::string lang(word.substr(prefix.size()));
          if (lang.find('`') == std::string::npos) return lang;
        }
      }
      i = j;
    }
    return {};
  };
  std::string lang = from_class(attr(pre->v.element, "class"));
  if (!lang.empty()) return lang;
  const GumboVector& kids = pre->v.element.children;
  for (unsigned k = 0; k < kids.length; ++k) {
    const auto* kid = static_cast<const GumboNode*>(kids.data[k]);
    if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_CODE)
      return from_class(attr(kid->v.element, "class"));
  }
  return {};
}

std::string link_address(std::string_view href) {
  std::string out;
  bool wrap = false;
  for (char c : href) {
    if (c == '\n' || c == '\r' || c == '\t') continue;
    if (c == ' ' || c == '(' || c == ')') wrap = true;
    if (c == '<') {
      out += "%3C";
      continue;
    }
    if (c == '>') {
      out += "%3E";
      continue;
    }
    out += c;
  }
  return wrap ? "<" + out + ">" : out;
}

class Emitter {
 public:
  explicit Emitter(bool single_line) : single_line_(single_line) {}

  void render(const GumboNode* node, int depth) {
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
        children(node->v.document.children, depth);
        return;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(node->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
        if (depth > kRenderDepthCap) {
          text(text_content(node));
          return;
        }
        element(node, depth);
        return;
      default:
        return;  // comments, templates
    }
  }

  // One part of a page cut between blocks: it starts a new block.
  void render_part(const GumboNode* document) {
    block_break(1);
    render(document, 0);
    block_break(1);
  }

  std::string finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    if (!out_.empty() && !single_line_) out_ += '\n';
    return std::move(out_);
  }

 private:
  struct Prefix {
    std::string first;  // the first line's (a list marker)
    std::string rest;   // every later line's
    bool used = false;
  };
  struct List {
    bool ordered = false;
    long next = 1;
  };

  void children(const GumboVector& kids, int depth) {
    for (unsigned k = 0; k < kids.length; ++k) render(static_cast<const GumboNode*>(kids.data[k]), depth + 1);
  }

  bool one_line() const { return single_line_ || heading_ > 0; }

  // Asks for `count` line breaks (1: a new line, 2: an empty line between) before the next content.
  void block_break(int count) {
    if (one_line()) {
      soft_space();
      return;
    }
    if (!any_content_) return;
    if (count >= 2) note_blank_line();
    pending_newlines_ = std::max(pending_newlines_, count);
    pending_space_ = false;
  }

  // The empty line between two blocks belongs to the shallower of them: "> a\n>\n> > b".
  void note_blank_line() {
    std::string p = blank_prefix();
    if (pending_newlines_ < 2 || p.size() < pending_blank_.size()) pending_blank_ = std::move(p);
  }

  void soft_space() {
    if (!at_line_start_ && pending_newlines_ == 0) pending_space_ = true;
  }

  // Deeply nested quotes and lists would repeat their prefixes on every line; past
  // kPrefixLevels levels only the innermost entry (the item's marker) is added.
  static constexpr std::size_t kPrefixLevels = 10;
  bool shows(std::size_t k) const { return k < kPrefixLevels || k + 1 == prefixes_.size(); }

  std::string line_prefix() {
    std::string p;
    for (std::size_t k = 0; k < prefixes_.size(); ++k) {
      Prefix& entry = prefixes_[k];
      if (shows(k)) p += entry.used ? entry.rest : entry.first;
      entry.used = true;
    }
    return p;
  }
  std::string blank_prefix() const {
    std::string p;
    for (std::size_t k = 0; k < prefixes_.size(); ++k)
      if (shows(k)) p += prefixes_[k].rest;
    while (!p.empty() && p.back() == ' ') p.pop_back();
    return p;
  }

  void flush_newlines() {
    if (pending_newlines_ > 0 && any_content_) {
      // A hard break right before an empty line says nothing more.
      if (hard_break_ && pending_newlines_ >= 2 && std::string_view(out_).ends_with("  ")) out_.resize(out_.size() - 2);
      out_ += '\n';
      if (pending_newlines_ >= 2) {
        out_ += pending_blank_;
        out_ += '\n';
      }
      at_line_start_ = true;
      pending_space_ = false;
    }
    hard_break_ = false;
    pending_newlines_ = 0;
  }

  // Everything that must precede a piece of content: line breaks, the line's prefix or a blank,
  // and the opening markers of the elements that content lies in.
  void begin_content() {
    flush_newlines();
    if (at_line_start_) {
      out_ += line_prefix();
      at_line_start_ = false;
    } else if (pending_space_) {
      out_ += ' ';
    }
    pending_space_ = false;
    out_ += pending_open_;
    pending_open_.clear();
    any_content_ = true;
  }

  void text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (is_html_space(s[i])) {
        soft_space();
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && !is_html_space(s[j])) ++j;
      begin_content();
      out_.append(s.substr(i, j - i));
      i = j;
    }
  }

  // Content written as it is (code, image syntax), after the usual preamble.
  void atom(std::string_view s) {
    if (s.empty()) return;
    begin_content();
    out_.append(s);
  }

  // One whole line (fences and lines of code blocks, table rows) under the current prefix.
  void line(std::string_view s) {
    if (any_content_ && !at_line_start_) pending_newlines_ = std::max(pending_newlines_, 1);
    flush_newlines();
    std::string p = line_prefix();
    if (s.empty())
      while (!p.empty() && p.back() == ' ') p.pop_back();
    out_ += p;
    out_.append(s);
    any_content_ = true;
    at_line_start_ = false;
    pending_newlines_ = 1;
  }

  void open_marker(std::string_view m) { pending_open_ += m; }
  // Closes a marker: nothing at all when no content came after its opening.
  void close_marker(std::string_view open, std::string_view close) {
    if (!pending_open_.empty() && std::string_view(pending_open_).ends_with(open)) {
      pending_open_.resize(pending_open_.size() - open.size());
      return;
    }
    out_.append(close);
  }

  void element(const GumboNode* node, int depth) {
    const GumboElement& e = node->v.element;
    switch (e.tag) {
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_IFRAME:
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        if (one_line()) {
          soft_space();
          children(e.children, depth);
          soft_space();
          return;
        }
        block_break(2);
        const std::string marker = std::string(static_cast<std::size_t>(e.tag - GUMBO_TAG_H1 + 1), '#') + " ";
        open_marker(marker);
        ++heading_;
        children(e.children, depth);
        --heading_;
        close_marker(marker, "");
        block_break(2);
        return;
      }
      case GUMBO_TAG_P:
        block_break(2);
        children(e.children, depth);
        block_break(2);
        return;
      case GUMBO_TAG_BR:
        if (one_line()) {
          soft_space();
        } else if (!at_line_start_ && pending_newlines_ == 0) {
          out_ += "  ";
          hard_break_ = true;
          pending_newlines_ = 1;
        } else if (any_content_) {
          note_blank_line();
          pending_newlines_ = 2;
        }
        return;
      case GUMBO_TAG_HR:
        if (one_line()) {
          soft_space();
          return;
        }
        block_break(2);
        line("---");
        block_break(2);
        return;
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG:
        inline_marked(e, depth, bold_, "**");
        return;
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM:
        inline_marked(e, depth, italic_, "*");
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        inline_code(node);
        return;
      case GUMBO_TAG_PRE:
        code_block(node);
        return;
      case GUMBO_TAG_A:
        link(e, depth);
        return;
      case GUMBO_TAG_IMG:
        image(e);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        list(e, depth);
        return;
      case GUMBO_TAG_LI:
        item(e, depth);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        if (one_line()) {
          soft_space();
          children(e.children, depth);
          soft_space();
          return;
        }
        block_break(2);
        prefixes_.push_back({"> ", "> "});
        children(e.children, depth);
        prefixes_.pop_back();
        block_break(2);
        return;
      case GUMBO_TAG_TABLE:
        table(node, depth);
        return;
      case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_CENTER:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DETAILS:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_FIELDSET:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_HGROUP:
      case GUMBO_TAG_LEGEND:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_SUMMARY:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
        block_break(1);
        children(e.children, depth);
        block_break(1);
        return;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        soft_space();
        children(e.children, depth);
        soft_space();
        return;
      default:
        children(e.children, depth);
        return;
    }
  }

  void inline_marked(const GumboElement& e, int depth, int& level, std::string_view marker) {
    if (level > 0) {
      children(e.children, depth);
      return;
    }
    ++level;
    open_marker(marker);
    children(e.children, depth);
    close_marker(marker, marker);
    --level;
  }

  void inline_code(const GumboNode* node) {
    const std::string raw = text_content(node);
    if (!raw.empty() && is_html_space(raw.front())) soft_space();
    const std::string code = collapse(raw);
    if (!code.empty()) {
      const std::string ticks(longest_run(code, '`') + 1, '`');
      const bool pad = code.front() == '`' || code.back() == '`';
      atom(ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks);
    }
    if (!raw.empty() && is_html_space(raw.back())) soft_space();
  }

  void code_block(const GumboNode* node) {
    std::string code = text_content(node);
    if (one_line()) {
      text(code);
      return;
    }
    // The parser drops one line break right after <pre>; trailing ones only pad the block.
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    block_break(2);
    const std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    line(fence + code_language(node));
    std::size_t start = 0;
    while (start <= code.size() && !code.empty()) {
      std::size_t nl = code.find('\n', start);
      std::string_view piece = std::string_view(code).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      line(piece);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    line(fence);
    block_break(2);
  }

  void link(const GumboElement& e, int depth) {
    const std::string_view href = attr(e, "href");
    std::string lowered;
    for (char c : href.substr(0, 11)) lowered += ascii_lower(c);
    if (href.empty() || lowered.starts_with("javascript:") || in_link_) {
      children(e.children, depth);
      return;
    }
    in_link_ = true;
    open_marker("[");
    children(e.children, depth);
    close_marker("[", "](" + link_address(href) + ")");
    in_link_ = false;
  }

  void image(const GumboElement& e) {
    std::string alt = collapse(attr(e, "alt"));
    if (alt.empty()) return;
    const std::string_view src = attr(e, "src");
    std::string lowered;
    for (char c : src.substr(0, 5)) lowered += ascii_lower(c);
    if (src.empty() || lowered == "data:") {
      text(alt);
      return;
    }
    std::string escaped;
    for (char c : alt) {
      if (c == '[' || c == ']' || c == '\\') escaped += '\\';
      escaped += c;
    }
    atom("![" + escaped + "](" + link_address(src) + ")");
  }

  void list(const GumboElement& e, int depth) {
    if (one_line()) {
      soft_space();
      children(e.children, depth);
      soft_space();
      return;
    }
    const bool nested = !lists_.empty();
    block_break(nested ? 1 : 2);
    List l;
    l.ordered = e.tag == GUMBO_TAG_OL;
    if (l.ordered) {
      const std::string_view start = attr(e, "start");
      long value = 0;
      bool ok = !start.empty() && start.size() < 10;
      std::size_t k = 0;
      bool negative = ok && start[0] == '-';
      if (negative) k = 1;
      for (; ok && k < start.size(); ++k) {
        if (start[k] < '0' || start[k] > '9') ok = false;
        else value = value * 10 + (start[k] - '0');
      }
      if (ok && k > (negative ? 1u : 0u)) l.next = negative ? -value : value;
    }
    lists_.push_back(l);
    children(e.children, depth);
    lists_.pop_back();
    block_break(nested ? 1 : 2);
  }

  void item(const GumboElement& e, int depth) {
    if (one_line()) {
      soft_space();
      children(e.children, depth);
      soft_space();
      return;
    }
    std::string marker = "- ";
    if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
    block_break(1);
    prefixes_.push_back({marker, std::string(marker.size(), ' ')});
    children(e.children, depth);
    prefixes_.pop_back();
    block_break(1);
  }

  static std::string cell_text(const GumboNode* cell, int depth) {
    Emitter sub(true);
    sub.children(cell->v.element.children, depth);
    std::string t = sub.finish();
    std::string out;
    for (char c : t) {
      if (c == '|') out += '\\';
      out += c;
    }
    return out;
  }

  void table(const GumboNode* node, int depth) {
    if (one_line()) {
      soft_space();
      children(node->v.element.children, depth);
      soft_space();
      return;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<const GumboNode*> captions;
    auto add_row = [&](const GumboNode* tr) {
      std::vector<std::string> cells;
      const GumboVector& kids = tr->v.element.children;
      for (unsigned k = 0; k < kids.length; ++k) {
        const auto* cell = static_cast<const GumboNode*>(kids.data[k]);
        if (cell->type == GUMBO_NODE_ELEMENT && (cell->v.element.tag == GUMBO_TAG_TD || cell->v.element.tag == GUMBO_TAG_TH))
          cells.push_back(cell_text(cell, depth + 2));
      }
      if (!cells.empty()) rows.push_back(std::move(cells));
    };
    const GumboVector& parts = node->v.element.children;
    for (unsigned k = 0; k < parts.length; ++k) {
      const auto* part = static_cast<const GumboNode*>(parts.data[k]);
      if (part->type != GUMBO_NODE_ELEMENT) continue;
      const GumboTag tag = part->v.element.tag;
      if (tag == GUMBO_TAG_TR) {
        add_row(part);
      } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        const GumboVector& trs = part->v.element.children;
        for (unsigned m = 0; m < trs.length; ++m) {
          const auto* tr = static_cast<const GumboNode*>(trs.data[m]);
          if (tr->type == GUMBO_NODE_ELEMENT && tr->v.element.tag == GUMBO_TAG_TR) add_row(tr);
        }
      } else if (tag == GUMBO_TAG_CAPTION) {
        captions.push_back(part);
      }
    }
    block_break(2);
    for (const GumboNode* caption : captions) {
      render(caption, depth + 1);
      block_break(2);
    }
    if (rows.empty()) return;
    std::size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    auto row_line = [&](const std::vector<std::string>& cells) {
      std::string l = "|";
      for (std::size_t c = 0; c < columns; ++c) {
        l += ' ';
        if (c < cells.size()) l += cells[c];
        l += " |";
      }
      return l;
    };
    line(row_line(rows[0]));
    std::string sep = "|";
    for (std::size_t c = 0; c < columns; ++c) sep += " --- |";
    line(sep);
    for (std::size_t r = 1; r < rows.size(); ++r) line(row_line(rows[r]));
    block_break(2);
  }

  bool single_line_;
  std::string out_;
  std::vector<Prefix> prefixes_;
  std::vector<List> lists_;
  std::string pending_open_;
  std::string pending_blank_;  // the prefix of the pending empty line
  int pending_newlines_ = 0;
  bool pending_space_ = false;
  bool at_line_start_ = true;
  bool any_content_ = false;
  bool hard_break_ = false;
  bool in_link_ = false;
  int heading_ = 0;
  int bold_ = 0;
  int italic_ = 0;
};

// The parser makes millions of small allocations and frees most of them soon after (token
// buffers, growing vectors); the C allocator spent most of a parse on them. This pool hands out
// blocks of a few size classes from large chunks, reuses freed blocks of the same class, and
// releases everything at once, so the tree is never walked to be freed either.
class ParserPool {
 public:
  ParserPool() = default;
  ParserPool(const ParserPool&) = delete;
  ParserPool& operator=(const ParserPool&) = delete;
  ~ParserPool() {
    for (void* c : chunks_) std::free(c);
    for (void* l : large_) std::free(l);
  }

  // Forgets every block handed out (the parser's tree with them), keeping the memory for reuse.
  void reset() {
    for (void* l : large_) std::free(l);
    large_.clear();
    std::fill(std::begin(free_), std::end(free_), nullptr);
    next_chunk_ = 0;
    cursor_ = nullptr;
    left_ = 0;
  }

  static void* allocate(void* self, std::size_t size) { return static_cast<ParserPool*>(self)->take(size); }
  static void deallocate(void* self, void* p) { static_cast<ParserPool*>(self)->give(p); }

 private:
  static constexpr std::size_t kHeader = 8;           // the block's class, before the block
  static constexpr std::size_t kSmallStep = 8;        // classes 8, 16, ... 256 bytes
  static constexpr std::size_t kSmallLimit = 256;
  static constexpr std::size_t kLargeLimit = 1 << 16;  // above: straight from malloc
  static constexpr std::size_t kSmallClasses = kSmallLimit / kSmallStep;
  static constexpr std::size_t kClasses = kSmallClasses + 8;  // 512 ... 64K
  static constexpr std::uint64_t kMalloced = ~std::uint64_t{0};
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  static std::size_t class_of(std::size_t size) {
    if (size <= kSmallLimit) return size == 0 ? 0 : (size - 1) / kSmallStep;
    std::size_t c = kSmallClasses, block = kSmallLimit * 2;
    while (block < size) block <<= 1, ++c;
    return c;
  }
  static std::size_t block_size(std::size_t c) {
    return c < kSmallClasses ? (c + 1) * kSmallStep : kSmallLimit << (c - kSmallClasses + 1);
  }

  void* take(std::size_t size) {
    if (size > kLargeLimit) {
      auto* raw = static_cast<char*>(std::malloc(size + kHeader));
      if (raw == nullptr) throw std::bad_alloc();
      *reinterpret_cast<std::uint64_t*>(raw) = kMalloced;
      large_.insert(raw);
      return raw + kHeader;
    }
    const std::size_t c = class_of(size);
    if (void* p = free_[c]) {
      free_[c] = *static_cast<void**>(p);
      return p;
    }
    const std::size_t need = block_size(c) + kHeader;
    if (left_ < need) {
      if (next_chunk_ == chunks_.size()) {
        auto* chunk = static_cast<char*>(std::malloc(kChunk));
        if (chunk == nullptr) throw std::bad_alloc();
        chunks_.push_back(chunk);
      }
      cursor_ = static_cast<char*>(chunks_[next_chunk_++]);
      left_ = kChunk;
    }
    char* raw = cursor_;
    cursor_ += need;
    left_ -= need;
    *reinterpret_cast<std::uint64_t*>(raw) = c;
    return raw + kHeader;
  }

  void give(void* p) {
    if (p == nullptr) return;
    char* raw = static_cast<char*>(p) - kHeader;
    const std::uint64_t c = *reinterpret_cast<std::uint64_t*>(raw);
    if (c == kMalloced) {
      large_.erase(raw);
      std::free(raw);
      return;
    }
    *static_cast<void**>(p) = free_[c];
    free_[c] = p;
  }

  std::vector<void*> chunks_;
  std::size_t next_chunk_ = 0;
  std::unordered_set<void*> large_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  void* free_[kClasses] = {};
};

}  // namespace

std::string to_markdown(std::string_view html) {
  // Parsing a part at a time keeps one part's tree in memory instead of the whole page's, which
  // takes many times the page's own size.
  constexpr std::size_t kPart = 256 * 1024;
  TagScan scan = scan_tags(html, NESTING_LIMIT, kPart, true);
  scan.splits.push_back(html.size());

  ParserPool pool;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParserPool::allocate;
  options.deallocator = &ParserPool::deallocate;
  options.userdata = &pool;
  options.max_errors = 0;  // the error list is never read; keeping it costs memory on broken pages
  Emitter emitter(false);
  std::size_t begin = 0;
  const auto* cut = scan.cuts.data();
  const auto* cuts_end = cut + scan.cuts.size();
  std::string edited;
  for (std::size_t end : scan.splits) {
    if (end <= begin) continue;
    std::string_view part = html.substr(begin, end - begin);
    while (cut != cuts_end && cut->second <= begin) ++cut;
    if (cut != cuts_end && cut->first < end) {
      edited = without(html, cut, cuts_end, begin, end);
      part = edited;
    }
    GumboOutput* output = gumbo_parse_with_options(&options, part.data(), part.size());
    if (output == nullptr) throw std::runtime_error("HTML parser failed");
    emitter.render_part(output->document);
    pool.reset();  // frees the part's tree
    begin = end;
  }
  return emitter.finish();
}

}  // namespace platform::html
