// Request building and the adaptation of MCP tool schemas for Gemini models: real schemas listed
// by a real MCP server (the "everything" test server, run over stdio), and hand-made hostile ones.
#include "ai/gemini.hpp"

#include <array>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/final_reply_schema.hpp"
#include "foundation/build_info.hpp"
#include "foundation/reply_models.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"

namespace zembra::ai {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using namespace gemini_detail;

// The setup script puts the server here. The one test that runs it is skipped when the file is
// absent.
const std::filesystem::path kEverythingServer =
    std::filesystem::path(ZEMBRA_DEPS_DIR) / "npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Starts the server over stdio, initialises a session and returns its tools/list result.
rt::awaitable<Json> list_everything_tools() {
  proc::Options options;
  options.argv = {"node", kEverythingServer.string(), "stdio"};
  options.stdin_mode = proc::Stdio::Pipe;
  options.stderr_mode = proc::Stdio::Null;
  proc::Process server = proc::Process::start(options);
  // MCP over stdio sends one JSON message per line, so each request ends with a newline and has
  // none inside. The notification has no id and gets no reply. The id 2 marks the reply that is
  // wanted below.
  std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"zembra-test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  co_await asio::async_write(*server.stdin_pipe(), asio::buffer(requests), asio::use_awaitable);
  // Output arrives in pieces of any size. Bytes gather here until a newline completes a message,
  // and an unfinished line waits for the next read.
  std::string buffer;
  std::array<char, 8192> chunk{};
  Json result;
  while (result.is_null()) {
    asio::error_code ec;
    std::size_t n = co_await server.stdout_pipe()->async_read_some(asio::buffer(chunk),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
    // When the output ends or fails early, the result stays null, and the caller reports that
    // through its is_object check.
    if (ec) break;
    buffer.append(chunk.data(), n);
    for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      // With exceptions turned off, a line that is not JSON gives a discarded value. The is_object
      // test below passes over it.
      Json message = Json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      // Replies to other requests and notifications are ignored. An error reply to request 2 has
      // no "result", so the value stays null and reading goes on.
      if (message.is_object() && message.value("id", Json()) == 2) result = message.value("result", Json());
    }
  }
  // The input is closed first and the process then ended and awaited, so the server does not
  // outlive this call.
  server.close_stdin();
  co_await server.terminate();
  co_return result;
}

// An MCP tool as the bridge offers it to a Gemini model: the server's input schema under
// "arguments", beside the model's rationale.
Json mcp_declaration(const std::string& alias, const Json& input_schema) {
  // The server's schema ends up one level down under "arguments", which is why the places in the
  // error messages below begin with "parameters.arguments".
  Json properties = Json::object();
  properties["rationale"] = Json{{"type", "string"}, {"description", "Why the tool is called."}};
  properties["arguments"] = input_schema;
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = Json::array({"rationale", "arguments"});
  Json d = Json::object();
  d["name"] = alias;
  d["description"] = "An MCP tool.";
  d["parameters"] = std::move(parameters);
  return d;
}

// Every schema keyword of an adapted node (not property names) is one Gemini accepts.
void expect_gemini_subset(const Json& node, const std::string& path) {
  // A closed list, so a keyword that slips through adaptation fails here even if nobody thought of
  // it beforehand.
  static const std::set<std::string> allowed = {
      "type",     "description", "properties", "required",  "items",     "enum",          "format",
      "nullable", "minimum",     "maximum",    "minLength", "maxLength", "minItems",      "maxItems",
      "minProperties", "maxProperties", "pattern", "propertyOrdering"};
  ASSERT_TRUE(node.is_object()) << path;
  for (const auto& [key, value] : node.items()) {
    EXPECT_TRUE(allowed.count(key)) << key << " at " << path;
    // The keys inside "properties" are names chosen by the server and are not checked against the
    // list. A property called "title" is fine, while the keyword "title" is not. Only the schemas
    // behind the names are visited.
    if (key == "properties")
      for (const auto& [name, schema] : value.items()) expect_gemini_subset(schema, path + "." + name);
    if (key == "items") expect_gemini_subset(value, path + ".items");
  }
}

TEST(GeminiSchemaAdaptation, EveryToolOfARealMcpServerIsAdaptedIntoTheGeminiSubset) {
  if (!std::filesystem::exists(kEverythingServer)) GTEST_SKIP() << "scripts/setup.sh has not fetched " << kEverythingServer;
  const Json listed = rt::run_until_complete(list_everything_tools());
  ASSERT_TRUE(listed.is_object() && listed["tools"].is_array()) << listed.dump();
  ASSERT_GE(listed["tools"].size(), 5u);
  // Counts properties whose schema has a "default", a keyword outside the accepted list. At least
  // one is needed, or the test could pass without adaptation having had anything to remove.
  std::size_t with_dropped_annotations = 0;
  for (const auto& tool : listed["tools"]) {
    const std::string alias = "mcp__everything__" + tool["name"].get<std::string>();
    const Json declaration = mcp_declaration(alias, tool["inputSchema"]);
    // Compared after the call, to show that adapting does not alter the declaration it was given.
    const Json before = declaration;
    Json adapted;
    ASSERT_NO_THROW(adapted = adapt_mcp_function_schema(declaration)) << alias;
    EXPECT_EQ(declaration, before) << alias;
    EXPECT_EQ(adapted["name"], alias);
    expect_gemini_subset(adapted["parameters"], "parameters");
    const Json& arguments = adapted["parameters"]["properties"]["arguments"];
    // The null default makes a tool without "required" compare equal on both sides, so the list
    // may be neither lost nor invented.
    EXPECT_EQ(arguments.value("required", Json()), tool["inputSchema"].value("required", Json())) << alias;
    // Property names, descriptions and bounds survive.
    for (const auto& [name, schema] : tool["inputSchema"]["properties"].items()) {
      ASSERT_TRUE(arguments["properties"].contains(name)) << alias << "." << name;
      for (const char* kept : {"type", "description", "enum", "minimum", "maximum", "format"}) {
        // Checks only what the server's schema has. A keyword missing there is not demanded of the
        // adapted one.
        if (schema.contains(kept)) {
          EXPECT_EQ(arguments["properties"][name][kept], schema[kept]) << alias << "." << name;
        }
      }
      if (schema.contains("default")) ++with_dropped_annotations;
    }
  }
  EXPECT_GT(with_dropped_annotations, 0u);  // the server's schemas do carry annotations to drop
}

struct BadSchemaCase {
  const char* label;
  const char* arguments;  // the server's input schema
  bool type_error;        // std::invalid_argument, else std::domain_error
  const char* message;
};

TEST(GeminiSchemaAdaptation, HostileSchemasAreRefusedNamingTheToolTheFeatureAndThePlace) {
  // Places are built from property names, with ".items" for array elements: a "const" in the items
  // of tags is reported at parameters.arguments.tags.items. A "$ref" is refused where it is met,
  // so the cycle is never followed. A type list is printed in Python style with single quotes. The
  // last case has two unsupported keywords and shows that the first in stored order is the one
  // named.
  const BadSchemaCase cases[] = {
      {"$ref cycle", R"({"type": "object", "properties": {"node": {"$ref": "#/$defs/node"}},
          "$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}}}}})",
       false, "MCP tool 'mcp__s__t' cannot be declared for Gemini: unsupported schema feature '$ref' at 'parameters.arguments.node'."},
      {"anyOf with null", R"({"type": "object", "properties": {"when": {"anyOf": [{"type": "string"}, {"type": "null"}]}}})",
       false, "MCP tool 'mcp__s__t' cannot be declared for Gemini: unsupported schema feature 'anyOf' at 'parameters.arguments.when'."},
      {"additionalProperties map", R"({"type": "object", "properties": {"env": {"type": "object", "additionalProperties": {"type": "string"}}}})",
       false, "MCP tool 'mcp__s__t' cannot be declared for Gemini: unsupported schema feature 'additionalProperties' at 'parameters.arguments.env'."},
      {"closed top object", R"({"type": "object", "properties": {}, "additionalProperties": false})",
       false, "MCP tool 'mcp__s__t' cannot be declared for Gemini: unsupported schema feature 'additionalProperties' at 'parameters.arguments'."},
      {"type list", R"({"type": "object", "properties": {"n": {"type": ["integer", "null"]}}})",
       false, "MCP tool 'mcp__s__t' has unsupported Gemini schema type '['integer', 'null']' at 'parameters.arguments.n'."},
      {"unknown type", R"({"type": "object", "properties": {"n": {"type": "int"}}})",
       false, "MCP tool 'mcp__s__t' has unsupported Gemini schema type 'int' at 'parameters.arguments.n'."},
      {"boolean schema", R"({"type": "object", "properties": {"anything": true}})",
       true, "MCP tool 'mcp__s__t' has an invalid schema at 'parameters.arguments.anything'."},
      {"tuple items", R"({"type": "object", "properties": {"pair": {"type": "array", "items": [{"type": "string"}, {"type": "number"}]}}})",
       true, "MCP tool 'mcp__s__t' has invalid array items at 'parameters.arguments.pair'."},
      {"item feature", R"({"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "string", "const": "x"}}}})",
       false, "MCP tool 'mcp__s__t' cannot be declared for Gemini: unsupported schema feature 'const' at 'parameters.arguments.tags.items'."},
      {"properties list", R"({"type": "object", "properties": ["a", "b"]})",
       true, "MCP tool 'mcp__s__t' has invalid properties at 'parameters.arguments'."},
      {"first of two in stored order", R"({"type": "object", "oneOf": [], "not": {}})",
       false, "MCP tool 'mcp__s__t' cannot be declared for Gemini: unsupported schema feature 'oneOf' at 'parameters.arguments'."},
  };
  for (const auto& c : cases) {
    const Json declaration = mcp_declaration("mcp__s__t", Json::parse(c.arguments));
    const Json before = declaration;
    try {
      adapt_mcp_function_schema(declaration);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const std::invalid_argument& e) {
      // A schema, an items entry or a properties entry that is not a map gives invalid_argument.
      // An unsupported keyword or type gives domain_error. Neither class derives from the other,
      // so the order of the two handlers does not matter.
      EXPECT_TRUE(c.type_error) << c.label;
      EXPECT_STREQ(e.what(), c.message) << c.label;
    } catch (const std::domain_error& e) {
      EXPECT_FALSE(c.type_error) << c.label;
      EXPECT_STREQ(e.what(), c.message) << c.label;
    }
    // The input must stay unchanged after a refusal too, not only after a success.
    EXPECT_EQ(declaration, before) << c.label;
  }
}

