/*
 * Sends one prompt down an ordered list of models and returns the first reply that passes
 * validation. model_call builds the context shared by all attempts and opens an MCP tool scope
 * around model_call_worker, which walks the candidates. A candidate that fits goes through
 * invoke_with_retry, which handles a payment refusal, and then invoke_llm, which picks the
 * provider by family. Errors travel back up as exceptions, and the worker decides there whether to
 * move on or stop. The tool and final-reply sessions in the shared context are restarted before
 * each send.
 */
#include "ai/model_call.hpp"

#include "index/codebase.hpp"

#include <cmath>
#include <deque>

#include "account/analytics.hpp"
#include "account/balance.hpp"
#include "account/firebase.hpp"
#include "ai/final_reply_check.hpp"
#include "ai/gemini.hpp"
#include "ai/generic.hpp"
#include "ai/llm.hpp"
#include "ai/mcp_bridge_seam.hpp"
#include "ai/openai.hpp"
#include "ai/tool_dispatch.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/web/http.hpp"

namespace zembra::ai {

using Json = nlohmann::ordered_json;

namespace model_call_detail {

// A size of 0 counts as unset, so the lookup moves on to the replica. Only one step is taken: a
// replica that is itself unset gives nullopt, as does a replica name that from_name can't resolve.
std::optional<std::int64_t> effective_context_size(LlmModel model) {
  auto own = model.value().context_size;
  if (own && *own != 0) return own;
  if (!model.replica_of()) return own;
  auto replica = LlmModel::from_name(*model.replica_of());
  if (!replica) return std::nullopt;
  auto size = replica->value().context_size;
  if (size && *size == 0) return std::nullopt;
  return size;
}

// HEADROOM_PERCENT is used as a fraction here, not as a whole percentage. If it were 0.25, a
// context of 1001 would give 750.75, floored to 750.
std::int64_t headroom_threshold(std::int64_t context_size) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(context_size) * (1.0 - env::HEADROOM_PERCENT)));
}

bool should_skip_for_headroom(std::int64_t tokens, LlmModel model) {
  auto ctx = effective_context_size(model);
  // An unknown context size lets the model be tried, since there is nothing to measure the prompt
  // against.
  if (!ctx) return false;
  const int percent = static_cast<int>(env::HEADROOM_PERCENT * 100);
  auto log = logger::root();
  if (tokens > *ctx) {
    log->info("Skipping model {}: prompt {} exceeds context {} (Headroom: {}%)", model.name(), tokens, *ctx, percent);
    return true;
  }
  const std::int64_t threshold = headroom_threshold(*ctx);
  // The comparison is strict, so a prompt exactly at the threshold is still sent.
  if (tokens > threshold) {
    log->info("Skipping model {}: prompt {} > threshold {} (context {}, Headroom: {}%)", model.name(), tokens,
              threshold, *ctx, percent);
    return true;
  }
  return false;
}

bool exception_is_402(const std::exception_ptr& error) {
  // The whole cause chain is searched, so a 402 wrapped in another error still triggers the
  // top-up.
  return any_in_chain(error, [](const std::exception& e) {
    const auto* status = dynamic_cast<const http::StatusError*>(&e);
    return status != nullptr && status->status() == 402;
  });
}

void enable_mcp_tool_loader(ModelParams& params) {
  // An absent tool list stays absent; only a list that is present, even an empty one, gains the
  // loader tools.
  if (!params.tools) return;
  std::vector<std::string> merged;
  // Keeps the first occurrence of a name and the order of arrival. For example, {"a",
  // "mcp_tool_fetch", "a"} becomes a, mcp_tool_fetch, mcp_tool_finder, mcp_resource_finder,
  // mcp_resource_view.
  auto add = [&](const std::string& name) {
    for (const auto& m : merged)
      if (m == name) return;
    merged.push_back(name);
  };
  for (const auto& name : *params.tools) add(name);
  for (const char* name : {"mcp_tool_finder", "mcp_resource_finder", "mcp_tool_fetch", "mcp_resource_view"}) add(name);
  params.tools = std::move(merged);
}

void validate_response_format_if_requested(const Json& replies, const ModelParams& params) {
  // An empty list passes unchecked, so a tool loop that ran out of iterations counts as an answer
  // and not as a failed candidate.
  if (params.response_format == nullptr || !replies.is_array() || replies.empty()) return;
  try {
    params.response_format->validate(replies[0]);
  } catch (const strict_record::ValidationError& e) {
    logger::root()->error("Validating the reply against the reply model {} failed: {}", params.response_format->name(),
                          e.what());
    // Rethrown so that the worker treats a malformed reply like any other failure and tries the
    // next model.
    throw;
  }
}

}  // namespace model_call_detail

