#include "platform/text/json_splice.hpp"

#include <initializer_list>
#include <stdexcept>

namespace json_splice {

using Json = nlohmann::ordered_json;

namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', true); }

// A text value no serialised document holds by accident: control characters are escaped in the
// output, so its serialised form appears only where this value was put, unless a string of the
// document holds exactly these characters too; that case is detected and handled.
const std::string& marker() {
  static const std::string value = "\x01splice\x02\x03";
  return value;
}

}  // namespace

void ArrayText::push_back(Json item) {
  if (usable_) {
    try {
      std::string text = dump(item);
      if (!joined_.empty()) joined_ += ',';
      joined_ += text;
    } catch (const nlohmann::json::exception&) {
      usable_ = false;
      std::string().swap(joined_);
    }
  }
  items_.push_back(std::move(item));
}

std::string ArrayText::text() const {
  if (!usable_) return {};
  std::string out;
  out.reserve(joined_.size() + 2);
  out += '[';
  out += joined_;
  out += ']';
  return out;
}

namespace {

// `raw` is the concatenation of `parts`.
std::string splice(Json doc, const std::vector<std::string>& path, std::initializer_list<std::string_view> parts) {
  std::size_t raw_size = 0;
  for (auto part : parts) raw_size += part.size();
  auto join = [&] {
    std::string raw;
    raw.reserve(raw_size);
    for (auto part : parts) raw.append(part);
    return raw;
  };
  if (path.empty()) return join();
  Json* node = &doc;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!node->is_object() || !node->contains(path[i])) throw std::invalid_argument("no member on the splice path");
    node = &(*node)[path[i]];
  }
  if (!node->is_object()) throw std::invalid_argument("no object at the splice path");
  (*node)[path.back()] = marker();
  std::string text = dump(doc);
  const std::string token = dump(Json(marker()));
  const std::size_t at = text.find(token);
  if (at == std::string::npos || text.find(token, at + token.size()) != std::string::npos) {
    // Some string of the document equals the marker: put the member in as a value instead.
    (*node)[path.back()] = Json::parse(join());
    return dump(doc);
  }
  std::string out;
  out.reserve(text.size() - token.size() + raw_size);
  out.append(text, 0, at);
  for (auto part : parts) out.append(part);
  out.append(text, at + token.size(), std::string::npos);
  return out;
}

}  // namespace

std::string dump_with_member(Json doc, const std::vector<std::string>& path, std::string_view raw) {
  return splice(std::move(doc), path, {raw});
}

std::string ArrayText::dump_as_member(Json doc, const std::vector<std::string>& path) const {
  if (!usable_) throw std::logic_error("the array has no text form");
  return splice(std::move(doc), path, {"[", joined_, "]"});
}

}  // namespace json_splice
