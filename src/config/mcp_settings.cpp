/*
 * Turns the project's MCP JSON into normalised server records, fingerprints and diagnostics.
 * load_mcp_settings locates and reads the file and passes its bytes to parse_mcp_settings, which
 * gives up on a whole-file failure but otherwise judges each server alone, so one bad definition
 * costs only that server. The checks hand back an McpInvalid reason instead of throwing, and
 * normalize_server chains them: transport, field names, then the shape for that transport.
 * Variable references survive all of this; expand_mcp_definition replaces them in a separate,
 * later call.
 */
#include "config/mcp_settings.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <variant>

#include "platform/crypto/file_hash.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::config {

namespace {

// The messages below are built from this string during static initialisation, which runs in order
// of definition, so it must stay above them.
const std::string kLocation{MCP_CONFIG_LOCATION};
const std::string READ_FAILURE = "Unable to read " + kLocation + ". Check file permissions and encoding.";
const std::string MALFORMED_JSON = kLocation + " contains malformed JSON.";
const std::string ROOT_NOT_OBJECT = kLocation + " must contain a JSON object.";
const std::string SERVERS_NOT_OBJECT = "The 'mcpServers' value in " + kLocation + " must be an object.";

// These two sets both infer the transport and list the fields it allows. They must not overlap: a
// shared field would count for both sides and make inference fail.
const std::set<std::string> STDIO_FIELDS = {"command", "args", "env"};
const std::set<std::string> HTTP_FIELDS = {"url", "headers"};
// The user's own mark that every tool of the server only reads; either transport, never used to
// infer one.
const std::string READ_ONLY_FIELD = "read_only";

// A server definition failed a check; the reason is one of the fixed texts.
struct McpInvalid {
  std::string reason;
};

// Servers and fingerprints stay empty, so the caller gets exactly one diagnostic and nothing to
// start.
McpSettings mcp_whole_file_failure(const std::string& diagnostic) {
  McpSettings result;
  result.diagnostics.push_back(diagnostic);
  return result;
}

bool mcp_is_blank(std::string_view text) { return pytext::py_strip(text).empty(); }

// Names sorted by code point (UTF-8 byte order is code point order) and joined by ", ".
std::string mcp_sorted_names(std::vector<std::string> names) {
  // The vector was passed by value, so sorting does not disturb the caller's list.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// An unknown field at the root gives only a diagnostic and parsing goes on, whereas an unknown
// field inside a server makes that server invalid.
std::vector<std::string> unknown_root_fields(const Json& config) {
  std::vector<std::string> names;
  for (const auto& [key, _] : config.items())
    if (key != "mcpServers") names.push_back(key);
  if (names.empty()) return {};
  return {"Ignoring unsupported MCP configuration field(s): " + mcp_sorted_names(names) + "."};
}

std::variant<std::string, McpInvalid> server_transport(const Json& definition) {
  if (definition.contains("type")) {
    const auto& type = definition["type"];
    // The comparison is case-sensitive, so "HTTP" is refused. An explicit type skips inference,
    // and fields of the other transport are then caught by validate_server_fields.
    if (type.is_string() && (type == "stdio" || type == "http")) return type.get<std::string>();
    return McpInvalid{"type must be either 'stdio' or 'http'."};
  }
  bool has_stdio = std::any_of(STDIO_FIELDS.begin(), STDIO_FIELDS.end(), [&](auto& f) { return definition.contains(f); });
  bool has_http = std::any_of(HTTP_FIELDS.begin(), HTTP_FIELDS.end(), [&](auto& f) { return definition.contains(f); });
  // Inference needs fields from exactly one side. {"command", "url"} sets both flags and {} sets
  // neither; in both cases the flags are equal and the transport stays undecided.
  if (has_stdio != has_http) return std::string(has_stdio ? "stdio" : "http");
  return McpInvalid{"transport is ambiguous or cannot be inferred; set type explicitly."};
}

std::optional<McpInvalid> validate_server_fields(const Json& definition, const std::string& transport,
                                              const std::set<std::string>& allowed) {
  std::vector<std::string> unsupported;
  // "type" and "read_only" are valid for either transport. With transport http, a definition
  // holding "url" and "args" is refused with "args" named.
  for (const auto& [key, _] : definition.items())
    if (key != "type" && key != READ_ONLY_FIELD && !allowed.count(key)) unsupported.push_back(key);
  if (unsupported.empty()) return std::nullopt;
  return McpInvalid{"unsupported field(s) for " + transport + ": " + mcp_sorted_names(unsupported) + "."};
}

// JSON keys are always strings here, so only the values need checking.
std::optional<McpInvalid> string_mapping(const Json& value, const std::string& field) {
  if (!value.is_object()) return McpInvalid{"'" + field + "' must be an object of strings."};
  // An empty object has no value to fail on and passes, which the defaults for absent fields rely
  // on.
  for (const auto& [_, v] : value.items())
    if (!v.is_string()) return McpInvalid{"'" + field + "' must contain only string keys and values."};
  return std::nullopt;
}

// Spelled-out ASCII ranges keep the result independent of the locale, unlike std::isalpha.
// variable_entries uses the same two helpers, so both agree on what a name is.
bool mcp_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool mcp_name_char(char c) { return mcp_name_start(c) || (c >= '0' && c <= '9'); }

// Replaces each ${NAME} (NAME: an ASCII letter or underscore, then letters, digits, underscores)
// by the variable's value, in one left-to-right pass; a substituted value is never rescanned.
std::variant<std::string, McpInvalid> substitute_variables(const std::string& value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    // For "Bearer ${TOK}" the match is at i = 7, j stops at the brace at 12, the name is the 3
    // characters from 9, and i continues at 13. Anything that does not fit, such as "${1}" or an
    // unclosed "${A", is copied unchanged character by character.
    if (value.compare(i, 2, "${") == 0 && i + 2 < value.size() && mcp_name_start(value[i + 2])) {
      std::size_t j = i + 3;
      while (j < value.size() && mcp_name_char(value[j])) ++j;
      if (j < value.size() && value[j] == '}') {
        std::string name = value.substr(i + 2, j - i - 2);
        const char* env = std::getenv(name.c_str());
        // Only an unset variable is an error; one set to the empty string is replaced by nothing.
        if (!env) return McpInvalid{"environment variable '" + name + "' is not set."};
        out += env;
        i = j + 1;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

// Expects string values, as string_mapping ensures, because get throws on other types. Names are
// copied without substitution, and the first failing value ends the work.
std::variant<Json, McpInvalid> substitute_mapping(const Json& values) {
  Json out = Json::object();
  for (const auto& [name, v] : values.items()) {
    auto replaced = substitute_variables(v.get<std::string>());
    if (auto* bad = std::get_if<McpInvalid>(&replaced)) return *bad;
    out[name] = std::get<std::string>(replaced);
  }
  return out;
}

std::variant<Json, McpInvalid> normalize_stdio(const Json& definition) {
  // Looking up a missing key with operator[] on a const Json is not allowed, so contains has to
  // come first here and in the lookups below.
  if (!definition.contains("command") || !definition["command"].is_string() ||
      mcp_is_blank(definition["command"].get<std::string>()))
    return McpInvalid{"'command' must be a non-empty string."};
  // Absent optional fields become empty containers, so a stdio record has "args" and "env" in
  // every case and readers need not test for them.
  Json args = definition.contains("args") ? definition["args"] : Json::array();
  if (!args.is_array() || !std::all_of(args.begin(), args.end(), [](const Json& a) { return a.is_string(); }))
    return McpInvalid{"'args' must be a list of strings."};
  Json env = definition.contains("env") ? definition["env"] : Json::object();
  if (auto bad = string_mapping(env, "env")) return *bad;
  // "${VAR}" values stay as written until the user trusts the definition.
  return Json{{"type", "stdio"}, {"command", definition["command"]}, {"args", args}, {"env", env}};
}

std::variant<Json, McpInvalid> normalize_http(const Json& definition) {
  if (!definition.contains("url") || !definition["url"].is_string() ||
      !is_http_url(definition["url"].get<std::string>()))
    return McpInvalid{"'url' must be a valid HTTP or HTTPS URL."};
  Json headers = definition.contains("headers") ? definition["headers"] : Json::object();
  if (auto bad = string_mapping(headers, "headers")) return *bad;
  for (const auto& [name, _] : headers.items())
    if (mcp_is_blank(name)) return McpInvalid{"'headers' keys must be non-empty strings."};
  return Json{{"type", "http"}, {"url", definition["url"]}, {"headers", headers}};
}

std::variant<Json, McpInvalid> normalize_server(const std::string& server_name, const Json& definition) {
  if (mcp_is_blank(server_name)) return McpInvalid{"server names must be non-empty strings."};
  // Must precede the steps below, which look up fields by key; value() throws on anything but an
  // object.
  if (!definition.is_object()) return McpInvalid{"the definition must be an object."};
  auto transport = server_transport(definition);
  if (auto* bad = std::get_if<McpInvalid>(&transport)) return *bad;
  const auto& type = std::get<std::string>(transport);
  if (auto bad = validate_server_fields(definition, type, type == "stdio" ? STDIO_FIELDS : HTTP_FIELDS)) return *bad;
  if (definition.contains(READ_ONLY_FIELD) && !definition[READ_ONLY_FIELD].is_boolean())
    return McpInvalid{"'read_only' must be true or false."};
  auto normalized = type == "stdio" ? normalize_stdio(definition) : normalize_http(definition);
  // The flag is stored only when true, so a record without it means false. The boolean check above
  // must come first, since value() throws on a value of another type.
  if (auto* record = std::get_if<Json>(&normalized); record && definition.value(READ_ONLY_FIELD, false))
    (*record)[READ_ONLY_FIELD] = true;
  return normalized;
}

// Keys sorted at every level, so the fingerprint does not depend on the order in the file.
Json sorted_keys_json(const Json& v) {
  // ordered_json keeps insertion order, so inserting the keys sorted fixes the dumped text:
  // {"b":1,"a":2} and {"a":2,"b":1} both give {"a":2,"b":1}.
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_keys_json(v[k]);
    return out;
  }
  // Elements keep their order because it carries meaning: swapping two entries of "args" gives a
  // different fingerprint.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_keys_json(e));
    return out;
  }
  return v;
}

// True for empty input as well, so the caller tests for an empty port first.
bool mcp_all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string quoted_name(std::string_view name) { return pytext::py_repr(name); }

Json expand_mcp_definition(const Json& record) {
  Json out = record;
  for (const char* field : {"env", "headers"}) {
    // A normalised record has only one of the two fields, "env" for stdio or "headers" for http,
    // so the other is skipped. "command", "args" and "url" are never expanded.
    if (!out.contains(field) || !out[field].is_object()) continue;
    auto substituted = substitute_mapping(out[field]);
    if (auto* bad = std::get_if<McpInvalid>(&substituted)) throw std::invalid_argument(bad->reason);
    out[field] = std::get<Json>(std::move(substituted));
  }
  return out;
}

std::vector<std::string> variable_entries(const Json& record, std::string_view field) {
  std::vector<std::string> names;
  const std::string key(field);
  if (!record.is_object() || !record.contains(key) || !record[key].is_object()) return names;
  for (const auto& [name, value] : record[key].items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    // The same references the substitution replaces: ${NAME} with a closing brace.
    for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
      // The search resumes two characters on, so in "${1} ${A}" the first candidate is passed over
      // and the second is still found.
      if (at + 2 >= text.size() || !mcp_name_start(text[at + 2])) continue;
      std::size_t end = at + 3;
      while (end < text.size() && mcp_name_char(text[end])) ++end;
      if (end < text.size() && text[end] == '}') {
        names.push_back(name);
        // One reference is enough; stopping here lists each entry once however many it holds.
        break;
      }
    }
  }
  return names;
}

bool is_http_url(std::string_view url) {
  // scheme ":" "//" authority [path-abempty] ["?" query] ["#" fragment]  (RFC 3986)
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto scheme = url.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!is_alpha(scheme[0])) return false;
  for (char c : scheme)
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https") return false;
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is cut off at the last "@": "u:p@host:80" leaves "host:80", which splits into
  // host "host" and port "80".
  auto hostinfo = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  std::string_view host, port;
  auto open = hostinfo.find('[');
  auto close = hostinfo.find(']');
  if ((open == std::string_view::npos) != (close == std::string_view::npos)) return false;  // unbalanced
  if (open != std::string_view::npos) {
    if (open != 0 || close < open) return false;
    // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and what follows the
    // bracket gives port "8080".
    host = hostinfo.substr(1, close - 1);
    auto after = hostinfo.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    std::string literal(host);
    in6_addr address;
    // The zone suffix is removed before inet_pton parses the address: "fe80::1%eth0" is checked as
    // "fe80::1".
    if (literal.find('%') != std::string::npos) literal = literal.substr(0, literal.find('%'));  // zone id
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves an empty
    // host.
    auto c = hostinfo.find(':');
    host = hostinfo.substr(0, c);
    if (c != std::string_view::npos) port = hostinfo.substr(c + 1);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    // The limit of five digits is checked before std::stol so the conversion cannot overflow;
    // 65535 then passes and 65536 fails.
    if (!mcp_all_digits(port) || port.size() > 5) return false;
    if (std::stol(std::string(port)) > 65535) return false;
  }
  return true;
}

McpSettings parse_mcp_settings(std::string_view config_text) {
  Json config;
  try {
    config = pyjson::loads(config_text);
  } catch (const pyjson::ReadError&) {
    return mcp_whole_file_failure(READ_FAILURE);
  } catch (const pyjson::ParseError&) {
    return mcp_whole_file_failure(MALFORMED_JSON);
  }
  if (!config.is_object()) return mcp_whole_file_failure(ROOT_NOT_OBJECT);
  // A missing "mcpServers" counts as an empty object: no servers and no failure.
  Json servers = config.contains("mcpServers") ? config["mcpServers"] : Json::object();
  if (!servers.is_object()) return mcp_whole_file_failure(SERVERS_NOT_OBJECT);

  McpSettings result;
  result.diagnostics = unknown_root_fields(config);
  for (const auto& [name, definition] : servers.items()) {
    auto normalized = normalize_server(name, definition);
    if (auto* bad = std::get_if<McpInvalid>(&normalized)) {
      result.diagnostics.push_back("MCP server " + quoted_name(name) + " is invalid: " + bad->reason);
      continue;
    }
    result.servers[name] = std::get<Json>(std::move(normalized));
    // Hashes the definition rather than the normalised record, so adding "read_only": false
    // changes the fingerprint although the record stays the same. Invalid servers never get one.
    result.fingerprints[name] = platform::file_hash::sha256_hex(pyjson::dumps_compact(sorted_keys_json(definition)));
  }
  return result;
}

McpSettings load_mcp_settings(const std::filesystem::path& project_root) {
  namespace fs = std::filesystem;
  const fs::path path = project_root / fs::path(std::string(MCP_CONFIG_LOCATION));
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  // A missing path is recognised whether or not ec is set along with it.
  if (ec || !fs::exists(status)) {
    // Missing (the folder included): no servers, no diagnostics. Anything else is unreadable.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return mcp_whole_file_failure(READ_FAILURE);
  }
  // A link must stay inside the project; a link that leads out is not read.
  auto root = fs::weakly_canonical(project_root, ec);
  auto target = fs::weakly_canonical(path, ec);
  if (ec) return mcp_whole_file_failure(READ_FAILURE);
  // Both paths are resolved first, so a project root that is itself reached through a link still
  // matches. With root /p, /p/.zembra/mcp.json gives ".zembra/mcp.json" and /p2/x gives "../p2/x";
  // a plain prefix test would let the second through.
  auto rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return mcp_whole_file_failure(READ_FAILURE);
  std::string bytes;
  try {
    bytes = pytext::read_file(target, MCP_CONFIG_MAX_BYTES);
  } catch (const pytext::FileError& e) {
    // A file that vanished after the status check is treated like one that was never there.
    if (e.code() == std::errc::no_such_file_or_directory) return {};
    return mcp_whole_file_failure(READ_FAILURE);
  }
  return parse_mcp_settings(bytes);
}

}  // namespace zembra::config
