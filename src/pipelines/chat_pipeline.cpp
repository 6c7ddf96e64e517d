/*
 * Runs chat mode as a loop of turns: a line of input is either dispatched as a command or recorded
 * and answered by a model reply that runs as its own task. chat_log is the history sent to the
 * model, opened by a system message and shrunk by compaction, while visible_chat_log receives the
 * same user and assistant turns and is left alone by compaction. A new conversation has to pass
 * through prep_chat before its first reply, since respond_to_user sends chat_log as it stands. A
 * failed reply ends as an apology, whereas a cancelled loop unwinds to chat_pipeline.
 */
#include "pipelines/chat_pipeline.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>

#include "account/analytics.hpp"
#include "account/balance.hpp"
#include "ai/llm.hpp"
#include "ai/model_call.hpp"
#include "chat_command_handlers/chat_cmd_router.hpp"
#include "chat_command_handlers/chat_end_cmd.hpp"
#include "chat_command_handlers/chat_help_cmd.hpp"
#include "common/utils.hpp"
#include "foundation/deployment.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "index/project_index.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::chat_pipeline {

namespace {

// The chat pipeline logs through the root logger.
auto log() { return logger::root(); }

Json message(std::string_view role, std::string_view content) {
  return Json{{"role", std::string(role)}, {"content", std::string(content)}};
}

void append_to_both(const Json& record) {
  ChatState& chat = get_chat_state();
  chat.chat_log.push_back(record);
  chat.visible_chat_log.push_back(record);
}

Ui& tui() {
  Ui* ui = get_state().tui;
  if (ui == nullptr) throw std::runtime_error("The terminal application is not running.");
  return *ui;
}

// The first word of a line that starts with "/", lower-cased.
std::string command_token(std::string_view text) {
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = pytext::next_code_point(text, i);
    if (pytext::py_isspace(c)) break;
    word.append(text.substr(at, i - at));
  }
  // Only ASCII letters are folded, which leaves the bytes of multi-byte characters intact; "/END
  // now" gives "/end".
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

// The text form of a message field as the summary and the token count read it.
std::string field_text(const Json& record, const char* key) {
  // A missing or null field reads as empty text, and structured content becomes its JSON text, so
  // a list of parts is still counted and summarised.
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

const std::string& role_of(const Json& record) {
  const Json& role = record.at("role");
  if (!role.is_string()) throw std::invalid_argument("a chat message role is not text");
  return role.get_ref<const std::string&>();
}

// The reply text travels through a shared string because the join hands back no value; shared
// ownership keeps it alive for the task even when the waiting loop has already unwound.
asio::awaitable<void> reply_body(std::shared_ptr<std::string> out, std::string user_message) {
  *out = co_await respond_to_user(std::move(user_message));
}

enum class TurnEnd { Reply, Cancelled, GoalLaunched };

// Waits for the reply task of a turn. The reset key cancels the reply; a cancellation of the loop
// itself ends the reply too and reaches the loop's own guard.
asio::awaitable<TurnEnd> await_reply(rt::Task task, std::shared_ptr<std::string> reply, std::string& response) {
  ChatState& chat = get_chat_state();
  try {
    co_await rt::join(task);
    chat.current_chat_task.reset();
    response = *reply;
    co_return TurnEnd::Reply;
  } catch (const rt::Cancelled&) {
    chat.current_chat_task.reset();
    // A finished task means the reply itself was cancelled and the loop can take another line. An
    // unfinished one means the wait was interrupted, so the reply is cancelled too and the
    // exception goes on to chat_pipeline.
    if (!task.done()) {
      task.cancel();
      throw;
    }
    co_return TurnEnd::Cancelled;
  } catch (const ZembraAbortChat&) {
    chat.current_chat_task.reset();
    co_return TurnEnd::GoalLaunched;
  } catch (const std::exception& e) {
    chat.current_chat_task.reset();
    // A cancellation can also arrive as another exception type, and without this test it would be
    // logged and answered as a failure.
    if (rt::is_cancellation(std::current_exception())) co_return TurnEnd::Cancelled;
    log()->error("Exception while awaiting chat response task: {}\n{}", e.what(),
                 describe_error_chain(std::current_exception()));
    response = std::string(CHAT_APOLOGY);
    co_return TurnEnd::Reply;
  }
}

// The turns of one chat mode; returns when chat mode ends. Cancellation passes.
asio::awaitable<void> run_turns(bool should_prep_chat) {
  ChatState& chat = get_chat_state();
  while (get_workflow_state().input_mode == InputMode::CHAT) {
    tui().enable_input(CHAT_INPUT_PLACEHOLDER);
    const std::string user_message = pytext::py_strip(co_await tui().wait_for_input());
    if (user_message.empty()) continue;
    // The first non-empty input of a new conversation sets it up, even when it is a command.
    if (should_prep_chat) {
      co_await prep_chat();
      should_prep_chat = false;
    }
    if (user_message.front() == '/') {
      const std::string token = command_token(user_message);
      if (chat_command_handlers::is_chat_command(token)) {
        chat_command_handlers::dispatch_chat_command(user_message);
        continue;
      }
      // A slash word in neither table is not rejected: a line such as "/tmp/x is full" goes on to
      // the model as ordinary text.
      if (get_state().command_ref.contains(token)) {
        cout("\nSome commands can only be run in command mode. Please exit chat mode using /end to enter command mode.",
             "yellow");
        continue;
      }
    }
    cout("\n" + user_message, "blue");
    tui().disable_input("Thinking");
    // This has to precede the spawn, because the reply takes its messages from chat_log and would
    // otherwise miss the new line.
    append_to_both(message("user", user_message));

    if (!co_await ensure_balance()) {
      cout("\nInsufficient balance, unable to continue.", "red");
      analytics::track_low_balance(get_state().auth.user_id);
      receive_command();
      co_return;
    }

    auto reply = std::make_shared<std::string>();
    rt::Task task = rt::spawn(reply_body(reply, user_message), "chat_reply");
    chat.current_chat_task = task;
    std::string response;
    const TurnEnd end = co_await await_reply(task, reply, response);
    if (end == TurnEnd::GoalLaunched) co_return;  // the goal launcher owns the input now
    if (end == TurnEnd::Cancelled) {
      // No assistant record is added for a cancelled reply. The mode may have changed while the
      // reply ran, and then the loop test ends chat without re-enabling the input.
      if (get_workflow_state().input_mode == InputMode::CHAT) tui().enable_input(CHAT_INPUT_PLACEHOLDER);
      continue;
    }
    cout("");
    cout(response, "markdown");
    append_to_both(message("assistant", response));
  }
}

}  // namespace

const std::vector<std::string>& chat_tools() {
  static const std::vector<std::string> tools{"dir_listing", "digest_lookup", "file_view",    "shell_guarded",
                                              "url_reader",  "net_search",    "goal_launcher"};
  return tools;
}

asio::awaitable<void> chat_pipeline(bool should_continue) {
  const ChatState& chat = get_chat_state();
  const bool already_prepped = !chat.chat_log.empty();
  get_workflow_state().input_mode = InputMode::CHAT;
  // Set-up waits for the first non-empty input, so until then the earlier conversation stays in
  // the logs. An empty chat_log forces set-up even when should_continue is true.
  bool should_prep_chat = true;
  if (should_continue && already_prepped) {
    cout("\nContinuing previous chat conversation.", "green");
    should_prep_chat = false;
  } else {
    cout("\nStarting chat session.", "green");
    chat_command_handlers::chat_help_cmd();
    cout("\nHow can I help?", "default");
  }

  bool cancelled = false;
  try {
    co_await run_turns(should_prep_chat);
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) {
      cancelled = true;
    } else {
      // Never leave the user in a chat mode that no loop serves.
      get_workflow_state().input_mode = InputMode::COMMAND;
      receive_command();
      throw;
    }
  }
  if (cancelled) {
    chat_command_handlers::chat_end_cmd();
    log()->debug("Chat session cancelled by user (Ctrl+R).");
  }
}

