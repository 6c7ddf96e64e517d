/*
 * Reads one resource from a configured MCP server and returns its contents as JSON text. The URI
 * is checked before any server is contacted; then the session is fetched, the read runs under a
 * deadline, and serialize_content reduces each content item to a small record. Failures become
 * reply texts, with a server that is not configured told apart from the rest.
 */
#include "ai/tools/mcp_resource_view.hpp"

#include "ai/tools/mcp_resource_kit.hpp"
#include "foundation/env.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::ai::tools {

using Json = nlohmann::ordered_json;

namespace mcp_resource_view_detail {

// An item yields one payload member: text if it is a string, even an empty one, otherwise the
// blob, otherwise a note in "content". The note keeps an unsupported item visible in the reply
// instead of leaving a record without payload.
Json serialize_content(const Json& content) {
  Json record = Json::object();
  Json uri = response_field(content, {"uri"});
  if (!uri.is_null()) record["uri"] = uri;
  Json mime = response_field(content, {"mimeType", "mime_type"});
  if (!mime.is_null()) record["mimeType"] = mime;
  Json text = response_field(content, {"text"});
  Json blob = response_field(content, {"blob"});
  if (text.is_string())
    record["text"] = text;
  else if (blob.is_string())
    record["blob_base64"] = blob;  // the protocol carries blobs as base64 text already
  else
    record["content"] = "No supported text or binary payload was returned.";
  return record;
}

}  // namespace mcp_resource_view_detail


rt::awaitable<std::string> mcp_resource_view(Json server, Json uri) {
  logger::get("mcp_resource_view")
      ->info("[TOOL] mcp_resource_view('{}')", server.is_string() ? server.get<std::string>() : server.dump());
  // Just the test uses a stripped copy; the request below sends the URI exactly as it was given.
  if (!uri.is_string() || pytext::py_strip(uri.get<std::string>()).empty())
    co_return "A non-empty resource URI is required.";
  try {
    McpSessionPtr session = co_await configured_mcp_session(server);
    const std::string request_uri = uri.get<std::string>();
    // The lambda holds its own copies of the session pointer and the URI for the read. The time
    // limit applies to this read, not to the opening of the session above.
    Json result = co_await run_with_deadline<Json>([session, request_uri]() { return session->read_resource(request_uri); },
                                                   std::chrono::seconds(env::MCP_TIMEOUT_SECONDS));
    Json contents = response_field(result, {"contents"});
    if (!contents.is_array()) co_return "MCP server returned an invalid resource response.";
    Json records = Json::array();
    for (const auto& content : contents) records.push_back(mcp_resource_view_detail::serialize_content(content));
    Json reply = Json::object();
    reply["contents"] = std::move(records);
    pyjson::DumpOptions options;
    options.ensure_ascii = false;
    co_return pyjson::dumps(reply, options);
  } catch (const UnconfiguredMCPServerError&) {
    // This handler has to stand before the general one, because the class derives from
    // std::exception and would be caught there with the vaguer reply.
    co_return "MCP server is not configured.";
  } catch (const std::exception&) {
  }
  co_return "Unable to read the requested MCP resource.";
}

}  // namespace zembra::ai::tools
