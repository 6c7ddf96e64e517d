/*
 * Builds the web configuration record from the deployment settings and reads single entries back
 * out of it.
 */
#include "account/cloud_settings.hpp"

#include "foundation/deployment.hpp"

namespace zembra {

// One deployment snapshot fills all entries, so they belong together; ordered_json keeps them in
// the order written here.
nlohmann::ordered_json CLOUD_SETTINGS() {
  const Deployment d = deployment();
  return nlohmann::ordered_json{
      {"apiKey", d.FIREBASE_API_KEY},
      {"authDomain", d.FIREBASE_AUTH_DOMAIN},
      {"projectId", d.FIREBASE_PROJECT_ID},
      {"storageBucket", d.FIREBASE_STORAGE_BUCKET},
      {"messagingSenderId", d.FIREBASE_MESSAGING_SENDER_ID},
      {"appId", d.FIREBASE_APP_ID},
      {"measurementId", d.FIREBASE_MEASUREMENT_ID},
  };
}

namespace {

// Builds a whole record per call and copies the text out before that temporary dies. An unknown
// key makes at() throw.
std::string entry(const char* key) { return CLOUD_SETTINGS().at(key).get<std::string>(); }

}  // namespace

std::string FIREBASE_API_KEY() { return entry("apiKey"); }
std::string FIREBASE_AUTH_DOMAIN() { return entry("authDomain"); }
std::string FIREBASE_PROJECT_ID() { return entry("projectId"); }
std::string FIREBASE_STORAGE_BUCKET() { return entry("storageBucket"); }
std::string FIREBASE_MESSAGING_SENDER_ID() { return entry("messagingSenderId"); }
std::string FIREBASE_APP_ID() { return entry("appId"); }
std::string FIREBASE_GA_MEASUREMENT_ID() { return entry("measurementId"); }

}  // namespace zembra
