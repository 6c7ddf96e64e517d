#pragma once

// The backend's web configuration record, from the deployment settings.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zembra {

// The seven entries in order: apiKey, authDomain, projectId, storageBucket, messagingSenderId,
// appId, measurementId. Read afresh from the deployment settings on each call.
nlohmann::ordered_json CLOUD_SETTINGS();

// Read-back names, each the text of its entry.
std::string FIREBASE_API_KEY();
std::string FIREBASE_AUTH_DOMAIN();
std::string FIREBASE_PROJECT_ID();
std::string FIREBASE_STORAGE_BUCKET();
std::string FIREBASE_MESSAGING_SENDER_ID();
std::string FIREBASE_APP_ID();
std::string FIREBASE_GA_MEASUREMENT_ID();  // the record's measurementId (not env's analytics id)

// The region of the backend's cloud functions: fixed, not a deployment value.
inline constexpr std::string_view FIREBASE_REGION = "us-central1";

}  // namespace zembra
