/*
 * Fixes the worker limit during static initialization and finds directives by a linear,
 * case-sensitive scan of the constant tables.
 */
#include "foundation/env.hpp"

#include <algorithm>
#include <thread>

namespace zembra::env {

// The cast gives std::max two ints: 4 processors yield 10, 32 yield 32.
int max_ai_workers_for(unsigned processor_count) { return std::max(10, static_cast<int>(processor_count)); }

const int MAX_AI_WORKERS = max_ai_workers_for(std::thread::hardware_concurrency());

const DirectivePattern* find_goal_directive(std::string_view word) {
  for (const auto& d : GOAL_DIRECTIVE_REGEX)
    if (d.word == word) return &d;
  return nullptr;
}

const CliDirective* find_cli_directive(std::string_view word) {
  for (const auto& d : CLI_DIRECTIVES)
    if (d.word == word) return &d;
  return nullptr;
}

}  // namespace zembra::env
