/*
 * Answers a web query through one of two model relays, trying Gemini first and OpenAI only when
 * the Gemini path throws. net_search awaits the two path coroutines in turn; each builds its
 * request, takes its relay from the pair set_search_relays last stored, and hands the reply to its
 * formatter, which turns the JSON into the result text. A reply with no usable text becomes the
 * nothing-found text and ends the search, while an exception moves control to the next path.
 * Relays must be installed before the first search, since the initial pair is empty.
 */
#include "ai/tools/net_search.hpp"

#include <stdexcept>
#include <vector>

#include "account/model_catalog.hpp"
#include "ai/gemini_relay.hpp"
#include "ai/openai_relay.hpp"
#include "foundation/logger.hpp"
#include "platform/rt.hpp"

namespace zembra::ai::tools {

namespace {

using Json = nlohmann::ordered_json;

// Handed in full to each relay, so the two paths do not share one budget: a search that falls back
// starts a second allowance of this length.
constexpr double kSearchTimeout = 60;
// The type the OpenAI Responses API publishes for its built-in web search tool.
constexpr const char* kOpenAiWebSearchType = "web_search";

auto log() { return logger::get("net_search"); }

// The static is built on the first call, with both functions empty; a path that meets an empty
// function throws, which net_search treats like any other failure of that path.
SearchRelays& relays() {
  static SearchRelays installed;
  return installed;
}

std::string nothing_found(const std::string& query) { return "Query: " + query + "\n\nNo results found."; }

// The relay hands back the provider's reply as JSON; accept both the wire's camelCase and the
// snake_case of the provider's own client types.
const Json* member(const Json& object, std::string_view snake, std::string_view camel) {
  // A JSON null counts as absent, so callers need only one null-pointer test. The pointer leads
  // into the object passed in and is good only while that object lives unchanged.
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(snake); it != object.end() && !it->is_null()) return &*it;
  if (auto it = object.find(camel); it != object.end() && !it->is_null()) return &*it;
  return nullptr;
}

bool non_empty_list(const Json* v) { return v && v->is_array() && !v->empty(); }

// The reply's text: the first candidate's text parts joined (thought parts left out).
std::string gemini_text(const Json& response, const Json& candidate) {
  // A string in the reply's own `text` field wins even when it is empty; then the parts are not
  // looked at and the caller reports nothing found.
  if (const Json* text = member(response, "text", "text"); text && text->is_string()) return text->get<std::string>();
  std::string out;
  const Json* content = member(candidate, "content", "content");
  const Json* parts = content ? member(*content, "parts", "parts") : nullptr;
  if (!parts || !parts->is_array()) return out;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (const Json* thought = member(part, "thought", "thought"); thought && thought->is_boolean() && thought->get<bool>())
      continue;
    if (const Json* t = member(part, "text", "text"); t && t->is_string()) out += t->get<std::string>();
  }
  return out;
}

asio::awaitable<std::pair<std::string, Json>> gemini_net_search(const std::string& query) {
  const LlmModel model = LlmModel::GEMINI_3_1_FLASH_LITE;
  Json params = Json::object();
  params["model"] = model.id();
  params["contents"] = query;
  params["config"] = Json::object();
  params["config"]["tools"] = Json::array({Json{{"google_search", Json::object()}}, Json{{"url_context", Json::object()}}});
  // Copying the std::function into the coroutine frame keeps the callable alive across the
  // co_await, even when set_search_relays swaps the pair in the meantime.
  auto relay = relays().gemini;
  if (!relay) throw std::runtime_error("The Gemini relay is not available");
  auto [reply, usage] = co_await relay(std::move(params), kSearchTimeout, std::string(model.name()));
  std::string text = gemini_result_with_sources(reply, query);
  co_return std::pair<std::string, Json>{std::move(text), std::move(usage)};
}

asio::awaitable<std::pair<std::string, Json>> openai_net_search(const std::string& query) {
  const LlmModel model = LlmModel::GPT_6_LUNA_LOW;
  Json call_params = Json::object();
  call_params["model"] = model.id();
  call_params["input"] = query;
  call_params["tools"] = Json::array({Json{{"type", kOpenAiWebSearchType}}});
  auto relay = relays().openai;
  if (!relay) throw std::runtime_error("The OpenAI relay is not available");
  Json reply = co_await relay(std::move(call_params), kSearchTimeout, std::string(model.name()));
  // The billing record is required: a reply without it fails this path even if it holds an answer.
  if (!reply.is_object() || !reply.contains("zembra_billing"))
    throw std::runtime_error("The OpenAI relay reply has no zembra_billing record");
  Json usage = reply["zembra_billing"];
  std::string text = openai_result_with_sources(reply, query);
  co_return std::pair<std::string, Json>{std::move(text), std::move(usage)};
}

}  // namespace