TEST(GeminiSchemaAdaptation, DeclarationLevelFailuresAndUnknownNames) {
  // A missing input schema and one that is not a map share a text. The last case has no name, so
  // the message says <unknown>, and its place is plain "parameters" because there is no
  // "arguments" level.
  const struct {
    Json declaration;
    const char* message;
  } cases[] = {
      {Json{{"name", "mcp__a__b"}, {"description", "d"}}, "MCP tool 'mcp__a__b' has no valid Gemini input schema."},
      {Json{{"name", "mcp__a__b"}, {"parameters", "object"}}, "MCP tool 'mcp__a__b' has no valid Gemini input schema."},
      {Json{{"parameters", Json{{"type", "object"}, {"allOf", Json::array()}}}},
       "MCP tool '<unknown>' cannot be declared for Gemini: unsupported schema feature 'allOf' at 'parameters'."},
  };
  for (const auto& c : cases) {
    try {
      adapt_mcp_function_schema(c.declaration);
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A declaration that is not a map at all is refused before any name or schema can be read from
  // it.
  EXPECT_THROW(adapt_mcp_function_schema(Json::array()), std::invalid_argument);
}

TEST(GeminiSchemaAdaptation, AnnotationsGoPropertyNamesStayAndTheResultSharesNothing) {
  // "title" and "default" occur here both as annotations and as property names. The annotations
  // have to go and the properties have to stay. The property "mixed" has an enum and no type, and
  // none is added for it.
  const Json declaration = mcp_declaration("mcp__s__t", Json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#", "$id": "urn:x", "title": "Args", "type": "object",
    "additionalProperties": true,
    "properties": {
      "title": {"type": "string", "title": "Title", "default": "x", "examples": ["a"], "example": "b", "description": "A title"},
      "default": {"type": "null"},
      "mixed": {"enum": ["a", 1, null, true]},
      "tags": {"type": "array", "items": {"type": "string", "minLength": 1}, "maxItems": 3}
    },
    "required": ["title"], "x-extension": 1})"));
  // Known annotations such as "$schema" and "$id" are dropped silently, but an unknown keyword is
  // refused even when it begins with "x-".
  try {
    adapt_mcp_function_schema(declaration);
    ADD_FAILURE() << "an extension keyword is not in the subset";
  } catch (const std::domain_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("unsupported schema feature 'x-extension' at 'parameters.arguments'"));
  }
  Json clean = declaration;
  // Without the one refused keyword the rest passes. "additionalProperties": true can be dropped
  // because it only states the default, whereas false was refused above.
  clean["parameters"]["properties"]["arguments"].erase("x-extension");
  const Json before = clean;
  Json adapted = adapt_mcp_function_schema(clean);
  const Json& arguments = adapted["parameters"]["properties"]["arguments"];
  EXPECT_EQ(arguments, Json::parse(R"({"type": "object",
    "properties": {
      "title": {"type": "string", "description": "A title"},
      "default": {"type": "null"},
      "mixed": {"enum": ["a", 1, null, true]},
      "tags": {"type": "array", "items": {"type": "string", "minLength": 1}, "maxItems": 3}
    },
    "required": ["title"]})"));
  // Writes deep into the result and then compares the input, which shows that no part of it is
  // shared.
  adapted["parameters"]["properties"]["arguments"]["properties"]["mixed"]["enum"].push_back("changed");
  adapted["description"] = "changed";
  EXPECT_EQ(clean, before);
}

