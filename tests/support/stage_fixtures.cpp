/*
 * Prepares a session in which a scripted model can drive code changes in a temporary project. A
 * file tool validates its path, changes the disk at once and returns a queued step that books the
 * path in the current issue, so the booking appears only after the caller runs that step. The turn
 * builders make script entries for openai_relay, and the readers take apart the request bodies
 * that relay received.
 */
#include "support/stage_fixtures.hpp"

#include <filesystem>
#include <fstream>

#include "ai/tools/tool_mapping.hpp"
#include "checkpoints/checkpoint_store.hpp"
#include "foundation/state.hpp"
#include "platform/text/pyjson.hpp"
#include "stages/stage_commands.hpp"

namespace zembra::testkit {

namespace {

// Looks up the issue when it runs, not when the step was queued, so the path goes to whichever
// issue is current by then. A path is kept once, however often the file changes.
void book_modified(const std::string& rel) {
  Json& issue = get_workflow_state().issue;
  // operator[] inserts null for a missing key; the check below turns that into an empty list
  // before it is searched.
  Json& modified = issue["modified_files"];
  if (!modified.is_array()) modified = Json::array();
  for (const auto& p : modified)
    if (p == rel) return;
  modified.push_back(rel);
}

// Minimal stand-ins for the file tools, confined to the project root: enough for a scripted model
// to change a project file when the real tools are not registered in this build.
ai::tools::ToolResult write_tool(const ai::ToolCallContext& ctx, const Json& args) {
  const std::string rel = args.value("filepath", std::string());
  auto checked = validate_project_filepath(ctx.project_root, rel);
  if (!checked) return {"Error: path is outside the project root or unsafe: '" + rel + "'", {}};
  std::filesystem::create_directories(checked->absolute_path.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reports back. Missing contents give an empty file.
  std::ofstream(checked->absolute_path, std::ios::binary | std::ios::trunc) << args.value("contents", std::string());
  ai::tools::ToolResult r{"Successfully wrote to " + rel, {}};
  // The step runs after this function has returned, so it owns a copy of the path instead of
  // referring to the local result.
  r.apply_on_loop.push_back([rel = checked->project_relative] { book_modified(rel); });
  return r;
}

ai::tools::ToolResult patch_tool(const ai::ToolCallContext& ctx, const Json& args) {
  const std::string rel = args.value("filepath", std::string());
  auto checked = validate_project_filepath(ctx.project_root, rel);
  if (!checked) return {"Error: path is outside the project root or unsafe: '" + rel + "'", {}};
  std::string text;
  {
    // The inner scope closes the reader before the same file is reopened for truncation. A missing
    // file leaves the text empty and ends in the "not found" error below.
    std::ifstream in(checked->absolute_path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string old_string = args.value("old_string", std::string());
  const auto at = text.find(old_string);
  // find() reports an empty string at position 0, so it is refused explicitly; otherwise the new
  // text would be inserted at the start of the file.
  if (old_string.empty() || at == std::string::npos) return {"Error: `old_string` not found in '" + rel + "'", {}};
  // Changes the first occurrence alone: replacing "a" by "c" in "a b a" gives "c b a", which is
  // why the message has a fixed count of 1.
  text.replace(at, old_string.size(), args.value("new_string", std::string()));
  std::ofstream(checked->absolute_path, std::ios::binary | std::ios::trunc) << text;
  ai::tools::ToolResult r{"Successfully performed 1 replacements in '" + rel + "'.", {}};
  r.apply_on_loop.push_back([rel = checked->project_relative] { book_modified(rel); });
  return r;
}

ai::tools::ToolResult remove_tool(const ai::ToolCallContext& ctx, const Json& args) {
  const std::string rel = args.value("filepath", std::string());
  auto checked = validate_project_filepath(ctx.project_root, rel);
  if (!checked) return {"Error: path is outside the project root or unsafe: '" + rel + "'", {}};
  // The plan restricts deletion only when an authorization is present. The lookup uses the
  // validated project-relative path, not the spelling the model sent.
  if (ctx.delete_authorization && !ctx.delete_authorization->contains(checked->project_relative))
    return {"This file cannot be deleted because the plan does not specify that it should be deleted.", {}};
  std::filesystem::remove(checked->absolute_path);
  ai::tools::ToolResult r{"Successfully deleted file: " + rel, {}};
  r.apply_on_loop.push_back([rel = checked->project_relative] { book_modified(rel); });
  return r;
}

}  // namespace

void StageFixture::SetUp() {
  ModelCallFixture::SetUp();
  // The setter hands back the old timeout, which TearDown puts back so that the change does not
  // leak into other tests.
  previous_timeout_ = stage_commands::set_stage_command_timeout(120.0);
  // Each tool is added only if its name is still free, so a real tool that is already registered
  // keeps precedence.
  if (ai::tools::find_tool("file_write") == nullptr) add_tool(ai::tools::ToolFunction{"file_write", write_tool, {}});
  if (ai::tools::find_tool("file_patch") == nullptr) add_tool(ai::tools::ToolFunction{"file_patch", patch_tool, {}});
  if (ai::tools::find_tool("file_remove") == nullptr) add_tool(ai::tools::ToolFunction{"file_remove", remove_tool, {}});
  session().project.project_config = Json::object();
  new_issue();
}

void StageFixture::TearDown() {
  stage_commands::set_stage_command_timeout(previous_timeout_);
  stage_commands::set_stage_command_timeout_for("", 0);
  ModelCallFixture::TearDown();
}

void StageFixture::write_project_file(std::string_view rel, std::string_view bytes) {
  root_.write(rel, bytes);
  auto& files = session().project.project_files;
  const std::string path(rel);
  // Rewriting a file must not list it twice.
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
}

std::string StageFixture::read_project_file(std::string_view rel) { return root_.read(rel); }

void StageFixture::set_project_config(const Json& config) { session().project.project_config = config; }

Json& StageFixture::new_issue(std::string_view goal) {
  Json issue = Json::object();
  issue["goal"] = goal;
  issue["files"] = Json::array();
  issue["modified_files"] = Json::array();
  issue["deltas"] = Json::array();
  issue["full_auto"] = false;
  issue["yolo"] = false;
  issue["thinking"] = "DEFAULT";
  issue["llm_family"] = "OPENAI";
  session().workflow.issue = std::move(issue);
  // Returns the stored record, not the local one moved from above, so a test can edit the issue in
  // place. A later call overwrites that same record.
  return session().workflow.issue;
}

namespace {
Json base_turn(std::string_view last_message_contains) {
  Json turn = Json::object();
  turn["relay"] = "openai_relay";
  // Without a text the turn carries no "expect" key at all, rather than a condition on an empty
  // string.
  if (!last_message_contains.empty()) turn["expect"] = Json{{"last_message_contains", std::string(last_message_contains)}};
  return turn;
}
}  // namespace

Json StageFixture::text_turn(std::string_view text, std::string_view last_message_contains) {
  Json turn = base_turn(last_message_contains);
  turn["text"] = text;
  return turn;
}

Json StageFixture::tool_turn(const Json& tool_calls, std::string_view last_message_contains) {
  Json turn = base_turn(last_message_contains);
  turn["tool_calls"] = tool_calls;
  return turn;
}

Json StageFixture::final_turn(const Json& final_reply, std::string_view last_message_contains) {
  Json turn = base_turn(last_message_contains);
  turn["final_reply"] = final_reply;
  return turn;
}

std::vector<Json> StageFixture::openai_requests() { return relay_bodies("openai_relay"); }

std::string StageFixture::first_user_text(const Json& request_body) {
  // The body is const, so these lookups cannot create missing keys; "call_params" and "input" must
  // be present.
  const Json& input = request_body["call_params"]["input"];
  for (const auto& item : input) {
    if (item.value("role", std::string()) != "user") continue;
    const Json& content = item["content"];
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
      // Content may also be a list of parts. Their texts are joined without a separator, so "Fix "
      // and "it" give "Fix it"; parts without text are skipped.
      std::string out;
      for (const auto& part : content)
        if (part.contains("text")) out += part["text"].get<std::string>();
      return out;
    }
  }
  return {};
}

std::vector<std::string> StageFixture::offered_tools(const Json& request_body) {
  std::vector<std::string> out;
  const Json& tools = request_body["call_params"]["tools"];
  if (!tools.is_array()) return out;
  for (const auto& t : tools) {
    if (t.contains("name")) out.push_back(t["name"].get<std::string>());
  }
  return out;
}

}  // namespace zembra::testkit
