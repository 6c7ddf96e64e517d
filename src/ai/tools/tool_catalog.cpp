/*
 * Builds the descriptions of the tools offered to the model, and the short progress texts that go
 * with them. A small builder turns parameter lists into JSON schemas, and the list of tools is put
 * together from it with the operating system and shell names written into the shell tools'
 * descriptions. That list is built once per process from the detected environment, and a second
 * cached list wraps each entry in a function envelope. The progress texts sit in a separate table
 * keyed by the same tool names, so a renamed tool has to change in both places.
 */
#include "ai/tools/tool_catalog.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

// One argument of a tool. The members are views, so the text behind them must outlive the call to
// schema(), which copies it into the JSON; the literals used below do.
struct Param {
  std::string_view name;
  std::string_view type;  // "string", "integer", "number", "boolean", "array"
  bool required;
  std::string_view description;
};

// Builds one tool's schema. Json is an ordered type, so keys appear in the order they are assigned
// here and parameters in the order they are listed. Parameter names must be unique: a repeated one
// would overwrite its property but be listed twice under `required`.
Json schema(std::string_view name, const std::string& description, std::vector<Param> params, bool strict) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : params) {
    Json prop = Json::object();
    prop["type"] = p.type;
    // The doubled braces make an object with one key, {"type": "string"}; with single braces the
    // two strings would become an array. Array parameters therefore always hold strings.
    if (p.type == "array") prop["items"] = Json{{"type", "string"}};
    prop["description"] = p.description;
    properties[std::string(p.name)] = std::move(prop);
    // Being optional shows only by absence from this list; the property itself carries no mark.
    // With no required parameter the list stays an empty array.
    if (p.required) required.push_back(p.name);
  }
  Json s = Json::object();
  s["name"] = name;
  s["description"] = description;
  s["parameters"] = Json::object();
  s["parameters"]["type"] = "object";
  s["parameters"]["properties"] = std::move(properties);
  s["parameters"]["required"] = std::move(required);
  // Closes the object, so an argument not declared above does not match the schema.
  s["parameters"]["additionalProperties"] = false;
  // The key is left out, not set to false, for other tools. The calls below pass true only where
  // every parameter is required, so adding an optional parameter to a strict tool means changing
  // its flag too.
  if (strict) s["strict"] = true;
  return s;
}

// Shared by both shell tools, so their `command` parameters read alike.
constexpr std::string_view COMMAND_DESCRIPTION = "The full shell command to execute as a single string (e.g., 'ls -l').";

}  // namespace

// Returns the operating system name first and the shell name second; env_os() and env_shell() rely
// on that order. Neither lookup can fail the call, as each has a fallback.
std::pair<std::string, std::string> detect_environment() {
  std::string os = "Unknown";
  struct utsname u {};
  // When uname fails, the name stays "Unknown".
  if (::uname(&u) == 0) os = u.sysname;  // "Linux", "Darwin"
  std::string shell = "sh";
  // Unset and empty both leave "sh". Otherwise only the last path component counts: /usr/bin/zsh
  // gives "zsh".
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0')
    shell = std::filesystem::path(s).filename().string();
  return {os, shell};
}

// Detected on the first call and kept for the life of the process, so the returned reference stays
// valid. The static in a function is also initialized only once when several threads call it.
const std::string& env_os() {
  static const std::string os = detect_environment().first;
  return os;
}

// Runs its own detection, separate from env_os(), and keeps the result; a later change of SHELL is
// not seen.
const std::string& env_shell() {
  static const std::string shell = detect_environment().second;
  return shell;
}

