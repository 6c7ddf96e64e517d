// HTML character references (named, decimal, hexadecimal) decoded as the HTML standard's
// tokenizer does, including its remaps of invalid numeric references.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::html {

struct NamedReference {
  const char* name;   // without the "&"; with the ";" when the standard lists it so
  const char* value;  // UTF-8
};

// Every named reference of the HTML standard, sorted by name (bytewise). Generated into
// html_entity_table.cpp by scripts/gen_html_entities.py.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;

// The value of a named reference given exactly (e.g. "amp;" or "amp"), or null.
const char* find_named_reference(std::string_view name);

// Replaces every character reference in UTF-8 text: "&#38;", "&#x26;", "&amp;", and the legacy
// names without ";" ("&ampx" -> "&x"). Numeric references to C1 controls are remapped as the
// standard says (&#128; -> U+20AC), surrogates and values beyond U+10FFFF become U+FFFD,
// noncharacters and most control codes vanish. Text without "&" comes back unchanged.
std::string unescape(std::string_view text);

}  // namespace platform::html
