#pragma once

// Deployment settings: every remote address and every deployment key in one record.
//
// Defaults are compiled in from the deployment file chosen at build time; each value can be
// overridden with the environment variable ZEMBRA_<NAME>, e.g. ZEMBRA_FUNCTIONS_BASE_URL. Base
// URLs are full, scheme included, without a trailing slash (http://127.0.0.1:<port> in tests).

#include <string>
#include <string_view>

#include <vector>

namespace zembra {

struct Deployment {
  // Addresses.
  std::string FUNCTIONS_BASE_URL;    // cloud functions base; function URL = base + "/" + API_VERSION + "_" + name
  std::string DOCUMENT_ROOT_URL;     // document database root ".../v1/projects/<id>/databases/(default)/documents"
  std::string TOKEN_SERVICE_URL;     // token service base; refresh = base + "/v1/token?key=" + FIREBASE_API_KEY
  std::string IDENTITY_SERVICE_URL;  // identity service base; op URL = base + "/" + operation path + "?key=" + key
  std::string PACKAGE_INDEX_URL;     // public package index base; document = base + "/pypi/zembra/json"
  std::string LIFECYCLE_URL;         // the version life-cycle document ("version_lifecycle.json" on the web site)
  std::string README_URL;            // raw Markdown of the product README
  std::string DOCS_BASE_URL;         // web site serving "/README.html" (the tip's documentation page)
  std::string SCRIPT_CDN_URL;        // the backend vendor's script CDN the sign-in page loads its SDK from

  // Keys and identifiers.
  std::string ENCRYPTED_AUTH_KEY;                // sent unchanged in AUTH_HEADER_NAME
  std::string SEALED_BOX_SERVER_PUBLIC_KEY_B64;  // backend's sealed-box public key (standard base64)
  std::string FERNET_KEY;                        // key of the saved refresh token; empty = per-user key file
  std::string GA_MEASUREMENT_ID;                 // analytics measurement id of the events

  // The backend's web configuration (CLOUD_SETTINGS entries).
  std::string FIREBASE_API_KEY;              // apiKey
  std::string FIREBASE_AUTH_DOMAIN;          // authDomain
  std::string FIREBASE_PROJECT_ID;           // projectId
  std::string FIREBASE_STORAGE_BUCKET;       // storageBucket
  std::string FIREBASE_MESSAGING_SENDER_ID;  // messagingSenderId
  std::string FIREBASE_APP_ID;               // appId
  std::string FIREBASE_MEASUREMENT_ID;       // measurementId
};

// The current settings: compiled-in defaults with ZEMBRA_<NAME> overrides applied. Read afresh on
// every call, so a test that sets an environment variable sees it at once.
Deployment deployment();

// The names of all fields, in declaration order (the <NAME> of the environment overrides).
const std::vector<std::string_view>& deployment_names();

// Builds the record from a deployment file's JSON text, then applies the environment. Unknown
// names are ignored; missing ones stay empty. Throws ZembraError on malformed JSON.
Deployment parse_deployment(std::string_view json_text);

}  // namespace zembra
