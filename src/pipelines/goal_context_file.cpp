/*
 * Turns a finished goal's record into a Markdown file that a later goal can be given as its
 * starting context. compose_goal_context builds four sections in a fixed order from the record,
 * and save_context writes the result into the hidden project folder. The helpers read the record
 * without changing it, and absent parts become a placeholder text, so a sparse record still gives
 * a complete document.
 */
#include "pipelines/goal_context_file.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "goal/goal_record.hpp"
#include "pipelines/goal_step_support.hpp"

namespace zembra::goal_pipeline {

namespace {

std::string build_section(const std::string& title, const std::string& body) {
  return "## " + title + "\n\n" + (body.empty() ? std::string("(Not provided)") : body);
}

std::string goal_text(const Json& issue) {
  // The clarified wording wins; the goal as first typed is used when the clarified one is absent
  // or empty.
  for (const char* key : {"clarified_goal", "goal"}) {
    if (issue.contains(key) && truthy(issue[key])) return record_text(issue[key]);
  }
  return "";
}

std::string proposal_text(const Json& issue) {
  if (!issue.contains("proposal")) return "";
  const Json& p = issue["proposal"];
  if (!p.is_object() || p.empty()) return "";
  return p.contains("text") ? record_text(p["text"]) : "";
}

// An empty result makes build_section print "(Not provided)" instead of an empty code fence.
std::string prior_context_block(const Json& issue) {
  if (!issue.contains("prev_goal_context") || !truthy(issue["prev_goal_context"])) return "";
  return "```markdown\n" + record_text(issue["prev_goal_context"]) + "\n```";
}

std::string delta_entry(const Json& d) {
  std::string entry = "- " + (d.contains("filepath") ? record_text(d["filepath"]) : "");
  if (d.contains("deleted") && truthy(d["deleted"])) entry += " (DELETED)";
  return entry + "\n" + (d.contains("explanation") ? record_text(d["explanation"]) : "");
}

std::string deltas_section(const Json& deltas) {
  std::string out = "## Code changes\n\n";
  if (!truthy(deltas)) return out + "No code changes were generated.";
  bool first = true;
  for (const auto& d : deltas) {
    // This exception leaves compose_goal_context too. save_context catches and logs it, but a
    // direct caller has to handle it.
    if (!d.is_object()) throw std::invalid_argument("A code change is not a map.");
    out += (first ? "" : "\n\n") + delta_entry(d);
    first = false;
  }
  return out;
}

void write_context_file(const std::string& content) {
  // The hidden folder is ours: a link there would send the write somewhere else.
  zembra_folder::write_file(get_project_state().project_root, env::PREV_GOAL_CONTEXT_FILE, content);
}

}  // namespace

std::string compose_goal_context(const Json& issue) {
  const std::string goal = build_section("Goal", goal_text(issue));
  const std::string plan = build_section("Implementation Plan", proposal_text(issue));
  const std::string changes = deltas_section(issue.contains("deltas") ? issue["deltas"] : Json(nullptr));
  const std::string context = build_section("Previous Goal Context", prior_context_block(issue));
  return goal + "\n\n" + plan + "\n\n" + changes + "\n\n" + context;
}

// Failures end here as a log entry, because the pipeline calls this in the middle of a run and a
// lost context file must not fail the goal.
void save_context(const Json& issue) {
  try {
    write_context_file(compose_goal_context(issue));
    cout("\nSaved goal context to " + std::string(env::PREV_GOAL_CONTEXT_FILE), "blue");
  } catch (const std::exception&) {
    log()->error("Error saving goal context to {}: {}", env::PREV_GOAL_CONTEXT_FILE,
                 describe_error_chain(std::current_exception()));
  }
}

}  // namespace zembra::goal_pipeline