namespace {

// Whether the history already ends with the prompt as a user message.
bool history_ends_with_prompt(const ModelParams& params, const std::string& prompt) {
  const Json& messages = params.messages;
  if (!messages.is_array() || messages.empty()) return false;
  const Json& last = messages.back();
  if (!last.is_object()) return false;
  auto role = last.find("role");
  auto content = last.find("content");
  // The is_string test must come before get_ref, which throws on another type. Content stored as
  // an array of parts therefore counts as no match.
  return role != last.end() && *role == "user" && content != last.end() && content->is_string() &&
         content->get_ref<const std::string&>() == prompt;
}

rt::awaitable<ProviderReply> invoke_llm(CallerContext& cc, LlmModel model, const std::string& prompt,
                                        const ModelParams& params, bool use_generic,
                                        std::optional<double> proxy_timeout, MCPAccessPolicy policy) {
  // A prompt that already closes the history is passed on unchanged; otherwise it is sanitised for
  // the chosen provider.
  const bool in_history = history_ends_with_prompt(params, prompt);
  // This flag overrides the family, so even OpenAI and Gemini models take the generic route.
  if (use_generic) {
    std::string text = in_history ? prompt : sanitise_text_for_openai(prompt);
    co_return co_await call_generic_llm(cc, model, std::move(text), params, proxy_timeout, policy);
  }
  switch (model.family()) {
    case LlmFamily::OPENAI: {
      std::string text = in_history ? prompt : sanitise_text_for_openai(prompt, model.id());
      co_return co_await call_openai_llm(cc, model, std::move(text), params, proxy_timeout, policy);
    }
    case LlmFamily::GEMINI: {
      std::string text = in_history ? prompt : sanitise_text_for_gemini(prompt);
      co_return co_await call_gemini_llm(cc, model, std::move(text), params, proxy_timeout, policy);
    }
    case LlmFamily::ANTHROPIC:
    case LlmFamily::XAI:
    case LlmFamily::QWEN:
    case LlmFamily::OPENROUTER: {
      std::string text = in_history ? prompt : sanitise_text_for_openai(prompt);
      co_return co_await call_generic_llm(cc, model, std::move(text), params, proxy_timeout, policy);
    }
  }
  // Reached only when the family matches none of the cases above. The error is not a 402, so no
  // top-up is tried and the worker goes on to the next candidate.
  const std::string message = "Unsupported LLM family: " + std::to_string(static_cast<int>(model.family()));
  logger::root()->error(message);
  throw std::invalid_argument(message);
}

rt::awaitable<bool> attempt_top_up() {
  bool ok = false;
  try {
    ok = co_await ensure_balance();
  } catch (const std::exception& e) {
    // An exception is reduced to false, so the caller has a single path for a top-up that did not
    // work.
    logger::root()->warn("ensure_balance raised an exception: {}", e.what());
    ok = false;
  }
  co_return ok;
}

// Must run before every send, the resend after a top-up included, because cc.tools outlives the
// single attempt.
void start_attempt_counters(CallerContext& cc) {
  start_tool_call_session(cc.tools);
  start_final_reply_session(cc.tools);
  // A boost that an earlier candidate's estimate switched on must not carry over to the next
  // candidate (possibly of another family) from its first request.
  if (SessionStore* s = try_get_state()) {
    auto it = s->workflow.issue.find("thinking_boost");
    if (it != s->workflow.issue.end() && it->is_boolean() && it->get<bool>()) *it = false;
  }
}

rt::awaitable<ProviderReply> invoke_with_retry(CallerContext& cc, LlmModel model, const std::string& prompt,
                                               const ModelParams& params, bool use_generic,
                                               std::optional<double> proxy_timeout, MCPAccessPolicy policy) {
  auto log = logger::root();
  log->info("Attempting LLM call with model: {} ({})", model.name(), enum_name(model.family()));
  start_attempt_counters(cc);
  // A coroutine can't co_await inside a catch handler, so the error is kept here and the top-up
  // runs after the handler has ended.
  std::exception_ptr refused;
  try {
    co_return co_await invoke_llm(cc, model, prompt, params, use_generic, proxy_timeout, policy);
  } catch (const std::exception&) {
    refused = std::current_exception();
    if (!model_call_detail::exception_is_402(refused)) throw;
  }
  log->info("Detected HTTP 402 from LLM proxy: attempting top-up");
  if (co_await attempt_top_up()) {
    log->info("Top-up succeeded; retrying LLM call once");
    start_attempt_counters(cc);
    // This send stands outside the try block, so a second 402 goes straight to the caller and
    // can't start another top-up.
    co_return co_await invoke_llm(cc, model, prompt, params, use_generic, proxy_timeout, policy);
  }
  cout("\nInsufficient balance, unable to continue.", "red");
  analytics::track_low_balance(get_state().auth.user_id);
  log->warn("Auto top-up failed; aborting due to insufficient balance");
  // The original refusal is attached as the cause. The worker recognises this type and stops,
  // instead of trying further models.
  throw InsufficientBalanceError(INSUFFICIENT_BALANCE_MESSAGE, refused);
}

rt::awaitable<Json> model_call_worker(CallerContext& cc, const std::vector<LlmModel>& models,
                                      const std::string& prompt, ModelParams model_params,
                                      std::optional<double> proxy_timeout, bool use_generic,
                                      bool enable_mcp_toolbox, MCPAccessPolicy policy, bool owns_checkpoint) {
  auto log = logger::root();
  co_await firebase::ensure_valid_token();
  if (enable_mcp_toolbox) model_call_detail::enable_mcp_tool_loader(model_params);
  std::exception_ptr last_exception;
  int failover_count = 0;
  const std::optional<std::string> user_id = get_state().auth.user_id;

  for (LlmModel candidate : models) {
    // Tokens are counted anew with each candidate's id. A skipped candidate leaves no exception
    // and doesn't raise failover_count.
    if (model_call_detail::should_skip_for_headroom(count_tokens(prompt, candidate.id()), candidate)) continue;
    std::exception_ptr failure;
    try {
      ProviderReply reply =
          co_await invoke_with_retry(cc, candidate, prompt, model_params, use_generic, proxy_timeout, policy);
      model_call_detail::validate_response_format_if_requested(reply.replies, model_params);
      co_return std::move(reply.replies);
    } catch (const ZembraAbortChat&) {
      // This handler must precede the general one, or an abort would be taken for a model failure
      // and the next candidate would run.
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    last_exception = failure;
    // Undoes the file changes of the failed attempt before another model starts. It sits after the
    // handler because it awaits.
    if (owns_checkpoint) co_await revert_to_checkpoint();
    ++failover_count;
    log->warn("LLM call with {} failed: {}", candidate.name(), error_message(failure));
    analytics::track_model_failover(user_id, Json(std::string(candidate.name())),
                                    Json(std::string(enum_name(candidate.family()))), Json(failover_count));
    // The search covers the whole chain, but the rethrow below ends the call only if the outermost
    // error is of this type. One nested deeper is swallowed and the loop continues.
    if (find_in_chain<InsufficientBalanceError>(failure) != nullptr) {
      try {
        std::rethrow_exception(failure);
      } catch (const InsufficientBalanceError&) {
        throw;
      } catch (...) {
      }
    }
  }
  log->error("All configured LLM models failed.");
  analytics::track_all_models_fail(user_id);
  // Also covers the case where every candidate was skipped and no revert has run in the loop.
  if (owns_checkpoint) co_await revert_to_checkpoint();
  // Skipped candidates don't replace the stored error: if the first model fails and the rest are
  // skipped, the first model's error is thrown.
  if (last_exception) std::rethrow_exception(last_exception);
  throw std::runtime_error("No LLM models were provided or all models failed without an explicit exception.");
}

}  // namespace

rt::awaitable<Json> model_call(std::vector<LlmModel> models, std::string prompt, ModelParams params,
                               std::optional<double> proxy_timeout, bool use_generic, bool enable_mcp_toolbox,
                               MCPAccessPolicy mcp_access_policy, ModelCallOptions options) {
  CallerContext cc;
  cc.tools.project_root = get_project_state().project_root;
  cc.tools.ignore_files = codebase::configured_ignore_files();
  cc.tools.delete_authorization = std::move(options.delete_authorization);
  cc.max_tool_calls = options.max_tool_calls.value_or(default_max_tool_calls());
  // From here to end_mcp_tool_scope, errors are caught and stored, so the scope is closed on
  // success, failure and cancellation alike.
  auto scope_token = begin_mcp_tool_scope(cc.tools);
  Json result;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    result = co_await model_call_worker(cc, models, prompt, std::move(params), proxy_timeout, use_generic,
                                        enable_mcp_toolbox, mcp_access_policy, options.owns_checkpoint);
  } catch (const rt::Cancelled&) {
    // Cancellation is kept apart from other errors and thrown afresh once the scope is closed.
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  end_mcp_tool_scope(cc.tools, std::move(scope_token));
  if (cancelled) throw rt::Cancelled{};
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace zembra::ai
