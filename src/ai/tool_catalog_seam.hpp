#pragma once

// How the tool loops and the tool gate read the catalog of built-in tool declarations and spinner
// texts. The catalog module owns the data; this seam is the one place that reads it, so the loops
// do not depend on its layout. Tests add declarations for tools they register themselves.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zembra::ai::tool_catalog_seam {

// TOOL_SCHEMAS: the built-in declarations {"name", "description", "parameters", ...} in registry
// order, followed by those added by tests.
nlohmann::ordered_json tool_schemas();
// GENERIC_TOOL_SCHEMAS: the same, each wrapped as {"type": "function", "function": declaration}.
nlohmann::ordered_json generic_tool_schemas();
// TOOL_ACTION_MAP: the spinner text with placeholders for a tool, or none.
std::optional<std::string> tool_action(std::string_view tool_name);

// Test support: a declaration (bare form) appended after the catalog's; an action text for a name.
void add_test_schema(nlohmann::ordered_json declaration);
void set_test_action(std::string tool_name, std::string action);
void clear_test_additions();

}  // namespace zembra::ai::tool_catalog_seam
