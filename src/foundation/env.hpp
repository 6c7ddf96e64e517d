#pragma once

// Process-wide constants: file names, protocol names, limits and the goal-directive tables.
// Deployment values (keys, identifiers, addresses) are not here: see deployment.hpp.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace zembra::env {

// Files and folders. Project paths are relative to the project root.
inline constexpr std::string_view ZEMBRA_DIR = ".zembra";
inline constexpr std::string_view PROJECT_RC_FILE = ".zembrarc";
inline constexpr std::string_view PROJECT_IGNORE_FILE = ".zembraignore";
inline constexpr std::string_view USER_SETTINGS_FILE = ".zembra.json";
inline constexpr std::string_view LOG_FILE = "zembra.log";
inline constexpr std::string_view TOOL_CALL_LOG_FILE = "tool_call.log";
inline constexpr std::string_view SUMMARIES_DB = ".zembra/codebase_index.sqlite";
inline constexpr std::string_view LAST_GOAL_FILE = ".zembra/last_goal.md";
inline constexpr std::string_view LAST_PROPOSAL_FILE = ".zembra/last_proposal.md";
inline constexpr std::string_view PREV_GOAL_CONTEXT_FILE = ".zembra/prev_goal_context.md";

// Backend protocol. The key values themselves are deployment settings (deployment().ENCRYPTED_AUTH_KEY …).
inline constexpr std::string_view API_VERSION = "v1_19";
inline constexpr std::string_view AUTH_HEADER_NAME = "X-Zembra-Auth-Key";
inline constexpr std::string_view ENCRYPTION_HEADER_NAME = "X-Zembra-Encrypted";
inline constexpr int LOGIN_TIMEOUT_SECONDS = 300;
inline constexpr spdlog::level::level_enum LOGGING_LEVEL = spdlog::level::info;

// Billing (dollars, seconds).
inline constexpr double MIN_BALANCE = 0.2;
inline constexpr int MIN_CHARGE = 5;
inline constexpr int DEFAULT_CHARGE_AMOUNT = 10;
inline constexpr int DEFAULT_TRIGGER_BALANCE = 2;
inline constexpr int AUTO_CHARGE_COOLDOWN_SECONDS = 3600;
inline constexpr int AUTO_TOPUP_WAIT_TIMEOUT_SECONDS = 120;
inline constexpr int AUTO_CHARGE_STALE_SECONDS = 300;
inline constexpr int DEV_RATE = 50;
inline constexpr double GOOGLE_SEARCH_COST = 0.05;
inline constexpr double OPENAI_SEARCH_COST = 0.02;

// Model calls, tools and summaries.
// Larger of the processor count and 10; an unknown count (0) gives 10.
int max_ai_workers_for(unsigned processor_count);
extern const int MAX_AI_WORKERS;
inline constexpr int FILE_CHUNK_TOKEN_LIMIT = 80000;
inline constexpr int FILE_BATCH_TOKEN_LIMIT = 10000;
inline constexpr double HEADROOM_PERCENT = 0.3;
inline constexpr int TOOL_OUTPUT_CHAR_LIMIT = 50000;
inline constexpr int MAX_TOOL_CALLS = 1000;
inline constexpr int AUTO_CHECKPOINT_THRESHOLD = 100;
inline constexpr int PROXY_TIMEOUT = 1800;
inline constexpr int MCP_TIMEOUT_SECONDS = 300;
inline constexpr int CHAT_TOKEN_THRESHOLD = 100000;
inline constexpr double CHAT_COMPACTION_PERCENT = 0.2;
inline constexpr int CHAT_MIN_MESSAGES = 10;

// Goal planning.
inline constexpr int MAX_CLARIFICATION_ROUNDS = 5;
inline constexpr std::string_view CATCH_ALL_QUESTION = "Is there anything else you'd like to add?";
inline constexpr std::string_view DEFAULT_CLARIFICATION_ANSWER = "Implementer to decide";
inline constexpr std::string_view DEFAULT_CATCH_ALL_ANSWER = "No";
inline constexpr int DEV_TIME_THINKING_TRANSITION = 16;
inline constexpr int SUBTASKS_TRANSITION_TIME = 16;
inline constexpr int MAX_EPIC_LENGTH = 2000;

// Goal directives: the word after "#" in goal text, or after "--" on the command line.
struct DirectivePattern {
  std::string_view word;
  std::string_view pattern;  // PCRE2/Python syntax; callers compile it case-insensitively
};

inline constexpr std::array<DirectivePattern, 14> GOAL_DIRECTIVE_REGEX{{
    {"full-auto", "#full-auto"},
    {"clarify", "#clarify"},
    {"no-clarify", "#no-clarify"},
    {"commit", "#commit"},
    {"no-commit", "#no-commit"},
    {"focus", R"(#focus\([^)]*?\))"},
    {"ignore", R"(#ignore\([^)]*?\))"},
    {"thinking", R"(#thinking\([^)]*?\))"},
    {"llm-family", R"(#llm-family\([^)]*?\))"},
    {"yolo", "#yolo"},
    {"build", "#build"},
    {"no-build", "#no-build"},
    {"test", "#test"},
    {"no-test", "#no-test"},
}};

struct CliDirective {
  std::string_view word;
  std::string_view desc;
  bool accept_value;
  std::string_view value_desc;  // empty for flags
  bool repeatable;              // values collect into a list
  std::string_view issue_key;
};

inline constexpr std::array<CliDirective, 14> CLI_DIRECTIVES{{
    {"full-auto", "Fully automatic execution; no user input required", false, "", false, "full_auto"},
    {"yolo", "Execute any shell command without requesting user permission", false, "", false, "yolo"},
    {"thinking", "Set thinking level: more|fast", true, "level", false, "thinking"},
    {"llm-family", "Set LLM family: openai|gemini|anthropic|xai", true, "family", false, "llm_family"},
    {"commit", "Commit changes to the local repo", false, "", false, "commit"},
    {"no-commit", "Don't commit changes to the local repo", false, "", false, "no_commit"},
    {"clarify", "Force goal clarification even in full-auto mode", false, "", false, "clarify"},
    {"no-clarify", "The goal will not be clarified", false, "", false, "no_clarify"},
    {"test", "Force tests to be run even if testing is not enabled", false, "", false, "test"},
    {"no-test", "Tests will not be run", false, "", false, "no_test"},
    {"build", "Build the project after goal completion", false, "", false, "build"},
    {"no-build", "The project will not be built", false, "", false, "no_build"},
    {"focus", "File(s) to focus on (reverse of ignore)", true, "glob_pattern", true, "focus"},
    {"ignore", "File(s) to ignore", true, "glob_pattern", true, "ignore"},
}};

// Look-ups by directive word; nullptr when the word is not a directive.
const DirectivePattern* find_goal_directive(std::string_view word);
const CliDirective* find_cli_directive(std::string_view word);

}  // namespace zembra::env