// Depends on its two arguments alone, so it can build the list for an environment other than the
// running one. tool_schemas() is the cached form for the detected one.
Json make_tool_schemas(std::string_view os, std::string_view shell) {
  // With "Linux" and "bash" this is "Linux, shell=bash", which the two shell descriptions complete
  // to "OS=Linux, shell=bash".
  const std::string env = std::string(os) + ", shell=" + std::string(shell);
  Json list = Json::array();
  list.push_back(schema(
      "digest_lookup",
      "Retrieves file summaries for each relative filepath provided. The summary will contain a short description of "
      "the file's contents. If the file contains class or function definitions, the summary will include a list of "
      "those definitions with their names and brief descriptions. Each summary will also inclu de details about any "
      "imports or dependencies the file has.",
      {{"filepaths", "array", true, "List of relative file paths for which to retrieve summaries."}}, true));
  list.push_back(schema(
      "file_view", "Retrieves the contents of a file.",
      {{"filepath", "string", true, "Relative path of the file to read."},
       {"start_line", "integer", false, "1-based starting line number for reading; defaults to 1."},
       {"end_line", "integer", false,
        "1-based ending line number (inclusive); defaults to 2000. If this exceeds the file's total lines, it reads to "
        "the end."}},
      false));
  list.push_back(schema("file_write",
                        "Writes content to a file. Creates the file if it doesn't exist (including parent directories) "
                        "and overwrites it if it does.",
                        {{"filepath", "string", true, "Relative path of the file to write to."},
                         {"contents", "string", true, "The full content to write to the file."}},
                        true));
  list.push_back(schema("file_remove", "Deletes a file at the specified relative path.",
                        {{"filepath", "string", true, "Relative path of the file to delete."}}, true));
  list.push_back(schema("pattern_replace",
                        "Finds and replaces text in a file using a regular expression. All occurences of the regex "
                        "pattern will be replaced. This tool modifies the file in place.",
                        {{"filepath", "string", true, "Relative path of the file to modify."},
                         {"regex_pattern", "string", true, "The regular expression pattern to find."},
                         {"replace_string", "string", true, "The string to replace the found pattern with."}},
                        true));
  // The text refers to file_view by name, so renaming that tool means editing this description
  // too. The optional count is why the schema is not strict.
  list.push_back(schema(
      "file_patch",
      "Replaces an exact string in a file with a new string. For precision, the `old_string` must be a literal string "
      "that uniquely identifies the target text, including surrounding lines for context. By default, it expects "
      "exactly one match. Use `expected_replacements` to handle a specific number of multiple matches. Always use the "
      "file_view tool to examine the file's current content before attempting a text replacement.",
      {{"filepath", "string", true, "Relative path of the file to modify."},
       {"old_string", "string", true,
        "The exact literal text to replace, preferably unescaped. For single replacements (default), include at least "
        "3 lines of context BEFORE and AFTER the target text, matching whitespace and indentation precisely. For "
        "multiple replacements, specify `expected_replacements` parameter. If this string is not the exact literal "
        "text (i.e. you escaped it) or does not match exactly, the tool will fail."},
       {"new_string", "string", true,
        "The exact literal text to replace `old_string` with, preferably unescaped. Provide the EXACT text. Ensure the "
        "resulting code is correct and idiomatic."},
       {"expected_replacements", "integer", false,
        "Optional. The exact number of occurrences to replace. Defaults to 1 if not specified. Use when you want to "
        "replace multiple occurrences."}},
      false));
  // Takes no reason, unlike shell_open, because this tool never asks the user and would have
  // nobody to show it to.
  list.push_back(schema("shell_guarded",
                        "Executes a shell command and returns its output. Environment: OS=" + env +
                            ". Not all commands are allowed, you will be informed if you attempt to execute a "
                            "disallowed command.",
                        {{"command", "string", true, COMMAND_DESCRIPTION}}, true));
  // The reason ends up in the approval prompt, so it is shown only when a command gets as far as
  // that question. It is required on each call because the model cannot know beforehand whether
  // the user will be asked.
  list.push_back(schema("shell_open",
                        "Executes any shell command and returns its output. Environment: OS=" + env +
                            ". Some commands may require user permission which could could be denied.",
                        {{"command", "string", true, COMMAND_DESCRIPTION},
                         {"reason", "string", true,
                          "A short note (<150 chars) informing the user about why this command needs to be executed."}},
                        true));
  // Only the URL is required. The text window is counted in Unicode characters, not bytes, so to
  // read on after a first default call the model passes start_index 10000.
  list.push_back(schema(
      "url_reader",
      "Fetch an http or https URL's content with robust text decoding, a 5 MB pre-conversion cap, optional "
      "HTML->Markdown conversion (when raw=false), in-process caching, and a 120s timeout for connecting and each "
      "read. TLS certificates are verified, so hosts with invalid certificates cannot be read. Redirects are not "
      "followed: a redirect answers with an error naming the new address, which you can fetch instead. Output always "
      "includes a metadata header followed by the content.",
      {{"url", "string", true, "URL to fetch; if missing a scheme, https:// is assumed."},
       {"raw", "boolean", false,
        "If true, return raw decoded text; if false, convert HTML to Markdown where possible; default=false."},
       {"start_index", "integer", false, "Start index as Unicode codepoints (characters); default=0"},
       {"num_chars", "integer", false,
        "Maximum number of Unicode characters to include starting from start_index; default=10000"}},
      false));
  list.push_back(schema("net_search",
                        "Performs a web search using Google Search. Returns a formatted string containing the findings "
                        "and sources.",
                        {{"query", "string", true, "The search query string."}}, true));
  list.push_back(schema("dir_listing",
                        "Lists the immediate contents of a specified directory together with short summaries of files "
                        "and folders. It is particularly useful when you need to explore the project structure or find "
                        "specific files.",
                        {{"folder_path", "string", true, "Relative path to the folder to list."},
                         {"start", "integer", false, "1-based starting index for listing entries; defaults to 1."},
                         {"end", "integer", false, "1-based ending index for listing entries; defaults to 500."}},
                        false));
  // Declared as a number, not an integer, so fractions such as 1.5 hours fit the schema.
  list.push_back(schema("dev_time_update", "Informs the system of the estimated developer time in hours",
                        {{"dev_time", "number", true, "Numeric estimate in hours."}}, true));
  list.push_back(schema("goal_launcher",
                        "Initiates a new goal process and prepopulates the input box with a proposed goal in markdown "
                        "format. This tool should be used when the user wants you to generate and start working on a "
                        "new goal.",
                        {{"goal", "string", true, "The proposed goal text in markdown format."}}, true));
  // First of two steps: the server_name and tool_name found here are the arguments of
  // mcp_tool_fetch, so those names must stay the same in both schemas and in this text.
  list.push_back(schema(
      "mcp_tool_finder",
      "Searches configured MCP tool metadata for capabilities matching a natural-language request. Returns a JSON "
      "array of registry-verified metadata entries, not tool schemas. Use the exact server_name and tool_name values "
      "from an entry with mcp_tool_fetch to inspect its schema; loading does not invoke the tool. Invocation is a "
      "separate call and may require approval.",
      {{"query", "string", true, "A natural-language description of the capability to find."}}, true));
  list.push_back(schema(
      "mcp_tool_fetch",
      "Load one exact MCP tool selected from mcp_tool_finder results. Returns its full schema and makes the "
      "server-qualified tool available for a subsequent invocation; loading does not execute the action. Invocation "
      "is a separate tool call and may require user approval.",
      {{"server_name", "string", true, "The exact MCP server name shown during discovery."},
       {"tool_name", "string", true, "The exact tool name shown for that server."}},
      true));
  list.push_back(schema(
      "mcp_resource_finder",
      "Searches configured MCP resource metadata for resources relevant to a natural-language request. Returns "
      "verified server_name and uri identifiers. Use those exact identifiers with mcp_resource_view to read a "
      "resource.",
      {{"query", "string", true, "A natural-language description of the resource to find."}}, true));
  // The argument is called `server` here but `server_name` in mcp_tool_fetch; the placeholders in
  // tool_action_map() follow each spelling.
  list.push_back(schema("mcp_resource_view",
                        "Reads a resource from the specified configured MCP server without tool-invocation approval. "
                        "Binary contents are returned as base64.",
                        {{"server", "string", true, "The exact configured MCP server name."},
                         {"uri", "string", true, "The exact resource URI returned by that server."}},
                        true));
  return list;
}

