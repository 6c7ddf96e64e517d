/*
 * Pins the start-up tips and news, and checks that the cloud settings record and its single-value
 * functions take the key and project from the environment.
 */
#include <gtest/gtest.h>

#include "account/cloud_settings.hpp"
#include "config/tips.hpp"
#include "config/whats_new.hpp"
#include "support/core_fixtures.hpp"

namespace {

using namespace zembra;
using zembra::testkit::ScopedEnv;

TEST(StartupTexts, TipsAndNewFeatures) {
  const auto& tips = config::TIPS();
  ASSERT_EQ(tips.size(), 45u);
  EXPECT_EQ(tips.front(),
            "#focus and #ignore directives can take glob patterns to match multiple files, e.g. `#focus(subdir/*)`");
  // Only both ends of this tip are compared, so the location between them may vary.
  EXPECT_TRUE(tips[4].starts_with("Review ") && tips[4].ends_with("/README.html to learn how to use Zembra effectively."));
  EXPECT_EQ(tips.back(), "Use the /load-goals command to work on multiple goals defined in a file.");
  ASSERT_EQ(config::WHATS_NEW.size(), 5u);
  EXPECT_EQ(config::WHATS_NEW.back(), "MCP support for tools and resources.");
}

TEST(CloudSettings, RecordFollowsTheDeploymentButNotTheRegion) {
  // Both variables must be set before the record is built, and they stay set while the
  // single-value functions are compared with it.
  ScopedEnv key("ZEMBRA_FIREBASE_API_KEY", "AIza-test");
  ScopedEnv project("ZEMBRA_FIREBASE_PROJECT_ID", "proj-1");
  const auto record = CLOUD_SETTINGS();
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // The order of the keys is checked as well as their names, and the region is not among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiKey", "authDomain", "projectId", "storageBucket", "messagingSenderId",
                                            "appId", "measurementId"}));
  EXPECT_EQ(record["apiKey"], "AIza-test");
  EXPECT_EQ(FIREBASE_API_KEY(), "AIza-test");
  EXPECT_EQ(FIREBASE_PROJECT_ID(), "proj-1");
  EXPECT_EQ(FIREBASE_APP_ID(), record["appId"].get<std::string>());
  EXPECT_EQ(FIREBASE_REGION, "us-central1");
}

}  // namespace
