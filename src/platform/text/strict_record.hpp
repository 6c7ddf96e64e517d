#pragma once

// Strict records: a record is declared once (its name, an optional base record, and its fields
// in order with a type and a description) and that one declaration yields both the JSON Schema
// handed to a model and the validator of the model's answer.
//
// Every field is required and never null; keys that are not fields are refused at every depth.
// Field types: text, whole number, true/false, list of text, list of an earlier record.
//
// Validation reports every problem, each with the path of the offending value ("loc": field
// names and list positions), a kind ("type"), a message ("msg"), the offending value ("input")
// and, for some kinds, the parameters of the failed check ("ctx").

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace strict_record {

using Json = nlohmann::ordered_json;

enum class FieldType { Text, Integer, Boolean, TextList, RecordList };

class Record;

struct Field {
  std::string name;
  FieldType type;
  std::string description;
  const Record* item = nullptr;  // the element record of a RecordList field
};

// One problem found by validation.
struct Problem {
  std::string type;
  Json loc = Json::array();
  std::string msg;
  Json input;
  std::optional<Json> ctx;

  // {"type", "loc", "msg", "input"[, "ctx"]} in this order.
  Json to_json() const;
};

// A value that does not fit its record; carries every problem found.
class ValidationError : public std::runtime_error {
 public:
  ValidationError(const std::string& record_name, std::vector<Problem> problems);
  const std::vector<Problem>& problems() const { return problems_; }
  const std::string& record_name() const { return record_name_; }
  // The problems as a JSON list (what a model is shown in a corrective message).
  Json errors() const;

 private:
  std::string record_name_;
  std::vector<Problem> problems_;
};

class Record {
 public:
  // `fields` are the record's own; a base record's fields come first. A RecordList field must
  // name a record declared earlier (records are not recursive).
  Record(std::string name, std::vector<Field> fields, const Record* base = nullptr);

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const std::string& name() const { return name_; }
  const Record* base() const { return base_; }
  // All fields in declaration order, the base record's first.
  const std::vector<Field>& fields() const { return fields_; }

  // The JSON Schema: an object schema with "type", "title", "properties" (one entry per field,
  // in order, with its type form and "description"), "required" (every field) and
  // "additionalProperties" false. Nested records sit once under a top-level "$defs" map and are
  // referred to by {"$ref": "#/$defs/<Name>"}.
  Json json_schema() const;

  // The same schema with every reference replaced by its definition and no "$defs".
  Json inlined_schema() const;

  // Every problem of `value` against this record; empty when it fits.
  std::vector<Problem> problems(const Json& value) const;

  // Throws ValidationError when `value` does not fit.
  void validate(const Json& value) const;

 private:
  Json object_schema(bool inline_records, std::vector<const Record*>* defs) const;
  void check(const Json& value, Json& loc, std::vector<Problem>& out) const;

  std::string name_;
  const Record* base_;
  std::vector<Field> fields_;
};

}  // namespace strict_record
