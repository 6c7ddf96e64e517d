/*
 * Renders shell outcomes as JSON text and wraps lists of tool schemas for function calling. Both
 * shell renderings end in the same dump call, and both wrappers build a new array and leave their
 * input unchanged.
 */
#include "ai/tools/tool_support.hpp"

#include <stdexcept>
#include <utility>

#include "platform/text/pyjson.hpp"

namespace zembra::ai::tools {

std::string process_shell_output(const Json& output) {
  if (!output.is_object()) throw std::invalid_argument("The shell run record must be a map");
  // Looked up, as callers expect, but rendered the same whatever they hold.
  (void)output.contains("timed_out");
  (void)output.contains("error");
  return pyjson::dumps_indent2(output);
}

std::string shell_error(std::string_view command, std::string_view err_msg) {
  Json record = Json::object();
  record["command"] = std::string(command);
  record["stdout"] = "";
  record["stderr"] = std::string(err_msg);
  // Null keeps a command without an exit status apart from one that returned 0.
  record["returncode"] = nullptr;
  record["error"] = true;
  return pyjson::dumps_indent2(record);
}

Json openai_shim(const Json& tool_schemas) {
  Json out = Json::array();
  for (const auto& schema : tool_schemas) {
    if (!schema.is_object()) throw std::invalid_argument("A tool schema must be a map");
    Json flat = Json::object();
    flat["type"] = "function";
    // A schema's own "type" overwrites "function" here but keeps first place: {"name": "a",
    // "type": "x"} becomes {"type": "x", "name": "a"}.
    for (const auto& [key, value] : schema.items()) flat[key] = value;
    out.push_back(std::move(flat));
  }
  return out;
}

Json generic_shim(const Json& tool_schemas) {
  Json out = Json::array();
  for (const auto& schema : tool_schemas) {
    Json nested = Json::object();
    nested["type"] = "function";
    nested["function"] = schema;
    out.push_back(std::move(nested));
  }
  return out;
}

}  // namespace zembra::ai::tools
