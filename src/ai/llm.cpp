/*
 * Chooses candidate and boost models from the purpose tables, estimates token counts and time-outs
 * for relay requests, and books usage to the session. Input counts run from count_input_tokens or
 * InputTokenCache through count_json_texts to count_text_cached, which asks the encoding only when
 * it has no stored count. The encoding and the text counts are process-wide and guarded by
 * mutexes. InputTokenCache and the session usage have no lock of their own, so they must not be
 * used from several threads at once.
 */
#include "ai/llm.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "ai/model_table.hpp"
#include "foundation/build_info.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger::get("llm");
}

// The family whose model line a member belongs to: its own, or for an OpenRouter twin the family
// of the direct member it repeats (none for an aggregator-only model).
std::optional<LlmFamily> line_family(LlmModel model) {
  if (model.family() != LlmFamily::OPENROUTER) return model.family();
  if (!model.replica_of()) return std::nullopt;
  auto direct = LlmModel::from_name(*model.replica_of());
  if (!direct) return std::nullopt;
  return direct->family();
}

// One MAX list of any purpose is enough. get_boost_model asks this first, so a model already at
// the top level is not swapped for another.
bool serves_max_level(LlmModel model) {
  for (const auto& entry : PURPOSE_THINKING_MODEL_TABLE)
    if (const auto* list = entry.find(ThinkingLevel::MAX))
      if (std::find(list->begin(), list->end(), model) != list->end()) return true;
  return false;
}

// Text counts of long history messages are kept, because a relay recounts the whole
// conversation before each request of a tool loop.
class CountCache {
 public:
  std::optional<std::int64_t> get(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key(text));
    // The map is keyed by hash alone and does not hold the text, so the stored length serves as a
    // second check: a colliding hash with another length is a miss.
    if (it == map_.end() || it->second.first != text.size()) return std::nullopt;
    return it->second.second;
  }
  void put(std::string_view text, std::int64_t count) {
    std::lock_guard lock(mutex_);
    // Bounds the memory without tracking age: with 4096 entries held, the next put empties the map
    // first. The cost is some recounting, not a wrong result.
    if (map_.size() >= kMaxEntries) map_.clear();
    map_[key(text)] = {text.size(), count};
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  static std::size_t key(std::string_view text) { return std::hash<std::string_view>{}(text); }
  std::mutex mutex_;
  std::unordered_map<std::size_t, std::pair<std::size_t, std::int64_t>> map_;
};

CountCache& count_cache() {
  static CountCache cache;
  return cache;
}

std::int64_t count_text_cached(const tokenizer::Encoding& enc, std::string_view text) {
  constexpr std::size_t kCacheFrom = 512;
  // Short texts are cheap to count and would fill the cache, so those under 512 bytes skip it.
  if (text.size() < kCacheFrom) return static_cast<std::int64_t>(enc.count(text));
  if (auto hit = count_cache().get(text)) return *hit;
  // Counting runs outside the cache's lock. Two threads may count the same text at once, but both
  // store the same number.
  auto n = static_cast<std::int64_t>(enc.count(text));
  count_cache().put(text, n);
  return n;
}

// Sums over the values only; map keys are not counted. {"role": "user", "n": 3} gives the tokens
// of "user" plus 1 for the number.
std::int64_t count_json_texts(const tokenizer::Encoding& enc, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return count_text_cached(enc, value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::int64_t n = 0;
      for (const auto& item : value) n += count_json_texts(enc, item);
      return n;
    }
    case nlohmann::json::value_t::object: {
      std::int64_t n = 0;
      for (const auto& [key, item] : value.items()) n += count_json_texts(enc, item);
      return n;
    }
    case nlohmann::json::value_t::null:
      return 0;
    default:  // numbers and booleans: about one token each
      return 1;
  }
}