asio::awaitable<std::string> respond_to_user(std::string user_message) {
  ChatState& chat = get_chat_state();
  // Compaction comes first because it rewrites chat_log, which is copied into the request below.
  // It stands outside the try, so an exception from it reaches await_reply, which supplies the
  // apology there.
  co_await compact_chat_log_if_needed();
  try {
    ai::ModelParams params;
    Json messages = Json::array();
    for (const Json& record : get_chat_state().chat_log) messages.push_back(record);
    params.messages = std::move(messages);
    params.tools = chat_tools();
    const auto candidates = ai::get_model_catalog(LlmPurpose::CHAT, chat.thinking_level);
    const Json result = co_await ai::model_call(candidates, user_message, std::move(params), std::nullopt, false,
                                                /*enable_mcp_toolbox=*/true, MCPAccessPolicy::READ_ONLY);
    if (!result.is_array() || result.empty()) throw std::runtime_error("the model call returned no reply");
    const Json& first = result.front();
    // A non-empty string is returned as it is, and other non-empty JSON as its text, so an object
    // {"a":1} comes back as those characters; "", null, {} and [] fall through to the apology.
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) co_return first.get<std::string>();
    if (!first.is_string() && !first.is_null() && !first.empty()) co_return first.dump();
    co_return std::string(CHAT_APOLOGY);
  } catch (const ZembraAbortChat&) {
    // Passed on untouched so that await_reply can report GoalLaunched; turned into an apology, it
    // would leave the loop running and asking for input again.
    throw;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Error during chat AI call: {}\n{}", e.what(), describe_error_chain(std::current_exception()));
  }
  co_return std::string(CHAT_APOLOGY);
}

