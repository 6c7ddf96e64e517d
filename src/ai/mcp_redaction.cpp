/*
 * Hides secrets in text and JSON before they are logged, shown to the user or put into error
 * messages. JSON is walked recursively: a value under a sensitive key is replaced whole, and other
 * strings go through a list of text patterns. Both the key pattern and the list are compiled once,
 * on first use, and then shared.
 */
#include "ai/mcp_redaction.hpp"

// Must precede the header, where it selects the 8-bit variants behind the unsuffixed PCRE2 names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/text/pyjson.hpp"

namespace zembra::ai {

namespace {

using Json = McpJson;

// Owns one compiled pattern. Copying is disabled because two owners would free the same code.
class Regex {
 public:
  Regex(std::string_view pattern, uint32_t flags) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of failing the
    // match.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          flags | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad redaction pattern: " + std::string(pattern));
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool search(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                       nullptr) >= 0;
  }

  // Every non-overlapping match, left to right; `replacement` in PCRE2's "$1" syntax.
  std::string replace_all(std::string_view subject, std::string_view replacement) const {
    // The first guess, 264 bytes for a subject of 100, usually suffices. If not, PCRE2 reports the
    // needed length, and the second attempt uses it.
    PCRE2_SIZE size = subject.size() * 2 + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string out(size, '\0');
      PCRE2_SIZE length = size;
      int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) throw std::runtime_error("redaction failed");
      size = length + 1;
    }
    throw std::runtime_error("redaction failed");
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Searches anywhere in the key and ignores case, so "accessToken" and "X-Api-Key" both match.
const Regex& sensitive_key() {
  static const Regex r("(?:token|secret|password|credential|authorization|api[_-]?key|access[_-]?key)",
                       PCRE2_CASELESS);
  return r;
}

struct SecretPattern {
  SecretPattern(std::string_view pattern, std::string with) : regex(pattern, 0), replacement(std::move(with)) {}
  Regex regex;
  std::string replacement;
};

// Entries sit behind unique_ptr because a Regex can be neither copied nor moved.
const std::vector<std::unique_ptr<SecretPattern>>& secret_text_patterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<SecretPattern>> list;
    auto add = [&](std::string_view pattern, std::string replacement) {
      list.push_back(std::make_unique<SecretPattern>(pattern, std::move(replacement)));
    };
    // Must run before the name-and-value pattern below. "Authorization: Bearer abc" first loses
    // abc, then the word Bearer; the other way round, only Bearer would be replaced and abc would
    // remain.
    add(R"((?i)bearer\s+[a-z0-9._~+/-]+=*)", "Bearer [REDACTED]");
    add(R"((?i)basic\s+[a-z0-9+/]+=*)", "Basic [REDACTED]");
    add(R"((?i)(https?://)[^/@\s]+:[^/@\s]+@)", "${1}[REDACTED]@");
    // The name, separator and opening quote are kept through group 1, so the reader still sees
    // which field was hidden.
    add(R"((?i)\b((?:access[_-]?token|api[_-]?key|client[_-]?secret|password|secret|token|authorization)\s*[:=]\s*["']?)[^&\s,;"']+)",
        "${1}[REDACTED]");
    add(R"((?i)([?&](?:token|access_token|api_key|apikey|password|secret|client_secret|key)=)[^&#\s]+)",
        "${1}[REDACTED]");
    // The minimum lengths keep short ordinary words with such a prefix readable.
    add(R"(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}|xox[bpras]-[A-Za-z0-9-]{8,}|ya29\.[A-Za-z0-9_-]{8,}|AKIA[A-Z0-9]{16})\b)",
        "[REDACTED]");
    add(R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", "[REDACTED]");
    return list;
  }();
  return patterns;
}

Json sanitize_value(const Json& value, std::string_view key, int depth) {
  if (depth > pyjson::kMaxDepth) throw std::domain_error("MCP tool arguments are nested too deeply to display.");
  // Tested before the type, so an object or array under a sensitive key vanishes whole.
  if (!key.empty() && sensitive_key().search(key)) return "[REDACTED]";
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = sanitize_value(v, k, depth + 1);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Items have no key of their own, so only their content is filtered.
    for (const auto& item : value) out.push_back(sanitize_value(item, "", depth + 1));
    return out;
  }
  if (value.is_string()) return sanitize_secret_text(value.get_ref<const std::string&>());
  return value;
}

}  // namespace

Json sanitize_invocation_value(const Json& value, std::string_view key) { return sanitize_value(value, key, 0); }

std::string sanitize_secret_text(std::string_view text) {
  std::string out(text);
  // Each pattern works on the output of the one before, which makes the list order significant.
  for (const auto& pattern : secret_text_patterns()) out = pattern->regex.replace_all(out, pattern->replacement);
  return out;
}

std::string shown_text(const Json& value) {
  return sanitize_secret_text(value.is_string() ? value.get_ref<const std::string&>() : value.dump());
}

}  // namespace zembra::ai
