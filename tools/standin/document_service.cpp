// The document database: documents held in memory under the project's document root.
#include "standin.hpp"

namespace standin {

namespace {

// Splits first and decodes each piece afterwards, so an encoded slash (%2F) does not start a new
// segment. Empty pieces are kept: "a//b" gives "a", "", "b", which lets handle() refuse such
// paths.
std::vector<std::string> split_decoded(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=" a trailing slash still yields a last, empty segment, and empty input yields one
  // empty segment.
  while (start <= raw.size()) {
    std::size_t slash = raw.find('/', start);
    out.push_back(url_decode(raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start), false));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Gives an empty string when `from` is at or past the end, as for the documents root.
std::string join(const std::vector<std::string>& segments, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i > from) out += '/';
    out += segments[i];
  }
  return out;
}

// The "fields" of a write body; nullopt when the body is not {"fields": {...}} (or {}).
std::optional<Json> body_fields(const HttpRequest& request) {
  auto body = parse_json(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("fields");
  // A body without "fields" counts as an empty set, so {} writes a document with no fields.
  if (it == body->end()) return Json::object();
  if (!it->is_object()) return std::nullopt;
  return *it;
}

// `previous` is the stored document being replaced, or null for a new one. Its createTime is
// carried over, so an update changes only updateTime.
Json make_document(State& state, const std::string& path, Json fields, const Json* previous) {
  Json doc = Json::object();
  doc["name"] = state.document_name(path);
  doc["fields"] = std::move(fields);
  doc["createTime"] = previous ? (*previous)["createTime"] : Json(iso_now());
  doc["updateTime"] = iso_now();
  return doc;
}

// Checks run in a fixed order: address, token, then path depth against method. State is touched
// only after all of them pass.
HttpReply handle(State& state, Call& call) {
  const HttpRequest& request = call.request;
  // /v1/projects/<project>/databases/<database>/documents[/<path>]
  std::vector<std::string> segments = split_decoded(std::string_view(request.path).substr(1));
  // "v1/projects/p/databases/(default)/documents/users/u1" splits so that index 2 is the project,
  // 4 the database and 5 "documents"; the document path begins at index 6.
  if (segments.size() < 6 || segments[2] != state.settings.project_id || segments[4] != "(default)") {
    return google_error(404, "Unknown project or database", "NOT_FOUND");
  }
  for (std::size_t i = 6; i < segments.size(); ++i) {
    if (segments[i].empty()) return google_error(400, "Invalid document path", "INVALID_ARGUMENT");
  }
  const auto token = bearer_token(request);
  if (!token || !state.uid_of_id_token(*token)) {
    return google_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");
  }
  // Collections and documents alternate: "users" has depth 1 and is a collection, "users/u1" has
  // depth 2 and is a document.
  const std::size_t depth = segments.size() - 6;
  const std::string path = join(segments, 6);
  call.entry["document_path"] = path;

  if (request.method == "POST") {
    if (depth == 0 || depth % 2 == 0) return google_error(400, "Documents are created in a collection", "INVALID_ARGUMENT");
    auto fields = body_fields(request);
    if (!fields) return google_error(400, "Invalid JSON payload", "INVALID_ARGUMENT");
    std::string id = query_value(request, "documentId");
    if (id.empty()) id = state.new_id("doc");
    const std::string doc_path = path + "/" + id;
    // Creation does not overwrite; a chosen id that is already taken gets a 409 and the stored
    // document stays as it was.
    if (state.documents.count(doc_path) != 0) {
      return google_error(409, "Document already exists: " + state.document_name(doc_path), "ALREADY_EXISTS");
    }
    Json doc = make_document(state, doc_path, std::move(*fields), nullptr);
    state.documents[doc_path] = doc;
    return json_reply(200, doc);
  }
  if (depth == 0 || depth % 2 != 0) return google_error(400, "Not a document path", "INVALID_ARGUMENT");
  auto existing = state.documents.find(path);

  if (request.method == "GET") {
    if (existing == state.documents.end()) {
      return google_error(404, "Document \"" + state.document_name(path) + "\" not found.", "NOT_FOUND");
    }
    return json_reply(200, existing->second);
  }
  if (request.method == "DELETE") {
    // Deleting a document that does not exist succeeds with the same empty reply.
    if (existing != state.documents.end()) state.documents.erase(existing);
    return json_reply(200, Json::object());
  }
  auto fields = body_fields(request);
  if (!fields) return google_error(400, "Invalid JSON payload", "INVALID_ARGUMENT");
  // Points into the stored document, so make_document() must finish reading it before the
  // assignments below replace that document.
  const Json* previous = existing == state.documents.end() ? nullptr : &existing->second;
  if (request.method == "PUT") {
    Json doc = make_document(state, path, std::move(*fields), previous);
    state.documents[path] = doc;
    return json_reply(200, doc);
  }
  if (request.method == "PATCH") {
    std::vector<std::string> mask;
    bool has_mask = false;
    for (const auto& [k, v] : parse_query(request.query)) {
      if (k == "updateMask.fieldPaths") {
        mask.push_back(v);
        has_mask = true;
      }
    }
    Json merged = previous ? (*previous)["fields"] : Json::object();
    // Without a mask the body's fields replace the whole stored set.
    if (!has_mask) {
      merged = *fields;
    } else {
      // With a mask only the named fields change. Stored {a:1, b:2}, mask a and b, body {a:5, c:9}
      // gives {a:5}: b is masked but not sent, so it is removed, and c is sent but not masked, so
      // it is ignored.
      for (const auto& name : mask) {
        if (fields->contains(name)) {
          merged[name] = (*fields)[name];
        } else {
          merged.erase(name);
        }
      }
    }
    Json doc = make_document(state, path, std::move(merged), previous);
    state.documents[path] = doc;
    return json_reply(200, doc);
  }
  // Other methods get here only with a document path and a readable body; otherwise they have
  // already been answered with 400.
  return google_error(405, "Method not allowed", "METHOD_NOT_ALLOWED");
}

}  // namespace

void register_document_service(Router& router, State&) {
  // The tail is optional, so the bare documents root also reaches handle(), which refuses it by
  // depth.
  router.add("", R"(/v1/projects/[^/]+/databases/[^/]+/documents(/.*)?)", &handle);
}

}  // namespace standin
