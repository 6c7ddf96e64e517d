/*
 * Hashes a catalogued-model record by folding its fields, in declaration order, into one seed, so
 * that records that compare equal hash equal.
 */
#include "foundation/enums.hpp"

namespace {

template <typename T>
void mix(std::size_t& seed, const T& value) {
  // The shifted copies of the seed make order count, so equal values in two fields don't simply
  // cancel.
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t std::hash<zembra::LlmModelTable>::operator()(const zembra::LlmModelTable& t) const noexcept {
  std::size_t seed = 0;
  mix(seed, t.id);
  mix(seed, t.family);
  mix(seed, t.reasoning);
  mix(seed, t.temperature);
  mix(seed, t.replica_of);
  mix(seed, t.openai_reasoning_effort);
  mix(seed, t.openai_verbosity);
  mix(seed, t.openai_service_tier);
  mix(seed, t.gemini_thinking_budget);
  mix(seed, t.gemini_thinking_level);
  mix(seed, t.gemini_service_tier);
  mix(seed, t.openrouter_provider);
  mix(seed, t.context_size);
  return seed;
}