TEST(GeminiSchemaAdaptation, ASchemaNestedWithoutEndIsRefusedNotWalked) {
  Json inner = Json{{"type", "string"}};
  // Each round makes the previous schema the items of a new array, giving 400 levels. That is
  // finite but deeper than the adapter accepts.
  for (int i = 0; i < 400; ++i) inner = Json{{"type", "array"}, {"items", std::move(inner)}};
  try {
    adapt_mcp_function_schema(mcp_declaration("mcp__s__deep", inner));
    ADD_FAILURE() << "accepted";
  } catch (const std::domain_error& e) {
    // The message is compared only as far as "arguments", so the test does not depend on the exact
    // depth at which the walk stops.
    EXPECT_THAT(e.what(), HasSubstr("MCP tool 'mcp__s__deep' has a schema nested too deeply at 'parameters.arguments"));
  }
}

TEST(GeminiRequestBuilding, SanitizeRemovesOnlyTheTopLevelKeysAndCopies) {
  // "type" and "strict" are taken from the declaration and "additionalProperties" from its
  // parameters. The nested object "o" keeps its own "additionalProperties", so the removal does
  // not go further down.
  const Json schemas = Json::parse(R"([{"type": "function", "strict": true, "name": "f", "description": "d",
    "parameters": {"type": "object", "additionalProperties": false,
                   "properties": {"o": {"type": "object", "additionalProperties": false, "properties": {}}}}}])");
  const Json before = schemas;
  EXPECT_EQ(sanitize_function_schemas(schemas), Json::parse(R"([{"name": "f", "description": "d",
    "parameters": {"type": "object",
                   "properties": {"o": {"type": "object", "additionalProperties": false, "properties": {}}}}}])"));
  EXPECT_EQ(schemas, before);
  // An entry that is not a map is refused and not skipped.
  EXPECT_THROW(sanitize_function_schemas(Json::array({"f"})), std::invalid_argument);
}

