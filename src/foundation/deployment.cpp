/*
 * Fills the settings record from JSON text, then lets environment variables override it. A single
 * table pairs each name with a pointer to its member, and the JSON reader, the environment pass
 * and the name list all walk that table. The compiled-in text is parsed once and cached without
 * overrides; each request copies the cached record and applies the environment to the copy, so an
 * override does not stick once its variable is gone.
 */
#include "foundation/deployment.hpp"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/exceptions.hpp"

namespace zembra {

namespace {

// The deployment file chosen at build time, as a string constant.
const char* const kCompiledDeployment =
#include "deployment_json.inc"
    ;

using Field = std::string Deployment::*;

// A new Deployment field needs a row here, or it can be neither read from JSON nor overridden.
// Keep the rows in declaration order, since deployment_names() returns them in this order.
const std::vector<std::pair<std::string_view, Field>>& fields() {
  static const std::vector<std::pair<std::string_view, Field>> table{
      {"FUNCTIONS_BASE_URL", &Deployment::FUNCTIONS_BASE_URL},
      {"DOCUMENT_ROOT_URL", &Deployment::DOCUMENT_ROOT_URL},
      {"TOKEN_SERVICE_URL", &Deployment::TOKEN_SERVICE_URL},
      {"IDENTITY_SERVICE_URL", &Deployment::IDENTITY_SERVICE_URL},
      {"PACKAGE_INDEX_URL", &Deployment::PACKAGE_INDEX_URL},
      {"LIFECYCLE_URL", &Deployment::LIFECYCLE_URL},
      {"README_URL", &Deployment::README_URL},
      {"DOCS_BASE_URL", &Deployment::DOCS_BASE_URL},
      {"SCRIPT_CDN_URL", &Deployment::SCRIPT_CDN_URL},
      {"ENCRYPTED_AUTH_KEY", &Deployment::ENCRYPTED_AUTH_KEY},
      {"SEALED_BOX_SERVER_PUBLIC_KEY_B64", &Deployment::SEALED_BOX_SERVER_PUBLIC_KEY_B64},
      {"FERNET_KEY", &Deployment::FERNET_KEY},
      {"GA_MEASUREMENT_ID", &Deployment::GA_MEASUREMENT_ID},
      {"FIREBASE_API_KEY", &Deployment::FIREBASE_API_KEY},
      {"FIREBASE_AUTH_DOMAIN", &Deployment::FIREBASE_AUTH_DOMAIN},
      {"FIREBASE_PROJECT_ID", &Deployment::FIREBASE_PROJECT_ID},
      {"FIREBASE_STORAGE_BUCKET", &Deployment::FIREBASE_STORAGE_BUCKET},
      {"FIREBASE_MESSAGING_SENDER_ID", &Deployment::FIREBASE_MESSAGING_SENDER_ID},
      {"FIREBASE_APP_ID", &Deployment::FIREBASE_APP_ID},
      {"FIREBASE_MEASUREMENT_ID", &Deployment::FIREBASE_MEASUREMENT_ID},
  };
  return table;
}

// Base URLs are joined with "/" + path by their users.
bool is_url(std::string_view name) { return name.ends_with("_URL"); }

// Both sources store through here, so overrides are trimmed like defaults: for a name ending in
// "_URL", "base//" is stored as "base". Other values keep their slashes, which may be part of a
// key.
void apply_value(Deployment& d, std::string_view name, Field field, std::string value) {
  if (is_url(name))
    while (value.ends_with('/')) value.pop_back();
  d.*field = std::move(value);
}

Deployment parse_without_environment(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception&) {
    throw ZembraError("The deployment settings are not valid JSON.", std::current_exception());
  }
  if (!doc.is_object()) throw ZembraError("The deployment settings must be a JSON object.");
  Deployment d;
  for (const auto& [name, field] : fields()) {
    auto it = doc.find(std::string(name));
    // A value that is not a string is skipped like a missing one, leaving the field empty without
    // an error.
    if (it != doc.end() && it->is_string()) apply_value(d, name, field, it->get<std::string>());
  }
  return d;
}

void apply_environment(Deployment& d) {
  for (const auto& [name, field] : fields()) {
    const std::string var = "ZEMBRA_" + std::string(name);
    // A variable found with empty text still counts and clears the default; only a null result
    // keeps it.
    if (const char* v = std::getenv(var.c_str())) apply_value(d, name, field, v);
  }
}

const Deployment& compiled_defaults() {
  // If parsing throws, the static stays uninitialised and the next call tries again.
  static const Deployment d = parse_without_environment(kCompiledDeployment);
  return d;
}

}  // namespace

Deployment parse_deployment(std::string_view json_text) {
  Deployment d = parse_without_environment(json_text);
  apply_environment(d);
  return d;
}

Deployment deployment() {
  Deployment d = compiled_defaults();
  apply_environment(d);
  return d;
}

const std::vector<std::string_view>& deployment_names() {
  // The views point at the string literals of the table, so they stay valid for the whole run.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, field] : fields()) out.push_back(name);
    return out;
  }();
  return names;
}

}  // namespace zembra
