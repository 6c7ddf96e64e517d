/*
 * Answers a list of paths with a JSON object that maps each one to its stored record. Entries
 * first become text keys, the string entries are fetched in one awaited loader call, and the
 * answer is then built in request order. A malformed list and a failing load end in the same
 * handler, which logs the cause and returns one fixed text.
 */
#include "ai/tools/digest_lookup.hpp"

#include <stdexcept>
#include <unordered_set>

#include "foundation/logger.hpp"
#include "index/digest_loader.hpp"
#include "platform/text/pyjson.hpp"

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> log() { return logger::get("ai.tools.digest_lookup"); }

// The key under which a requested entry is answered; only texts can name a stored file.
std::string key_of(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  // A number or boolean is keyed by its JSON text, so 3 is answered under "3".
  if (entry.is_number() || entry.is_boolean()) return entry.dump();
  throw std::invalid_argument("unhashable type: '" + pyjson::py_type_name(entry) + "'");
}

}  // namespace

rt::awaitable<std::string> digest_lookup(Json filepaths) {
  log()->info("[TOOL] digest_lookup({})", filepaths.dump());
  try {
    if (!filepaths.is_array()) throw std::invalid_argument("'" + pyjson::py_type_name(filepaths) + "' object is not iterable");
    std::vector<std::string> keys;
    std::vector<std::string> paths;
    for (const auto& entry : filepaths) {
      // `keys` gets every entry and `paths` only the strings, so keys[i] stays aligned with
      // filepaths[i] for the loop below.
      keys.push_back(key_of(entry));
      if (entry.is_string()) paths.push_back(keys.back());
    }
    auto stored_summaries = co_await digest_loader::digest_loader(std::move(paths));
    Json results = Json::object();
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Repeats are skipped: ["a", "b", "a"] gives the keys "a" and "b".
      if (!seen.insert(keys[i]).second) continue;
      // A non-string entry is not looked up, even if its text equals a stored path.
      auto it = filepaths[i].is_string() ? stored_summaries.find(keys[i]) : stored_summaries.end();
      results[keys[i]] = it == stored_summaries.end() ? Json(NO_SUMMARY_FOUND) : it->second;
    }
    pyjson::DumpOptions options;
    options.ensure_ascii = false;
    co_return pyjson::dumps(results, options);
  } catch (const std::exception& e) {
    log()->error("[TOOL]: digest_lookup : {}\n{}", DIGEST_LOOKUP_ERROR, e.what());
  }
  co_return std::string(DIGEST_LOOKUP_ERROR);
}

rt::awaitable<std::string> digest_lookup_tool(const ToolCallContext&, const Json& args) {
  // A missing argument becomes null, which digest_lookup refuses as not iterable, so the model
  // gets the error text rather than an exception.
  Json filepaths = args.is_object() && args.contains("filepaths") ? args["filepaths"] : Json(nullptr);
  co_return co_await digest_lookup(std::move(filepaths));
}

}  // namespace zembra::ai::tools
