#pragma once

// Checks a document against a JSON Schema with an independent implementation (valijson), so a
// schema we generate is judged by someone else's reading of the standard.

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

namespace zembra::testing {

inline bool valijson_accepts(const nlohmann::ordered_json& schema_doc, const nlohmann::ordered_json& instance) {
  nlohmann::json schema_plain = nlohmann::json::parse(schema_doc.dump());
  nlohmann::json instance_plain = nlohmann::json::parse(instance.dump());
  valijson::Schema schema;
  valijson::SchemaParser parser;
  valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_plain);
  parser.populateSchema(schema_adapter, schema);
  valijson::Validator validator;
  valijson::adapters::NlohmannJsonAdapter target(instance_plain);
  return validator.validate(schema, target, nullptr);
}

}  // namespace zembra::testing
