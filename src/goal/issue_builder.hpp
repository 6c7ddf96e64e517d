#pragma once

// The per-goal record (the workflow's `issue`) made from the goal text as the user typed it, and
// the goal directives read out of that text ("#full-auto", "#focus(src/**)", ...).
//
// The record is an ordered JSON map. Keys the builder sets, in this order: goal, files, focus,
// ignore, modified_files, deltas, full_auto, clarify, no_clarify, commit, no_commit, yolo, thinking,
// llm_family, directives, test, no_test, build, no_build, user_lists. `thinking` holds the member
// name of ThinkingLevel ("DEFAULT"), `llm_family` the member name of LlmFamily ("GEMINI") or null,
// and `modified_files` a list used as a set. Later steps add further keys; none is ever removed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enums.hpp"
#include "foundation/env.hpp"

namespace zembra::issue_builder {

using Json = nlohmann::ordered_json;

// A fresh issue record for the goal text. Invalid #thinking / #llm-family values are shown to the
// user as yellow warnings and otherwise ignored.
Json issue_builder(std::string_view user_input);

// The directives of a text: goal (the text without directives), full_auto, commit, no_commit,
// thinking, llm_family, focus, ignore, directives, clarify, no_clarify, yolo, test, no_test, build,
// no_build. Unlike the issue, focus is empty (not ["**"]) when the text names none.
Json parse_user_input(std::string_view user_input);

// Whether "#<directive>" occurs anywhere in the text, ignoring case (a longer word counts too).
bool has_directive(std::string_view text, std::string_view directive);

// The trimmed non-empty values of every "#<directive>(value)" in the text, in order.
std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive);

// The last value that names a member (by upper-cased name); each invalid value is warned about.
std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns);
std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns);

// The text with every match of every pattern of the table removed (case-insensitive, in table
// order), then trimmed at both ends. White space around a removed directive stays.
std::string strip_all_directives(std::string_view text,
                                 std::span<const env::DirectivePattern> directives = env::GOAL_DIRECTIVE_REGEX);

// Only the user grants blanket shell approval: a goal text that a model wrote has every "#yolo"
// removed before it can become a goal. Text without one comes back unchanged; otherwise the
// result is trimmed at both ends.
std::string drop_model_yolo(std::string_view model_text);

// Typed reads of the record: the goal's level (DEFAULT when absent or unknown) and family (none
// when absent, null or unknown).
ThinkingLevel issue_thinking(const Json& issue);
std::optional<LlmFamily> issue_llm_family(const Json& issue);

}  // namespace zembra::issue_builder
