// The reader of .zembra/mcp.json: whole-file failures, per-server checks, transport inference, the
// URL rules and ${VAR} substitution.
#include "config/mcp_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/core_fixtures.hpp"

namespace zembra::config {
namespace mcp_settings_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// For text that was read but does not parse as JSON.
const std::string kMalformed = ".zembra/mcp.json contains malformed JSON.";
// For content that cannot be had as text at all; the load tests below expect the same message for
// a FIFO, a folder, a link out of the project and an oversized file.
const std::string kUnreadable = "Unable to read .zembra/mcp.json. Check file permissions and encoding.";

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct WholeFile {
  std::string name;
  std::string text;
  std::string diagnostic;
};

class McpSettingsWholeFile : public ::testing::TestWithParam<WholeFile> {};

TEST_P(McpSettingsWholeFile, GivesNoServersAndOneDiagnostic) {
  auto result = parse_mcp_settings(GetParam().text);
  EXPECT_TRUE(result.servers.empty());
  // ElementsAre with one matcher also fixes the count, so a second message about the same text
  // fails the test.
  EXPECT_THAT(result.diagnostics, ElementsAre(GetParam().diagnostic));
}

// A byte order mark is not skipped and makes the text malformed. The row that is not UTF-8 has the
// shape of valid JSON but is reported as unreadable, so the encoding is judged separately from the
// syntax. In servers_null the unknown field zzz goes unmentioned, because a bad mcpServers value
// ends the check with its own message alone.
INSTANTIATE_TEST_SUITE_P(
    Table, McpSettingsWholeFile,
    ::testing::Values(WholeFile{"empty", "", kMalformed}, WholeFile{"spaces", "   \n", kMalformed},
                      WholeFile{"bom", "\xEF\xBB\xBF{}", kMalformed}, WholeFile{"truncated", "{\"mcpServers\": {", kMalformed},
                      WholeFile{"not_utf8", "{\"a\": \"\xFF\"}", kUnreadable},
                      WholeFile{"root_array", "[]", ".zembra/mcp.json must contain a JSON object."},
                      WholeFile{"root_string", "\"x\"", ".zembra/mcp.json must contain a JSON object."},
                      WholeFile{"servers_null", "{\"mcpServers\": null, \"zzz\": 1}",
                                "The 'mcpServers' value in .zembra/mcp.json must be an object."},
                      WholeFile{"servers_array", "{\"mcpServers\": []}",
                                "The 'mcpServers' value in .zembra/mcp.json must be an object."}),
    [](const auto& info) { return info.param.name; });

// The variables the substitution cases use.
struct ScopedEnvForTable {
  // Each member sets its variable while the object lives, so a test needs just one local of this
  // type to have them in place.
  testkit::ScopedEnv a{"ZT_A", "x"};
  testkit::ScopedEnv empty{"ZT_EMPTY", ""};
  // The value looks like a reference itself, which shows whether substituted text is scanned
  // again.
  testkit::ScopedEnv ref{"ZT_REF", "${ZT_A}"};
  // Makes sure that the variable is missing, whatever the environment of the test run holds.
  testkit::ScopedEnv unset{"ZT_UNSET", std::nullopt};
};

struct ServerCase {
  std::string name;
  std::string definition;  // the JSON of one definition
  std::string outcome;     // the normalised record's JSON, or the reason it is invalid
};

class McpSettingsServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(McpSettingsServer, IsNormalisedOrRefusedWithItsReason) {
  // The variables are set although parsing must not use them: the row named unexpanded would show
  // x in place of ${ZT_A} if it did.
  ScopedEnvForTable env;
  auto result = parse_mcp_settings("{\"mcpServers\": {\"s\": " + GetParam().definition + "}}");
  // The first character tells the two kinds of row apart: a brace starts the expected record, and
  // other text is the reason for refusal. An outcome therefore may not be empty.
  if (GetParam().outcome.front() == '{') {
    EXPECT_THAT(result.diagnostics, IsEmpty());
    // Checked before the lookup below, because operator[] on a missing key would insert a null
    // entry.
    ASSERT_TRUE(result.servers.contains("s"));
    // The dumped form also fixes the key order: type first, then the fields of the transport with
    // their defaults filled in.
    EXPECT_EQ(result.servers["s"].dump(), Json::parse(GetParam().outcome).dump());
  } else {
    EXPECT_TRUE(result.servers.empty());
    EXPECT_THAT(result.diagnostics, ElementsAre("MCP server 's' is invalid: " + GetParam().outcome));
  }
}

// A command alone means stdio and a url alone means http; both or neither is ambiguous. An
// explicit type must match exactly, without other capitals or spaces, and then refuses the other
// transport's fields. Accepted values are kept as written: " run me " is not trimmed, although a
// command of blanks is refused. Names differ by field: an empty env name passes, a blank header
// name does not.
INSTANTIATE_TEST_SUITE_P(
    Table, McpSettingsServer,
    ::testing::Values(
        ServerCase{"command_only", R"({"command": " run me "})",
                   R"({"type": "stdio", "command": " run me ", "args": [], "env": {}})"},
        ServerCase{"url_only", R"({"url": "HTTP://host:0/x"})",
                   R"({"type": "http", "url": "HTTP://host:0/x", "headers": {}})"},
        ServerCase{"empty_port", R"({"url": "https://host:/x"})", R"({"type": "http", "url": "https://host:/x", "headers": {}})"},
        ServerCase{"ipv6", R"({"url": "http://[::1]:8080"})", R"({"type": "http", "url": "http://[::1]:8080", "headers": {}})"},
        ServerCase{"both_kinds", R"({"command": "a", "url": "http://h"})",
                   "transport is ambiguous or cannot be inferred; set type explicitly."},
        ServerCase{"typed_stdio_with_url", R"({"type": "stdio", "command": "a", "url": "http://h"})",
                   "unsupported field(s) for stdio: url."},
        ServerCase{"only_unknown", R"({"cmd": "a"})", "transport is ambiguous or cannot be inferred; set type explicitly."},
        ServerCase{"empty", R"({})", "transport is ambiguous or cannot be inferred; set type explicitly."},
        ServerCase{"type_capitals", R"({"type": "STDIO", "command": "a"})", "type must be either 'stdio' or 'http'."},
        ServerCase{"type_space", R"({"type": " stdio", "command": "a"})", "type must be either 'stdio' or 'http'."},
        ServerCase{"type_null", R"({"type": null, "command": "a"})", "type must be either 'stdio' or 'http'."},
        ServerCase{"type_number", R"({"type": 1, "command": "a"})", "type must be either 'stdio' or 'http'."},
        ServerCase{"blank_command", R"({"command": "   "})", "'command' must be a non-empty string."},
        ServerCase{"args_string", R"({"command": "a", "args": "x"})", "'args' must be a list of strings."},
        ServerCase{"args_empty_item", R"({"command": "a", "args": [""]})",
                   R"({"type": "stdio", "command": "a", "args": [""], "env": {}})"},
        ServerCase{"env_number", R"({"command": "a", "env": {"A": 1}})",
                   "'env' must contain only string keys and values."},
        ServerCase{"env_array", R"({"command": "a", "env": []})", "'env' must be an object of strings."},
        ServerCase{"env_empty_name", R"({"command": "a", "env": {"": "v"}})",
                   R"({"type": "stdio", "command": "a", "args": [], "env": {"": "v"}})"},
        ServerCase{"header_blank_name", R"({"url": "http://h", "headers": {" ": "v"}})",
                   "'headers' keys must be non-empty strings."},
        ServerCase{"header_empty_value", R"({"url": "http://h", "headers": {"A": ""}})",
                   R"({"type": "http", "url": "http://h", "headers": {"A": ""}})"},
        // Values stay as written until the definition is trusted (see McpSettingsExpansion).
        ServerCase{"unexpanded", R"({"command": "a", "env": {"V": "${ZT_A}", "U": "${ZT_UNSET}"}})",
                   R"({"type": "stdio", "command": "a", "args": [], "env": {"V": "${ZT_A}", "U": "${ZT_UNSET}"}})"},
        // The user's read-only mark: kept only when true, on either transport, never a transport hint.
        ServerCase{"read_only_stdio", R"({"command": "a", "read_only": true})",
                   R"({"type": "stdio", "command": "a", "args": [], "env": {}, "read_only": true})"},
        ServerCase{"read_only_false_http", R"({"url": "http://h", "read_only": false})",
                   R"({"type": "http", "url": "http://h", "headers": {}})"},
        ServerCase{"read_only_text", R"({"command": "a", "read_only": "yes"})", "'read_only' must be true or false."},
        ServerCase{"read_only_alone", R"({"read_only": true})",
                   "transport is ambiguous or cannot be inferred; set type explicitly."}),
    [](const auto& info) { return info.param.name; });

TEST(McpSettingsExpansion, TrustedDefinitionsGetTheirVariablesInOnePass) {
  ScopedEnvForTable env;
  // V holds two valid references and becomes x-x. The forms in W are not references and stay as
  // written: no braces, a brace not closed after the name, a name that starts with a digit, a name
  // with a hyphen. E refers to a variable that is set but empty, which counts as a value and not
  // as unset.
  Json stdio = parse_mcp_settings(R"({"mcpServers": {"s": {"command": "a", "env": {"V": "${ZT_A}-${ZT_A}",
      "W": "$ZT_A ${ZT_A ${1X} ${A-B}", "E": "${ZT_EMPTY}"}}}})").servers["s"];
  EXPECT_EQ(expand_mcp_definition(stdio).dump(),
            Json::parse(R"({"type": "stdio", "command": "a", "args": [], "env": {"V": "x-x", "W": "$ZT_A ${ZT_A ${1X} ${A-B}", "E": ""}})").dump());
  // Lists the entries that hold a valid reference, in their written order. W is absent because its
  // dollar signs form none.
  EXPECT_EQ(variable_entries(stdio, "env"), (std::vector<std::string>{"V", "E"}));
  // The doubled dollar sign is no escape: the first one is plain text, and ${ZT_REF} after it is
  // replaced by its value ${ZT_A}.
  Json http = parse_mcp_settings(R"({"mcpServers": {"s": {"url": "http://h", "headers": {"A": "$${ZT_REF}", "B": "b"}}}})").servers["s"];
  EXPECT_EQ(expand_mcp_definition(http)["headers"]["A"], "$${ZT_A}") << "a substituted value is never rescanned";
  EXPECT_EQ(variable_entries(http, "headers"), (std::vector<std::string>{"A"}));
  // Parsing accepts a reference to an unset variable; the error appears only on expansion.
  Json unset = parse_mcp_settings(R"({"mcpServers": {"s": {"command": "a", "env": {"V": "${ZT_UNSET}"}}}})").servers["s"];
  // A try block is used so that the message can be checked along with the exception type.
  try {
    expand_mcp_definition(unset);
    ADD_FAILURE() << "expanded an unset variable";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "environment variable 'ZT_UNSET' is not set.");
  }
}

TEST(McpSettingsUrl, AcceptsOnlyHttpUrlsWithAHostAndAValidPort) {
  // The scheme may be in any case, user information is allowed before the host, and the port may
  // be empty or range from 0 to 65535. An IPv6 address needs its brackets.
  for (const char* ok : {"http://h", "https://h:65535/p?q#f", "HtTpS://user@h:80", "http://h:0", "http://h:/x",
                         "http://[2001:db8::1]/"})
    EXPECT_TRUE(is_http_url(ok)) << ok;
  for (const char* bad : {"h:80", "//h", "ftp://h", "http:/h", "http:h", "http://", "http://:80", "http://u@/x",
                          "http://h:65536", "http://h:8o", "http://h:-1", "http://[::1", "http://::1]", "http://[zz]/",
                          "ws://h"})
    EXPECT_FALSE(is_http_url(bad)) << bad;
}

TEST(McpSettingsFile, OrderNamesAndRootFields) {
  auto result = parse_mcp_settings(R"({"zeta": 1, "mcpServers": {
      "b": {"command": "first"}, " ": {"command": "x"}, "it's": 5, "a": {"command": "c"}, "b": {"command": "second"}},
      "$schema": "x"})");
  // A name given twice: the later definition, at the first place.
  std::vector<std::string> names;
  for (const auto& [n, _] : result.servers.items()) names.push_back(n);
  // The refused entries leave no trace among the servers, and one bad definition does not stop the
  // others from loading.
  EXPECT_THAT(names, ElementsAre("b", "a"));
  EXPECT_EQ(result.servers["b"]["command"], "second");
  // Unknown root fields share one message, sorted by name, so $schema precedes zeta although it
  // was written last. That message comes before those about servers. A name with an apostrophe is
  // put in double quotes.
  EXPECT_THAT(result.diagnostics,
              ElementsAre("Ignoring unsupported MCP configuration field(s): $schema, zeta.",
                          "MCP server ' ' is invalid: server names must be non-empty strings.",
                          "MCP server \"it's\" is invalid: the definition must be an object."));
  // The name is checked before the definition: {} would be refused too, but for its transport.
  EXPECT_EQ(parse_mcp_settings(R"({"mcpServers": {"": {}}})").diagnostics.at(0),
            "MCP server '' is invalid: server names must be non-empty strings.");
  // A missing mcpServers is fine and gives no message, whereas a null one is an error.
  EXPECT_TRUE(parse_mcp_settings("{}").diagnostics.empty());
}

TEST(McpSettingsFile, FingerprintFollowsTheWrittenDefinitionNotTheSubstitutedValue) {
  testkit::ScopedEnv a("ZT_FP", "one");
  auto first = parse_mcp_settings(R"({"mcpServers": {"s": {"command": "a", "env": {"K": "${ZT_FP}"}}}})");
  // The same definition with its keys in another order must have the same fingerprint.
  auto reordered = parse_mcp_settings(R"({"mcpServers": {"s": {"env": {"K": "${ZT_FP}"}, "command": "a"}}})");
  // Replaces the value while the first setting is still in force. The two are undone in reverse
  // order at the end of the test.
  testkit::ScopedEnv b("ZT_FP", "two");
  auto rotated = parse_mcp_settings(R"({"mcpServers": {"s": {"command": "a", "env": {"K": "${ZT_FP}"}}}})");
  auto edited = parse_mcp_settings(R"({"mcpServers": {"s": {"command": "b", "env": {"K": "${ZT_FP}"}}}})");
  EXPECT_EQ(first.fingerprints["s"], reordered.fingerprints["s"]);
  // The value of the variable has no part in the fingerprint, so changing it does not make the
  // server a different definition. Changing the command, as below, does.
  EXPECT_EQ(first.fingerprints["s"], rotated.fingerprints["s"]);
  EXPECT_NE(first.fingerprints["s"], edited.fingerprints["s"]);
}

TEST(McpSettingsFile, ReadsOnlyARegularFileInsideTheProject) {
  testkit::TempDir root;
  testkit::TempDir outside;
  EXPECT_TRUE(load_mcp_settings(root.path()).diagnostics.empty()) << "no file: nothing to say";

  root.write(".zembra/mcp.json", R"({"mcpServers": {"s": {"command": "a"}}})");
  EXPECT_EQ(load_mcp_settings(root.path()).servers.size(), 1u);

  // Each step removes the previous entry first, so that the next kind of file can take the same
  // path.
  std::filesystem::remove(root / ".zembra/mcp.json");
  ASSERT_EQ(::mkfifo((root / ".zembra/mcp.json").c_str(), 0600), 0);
  EXPECT_THAT(load_mcp_settings(root.path()).diagnostics, ElementsAre(kUnreadable)) << "a FIFO never blocks";

  std::filesystem::remove(root / ".zembra/mcp.json");
  std::filesystem::create_directory(root / ".zembra/mcp.json");
  EXPECT_THAT(load_mcp_settings(root.path()).diagnostics, ElementsAre(kUnreadable));

  std::filesystem::remove(root / ".zembra/mcp.json");
  outside.write("mcp.json", R"({"mcpServers": {"s": {"command": "a"}}})");
  // The file outside is valid, so the refusal is due to its place and not to its content.
  std::filesystem::create_symlink(outside / "mcp.json", root / ".zembra/mcp.json");
  EXPECT_THAT(load_mcp_settings(root.path()).diagnostics, ElementsAre(kUnreadable)) << "a link out is not followed";

  std::filesystem::remove(root / ".zembra/mcp.json");
  // One byte over the limit. Blanks alone would be malformed JSON, so the unreadable message shows
  // that the size is checked before the text is parsed.
  root.write(".zembra/mcp.json", std::string(MCP_CONFIG_MAX_BYTES + 1, ' '));
  EXPECT_THAT(load_mcp_settings(root.path()).diagnostics, ElementsAre(kUnreadable));
}

}  // namespace
}  // namespace mcp_settings_test
}  // namespace zembra::config
