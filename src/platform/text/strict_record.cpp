/*
 * Derives a JSON Schema from a record's field list and checks JSON values against that same list.
 * Record's constructor merges the base fields with its own, and the rest works from the merged
 * list alone. object_schema recurses through nested records, either expanding them in place or
 * collecting them for "$defs". check recurses the same way over a value, keeping the current path
 * in one shared array and adding to one problem list; problems returns that list and validate
 * throws it as a ValidationError.
 */
#include "platform/text/strict_record.hpp"

#include <algorithm>
#include <cmath>

namespace strict_record {

namespace {

Problem problem(std::string type, const Json& loc, std::string msg, const Json& input,
                std::optional<Json> ctx = std::nullopt) {
  return Problem{std::move(type), loc, std::move(msg), input, std::move(ctx)};
}

// Accepts a float without a fraction, so 3.0 counts as whole and 3.5 does not. The isfinite test
// is needed because floor(infinity) equals infinity.
bool is_whole_number(const Json& v) {
  if (v.is_number_integer()) return true;  // booleans are not numbers in JSON
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

void check_scalar(FieldType type, const Json& value, const Json& loc, std::vector<Problem>& out) {
  switch (type) {
    case FieldType::Text:
      if (!value.is_string())
        out.push_back(problem("string_type", loc, "Input should be a valid string", value));
      break;
    case FieldType::Integer:
      // A float that is not whole gets its own problem type: 2.5 gives int_from_float, while "2",
      // true or null fall through to int_type.
      if (value.is_number_float() && !is_whole_number(value))
        out.push_back(
            problem("int_from_float", loc,
                    "Input should be a valid integer, got a number with a fractional part", value));
      else if (!is_whole_number(value))
        out.push_back(problem("int_type", loc, "Input should be a valid integer", value));
      break;
    case FieldType::Boolean:
      if (!value.is_boolean())
        out.push_back(problem("bool_type", loc, "Input should be a valid boolean", value));
      break;
    // List types are taken apart in Record::check, which calls this once per text element.
    default:
      break;
  }
}

std::string loc_text(const Json& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += '.';
    // Field names are added without quotes and list positions as numbers, so ["items", 0, "name"]
    // reads items.0.name.
    out += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return out;
}

std::string summary(const std::string& record_name, const std::vector<Problem>& problems) {
  std::string out = std::to_string(problems.size()) +
                    (problems.size() == 1 ? " validation error" : " validation errors") + " for " +
                    record_name;
  for (const auto& p : problems) {
    // An empty path means the checked value itself is at fault, not something inside it.
    out += "\n" + (p.loc.empty() ? std::string("(value)") : loc_text(p.loc));
    out += "\n  " + p.msg + " [type=" + p.type + "]";
  }
  return out;
}

}  // namespace

Json Problem::to_json() const {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the output.
  Json j = Json::object();
  j["type"] = type;
  j["loc"] = loc;
  j["msg"] = msg;
  j["input"] = input;
  if (ctx) j["ctx"] = *ctx;
  return j;
}

// The base class is initialised first, so summary reads the problems before they are moved into
// the member.
ValidationError::ValidationError(const std::string& record_name, std::vector<Problem> problems)
    : std::runtime_error(summary(record_name, problems)),
      record_name_(record_name),
      problems_(std::move(problems)) {}

Json ValidationError::errors() const {
  Json list = Json::array();
  for (const auto& p : problems_) list.push_back(p.to_json());
  return list;
}

Record::Record(std::string name, std::vector<Field> fields, const Record* base)
    : name_(std::move(name)), base_(base) {
  // The base's fields are copied, so the duplicate check below also refuses a field that repeats a
  // base field's name. The base and item pointers are kept without ownership, and those records
  // must outlive this one.
  if (base_) fields_ = base_->fields_;
  for (auto& f : fields) {
    if (f.type == FieldType::RecordList && f.item == nullptr)
      throw std::invalid_argument("field " + f.name + " of " + name_ +
                                  " lists records but names none");
    if (std::any_of(fields_.begin(), fields_.end(),
                    [&](const Field& g) { return g.name == f.name; }))
      throw std::invalid_argument("field " + f.name + " of " + name_ + " is declared twice");
    fields_.push_back(std::move(f));
  }
}

// With inline_records, defs is not touched and may be null; without it, defs must point to a list,
// which collects the nested records not yet in it.
Json Record::object_schema(bool inline_records, std::vector<const Record*>* defs) const {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& f : fields_) {
    Json p = Json::object();
    switch (f.type) {
      case FieldType::Text:
        p["type"] = "string";
        break;
      case FieldType::Integer:
        p["type"] = "integer";
        break;
      case FieldType::Boolean:
        p["type"] = "boolean";
        break;
      case FieldType::TextList:
        p["type"] = "array";
        p["items"] = Json{{"type", "string"}};
        break;
      case FieldType::RecordList:
        p["type"] = "array";
        if (inline_records) {
          p["items"] = f.item->object_schema(true, nullptr);
        } else {
          p["items"] = Json{{"$ref", "#/$defs/" + f.item->name()}};
          // Each nested record once, its own nested records before it is written out.
          if (std::find(defs->begin(), defs->end(), f.item) == defs->end()) {
            // Called only to collect the deeper records; the returned schema is dropped. If A
            // lists B and B lists C, the list becomes C, then B.
            f.item->object_schema(false, defs);
            if (std::find(defs->begin(), defs->end(), f.item) == defs->end())
              defs->push_back(f.item);
          }
        }
        break;
    }
    p["description"] = f.description;
    properties[f.name] = std::move(p);
    required.push_back(f.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["title"] = name_;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

Json Record::json_schema() const {
  std::vector<const Record*> defs;
  // This first pass builds the top-level schema and finds all nested records, however deep. The
  // loop below then writes out each one.
  Json schema = object_schema(false, &defs);
  if (!defs.empty()) {
    Json section = Json::object();
    for (const Record* r : defs) {
      // The call needs a list to fill, but what it finds is already in defs. A separate list also
      // keeps defs unchanged while it is being iterated.
      std::vector<const Record*> ignored;
      section[r->name()] = r->object_schema(false, &ignored);
    }
    schema["$defs"] = std::move(section);
  }
  return schema;
}

Json Record::inlined_schema() const {
  return object_schema(true, nullptr);
}

// Expects loc to hold the path of value and leaves it as it was on return: each push_back is
// matched by an erase of the last element. Problems copy the path, so later changes to loc don't
// affect them.
void Record::check(const Json& value, Json& loc, std::vector<Problem>& out) const {
  if (!value.is_object()) {
    out.push_back(problem("model_type", loc,
                          "Input should be a valid dictionary or instance of " + name_, value,
                          Json{{"class_name", name_}}));
    // Without an object there are no keys to look up, so this one problem stands for the whole
    // value.
    return;
  }
  for (const auto& f : fields_) {
    auto it = value.find(f.name);
    loc.push_back(f.name);
    if (it == value.end()) {
      // The input reported is the enclosing object, as there is no value to show. A key that is
      // present with null is not missing: it fails the type check of its field instead.
      out.push_back(problem("missing", loc, "Field required", value));
    } else if (f.type == FieldType::TextList || f.type == FieldType::RecordList) {
      if (!it->is_array()) {
        out.push_back(problem("list_type", loc, "Input should be a valid list", *it));
      } else {
        for (std::size_t i = 0; i < it->size(); ++i) {
          // The position becomes part of the path, so a wrong third element of "tags" is reported
          // at ["tags", 2]. An empty list passes, as there is nothing to check.
          loc.push_back(i);
          if (f.type == FieldType::TextList)
            check_scalar(FieldType::Text, (*it)[i], loc, out);
          else
            f.item->check((*it)[i], loc, out);
          loc.erase(loc.size() - 1);
        }
      }
    } else {
      check_scalar(f.type, *it, loc, out);
    }
    loc.erase(loc.size() - 1);
  }
  // Undeclared keys are reported after the problems of the declared fields, in the order they have
  // in the value. Nested records get the same treatment through the recursive call above.
  for (const auto& [key, item] : value.items()) {
    bool declared =
        std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == key; });
    if (declared) continue;
    loc.push_back(key);
    out.push_back(problem("extra_forbidden", loc, "Extra inputs are not permitted", item));
    loc.erase(loc.size() - 1);
  }
}

std::vector<Problem> Record::problems(const Json& value) const {
  std::vector<Problem> out;
  Json loc = Json::array();
  check(value, loc, out);
  return out;
}

void Record::validate(const Json& value) const {
  auto found = problems(value);
  // Carries the complete list, not just the first problem, under the name of the outermost record.
  if (!found.empty()) throw ValidationError(name_, std::move(found));
}

}  // namespace strict_record