// A missing or non-numeric entry counts as 0, so a partial billing map still books the fields it
// has.
double number_or_zero(const nlohmann::ordered_json& billing, const char* key) {
  auto it = billing.find(key);
  if (it == billing.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

// NUL is valid UTF-8, so repairing the encoding does not remove it and a separate pass is needed.
std::string without_nul(std::string_view text) {
  std::string out = tokenizer::sanitize_utf8(text);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace

std::vector<LlmModel> get_model_catalog(LlmPurpose purpose, std::optional<ThinkingLevel> thinking,
                                        std::optional<LlmFamily> llm_family) {
  const PurposeEntry& entry = purpose_entry(purpose);
  const CandidateList* list = entry.find(thinking.value_or(ThinkingLevel::DEFAULT));
  // The second lookup is not checked before use, so the table must hold a DEFAULT list for each
  // purpose.
  if (!list) list = entry.find(ThinkingLevel::DEFAULT);
  std::vector<LlmModel> all(list->begin(), list->end());
  if (!llm_family) return all;

  std::vector<LlmModel> kept;
  for (LlmModel m : all) {
    // A twin's own family is OPENROUTER, so line_family is what lets a Gemini filter keep both a
    // Gemini model and its OpenRouter twin. A model found only on OpenRouter has no line family
    // and passes the OPENROUTER filter alone.
    bool keep = *llm_family == LlmFamily::OPENROUTER ? m.family() == LlmFamily::OPENROUTER
                                                     : line_family(m) == *llm_family;
    if (keep) kept.push_back(m);
  }
  if (kept.empty()) {
    log()->warn("No {} candidates for {}; using every family.", enum_value(*llm_family),
                enum_name(purpose));
    return all;
  }
  return kept;
}

// A family's entry either names one boost model, which wins, or lists twins by direct family. Each
// lookup that finds nothing returns the given model, so the caller has a usable one in every case.
LlmModel get_boost_model(LlmModel model) {
  if (serves_max_level(model)) return model;
  const BoostEntry* entry = boost_entry(model.family());
  if (!entry) return model;
  if (entry->model) return *entry->model;
  auto direct = line_family(model);
  if (!direct) return model;
  for (const auto& [family, twin] : entry->by_direct_family)
    if (family == *direct) return twin;
  return model;
}

std::shared_ptr<const tokenizer::Encoding> get_encoding_for_model(std::string_view /*model*/) {
  static std::mutex mutex;
  static std::shared_ptr<const tokenizer::Encoding> encoding;
  // Held during the load, so concurrent first callers wait and share one encoding instead of each
  // loading the table.
  std::lock_guard lock(mutex);
  if (!encoding) {
    // A failed load is not remembered: the next call tries again and reports the error again.
    encoding = tokenizer::Encoding::load(
        tokenizer::find_data_file("o200k_base.json", ZEMBRA_BUILD_DATA_DIR), "o200k_base");
  }
  return encoding;
}

std::int64_t count_tokens(std::string_view text, std::optional<std::string_view> model_id) {
  auto enc = get_encoding_for_model(model_id.value_or("gpt-4o-mini"));
  return static_cast<std::int64_t>(enc->count(text));
}

std::int64_t count_file_tokens(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string bytes;
  try {
    bytes = pytext::read_file(path, max_bytes);
  } catch (const pytext::FileError& e) {
    // Rethrown as the standard type, keeping the path and error code, so callers need not know
    // pytext's exception.
    throw std::filesystem::filesystem_error(e.what(), path, e.code());
  }
  // Read as text: "\r\n" and a lone "\r" count as "\n".
  return count_tokens(pytext::universal_newlines(std::move(bytes)));
}

// A single text gets no overhead, a list gets 4 per item: three messages whose texts hold 50
// tokens give 50 + 4 * 3 = 62.
std::int64_t count_input_tokens(const nlohmann::ordered_json& items, std::string_view model) {
  auto enc = get_encoding_for_model(model);
  if (items.is_string()) return count_text_cached(*enc, items.get_ref<const std::string&>());
  constexpr std::int64_t kPerItem = 4;  // role and framing of one message
  std::int64_t n = count_json_texts(*enc, items);
  if (items.is_array()) n += kPerItem * static_cast<std::int64_t>(items.size());
  return n;
}

// For a list this gives the same total as count_input_tokens. counts_[i] belongs to items[i] and
// total_ is their sum, so the two must change together.
std::int64_t InputTokenCache::count(const nlohmann::ordered_json& items, std::string_view model) {
  if (!items.is_array()) return count_input_tokens(items, model);
  constexpr std::int64_t kPerItem = 4;  // as count_input_tokens
  // Only another model or a shorter list resets the cache. An earlier item edited in place goes
  // unnoticed, which is why the list may only grow.
  if (model != model_ || items.size() < counts_.size()) {
    model_ = std::string(model);
    counts_.clear();
    total_ = 0;
  }
  if (counts_.size() < items.size()) {
    auto enc = get_encoding_for_model(model);
    // Starts at the first uncounted item: with 5 counts held and 7 items, only items 5 and 6 are
    // counted.
    for (std::size_t i = counts_.size(); i < items.size(); ++i) {
      std::int64_t n = count_json_texts(*enc, items[i]) + kPerItem;
      counts_.push_back(n);
      total_ += n;
    }
  }
  return total_;
}

std::int64_t count_input_tokens(const nlohmann::ordered_json& items, std::string_view model,
                                InputTokenCache* cache) {
  return cache ? cache->count(items, model) : count_input_tokens(items, model);
}

double get_timeout_for_tokens(std::int64_t count) {
  // Three minutes for small inputs, one more second per thousand tokens, at most fifteen minutes.
  constexpr double kBase = 180.0, kPerThousand = 1.0, kMax = 900.0;
  // A negative count is treated as 0. Zero tokens give 180 s, 45,500 give 225.5 rounded to 226,
  // and 720,000 or more give the 900 s limit.
  double seconds =
      kBase + kPerThousand * static_cast<double>(std::max<std::int64_t>(count, 0)) / 1000.0;
  return std::min(std::round(seconds), kMax);
}

void update_usage_if_available(const nlohmann::ordered_json& billing) {
  if (billing.is_null() || !billing.is_object() || billing.empty()) return;
  auto& usage = get_state().usage;
  // Token counts are read as doubles and rounded to whole numbers, so 12.0 adds 12. The cost is
  // added unrounded.
  usage.input_tokens += std::llround(number_or_zero(billing, "input_tokens"));
  usage.output_tokens += std::llround(number_or_zero(billing, "output_tokens"));
  usage.session_cost += number_or_zero(billing, "cost");
}

// The model id has no effect; the result equals that of sanitise_text_for_gemini.
std::string sanitise_text_for_openai(std::string_view text,
                                     std::optional<std::string_view> /*model_id*/) {
  return without_nul(text);
}

std::string sanitise_text_for_gemini(std::string_view text) {
  return without_nul(text);
}

}  // namespace zembra::ai
