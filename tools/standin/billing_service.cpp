// Billing and release documents: the take_payment and get_payment_details functions modelled on the
// billing documents (a saved card is charged, a missing one refused, automatic charges within the
// cooldown refused), the package index's version document and the version life-cycle document.
// Tests script the rarer refusal codes through /_standin/script, which takes precedence.
//
// Control: GET /_standin/billing (charges and checkout sessions so far), POST /_standin/billing
// {"cooldown_seconds"?}, POST /_standin/releases {"latest"?, "end_of_life"?, "deprecated"?} (null
// removes a value; a document whose values are unset answers 404).
#include <cmath>

#include "standin.hpp"

namespace standin {

namespace {

// What the billing and release routes remember between requests. The charges and checkouts are a
// log for tests to read back; balances are not kept here but in the billing documents of State. A
// null release value means unset, which the document routes answer with 404.
struct BillingModel {
  long long cooldown_seconds = 3600;
  std::map<std::string, long long> last_auto_charge;  // uid -> unix time
  Json charges = Json::array();
  Json checkouts = Json::array();
  Json latest = nullptr;
  Json end_of_life = nullptr;
  Json deprecated = nullptr;
};

// Guarded by State::mutex, like everything the handlers touch.
BillingModel& model() {
  // Made on first use and kept until the process ends, so charges and cooldown times carry over
  // from one test to the next unless a reset is posted.
  static BillingModel m;
  return m;
}

// The reply of a payment that was understood but refused: the reason is a code inside the payload.
// The balance, in dollars, is left out when null, so a caller can tell "not given" from a balance
// of 0.
Json failure(const std::string& code, const Json& balance = nullptr) {
  Json payload = Json::object();
  payload["response_code"] = code;
  if (!balance.is_null()) payload["balance"] = balance;
  Json reply = Json::object();
  reply["success"] = false;
  reply["payload"] = std::move(payload);
  return reply;
}

// Unlike failure, this carries a plain message at the top level and no payload. check_call uses it
// for calls turned away before any billing rule is looked at.
HttpReply error_reply(int status, std::string message) {
  Json reply = Json::object();
  reply["success"] = false;
  reply["error"] = std::move(message);
  return json_reply(status, reply);
}

// Unwraps a typed document value: {"stringValue": "cus_1"} gives "cus_1". A missing field, or one
// of another type, gives an empty string, so callers need no separate test for absence.
std::string field_text(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_object() || !it->contains("stringValue") || !(*it)["stringValue"].is_string()) return {};
  return (*it)["stringValue"].get<std::string>();
}

// The balance in micro-dollars of a billing document's fields (0 when absent).
long long balance_musd(const Json& fields) {
  // The exact micro-dollar field wins over the older-style dollar field below, which is reached
  // when this one is absent or holds no usable number. Integers may arrive as strings, since the
  // document format writes 64-bit integers that way.
  if (auto it = fields.find("balance_musd"); it != fields.end() && it->is_object()) {
    if (it->contains("integerValue")) {
      const Json& v = (*it)["integerValue"];
      if (v.is_string()) return std::stoll(v.get<std::string>());
      if (v.is_number()) return v.get<long long>();
    }
    if (it->contains("doubleValue") && (*it)["doubleValue"].is_number()) return std::llround((*it)["doubleValue"].get<double>());
  }
  if (auto it = fields.find("balance"); it != fields.end() && it->is_object()) {
    for (const char* key : {"integerValue", "doubleValue"}) {
      if (!it->contains(key)) continue;
      const Json& v = (*it)[key];
      // Dollars become micro-dollars, rounded to the nearest: "2.5" gives 2500000. Rounding
      // matters because a product such as 0.29 * 1e6 may fall just beside the whole number, and
      // truncation could lose a unit.
      if (v.is_string()) return std::llround(std::stod(v.get<std::string>()) * 1e6);
      if (v.is_number()) return std::llround(v.get<double>() * 1e6);
    }
  }
  return 0;
}

// Finds the user's billing document, or adds one with no fields, and returns a reference into
// State, so changes made through it are the stored document's.
Json& billing_document(State& state, const std::string& uid) {
  const std::string path = "billing/" + uid;
  auto it = state.documents.find(path);
  if (it == state.documents.end()) {
    Json doc = Json::object();
    doc["name"] = state.document_name(path);
    doc["fields"] = Json::object();
    doc["createTime"] = iso_now();
    doc["updateTime"] = iso_now();
    it = state.documents.emplace(path, std::move(doc)).first;
  }
  // A stored document may have no usable fields member; one is put in place so that callers can
  // read and write doc["fields"] as an object.
  if (!it->second.contains("fields") || !it->second["fields"].is_object()) it->second["fields"] = Json::object();
  return it->second;
}

// The checks every cloud function makes: client key, sealed or plain body, bearer token.
struct Checked {
  Json payload;
  std::string uid;
};

// Returns the refusal to send, or nullopt when the call may go on; out is complete only in the
// latter case. The order decides which error a doubly wrong call gets: client key, then body, then
// token, then payload type. An unreadable body with an expired token therefore answers 400, not
// 401.
std::optional<HttpReply> check_call(State& state, Call& call, Checked& out) {
  const HttpRequest& request = call.request;
  if (request.header("X-Zembra-Auth-Key") != state.settings.client_key) return error_reply(401, "Unauthorized client");
  // A sealed body is not opened here: its plain JSON is expected in the request's record entry,
  // and its absence is answered as a failed decryption. Any header value other than exactly "true"
  // means the body is read as plain JSON.
  if (request.header("X-Zembra-Encrypted") == std::optional<std::string>("true")) {
    if (!call.entry.contains("sealed_json")) return error_reply(400, "Could not decrypt payload");
    out.payload = call.entry["sealed_json"];
  } else {
    auto parsed = parse_json(request.body);
    if (!parsed) return error_reply(400, "Invalid JSON body");
    out.payload = *parsed;
  }
  auto token = bearer_token(request);
  auto uid = token ? state.uid_of_id_token(*token) : std::nullopt;
  if (!uid) return error_reply(401, "Invalid or expired ID token");
  out.uid = *uid;
  if (!out.payload.is_object()) return error_reply(400, "The payload must be an object");
  return std::nullopt;
}

HttpReply take_payment(State& state, Call& call) {
  Checked c;
  if (auto refused = check_call(state, call, c)) return *refused;
  BillingModel& m = model();
  const Json& p = c.payload;
  // Checked before the billing document is fetched, so a zero, negative or non-numeric amount
  // leaves no new document behind.
  if (!p.contains("amount") || !p["amount"].is_number() || !(p["amount"].get<double>() > 0)) {
    return json_reply(400, failure("invalid_amount"));
  }
  const double amount = p["amount"].get<double>();
  const bool automatic = p.value("is_auto_charge", false);
  Json& doc = billing_document(state, c.uid);
  Json& fields = doc["fields"];
  const long long before = balance_musd(fields);
  const double balance_before = static_cast<double>(before) / 1e6;
  // Finding the prefix at position 0 is a starts-with test. An absent field reads as empty text
  // and fails it too, so a user without both a customer and a payment method is refused.
  if (field_text(fields, "stripe_customer_id").rfind("cus_", 0) != 0 ||
      field_text(fields, "stripe_payment_method_id").rfind("pm_", 0) != 0) {
    return json_reply(400, failure("missing_payment_details"));
  }
  const long long now = unix_now();
  // Only automatic charges are held to the cooldown, and only they start one. With 3600 seconds
  // and a last charge at 1000, an attempt at 4599 is refused and one at 4600 goes through. A
  // refused attempt leaves the stored time alone, so retrying does not prolong the wait.
  if (automatic) {
    auto last = m.last_auto_charge.find(c.uid);
    if (last != m.last_auto_charge.end() && now - last->second < m.cooldown_seconds) {
      return json_reply(429, failure("cooldown", balance_before));
    }
    m.last_auto_charge[c.uid] = now;
  }
  // The sum is made in whole micro-dollars so that repeated charges gather no floating-point
  // error: 1500000 plus a charge of 10 dollars gives 11500000, answered as 11.5.
  const long long after = before + std::llround(amount * 1e6);
  Json micro = Json::object();
  // Written as a string, the form balance_musd parses first. An old "balance" field may stay as it
  // is, because later reads prefer this one.
  micro["integerValue"] = std::to_string(after);
  fields["balance_musd"] = micro;
  doc["updateTime"] = iso_now();
  Json charge = Json::object();
  charge["uid"] = c.uid;
  charge["amount"] = amount;
  charge["is_auto_charge"] = automatic;
  charge["time"] = now;
  m.charges.push_back(charge);
  Json payload = Json::object();
  payload["balance"] = static_cast<double>(after) / 1e6;
  Json reply = Json::object();
  reply["success"] = true;
  reply["payload"] = std::move(payload);
  return json_reply(200, reply);
}

// Opens a checkout session without charging: no balance or billing document changes. The amount is
// logged as sent, or as null when absent, with no check of its value.
HttpReply get_payment_details(State& state, Call& call) {
  Checked c;
  if (auto refused = check_call(state, call, c)) return *refused;
  const std::string id = state.new_id("cs");
  Json session = Json::object();
  session["id"] = id;
  session["uid"] = c.uid;
  session["amount"] = c.payload.contains("amount") ? c.payload["amount"] : Json(nullptr);
  session["url"] = "https://checkout.stripe.standin/c/pay/" + id;
  model().checkouts.push_back(session);
  Json payload = Json::object();
  payload["session_url"] = session["url"];
  Json reply = Json::object();
  reply["success"] = true;
  reply["payload"] = std::move(payload);
  return json_reply(200, reply);
}

HttpReply not_published() { return google_error(404, "Not published", "NOT_FOUND"); }

}  // namespace

