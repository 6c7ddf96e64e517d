#pragma once

// The web search tool: a Gemini model with Google Search and URL context through the Gemini relay
// searches and summarises; when that fails in any way, an OpenAI model with its web search tool
// through the OpenAI relay.

#include <functional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zembra::ai::tools {

// "Query: <query>\n\n<findings>" (with a "Sources:" list on the Gemini path), the nothing-found
// text, or "Web search failed" when both paths failed. Raises nothing but cancellation.
asio::awaitable<std::string> net_search(std::string query);

// The two relay calls, as the model-calling module provides them: the Gemini relay completes with
// (reply, usage record), the OpenAI relay with the reply payload (its "zembra_billing" kept).
struct SearchRelays {
  std::function<asio::awaitable<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>>(
      nlohmann::ordered_json params, double proxy_timeout, std::string llm_model_name)>
      gemini;
  std::function<asio::awaitable<nlohmann::ordered_json>(nlohmann::ordered_json call_params, double proxy_timeout,
                                                        std::string llm_model_name)>
      openai;
};
// Installs the relays (the program at start-up, tests with stand-ins); empty members fail their
// path. Returns the previous pair.
SearchRelays set_search_relays(SearchRelays relays);
// The program's relays: the Gemini relay and the OpenAI relay of the model-calling module.
SearchRelays backend_search_relays();

// The result text of each path, from a reply.
std::string gemini_result_with_sources(const nlohmann::ordered_json& response, const std::string& query);
std::string openai_result_with_sources(const nlohmann::ordered_json& response, const std::string& query);

}  // namespace zembra::ai::tools