SearchRelays set_search_relays(SearchRelays r) { return std::exchange(relays(), std::move(r)); }

SearchRelays backend_search_relays() {
  SearchRelays r;
  r.gemini = [](Json params, double proxy_timeout, std::string llm_model_name) -> asio::awaitable<std::pair<Json, Json>> {
    co_return co_await gemini_relay(std::move(params), proxy_timeout, std::move(llm_model_name));
  };
  r.openai = [](Json call_params, double proxy_timeout, std::string llm_model_name) -> asio::awaitable<Json> {
    co_return co_await openai_relay(std::move(call_params), proxy_timeout, std::move(llm_model_name));
  };
  return r;
}

std::string gemini_result_with_sources(const Json& response, const std::string& query) {
  const Json* candidates = member(response, "candidates", "candidates");
  if (!non_empty_list(candidates)) return nothing_found(query);
  const Json& first = candidates->front();
  const std::string text = gemini_text(response, first);
  if (text.empty()) return nothing_found(query);

  std::string result = "Query: " + query + "\n\n";
  const Json* metadata = member(first, "grounding_metadata", "groundingMetadata");
  if (!metadata || !metadata->is_object()) return result + text;
  const Json* supports = member(*metadata, "grounding_supports", "groundingSupports");
  const Json* chunks = member(*metadata, "grounding_chunks", "groundingChunks");
  // `supports` only decides whether sources are listed; its entries are not read. The links
  // themselves come from `chunks`.
  if (!non_empty_list(supports) || !non_empty_list(chunks)) return result + text;

  std::vector<std::pair<std::string, std::string>> sources;  // (title, uri) in first-seen order
  for (const auto& chunk : *chunks) {
    const Json* web = member(chunk, "web", "web");
    if (!web || !web->is_object()) continue;
    const Json* uri = member(*web, "uri", "uri");
    if (!uri || !uri->is_string() || uri->get<std::string>().empty()) continue;
    const std::string u = uri->get<std::string>();
    bool seen = false;
    // Duplicates are judged by URI alone, and the first title stays: chunks (A, u1), (B, u2), (C,
    // u1) give A and B.
    for (const auto& s : sources) seen = seen || s.second == u;
    if (seen) continue;
    const Json* title = member(*web, "title", "title");
    std::string t = title && title->is_string() && !title->get<std::string>().empty() ? title->get<std::string>()
                                                                                       : "Untitled Source";
    sources.emplace_back(std::move(t), u);
  }
  result += text;
  if (!sources.empty()) {
    result += "\n\nSources:\n";
    for (const auto& [title, uri] : sources) result += "- [" + title + "](" + uri + ")\n";
  }
  return result;
}

std::string openai_result_with_sources(const Json& response, const std::string& query) {
  const Json output = response.is_object() && response.contains("output") && response["output"].is_array()
                          ? response["output"]
                          : Json::array();
  if (output.empty()) return nothing_found(query);
  // The placeholder part has no `text`, so output without a completed message ends in the
  // nothing-found text below rather than in an exception.
  Json content = Json::array({Json::object()});
  for (const auto& item : output) {
    if (item.is_object() && item.value("type", Json()) == "message" && item.value("status", Json()) == "completed") {
      content = item.contains("content") ? item["content"] : Json::array({Json::object()});
      break;
    }
  }
  // A completed message whose content list is empty cannot be read: the path fails.
  if (!content.is_array() || content.empty()) throw std::runtime_error("The OpenAI reply message has no content");
  // Only the first part is read. Missing, null or empty text means nothing found, while text of
  // another JSON type throws and counts as a failed path.
  const Json& part = content.front();
  if (!part.is_object() || !part.contains("text") || part["text"].is_null() || part["text"] == "")
    return nothing_found(query);
  if (!part["text"].is_string()) throw std::runtime_error("The OpenAI reply text is not text");
  return "Query: " + query + "\n\n" + part["text"].get<std::string>();
}

asio::awaitable<std::string> net_search(std::string query) {
  log()->info("[TOOL] net_search('{}')", query);
  try {
    auto [text, usage] = co_await gemini_net_search(query);
    // A nothing-found text is a normal return, so it does not trigger the OpenAI attempt.
    co_return text;
  } catch (const std::exception& e) {
    log()->error("Error using Gemini for web search: {}", e.what());
  }
  // The second attempt stands after the handler because C++ does not allow co_await inside a catch
  // block.
  try {
    auto [text, usage] = co_await openai_net_search(query);
    co_return text;
  } catch (const std::exception& e) {
    log()->error("Error using OpenAI for web search: {}", e.what());
  }
  co_return "Web search failed";
}

}  // namespace zembra::ai::tools