TEST(GeminiRequestBuilding, DeclarationsPutTheFinalReplyFirstCatalogOrderThenMcp) {
  const Json mcp = Json::array({mcp_declaration("mcp__s__t", Json::parse(R"({"type": "object", "title": "T", "properties": {}})"))});
  // The names are given in a mixed order on purpose. The result does not follow it: the final
  // reply comes first, then the built-in tools in catalog order, then the MCP tool.
  Json declarations = gemini_tool_declarations({"dir_listing", "mcp__s__t", "file_write", "final_reply"}, mcp, &Selections);
  std::vector<std::string> names;
  for (const auto& d : declarations) names.push_back(d["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"final_reply", "file_write", "dir_listing", "mcp__s__t"}));
  EXPECT_EQ(declarations[0], sanitize_function_schemas(Json::array({final_reply_schema(Selections, LlmFamily::GEMINI)}))[0]);
  // The missing title shows that the MCP schema went through the adaptation on its way into the
  // list.
  EXPECT_FALSE(declarations[3]["parameters"]["properties"]["arguments"].contains("title"));
  for (const auto& d : declarations) EXPECT_FALSE(d.contains("strict") || d.contains("type")) << d["name"];
  // An unknown tool name adds nothing and raises no error. The null record goes with a list that
  // does not ask for final_reply.
  EXPECT_TRUE(gemini_tool_declarations({"no_such_tool"}, Json::array(), nullptr).empty());
}

TEST(GeminiRequestBuilding, HistoryContentsAndSystemInstruction) {
  const Json messages = Json::parse(R"([{"role": "system", "content": "S1"}, {"role": "user", "content": "U1"},
    {"role": "assistant", "content": "A1"}, {"role": "system", "content": "S2"}])");
  // System messages are taken out of the conversation wherever they stand and joined by blank
  // lines, with the extra text last. The assistant's role becomes "model", and the prompt closes
  // the contents as a user entry.
  auto [contents, system] = prepare_gemini_history(messages, std::string("extra"), "P");
  EXPECT_EQ(system, std::optional<std::string>("S1\n\nS2\n\nextra"));
  EXPECT_EQ(contents, Json::parse(R"([{"role": "user", "parts": [{"text": "U1"}]}, {"role": "model", "parts": [{"text": "A1"}]},
    {"role": "user", "parts": [{"text": "P"}]}])"));

  // Absent and empty extra text are treated alike. With no system text the result is nullopt and
  // not an empty string, and a null history counts as an empty one.
  for (const auto& extra : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto [plain, none] = prepare_gemini_history(nullptr, extra, "P");
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(plain, Json::parse(R"([{"role": "user", "parts": [{"text": "P"}]}])"));
  }
  // A history that already ends with the prompt holds it once.
  auto [once, _] = prepare_gemini_history(Json::parse(R"([{"role": "user", "content": "P"}])"), std::nullopt, "P");
  EXPECT_EQ(once.size(), 1u);

  const Json first = extend_message_history(nullptr, "user", Json::array({Json{{"text", "a"}}}));
  EXPECT_EQ(first.size(), 1u);
  // The extended list is a new value, so the first still has one entry afterwards.
  const Json second = extend_message_history(first, "model", Json::array({Json{{"text", "b"}}}));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.back(), Json::parse(R"({"role": "model", "parts": [{"text": "b"}]})"));
}