asio::awaitable<void> prep_chat() {
  ChatState& chat = get_chat_state();
  // Cleared before the wait below: if building the system message fails, chat_log stays empty and
  // a later chat_pipeline(true) sets up afresh instead of continuing.
  chat.chat_log.clear();
  chat.thinking_level = ThinkingLevel::DEFAULT;
  const std::string system_message = co_await build_chat_system_message();
  ChatState& after = get_chat_state();
  after.chat_log.push_back(message("system", system_message));
  after.chat_log.push_back(message("assistant", CHAT_GREETING));
  after.visible_chat_log.clear();
  after.visible_chat_log.push_back(message("assistant", CHAT_GREETING));
}

asio::awaitable<std::string> build_chat_system_message() {
  const std::string instructions(CHAT_INSTRUCTIONS);
  const std::string help_context =
      "\nYou might be asked questions on how to use the Zembra console\napp; information on how to use it is "
      "available from the README\nthat can be downloaded from " +
      deployment().README_URL + " using\nthe `url_reader` tool.\n";
  const std::string codebase_desc = co_await project_index::project_index(get_project_state().project_files);
  const std::string codebase_context =
      "\nHere's the codebase structure to help you answer questions regarding the codebase:\n\n" + codebase_desc + "\n";
  co_return "\n" + instructions + "\n\n" + help_context + "\n\n" + codebase_context + "\n";
}

// ---- Compaction -------------------------------------------------------------------------------------

