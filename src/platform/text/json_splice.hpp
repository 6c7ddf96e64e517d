// JSON text put together from a document and one member that is already serialised, so a large
// part that grows between requests (a conversation) is serialised once per item, not once per
// request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace json_splice {

// Compact JSON with non-ASCII escaped (what nlohmann's dump(-1, ' ', true) gives): the text of one
// array built item by item. `items` mirrors the Json array; `text` is its serialised form.
class ArrayText {
 public:
  // Appends one item to both forms. When an item cannot be serialised (invalid UTF-8) the text
  // form is given up for good; the Json form keeps every item and the caller falls back to it.
  void push_back(nlohmann::ordered_json item);
  const nlohmann::ordered_json& items() const { return items_; }
  // "[...]" of every item, or empty when the text form was given up.
  std::string text() const;
  bool has_text() const { return usable_; }
  // dump_with_member(doc, path, text()) without the copy of the text in between. Needs has_text().
  std::string dump_as_member(nlohmann::ordered_json doc, const std::vector<std::string>& path) const;

 private:
  nlohmann::ordered_json items_ = nlohmann::ordered_json::array();
  std::string joined_;  // the items' texts, comma-separated, without brackets
  bool usable_ = true;
};

// `doc` serialised as above, with `raw` (the JSON text of a value) as the value of the member at
// `path` (object keys, outermost first; objects on the way must exist, the last member is set or
// added at the end). Equal to serialising `doc` with that member parsed from `raw`.
std::string dump_with_member(nlohmann::ordered_json doc, const std::vector<std::string>& path,
                             std::string_view raw);

}  // namespace json_splice
