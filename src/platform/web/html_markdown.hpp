// HTML to Markdown, for reading pages as text.
//
// The dialect, fixed once:
// - Headings "# " to "###### " on one line; paragraphs, lists, block quotes, tables, code blocks
//   and rules separated by one empty line; other block elements (div, section, ...) start a line.
// - Emphasis "*text*", strong "**text**" (not doubled when nested), inline code in backticks
//   (more backticks than the longest run inside), "pre" as a fenced block (``` or longer, with the
//   language of a "language-x"/"lang-x" class).
// - Links "[text](address)" (the address in <...> when it holds blanks or parentheses; links
//   without an address, or with a javascript: one, become their text); images "![alt](src)" when
//   they have alt text (the alt text alone for data: sources; nothing without alt text).
// - Lists "- item" and "1. item" (from the "start" attribute), nested lists indented under their
//   item; block quotes "> "; "hr" as "---"; "br" as a hard break ("  " and a line break).
// - Tables as rows "| a | b |" with a "| --- | --- |" line after the first row; cells on one
//   line with "|" escaped.
// - White space collapsed as a browser does outside "pre"; head, script, style, noscript,
//   template and comments dropped; text is not escaped otherwise.
// - Element nesting deeper than NESTING_LIMIT is flattened (the deeper tags are dropped, their
//   text kept), so any page converts in time linear in its size and with bounded stack use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::html {

inline constexpr std::size_t NESTING_LIMIT = 256;

// The Markdown rendering of an HTML document or fragment (UTF-8 in, UTF-8 out), ending in one
// line break when not empty.
std::string to_markdown(std::string_view html);

// The document with the start and end tags beyond `limit` open elements removed, or none when
// nothing nests that deep (the common case: no copy is made).
std::optional<std::string> bound_nesting(std::string_view html, std::size_t limit = NESTING_LIMIT);

}  // namespace platform::html
