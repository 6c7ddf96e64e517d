// HTML to Markdown: a table of pages and the Markdown they give, the nesting bound, and the
// character references of the HTML standard.
#include "platform/web/html_markdown.hpp"

#include <gtest/gtest.h>

#include "platform/web/html_charref.hpp"

namespace platform::html {
namespace {

// One row of the table: html must convert to markdown byte for byte, and what is printed when it
// does not.
struct MarkdownCase {
  const char* what;
  std::string html;
  std::string markdown;
};

// Blocks are parted by one blank line and non-empty output ends in one newline. Text inside a list
// item is indented by the width of its marker: two columns under "- ", three under "1. ". A fence
// is one backtick longer than the longest run inside, so three inside give four outside. Literals
// such as "\xa0" "b" are split because a hex escape would otherwise take the b as another digit.
const MarkdownCase kMarkdownCases[] = {
    {"empty", "", ""},
    {"head, scripts, styles, templates and comments are dropped",
     "<html><head><title>T</title><style>p{color:red}</style><script>var a=1;</script></head><body>"
     "<!-- note --><noscript>enable js</noscript><template><p>tpl</p></template><p>kept</p></body></html>",
     "kept\n"},
    {"headings and paragraphs", "<h1>Title</h1><p>One</p><h3>Sub <em>part</em></h3><p>Two</p>",
     "# Title\n\nOne\n\n### Sub *part*\n\nTwo\n"},
    {"a heading stays on one line", "<h2>a<br>b\n c</h2>", "## a b c\n"},
    {"an empty heading leaves nothing", "<p>x</p><h2> </h2><p>y</p>", "x\n\ny\n"},
    {"white space collapses as a browser does", "<p>  a \n\t b  <span> c </span> d  </p>", "a b c d\n"},
    {"non-breaking spaces stay", "<p>a&nbsp;&nbsp;b</p>", "a\xc2\xa0\xc2\xa0" "b\n"},
    {"character references in text", "<p>&lt;b&gt; &amp; &copy; &#x1F642;</p>", "<b> & \xc2\xa9 \xf0\x9f\x99\x82\n"},
    {"emphasis keeps blanks outside its markers", "<p>a<b> bold </b>b <i>it</i>.</p>", "a **bold** b *it*.\n"},
    {"nested strong is not doubled", "<p><b>x <strong>y</strong></b></p>", "**x y**\n"},
    {"empty emphasis vanishes", "<p>a<b> </b>b</p>", "a b\n"},
    {"links keep their addresses", "<p>See <a href=\"https://e.org/a?b=1\">the docs</a>.</p>",
     "See [the docs](https://e.org/a?b=1).\n"},
    {"awkward addresses are bracketed", "<a href=\"/a b(c)\">x</a>", "[x](</a b(c)>)\n"},
    {"links without an address are their text", "<a name=\"top\">Top</a> <a href=\"javascript:void(0)\">Go</a>",
     "Top Go\n"},
    {"a link without text vanishes", "<p>a<a href=\"/x\"></a>b</p>", "ab\n"},
    {"images give their alt text", "<p><img src=\"/a.png\" alt=\"A cat\"> <img src=\"/b.png\"> "
     "<img src=\"data:image/png;base64,AAAA\" alt=\"inline\"></p>",
     "![A cat](/a.png) inline\n"},
    {"an image in a link", "<a href=\"/big\"><img src=\"/s.png\" alt=\"[small]\"></a>", "[![\\[small\\]](/s.png)](/big)\n"},
    {"unordered list", "<ul><li>one</li><li>two <b>2</b></li></ul>", "- one\n- two **2**\n"},
    {"ordered list with a start", "<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d\n"},
    {"nested lists indent under their item",
     "<ul><li>a<ul><li>a1</li><li>a2<ol><li>x</li></ol></li></ul></li><li>b</li></ul>",
     "- a\n  - a1\n  - a2\n    1. x\n- b\n"},
    {"list items with paragraphs", "<ol><li><p>first</p><p>more</p></li><li>second</li></ol>",
     "1. first\n\n   more\n\n2. second\n"},
    {"list between paragraphs", "<p>before</p><ul><li>x</li></ul><p>after</p>", "before\n\n- x\n\nafter\n"},
    {"block quotes, nested", "<blockquote><p>a</p><blockquote>b</blockquote><p>c</p></blockquote>",
     "> a\n>\n> > b\n>\n> c\n"},
    {"inline code", "<p>Run <code>make  all</code> or <code>a`b</code> or <code>`x</code>.</p>",
     "Run `make all` or ``a`b`` or `` `x ``.\n"},
    {"pre becomes a fenced block with its language",
     "<p>x</p><pre><code class=\"language-python\">def f():\n    return 1\n</code></pre><p>y</p>",
     "x\n\n```python\ndef f():\n    return 1\n```\n\ny\n"},
    {"the fence outgrows backticks inside", "<pre>a ``` b</pre>", "````\na ``` b\n````\n"},
    {"markup inside pre is text", "<pre>a <b>b</b><br>c</pre>", "```\na b\nc\n```\n"},
    {"a code block inside a list item", "<ul><li>run:<pre>ls\npwd</pre></li></ul>", "- run:\n\n  ```\n  ls\n  pwd\n  ```\n"},
    {"tables become rows of cells",
     "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td>3<br>4</td></tr><tr><td>a|b</td></tr></table>",
     "| Name | Age |\n| --- | --- |\n| Ann | 3 4 |\n| a\\|b |  |\n"},
    {"table with sections and a caption",
     "<table><caption>Pets</caption><thead><tr><td>k</td></tr></thead><tbody><tr><td><a href=\"/v\">v</a></td></tr>"
     "</tbody></table>",
     "Pets\n\n| k |\n| --- |\n| [v](/v) |\n"},
    {"line breaks are hard breaks", "<p>a<br>b<br><br>c</p>", "a  \nb\n\nc\n"},
    {"rules", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb\n"},
    {"divs start lines", "<div>a</div><div>b<div>c</div></div>text", "a\nb\nc\ntext\n"},
    {"unclosed tags still convert", "<p>one<p>two<li>three", "one\n\ntwo\n\n- three\n"},
    {"text is not escaped", "<p>snake_case *x* # not a heading</p>", "snake_case *x* # not a heading\n"},
};

TEST(HtmlMarkdown, Conversions) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row.
  for (const auto& c : kMarkdownCases) EXPECT_EQ(to_markdown(c.html), c.markdown) << c.what;
}

TEST(HtmlMarkdown, LongPagesConvertPartByPartWithoutSeams) {
  std::string html = "<!doctype html><html><head><title>x</title><style>b{}</style></head><body><main>";
  std::string expected;
  for (int i = 0; i < 6000; ++i) {  // about 1 MB: several parts
    const std::string k = std::to_string(i);
    // The comment and the script must leave no trace, wherever the page is cut into parts. The
    // '<p>' in the script would show up as a false paragraph if a part began in the middle of it.
    html += "<section><h2>S" + k + "</h2><!-- c --><p>Text <b>" + k + "</b> and <a href=\"/" + k +
            "\">link</a>.</p><script>var a = '<p>';</script><ul><li>item</li></ul></section>\n";
    // The number appears in the heading, the bold text and the link, so a lost, repeated or
    // swapped section changes the result.
    expected += "## S" + k + "\n\nText **" + k + "** and [link](/" + k + ").\n\n- item\n\n";
  }
  html += "</main></body></html>";
  // Each section's text ends in a blank line, but a page ends in a single newline, so the last one
  // is taken off.
  expected.pop_back();
  EXPECT_EQ(to_markdown(html), expected);
}

TEST(HtmlMarkdown, DeepNestingIsFlattenedNotFatal) {
  // Two elements per round make 200,000 levels, where a converter that recurses once per level
  // would risk running out of stack.
  constexpr int kDepth = 100000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<div><b>";
  deep += "bottom";
  for (int i = 0; i < kDepth; ++i) deep += "</b></div>";
  deep += "<p>after</p>";
  const std::string md = to_markdown(deep);
  EXPECT_NE(md.find("bottom"), std::string::npos);
  // The last paragraph stands outside the nest, so it must come out as a block of its own; that
  // fails if the end tags of flattened elements close the wrong things. The size check in the
  // message keeps size() - 40 from wrapping on short output.
  EXPECT_TRUE(md.ends_with("\n\nafter\n")) << md.substr(md.size() > 40 ? md.size() - 40 : 0);

  // Deep nested lists and tables too (their own paths through the emitter).
  std::string lists, tables;
  // Nothing is closed here, so each round opens inside the item or cell before it and the nest
  // keeps growing.
  for (int i = 0; i < 20000; ++i) lists += "<ul><li>x";
  for (int i = 0; i < 5000; ++i) tables += "<table><tr><td>y";
  // Only the presence of the text is checked, because the layout of the flattened levels is not
  // what matters here.
  EXPECT_NE(to_markdown(lists).find("- x"), std::string::npos);
  EXPECT_NE(to_markdown(tables).find("y"), std::string::npos);
}

TEST(HtmlMarkdown, BoundNestingDropsOnlyWhatIsTooDeep) {
  // nullopt says that no tag had to go, as opposed to a rewritten text.
  EXPECT_EQ(bound_nesting("<div><p>a<br>b</div>", 4), std::nullopt);
  // With a limit of 2, div and span take both levels. The b would be the third, so its start and
  // end tags both go while its text stays.
  EXPECT_EQ(bound_nesting("<div><span><b>x</b></span></div>", 2), "<div><span>x</span></div>");
  // Markup-like text inside comments, scripts and quoted attributes is no tag.
  EXPECT_EQ(bound_nesting("<a title=\"<b>\"><!-- <i> --><script>if (a<b) {}</script><i>k</i></a>", 1),
            "<a title=\"<b>\"><!-- <i> --><script>if (a<b) {}</script>k</a>");
  // Self-closing syntax only closes inside svg and math.
  EXPECT_EQ(bound_nesting("<div/><div/><div/>x", 2), "<div/><div/>x");
  // The two paths close themselves, so svg and g reach exactly level 2. If the slash were ignored,
  // as it is for the div elements above, g would be at level 4.
  EXPECT_EQ(bound_nesting("<svg><path/><path/><g>y</g></svg>", 2), std::nullopt);
}

TEST(HtmlCharref, Unescape) {
  // Some names work without their semicolon, and then the longest known beginning counts: &ampx
  // gives &x, and &notit; gives the not sign followed by "it;". Zero, surrogates and numbers
  // beyond Unicode turn into U+FFFD, while &#1; and &#xFFFF; vanish. Text that is no reference
  // stays as written.
  struct Ref {
    std::string in, out;
  } cases[] = {
      {"no refs", "no refs"},
      {"&amp; &lt;&gt; &quot;&apos;", "& <> \"'"},
      {"&ampx &copy2 &notin; &notit;", "&x \xc2\xa9" "2 \xe2\x88\x89 \xc2\xacit;"},
      {"&#65;&#x42;&#X43;&#0068", "ABCD"},
      {"&#0; &#128; &#x9F; &#13;", "\xef\xbf\xbd \xe2\x82\xac \xc5\xb8 \r"},
      {"&#xD800;&#1114112;&#99999999999999999999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a&#1;b&#xFFFF;c&#x7F;d", "abcd"},
      {"&# &#x &#xZ; & &; &unknown; &&amp;", "&# &#x &#xZ; & &; &unknown; &&"},
      {"&NotNestedGreaterGreater; &CounterClockwiseContourIntegral;", "\xe2\xaa\xa2\xcc\xb8 \xe2\x88\xb3"},
      {"&caf\xc3\xa9; &lt\xc3\xa9", "&caf\xc3\xa9; <\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
  // The lookup takes the name without its ampersand and matches it whole. "ampx" finds nothing
  // here although unescape reads &ampx, so trying shorter beginnings is up to unescape.
  EXPECT_STREQ(find_named_reference("amp;"), "&");
  EXPECT_EQ(find_named_reference("ampx"), nullptr);
  // The HTML standard lists this many names, counting "amp" and "amp;" as two. A row lost from or
  // added to the table changes the count.
  EXPECT_EQ(kNamedReferenceCount, 2231u);
}

}  // namespace
}  // namespace platform::html
