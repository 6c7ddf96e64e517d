#pragma once

// The full-screen terminal application: the output log, the input box with its busy spinner, the
// prompts through which the rest of the program asks the user, start-up and shut-down, and the
// background tasks the application owns.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/prompt_editor.hpp"
#include "foundation/session_store.hpp"
#include "foundation/ui.hpp"
#include "platform/rt.hpp"
#include "platform/term/app.hpp"

namespace term {
class LogView;
class Container;
}  // namespace term

namespace zembra {

// The start-up work of the subsystems that join the application later. Each slot starts empty and
// then does nothing (auto_login then only hands the prompt back, as the sign-in does when it ends);
// a subsystem fills its slot before the application starts, for example
//
//   app_services().release_watch = &release_watch;
struct AppServices {
  std::function<void()> track_startup;                              // analytics start event
  std::function<asio::awaitable<void>()> load_mcp_configuration;    // MCP load and discovery
  std::function<asio::awaitable<void>()> set_project_files;         // project file listing
  std::function<asio::awaitable<void>()> release_watch;             // update check
  std::function<asio::awaitable<void>(SessionStore&)> check_version_lifecycle;
  std::function<asio::awaitable<void>()> cleanup_checkpoints;       // removal of old checkpoints
  std::function<asio::awaitable<void>()> attempt_auto_login;        // automatic sign-in
  std::function<asio::awaitable<void>()> readme_reader;             // README command reference
  std::function<asio::awaitable<void>()> batch_goal;                // command-line goal runner
};
// The process-wide slots, read when the application is constructed.
AppServices& app_services();

class ZembraTui : public term::App, public Ui, public PromptHost {
 public:
  explicit ZembraTui(SessionStore& session, AppServices services = app_services());
  ~ZembraTui() override;

  // --- the toolkit's hooks ---
  void compose(term::Widget& screen) override;
  term::StyleSheet style_sheet() const override;
  asio::awaitable<void> on_mount() override;
  asio::awaitable<void> on_unmount() override;
  asio::awaitable<void> on_key(term::KeyEvent& event) override;
  void on_resize(const term::ResizeEvent& event) override;
  void on_text_area_changed(term::TextArea& text_area) override;

  // --- background tasks ---
  // Starts `work` as an application task, kept in the background set until it ends.
  rt::Task _start_background_task(asio::awaitable<void> work, std::optional<std::string> name = std::nullopt);
  // The task handles the session's records hold for work the application owns (none skipped).
  std::set<rt::Task> _owned_session_tasks() const;
  const std::set<rt::Task>& background_tasks() const { return *_background_tasks; }

  // --- output log and input box ---
  void print(std::string_view text, std::string_view style = "default") override;
  void print_styled(const std::vector<StyledSegment>& segments) override;
  void disable_input(std::string_view custom_message = "Working") override;
  void enable_input(std::string_view placeholder = "") override;
  // Input area maxima from the terminal height (the application's height, else 24 rows).
  void update_input_max_heights(std::optional<double> console_rows = std::nullopt);
  void _scroll_output_to_end_after_refresh();
  void _scroll_output_to_end();

  std::string input_text() const override;
  void set_input_text(std::string_view text) override;
  bool is_input_disabled() const override;
  void clear_output() override;
  void exit() override;
  mcp::McpApp* mcp_app() override { return mcp_app_.get(); }

  // --- busy spinner ---
  void start_spinner();
  void stop_spinner();
  asio::awaitable<void> run_spinner();
  void set_spinner_action(std::optional<std::string> action) override { spinner_action = std::move(action); }

  // --- prompts ---
  asio::awaitable<std::string> wait_for_input() override;
  asio::awaitable<std::string> get_choice(std::vector<std::string> keys = {}) override;

  // --- MCP action approval ---
  struct ApprovalSnapshot {
    InputMode mode = InputMode::COMMAND;
    rt::InputFuturePtr future;
    bool disabled = true;
    std::string text;
    std::string placeholder;
    double opacity = 1.0;
    std::optional<term::Color> background;
    bool spinner_active = false;
    std::string spinner_message;
    std::optional<std::string> spinner_action;
    std::optional<std::string> tip;
  };
  bool offers_mcp_tool_approval() const override { return true; }
  asio::awaitable<std::pair<std::string, std::optional<std::string>>> request_mcp_tool_approval(
      std::string invocation_details) override;
  asio::awaitable<std::string> _get_mcp_denial_reason();
  ApprovalSnapshot _snapshot_approval_input_state() const;
  void _restore_approval_input_state(const ApprovalSnapshot& snapshot);
  void _restore_approval_widget(const ApprovalSnapshot& snapshot);

  // --- fields other modules touch ---
  SessionStore& session_store;
  rt::AsyncMutex _mcp_reload_lock;
  rt::AsyncMutex _mcp_approval_lock;
  rt::Task spinner_task;
  std::string spinner_message = "Working";
  std::optional<std::string> spinner_action;
  std::optional<std::string> current_tip;
  PromptEditor* input = nullptr;  // the editor, once composed

  term::LogView* output_area() const;

 private:
  AppServices services_;
  std::unique_ptr<mcp::McpApp> mcp_app_;
  std::optional<rt::Clock::time_point> last_quit_notice_;
  // Says why a log file stopped during the run, once the welcome text is up (before it, it waits).
  void say_stopped_logs();
  bool welcomed_ = false;
  // Shared with the tasks' completion callbacks, which may run after the application is gone.
  std::shared_ptr<std::set<rt::Task>> _background_tasks = std::make_shared<std::set<rt::Task>>();
};

// What Ctrl+C shows: it does not quit, Ctrl+Q does.
inline constexpr std::string_view QUIT_NOTICE = "\nPress Ctrl+Q to quit.";

// The eight spinner frames, shown 0.1 s each.
extern const std::array<std::string_view, 8> SPINNER_CHARS;
// The box text of one spinner frame.
std::string spinner_text(std::size_t idx, std::string_view message, const std::optional<std::string>& action,
                         const std::optional<std::string>& tip);
// Maxima of the input container and the text area for a terminal of `rows` rows.
std::pair<int, int> input_max_heights(int rows);

}  // namespace zembra
