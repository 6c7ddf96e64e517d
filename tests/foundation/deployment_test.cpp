/*
 * Checks how deployment values are put together from JSON and the environment. Environment
 * variables named ZEMBRA_ plus the value's name override single values, and ScopedEnv sets or
 * clears them for one test. The last test reads the shipped default.json and holds it against the
 * list of known names.
 */
#include "foundation/deployment.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/exceptions.hpp"
#include "support/core_fixtures.hpp"
#include "foundation/build_info.hpp"

namespace {

using namespace zembra;
using zembra::testkit::ScopedEnv;

TEST(Deployment, EnvironmentOverridesEachValue) {
  ScopedEnv a("ZEMBRA_FUNCTIONS_BASE_URL", "http://127.0.0.1:5000/");
  ScopedEnv b("ZEMBRA_ENCRYPTED_AUTH_KEY", "k");
  const Deployment d = deployment();
  EXPECT_EQ(d.FUNCTIONS_BASE_URL, "http://127.0.0.1:5000");  // a trailing slash is dropped from URLs
  EXPECT_EQ(d.ENCRYPTED_AUTH_KEY, "k");
}

TEST(Deployment, ParsesAFileAndIgnoresUnknownNames) {
  // Clearing the variable means the value checked below can come only from the JSON text.
  ScopedEnv clear("ZEMBRA_README_URL", std::nullopt);
  const Deployment d = parse_deployment(R"({"README_URL": "https://x.example/README.md", "OTHER": "y"})");
  EXPECT_EQ(d.README_URL, "https://x.example/README.md");
  // A name the file leaves out becomes an empty string and is no error.
  EXPECT_EQ(d.FIREBASE_API_KEY, "");
  // Broken JSON and valid JSON that isn't an object both end in ZembraError.
  EXPECT_THROW(parse_deployment("{"), ZembraError);
  EXPECT_THROW(parse_deployment("[]"), ZembraError);
}

TEST(Deployment, ShippedFileNamesEveryValueWithPlaceholdersOnly) {
  std::ifstream in(std::string(ZEMBRA_SOURCE_DIR) + "/deploy/default.json");
  std::stringstream buf;
  buf << in.rdbuf();
  const auto doc = nlohmann::json::parse(buf.str());
  // The names come from the code, so adding a deployment value without an entry in default.json
  // fails here.
  for (auto name : deployment_names()) EXPECT_TRUE(doc.contains(std::string(name))) << name;
  // The sign-in configuration check must fail on the shipped placeholders.
  EXPECT_EQ(doc["FIREBASE_API_KEY"], "YOUR_API_KEY");
  for (auto name : deployment_names()) {
    if (!std::string_view(name).ends_with("_URL")) continue;
    const std::string url = doc[std::string(name)];
    EXPECT_TRUE(url.starts_with("https://")) << name;
  }
}

}  // namespace
