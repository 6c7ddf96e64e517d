/*
 * Builds the tool declaration that asks a model for its structured answer. The reply record's
 * schema goes through two passes, first inlining references and then dropping the definitions they
 * pointed to, and the result becomes the "parameters" of the declaration. The family then decides
 * whether objects are closed and whether the declaration is wrapped. The passes return new values,
 * while closing objects edits the finished declaration in place.
 */
#include "ai/final_reply_schema.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace zembra::ai {

namespace {

using Json = nlohmann::ordered_json;

// Resolves a "#/a/b" pointer against the document root.
const Json& resolve_pointer(const Json& root, const std::string& ref) {
  // The part after "#" is the pointer: "#/$defs/Item" becomes "/$defs/Item", and a bare "#" gives
  // an empty pointer, which names the whole document.
  if (ref.empty() || ref[0] != '#') throw std::invalid_argument("Unresolvable JSON pointer: " + ref);
  std::string pointer = ref.substr(1);
  try {
    const Json& target = root.at(Json::json_pointer(pointer));
    // The result refers into `root` and is no copy, so `root` must outlive it.
    return target;
  } catch (const std::exception&) {
    throw std::invalid_argument("Unresolvable JSON pointer: " + ref);
  }
}

// Inlines references; `active` holds the references being expanded, so a cycle is refused
// instead of recursing for ever.
Json resolve_refs(const Json& root, const Json& node, std::vector<std::string>& active) {
  if (node.is_object()) {
    auto ref = node.find("$ref");
    // A "$ref" whose value is not a string, such as a property that happens to have this name, is
    // walked like an ordinary key.
    if (ref != node.end() && ref->is_string()) {
      const std::string text = ref->get<std::string>();
      for (const auto& a : active)
        if (a == text) throw std::invalid_argument("Recursive schema reference: " + text);
      // `active` is the current path, not a list of everything seen. Popping afterwards lets two
      // sibling properties use the same definition, while A inside A is still refused.
      active.push_back(text);
      Json out = resolve_refs(root, resolve_pointer(root, text), active);
      active.pop_back();
      return out;
    }
    Json out = Json::object();
    for (const auto& [key, value] : node.items()) out[key] = resolve_refs(root, value, active);
    return out;
  }
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(resolve_refs(root, item, active));
    return out;
  }
  return node;
}

Json clean(const Json& node) {
  if (node.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : node.items())
      if (key != "$defs") out[key] = clean(value);
    return out;
  }
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(clean(item));
    return out;
  }
  return node;
}

}  // namespace

namespace detail {

Json remove_defs(const Json& schema) {
  std::vector<std::string> active;
  // References must be resolved before "$defs" is removed, because they usually point into it.
  return clean(resolve_refs(schema, schema, active));
}

void inject_add_props(Json& data) {
  if (data.is_object()) {
    // The key is added before the loop starts, since inserting into an ordered map during
    // iteration would invalidate the iterators. An existing value is overwritten.
    if (data.contains("properties")) data["additionalProperties"] = false;
    for (auto& [key, value] : data.items()) inject_add_props(value);
  } else if (data.is_array()) {
    for (auto& item : data) inject_add_props(item);
  }
}

}  // namespace detail

Json final_reply_schema(const ReplyModel& response_format, std::optional<LlmFamily> llm_family) {
  Json declaration = Json::object();
  declaration["name"] = FINAL_REPLY_TOOL_NAME;
  declaration["description"] = FINAL_REPLY_DESCRIPTION;
  declaration["parameters"] = detail::remove_defs(response_format.json_schema());
  // An empty optional compares unequal to both families, so a call without a family ends in the
  // wrapped form below.
  if (llm_family == LlmFamily::OPENAI) {
    declaration["type"] = "function";
    declaration["strict"] = true;
    detail::inject_add_props(declaration);
    return declaration;
  }
  if (llm_family == LlmFamily::GEMINI) return declaration;
  declaration["strict"] = true;
  detail::inject_add_props(declaration);
  Json wrapped = Json::object();
  wrapped["type"] = "function";
  wrapped["function"] = std::move(declaration);
  return wrapped;
}

}  // namespace zembra::ai