void register_billing_service(Router& router, State& state) {
  // The version is part of the function's name, not a path segment: "v2" would give
  // /v2_take_payment.
  const std::string prefix = "/" + state.settings.api_version + "_";
  router.add("POST", prefix + "take_payment", &take_payment);
  router.add("POST", prefix + "get_payment_details", &get_payment_details);

  router.add("GET", "/pypi/zembra/json", [](State&, Call&) {
    const BillingModel& m = model();
    if (m.latest.is_null()) return not_published();
    Json info = Json::object();
    info["name"] = "zembra";
    info["version"] = m.latest;
    Json reply = Json::object();
    reply["info"] = std::move(info);
    reply["releases"] = Json::object();
    return json_reply(200, reply);
  });
  router.add("GET", "/version_lifecycle.json", [](State&, Call&) {
    const BillingModel& m = model();
    // The document names both versions, so it counts as published only once both are set; one
    // alone still answers 404.
    if (m.end_of_life.is_null() || m.deprecated.is_null()) return not_published();
    Json reply = Json::object();
    reply["end-of-life"] = Json{{"version", m.end_of_life}};
    reply["deprecated"] = Json{{"version", m.deprecated}};
    return json_reply(200, reply);
  });

  router.add("GET", "/_standin/billing", [](State&, Call&) {
    const BillingModel& m = model();
    Json reply = Json::object();
    reply["cooldown_seconds"] = m.cooldown_seconds;
    reply["charges"] = m.charges;
    reply["checkouts"] = m.checkouts;
    return json_reply(200, reply);
  });
  router.add("POST", "/_standin/billing", [](State&, Call& call) {
    auto body = parse_json(call.request.body);
    if (!body || !body->is_object()) return error_reply(400, "a JSON object is required");
    BillingModel& m = model();
    if (body->contains("cooldown_seconds")) m.cooldown_seconds = (*body)["cooldown_seconds"].get<long long>();
    // Forgets the charges, checkouts and cooldown times, so the next automatic charge is accepted
    // at once. The cooldown's length and the release values stay, and user balances are untouched.
    if (body->value("reset", false)) {
      m.last_auto_charge.clear();
      m.charges = Json::array();
      m.checkouts = Json::array();
    }
    return json_reply(200, Json::object());
  });
  router.add("POST", "/_standin/releases", [](State&, Call& call) {
    auto body = parse_json(call.request.body);
    if (!body || !body->is_object()) return error_reply(400, "a JSON object is required");
    BillingModel& m = model();
    // Presence of the key is tested rather than its value: {"latest": null} unsets the version and
    // makes the package document answer 404, while a body without the key leaves it as it was.
    if (body->contains("latest")) m.latest = (*body)["latest"];
    if (body->contains("end_of_life")) m.end_of_life = (*body)["end_of_life"];
    if (body->contains("deprecated")) m.deprecated = (*body)["deprecated"];
    return json_reply(200, Json::object());
  });
}

}  // namespace standin