TEST(GeminiRequestBuilding, GenerationConfigFromTheCatalogEntry) {
  // The plain entry sets only the thinking level. The fast one below also asks for the priority
  // service tier.
  EXPECT_EQ(gen_model_config(LlmModel::GEMINI_3_8_FLASH_HIGH), Json::parse(R"({"thinking_config": {"thinking_level": "high"}})"));
  EXPECT_EQ(gen_model_config(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST),
            Json::parse(R"({"thinking_config": {"thinking_level": "medium"}, "service_tier": "priority"})"));
}

TEST(GeminiToolNames, LongNamesAreShortenedDeterministicallyAndMapBack) {
  // Both long names come to 13 + 70 + 4 = 87 characters and differ only in their endings. Cutting
  // them at 64 would make them equal, so the shortened form has to depend on the whole name.
  const std::string base(70, 'a');
  const std::string long_a = "mcp__server__" + base + "_one";
  const std::string long_b = "mcp__server__" + base + "_two";
  const std::string short_name = "mcp__server__echo";
  EXPECT_EQ(short_tool_name(short_name), short_name);
  // Exactly 64 characters is still within the limit and stays unchanged.
  EXPECT_EQ(short_tool_name(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(short_tool_name(long_a), short_tool_name(long_a));
  EXPECT_NE(short_tool_name(long_a), short_tool_name(long_b));
  EXPECT_LE(short_tool_name(long_a).size(), 64u);
  // The beginning survives, so the server can still be recognized in the shortened name.
  EXPECT_EQ(short_tool_name(long_a).rfind("mcp__server__aaa", 0), 0u);
  // A multi-byte character at the cut stays whole.
  const std::string accented = std::string(50, 'b') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The name has 50 single bytes and eight two-byte characters, 66 bytes in all, so it has to be
  // shortened.
  const std::string cut = short_tool_name(accented);
  EXPECT_LE(cut.size(), 64u);
  // Looks at the last byte before the final underscore. A byte whose two top bits are both set
  // starts a multi-byte character, so finding one there would mean that the character was cut in
  // half.
  EXPECT_NE(static_cast<unsigned char>(cut[cut.rfind('_') - 1]) & 0xC0, 0xC0u);

  ToolNameMap names;
  // Shortening a list also records which full name belongs to each offered one. The lookups below
  // depend on this call having come first.
  Json offered = names.shorten(Json::array({Json{{"name", long_a}}, Json{{"name", long_b}}, Json{{"name", short_name}}}));
  std::set<std::string> seen;
  for (const auto& d : offered) {
    const std::string name = d["name"].get<std::string>();
    EXPECT_LE(name.size(), 64u);
    seen.insert(name);
  }
  // Three different names went in and three different names came out, so a call from the model can
  // be traced to one tool.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(names.full_name(offered[0]["name"].get<std::string>()), long_a);
  EXPECT_EQ(names.full_name(offered[1]["name"].get<std::string>()), long_b);
  // A name that needed no shortening maps to itself.
  EXPECT_EQ(names.full_name(short_name), short_name);
  EXPECT_EQ(names.offered_name(long_b), offered[1]["name"].get<std::string>());
  // A short name that happens to equal another's shortened form cannot be told apart.
  EXPECT_THROW(names.shorten(Json::array({Json{{"name", long_a}}, Json{{"name", short_tool_name(long_a)}}})),
               std::domain_error);
}

TEST(GeminiResponses, TextSkipsThoughtsAndIsNullWithoutTextParts) {
  // The first part carries text but is marked as a thought, so it is left out. The other two text
  // parts are joined across the function call between them, giving "Hello world".
  const Json response = Json::parse(R"({"candidates": [{"content": {"role": "model", "parts": [
    {"text": "thinking", "thought": true}, {"text": "Hello"}, {"function_call": {"name": "f", "args": {}}}, {"text": " world"}]}}]})");
  EXPECT_EQ(response_text(response), "Hello world");
  EXPECT_EQ(function_calls(response).size(), 1u);
  // The path through candidates, content and parts breaks off one step later in each case. The
  // text is then null and the part list empty, and nothing is thrown.
  for (const char* empty : {R"({})", R"({"candidates": []})", R"({"candidates": [{}]})", R"({"candidates": [{"content": {"role": "model"}}]})"}) {
    EXPECT_TRUE(response_text(Json::parse(empty)).is_null()) << empty;
    EXPECT_TRUE(model_parts(Json::parse(empty)).empty()) << empty;
  }
}

}  // namespace
}  // namespace zembra::ai