// The first call fixes the environment text for the rest of the process. Callers share one
// constant list and must copy it to change anything.
const Json& tool_schemas() {
  static const Json schemas = make_tool_schemas(env_os(), env_shell());
  return schemas;
}

// Same tools in the same order as tool_schemas(), each in the form {"type": "function",
// "function": {...}}. Building it the first time also builds that list if nothing has asked for it
// yet.
const Json& generic_tool_schemas() {
  static const Json wrapped = [] {
    Json list = Json::array();
    for (const auto& s : tool_schemas()) {
      Json w = Json::object();
      w["type"] = "function";
      w["function"] = s;  // a deep copy
      list.push_back(std::move(w));
    }
    return list;
  }();
  return wrapped;
}

// Texts are templates: the placeholders in braces are returned as they stand, for the caller to
// fill in. They are not always parameter names: {file} stands where the schemas say `filepath`,
// {folder} for `folder_path` and {cmd} for `command`, while {url} and {query} match.
const std::vector<std::pair<std::string, std::string>>& tool_action_map() {
  static const std::vector<std::pair<std::string, std::string>> map{
      {"file_remove", "deleting {file}"},
      {"file_patch", "editing {file}"},
      {"digest_lookup", "scanning codebase index"},
      {"dir_listing", "listing {folder}"},
      {"file_view", "reading {file}"},
      {"pattern_replace", "editing {file}"},
      {"shell_open", "executing `{cmd}`"},
      {"shell_guarded", "executing `{cmd}`"},
      {"url_reader", "fetching {url}"},
      {"net_search", "googling \"{query}\""},
      {"mcp_tool_finder", "searching MCP tools for \"{query}\""},
      {"mcp_resource_finder", "searching MCP resources for \"{query}\""},
      {"mcp_tool_fetch", "loading {tool_name} from {server_name}"},
      {"mcp_resource_view", "reading resource from {server}"},
      {"file_write", "writing {file}"},
  };
  return map;
}

// Searches the table in order for an exact, case-sensitive name. The pointer refers into the
// static table, so it stays valid and must not be freed.
const std::string* tool_action(std::string_view tool_name) {
  for (const auto& [name, text] : tool_action_map())
    if (name == tool_name) return &text;
  // Not only for unknown names: goal_launcher and dev_time_update have a schema but no progress
  // text, so callers must handle null for them as well.
  return nullptr;
}

}  // namespace zembra::ai::tools