namespace detail {

long long total_tokens(const std::vector<Json>& history) {
  long long total = 0;
  for (const Json& record : history) total += ai::count_tokens(field_text(record, "content"), std::nullopt);
  return total;
}

void _remove_tool_messages() {
  ChatState& chat = get_chat_state();
  std::vector<Json> kept;
  kept.reserve(chat.chat_log.size());
  // Records are moved out one by one, so chat_log holds hollow entries until the assignment below;
  // no suspension may be placed in between.
  for (Json& record : chat.chat_log) {
    auto role = record.find("role");
    const bool is_tool = role != record.end() && *role == "tool";
    bool has_calls = false;
    if (role != record.end() && *role == "assistant") {
      auto calls = record.find("tool_calls");
      has_calls = calls != record.end() && !calls->is_null() && !calls->empty() && *calls != false;
    }
    if (!is_tool && !has_calls) kept.push_back(std::move(record));
  }
  chat.chat_log = std::move(kept);
}

// Starts from a window of about target_count messages around the middle, then shifts its ends so
// that it opens with a user message and closes with an assistant one. With a system message at 0,
// a greeting at 1, user and assistant alternating from 2 to 11 and a target of 6: first is 1,
// middle is (12 + 1) / 2 = 6, the window is 3 to 8, and the result is 2 to 9.
std::optional<std::pair<std::size_t, std::size_t>> _select_compaction_block(const std::vector<Json>& history,
                                                                            long target_count) {
  const long length = static_cast<long>(history.size());
  if (length == 0) return std::nullopt;
  auto role = [&](long i) -> const std::string& { return role_of(history[static_cast<std::size_t>(i)]); };
  long first = 0;
  while (first < length && role(first) == "system") ++first;
  // A history of system messages alone resets first to keep the index in range; the searches then
  // find no user message and the result is none.
  if (first == length) first = 0;
  const long middle = (length + first) / 2;
  long start = std::max(first, middle - target_count / 2);
  long end = std::min(start + target_count - 1, length - 1);

  while (start > first && role(start) != "user") --start;
  // When no user message lies between first and the window's start, the search goes forward
  // instead, which may shrink the block or run start up to length.
  if (role(start) != "user")
    while (start < length && role(start) != "user") ++start;
  while (end < length - 1 && role(end) != "assistant") ++end;
  if (end < 0) return std::nullopt;
  if (role(end) != "assistant")
    while (end > start && role(end) != "assistant") --end;

  // start may equal length here, so this test has to come before the role lookups.
  if (start >= end) return std::nullopt;
  if (role(start) != "user") return std::nullopt;
  if (role(end) != "assistant") return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

asio::awaitable<std::optional<std::string>> _generate_summary(std::vector<Json> messages) {
  std::string conversation;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string role = role_of(messages[i]);
    for (char& c : role) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // These checks sit outside the try: a malformed record throws to the caller, while a failed
    // model call below only yields none.
    if (!messages[i].contains("content")) throw std::invalid_argument("a chat message has no content");
    if (i > 0) conversation += "\n";
    conversation += role + ": " + field_text(messages[i], "content");
  }
  const std::string prompt =
      "Please provide a concise bulleted summary of the following conversation segment:\n\n" + conversation;
  try {
    const auto candidates = ai::get_model_catalog(LlmPurpose::SUMMARIES);
    const Json result = co_await ai::model_call(candidates, prompt);
    if (!result.is_array() || result.empty()) throw std::runtime_error("the summary call returned no reply");
    const Json& first = result.front();
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) co_return first.get<std::string>();
    co_return std::nullopt;
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Error generating compaction summary: {}", e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<void> _perform_compaction() {
  const std::vector<Json>& history = get_chat_state().chat_log;
  const long target_count =
      static_cast<long>(std::nearbyint(static_cast<double>(history.size()) * env::CHAT_COMPACTION_PERCENT));
  const auto block = _select_compaction_block(history, target_count);
  if (!block) co_return;
  const auto [start, end] = *block;
  // Copied because the log may change during the summary call; end is inclusive, hence the + 1.
  std::vector<Json> segment(history.begin() + static_cast<long>(start), history.begin() + static_cast<long>(end) + 1);
  const std::size_t count = segment.size();
  const std::optional<std::string> summary = co_await _generate_summary(std::move(segment));
  if (!summary || summary->empty()) co_return;
  std::vector<Json>& log_now = get_chat_state().chat_log;
  if (end >= log_now.size()) co_return;  // the history changed under the summary call
  const Json summary_message =
      message("assistant", "### Conversation Summary (" + std::to_string(count) + " messages summarized)\n\n" + *summary);
  // Erasing first leaves start as the right place for the summary: taking a block of 2 to 9 out of
  // 12 messages leaves 4, and 5 after the insertion.
  log_now.erase(log_now.begin() + static_cast<long>(start), log_now.begin() + static_cast<long>(end) + 1);
  log_now.insert(log_now.begin() + static_cast<long>(start), summary_message);
}

}  // namespace detail

asio::awaitable<void> compact_chat_log_if_needed() {
  ChatState& chat = get_chat_state();
  if (chat.chat_log.empty()) co_return;
  if (detail::total_tokens(chat.chat_log) <= env::CHAT_TOKEN_THRESHOLD) co_return;
  // Tool traffic goes first since dropping it needs no model call; the summary is tried only if
  // the recount is still over the threshold.
  detail::_remove_tool_messages();
  if (detail::total_tokens(get_chat_state().chat_log) <= env::CHAT_TOKEN_THRESHOLD) co_return;
  long conversational = 0;
  for (const Json& record : get_chat_state().chat_log) {
    const std::string& role = role_of(record);
    if (role == "user" || role == "assistant") ++conversational;
  }
  if (conversational < env::CHAT_MIN_MESSAGES) co_return;
  log()->info("Compacting chat history due to token limit exceedance.");
  // One block at most is replaced per call, so the log can remain over the threshold until a later
  // reply compacts again.
  co_await detail::_perform_compaction();
}

}  // namespace zembra::chat_pipeline
