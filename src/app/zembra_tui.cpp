/*
 * Implements the terminal application's main screen: an output log above an input box, with
 * start-up, shut-down, key handling, spinner and prompts. on_mount starts the slow work as
 * background tasks, prints the welcome text and then hands over the prompt; on_unmount cancels
 * those tasks and waits for them within fixed bounds. disable_input and enable_input switch the
 * box between the busy spinner and typing. Prompts set the shared input mode and then wait on
 * input_future, which a reset may cancel. All of them share the input widget, so nested prompts
 * save its state and put it back.
 */
#include "app/zembra_tui.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>

#include "account/analytics.hpp"
#include "account/readme_reader.hpp"
#include "ai/tools/approval_prompt.hpp"
#include "app/task_board.hpp"
#include "checkpoints/checkpoints.hpp"
#include "common/utils.hpp"
#include "common/utils_editor.hpp"
#include "config/settings_store.hpp"
#include "config/tips.hpp"
#include "config/whats_new.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/version.hpp"
#include "mcp/mcp_app.hpp"
#include "pipelines/auto_commit.hpp"
#include "platform/process/program_lookup.hpp"
#include "platform/term/log_view.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "sandbox/sandbox_confinement.hpp"
#include "sandbox/state_folder.hpp"

namespace zembra {

// Each frame is two characters wide, with a space where only one glyph is drawn, so the message
// behind it does not shift from frame to frame.
const std::array<std::string_view, 8> SPINNER_CHARS{
    "\u288E ", "\u280E\u2801", "\u280A\u2811", "\u2808\u2831",
    " \u2871", "\u2880\u2870", "\u2884\u2860", "\u2886\u2840",
};

namespace {

constexpr auto kSpinnerFrame = std::chrono::milliseconds(100);
// Time allowed for ending the background tasks and closing the MCP sessions together; waiting for
// the tasks may use at most kShutdownTaskWaitSeconds of it.
constexpr double kShutdownDeadlineSeconds = 5.0;
constexpr double kShutdownTaskWaitSeconds = 1.0;
constexpr double kQuitNoticeQuietSeconds = 2.0;

std::shared_ptr<spdlog::logger> log() { return logger::get("zembra_tui"); }

// Dereferences the parse result unchecked, so pass only colour literals known to parse.
term::Color colour(std::string_view hex) { return *term::Color::parse(hex); }

// Runs one start-up step; a failure is logged and the start-up goes on, so the welcome text and
// the prompt always come.
template <class F>
void guarded_step(std::string_view name, F&& step) {
  try {
    // Covers only what the step does before it returns. If the step starts a task, a later failure
    // inside that task does not arrive here.
    step();
  } catch (const std::exception&) {
    auto error = std::current_exception();
    logger::root()->error("Start-up step '{}' failed: {}\nTraceback: {}", name, error_message(error),
                          describe_error_chain(error));
  }
}

// A start-up step that runs as a background task: its failure is logged as a guarded step's is
// (nothing else would ever read the task's error); a cancellation passes.
asio::awaitable<void> logged_step(std::string name, asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const std::exception&) {
    auto error = std::current_exception();
    // Rethrown so that the task ends as cancelled and not as completed, and no failure is logged
    // for a normal shut-down.
    if (rt::is_cancellation(error)) throw;
    logger::root()->error("Start-up step '{}' failed: {}\nTraceback: {}", name, error_message(error),
                          describe_error_chain(error));
  }
}

}  // namespace

// Built at first use. Hooks are empty until a module registers them, so on_mount tests each one
// and either skips the step or runs a built-in default.
AppServices& app_services() {
  static AppServices services;
  return services;
}

// Builds one frame of the busy text. The index wraps, so 8 shows the first frame again; after the
// frame, message "Working" with action "reading" gives "Working (reading)...". A tip follows after
// a blank line, and an empty action or tip is left out.
std::string spinner_text(std::size_t idx, std::string_view message, const std::optional<std::string>& action,
                         const std::optional<std::string>& tip) {
  std::string line(SPINNER_CHARS[idx % SPINNER_CHARS.size()]);
  line += "  ";
  line += message;
  if (action && !action->empty()) line += " (" + *action + ")";
  line += "...";
  if (tip && !tip->empty()) line += "\n\nTIP: " + *tip;
  return line;
}

// Returns the limits for the container and the text area. 24 rows give 12 and 10, 50 rows give 25
// and 23; the container never gets less than 12. The difference of 2 is the container's padding,
// one row above and one below.
std::pair<int, int> input_max_heights(int rows) {
  int half = rows >= 0 ? rows / 2 : -((-rows + 1) / 2);  // floor division
  int container_max = std::max(12, half);
  return {container_max, std::max(1, container_max - 2)};
}

// --- construction and widget tree -------------------------------------------------------------------

ZembraTui::ZembraTui(SessionStore& session, AppServices services)
    : term::App(rt::io().get_executor()), session_store(session), services_(std::move(services)) {
  // The log folder is judged once, like the state folder, and from then on written only through
  // the descriptor held for the run; where not even the project's folder is known, no log is
  // written (a folder opened by its path unjudged could be one commands write). Programs Zembra
  // starts on its own account are never taken from the places commands may write: the same list.
  {
    // If the current folder cannot be read, ec is set and base is empty; root then stays empty as
    // well, and the last branch turns the log folder off.
    std::error_code ec;
    const std::filesystem::path base = session_store.project.project_root.empty() ? std::filesystem::current_path(ec)
                                                                     : session_store.project.project_root;
    std::filesystem::path root = ec ? std::filesystem::path() : std::filesystem::canonical(base, ec);
    if (ec && base.is_absolute()) root = base.lexically_normal();  // judged as named: fails closed
    if (!root.empty()) {
      const state_folder::Held& log = state_folder::log_folder(root);
      logger::use_log_folder(log.fd, log.shown);
      program_lookup::set_untrusted_folders(sandbox_writable_places(root).folders);
    } else {
      logger::use_log_folder(-1, {});
    }
  }
  // A log that stops during the run (a full disk) is said, once, as a log that cannot be written at
  // all is said at the start.
  logger::when_a_log_stops([] {
    // The message is printed later, on the event loop, and not from inside the logger. The
    // interface is looked up at that time and not captured, because it may be gone by then.
    rt::post_to_loop([] {
      if (SessionStore* state = try_get_state(); state)
        if (auto* tui = dynamic_cast<ZembraTui*>(state->tui)) tui->say_stopped_logs();
    });
  });
  // Comes after the log folder and the stop handler are set, so the folder choice above already
  // holds and a log that stops at once can be reported.
  logger::setup_logging(env::LOGGING_LEVEL);
  // Makes this object the interface that other code finds through the session, for example the
  // reset in abort_process.
  session_store.tui = this;
  // The MCP part starts its work through _start_background_task, so those tasks are tracked here
  // and cancelled at shut-down with the rest.
  mcp_app_ = std::make_unique<mcp::McpApp>(session_store,
                                           [this](asio::awaitable<void> work) { return _start_background_task(std::move(work)); });
  mcp_app_->set_ui(this);
}

ZembraTui::~ZembraTui() {
  // Cleared only if it still points here, so an interface that has taken over in the meantime is
  // not removed.
  if (session_store.tui == this) session_store.tui = nullptr;
}

// The maximum heights of 12 and 10 are what input_max_heights gives for 24 rows; on_mount and
// on_resize replace them once the real size is known.
term::StyleSheet ZembraTui::style_sheet() const {
  term::StyleSheet sheet;
  term::WidgetStyle screen;
  screen.background = colour("#2f2f2f");
  sheet.push_back({"Screen", screen});

  term::WidgetStyle output;
  output.color = colour("#ffffff");
  output.padding = term::Edges::all(1);
  output.height_mode = term::HeightMode::Fill;
  sheet.push_back({"#output-area", output});

  term::WidgetStyle container;
  container.background = colour("#3f3f3f");
  container.padding = term::Edges::all(1);
  container.height_mode = term::HeightMode::Auto;
  container.max_height = 12;
  sheet.push_back({"#input-container", container});

  term::WidgetStyle text_area;
  text_area.background = colour("#2f2f2f");
  text_area.color = colour("#ffffff");
  text_area.min_height = 1;
  text_area.max_height = 10;
  text_area.height_mode = term::HeightMode::Auto;
  sheet.push_back({"TextArea", text_area});
  return sheet;
}

void ZembraTui::compose(term::Widget& screen) {
  auto log_view = std::make_unique<term::LogView>("output-area");
  log_view->set_auto_scroll(true);
  screen.mount(std::move(log_view));
  auto& container = screen.mount_as(std::make_unique<term::Container>("input-container"));
  auto editor = std::make_unique<PromptEditor>("input");
  // The pointer is taken before the widget moves into the container. The container owns the
  // editor; input only refers to it and must not be used once the widget tree is gone.
  input = editor.get();
  input->set_tab_behavior(term::TabBehavior::Indent);
  input->set_can_focus(true);
  container.mount(std::move(editor));
  set_focus(input);
}

// Searches the tree at each call and gives null while the log is not mounted, so callers have to
// check the result.
term::LogView* ZembraTui::output_area() const { return query_as<term::LogView>("output-area"); }

// --- background tasks -------------------------------------------------------------------------------

rt::Task ZembraTui::_start_background_task(asio::awaitable<void> work, std::optional<std::string> name) {
  // Tracks the task until it is done. It is inserted before the callback is added, so a task that
  // ends very quickly is still removed from the set.
  rt::Task task = name ? background_task(std::move(work), std::move(*name)) : background_task(std::move(work));
  _background_tasks->insert(task);
  // The callback holds only a weak reference, since a task may finish after this object and its
  // set have been destroyed.
  std::weak_ptr<std::set<rt::Task>> tasks = _background_tasks;
  task.add_done_callback([tasks](const rt::Task& done) {
    if (auto set = tasks.lock()) set->erase(done);
  });
  return task;
}

// Collects the tasks kept in session fields, which other code may have started without
// _start_background_task. Being a set, it lets on_unmount merge in tasks tracked in both places
// without duplicates.
std::set<rt::Task> ZembraTui::_owned_session_tasks() const {
  const SessionStore& s = session_store;
  std::set<rt::Task> owned;
  for (const rt::Task* field :
       {&s.chat.current_chat_task, &s.workflow.current_goal_task, &s.workflow.current_goal_loader_task,
        &s.workflow.current_goals_iteration_task, &s.tasks.current_init_task, &s.tasks.current_reindex_task,
        &s.tasks.auto_login_task, &s.tasks.current_mcp_settings_task}) {
    if (*field) owned.insert(*field);
  }
  return owned;
}

// --- start-up ---------------------------------------------------------------------------------------

asio::awaitable<void> ZembraTui::on_mount() {
  // No await in here: every slow piece of work is started as a task and runs after this returns,
  // so the welcome text always comes before anything those tasks print.
  SessionStore& s = session_store;
  logger::root()->info("Zembra application mounted.");
  // Before anything touches the repository: the locks gits of an earlier Zembra left as it ended.
  guarded_step("git locks left", [] { settle_git_locks_on_startup(); });
  guarded_step("analytics start event", [&] {
    if (services_.track_startup) services_.track_startup();
  });
  guarded_step("MCP configuration load", [&] {
    // Kept in the session field too, because the reset finds and cancels the task there.
    s.tasks.current_mcp_settings_task = _start_background_task(
        services_.load_mcp_configuration ? services_.load_mcp_configuration() : mcp_app_->_load_mcp_configuration());
  });
  guarded_step("input size", [&] { update_input_max_heights(); });
  guarded_step("output focus", [&] {
    if (auto* log_view = output_area()) {
      // The log takes no focus, so typing stays in the input box; as the scroll target it can
      // still be moved with the page keys.
      log_view->set_can_focus(false);
      set_scroll_target(log_view);
    }
  });
  // Becomes true only after loading and filling in the defaults have both succeeded, and decides
  // further down whether the settings file may be written.
  bool settings_complete = false;
  guarded_step("user settings", [&] {
    auto loaded = config::load_user_settings();
    s.user_settings = config::ensure_default_user_settings(loaded ? std::move(*loaded) : Json());
    settings_complete = true;
  });
  guarded_step("tool-call log", [&] {
    // Needs the settings read in the step before; if that step failed before assigning them, this
    // one sees the values the session already held.
    auto it = s.user_settings.find("logging");
    if (it != s.user_settings.end() && pyjson::py_truthy(*it)) logger::setup_tool_call_logging();
  });
  guarded_step("project configuration", [&] { s.project.project_config = config::load_project_config(); });
  guarded_step("project file listing", [&] {
    if (services_.set_project_files)
      _start_background_task(logged_step("project file listing", services_.set_project_files()));
  });
  guarded_step("last goal", [&] { s.workflow.last_goal = load_last_goal(); });
  guarded_step("update check", [&] {
    // The registered release_watch catches and logs its own failures, so it needs no logged_step
    // around it.
    if (services_.release_watch) _start_background_task(services_.release_watch());
  });
  guarded_step("version life cycle", [&] {
    if (services_.check_version_lifecycle) _start_background_task(services_.check_version_lifecycle(s));
  });
  try {
    _start_background_task(services_.cleanup_checkpoints ? services_.cleanup_checkpoints()
                                                         : cleanup_checkpoints_on_startup());
  } catch (const std::exception&) {
    auto error = std::current_exception();
    logger::root()->error("Failed to schedule checkpoint cleanup task: {}\nTraceback: {}", error_message(error),
                          describe_error_chain(error));
  }
  guarded_step("automatic sign-in", [&] {
    // Without a sign-in service, the default task simply hands over the prompt. Its lambda
    // captures nothing, which matters because the coroutine outlives the temporary lambda object
    // and captures would dangle.
    s.tasks.auto_login_task = _start_background_task(
        services_.attempt_auto_login ? services_.attempt_auto_login()
                                     : []() -> asio::awaitable<void> {
                                         receive_command();
                                         co_return;
                                       }());
  });
  guarded_step("README command reference", [&] {
    _start_background_task(services_.readme_reader ? services_.readme_reader()
                                                   : []() -> asio::awaitable<void> {
                                                       co_await readme_reader();
                                                     }());
  });

  // Stays as the displayed text if the version is empty or the step below fails.
  std::string version_display = "(Preview Release)";
  guarded_step("version display", [&] {
    std::string_view installed = version();
    if (installed.empty()) {
      logger::root()->warn("Could not determine current zembra version for display. Using default message.");
    } else {
      version_display = "(Preview release: v" + std::string(installed) + ")";
    }
  });

  guarded_step("welcome text", [&] {
    print("Welcome to Zembra! \U0001F918", "bold");
    print(version_display, "default");
    print_styled({{"\nWorking directory: ", "default"}, {s.project.project_root.string(), "green"}});
    print("\n\U0001F446 Make sure the working directory above is the project root.", "yellow");
    if (!config::WHATS_NEW.empty()) {
      print("\nNew Features:", "bold");
      for (auto entry : config::WHATS_NEW) print("  \u2022 " + std::string(entry), "default");
    }
    if (!is_initialised()) {
      print("\nSteps to start Zembrin'! \U0001F918\n", "bold");
      print_styled({{"  1. Log in using ", "default"}, {"/login", "green"}});
      print_styled({{"  2. Add funds to your account using ", "default"}, {"/add-funds <amount>", "green"}});
      print_styled({{"  3. Initialise Zembra using ", "default"}, {"/init", "green"}});
      print_styled({{"\nOnce ready, tell Zembra your goal using ", "default"}, {"/goal", "green"}});
      print_styled({{"\nChat with Zembra about your codebase using ", "default"}, {"/chat", "green"}});
    }
    print_styled({{"\nEnter ", "default"}, {"/help", "green"}, {" for instructions.", "default"}});
    print("\nSuggested workflows:", "bold");
    print_styled({{"  \u2022 If you know what you want, e.g. a new feature, use ", "default"},
                  {"/goal", "green"},
                  {".", "default"}});
    print_styled({{"  \u2022 If unsure, e.g. debugging, start in ", "default"},
                  {"/chat", "green"},
                  {" to understand the issue, then ask the AI to launch a goal in the chat.", "default"}});
  });
  // From here on say_stopped_logs prints. Reports that arrived earlier were left with the logger,
  // and the next step shows them below the welcome text.
  welcomed_ = true;
  guarded_step("stopped log", [&] { say_stopped_logs(); });

  // The prompt is handed over whatever happened above.
  bool signing_in = false;
  // Decides only what the box shows first. A login object with a token and no "auto" entry counts
  // as signing in; a false "auto", a missing token or a missing login object does not. On an error
  // the value stays false and the prompt is opened.
  try {
    Json login = Json::object();
    if (auto it = s.user_settings.find("login"); it != s.user_settings.end() && it->is_object()) login = *it;
    bool automatic = true;
    if (auto it = login.find("auto"); it != login.end()) automatic = pyjson::py_truthy(*it);
    signing_in = automatic && login.contains("token");
  } catch (const std::exception& e) {
    logger::root()->error("Start-up step 'sign-in display' failed: {}", e.what());
  }
  try {
    if (signing_in)
      disable_input("Logging you in");
    else
      receive_command();
  } catch (const std::exception& e) {
    logger::root()->error("Start-up step 'prompt' failed: {}", e.what());
    // Last resort if the normal way failed: it sets the mode and opens the box directly, without
    // going through receive_command again.
    guarded_step("plain prompt", [&] {
      s.workflow.input_mode = InputMode::COMMAND;
      enable_input(COMMAND_PLACEHOLDER);
    });
  }

  // The completed settings are written back at every start. The write waits for the disk, so the
  // welcome screen is put up first; nothing else runs before this handler returns, so no other
  // writer of the file can come in between.
  guarded_step("first frame", [&] { draw_frame(); });
  // Settings that could not be loaded are never written over the user's file.
  if (settings_complete) guarded_step("user settings save", [&] { config::save_user_settings(s.user_settings); });

  guarded_step("command-line goal", [&] {
    // Started last, when the prompt state is set and the settings have been written. A missing or
    // empty option starts nothing.
    auto goal = cli_option_text(s, "goal");
    if (goal && !goal->empty() && services_.batch_goal) _start_background_task(services_.batch_goal());
  });
  co_return;
}

// --- shut-down --------------------------------------------------------------------------------------

asio::awaitable<void> ZembraTui::on_unmount() {
  // A goal's git commit is stopped first and waited for: nothing of it may land after the program
  // has gone, and what became of it is shown, the index put back, before the rest is cancelled.
  try {
    // The commit has its own time bound. The shut-down deadline is computed only afterwards, so a
    // slow commit takes nothing from the time of the other tasks.
    if (const rt::Task committing = goal_pipeline::stop_auto_commit_at_once();
        committing && !co_await rt::wait_done(committing, goal_pipeline::auto_commit_stop_bound()))
      log()->warn("The goal's commit did not end within its bound at shut-down.");
  } catch (const std::exception&) {
    log()->error("Failed while stopping the goal's commit.\nTraceback: {}",
                 describe_error_chain(std::current_exception()));
  }
  const auto deadline = rt::now() + rt::from_seconds(kShutdownDeadlineSeconds);
  // Never negative. If the tasks use up 1 second, closing the MCP sessions still gets about 4.
  auto remaining = [&] { return std::max(rt::Duration::zero(), deadline - rt::now()); };
  // Works on a copy, because done callbacks erase from _background_tasks while this function
  // waits, and that would disturb a loop over the original.
  std::set<rt::Task> tasks = *_background_tasks;
  tasks.merge(_owned_session_tasks());
  session_store.workflow.issue["yolo"] = false;
  if (spinner_task) tasks.insert(spinner_task);
  // All tasks are cancelled before any is waited for, so they wind down side by side and share a
  // single wait.
  for (const auto& task : tasks)
    if (!task.done()) task.cancel();

  try {
    // Drops the spinner handle, but the copied set still holds the task, so it is waited for with
    // the others.
    stop_spinner();
    auto left = remaining();
    if (!tasks.empty() && left > rt::Duration::zero()) {
      co_await rt::wait_all_done(tasks, std::min<rt::Duration>(left, rt::from_seconds(kShutdownTaskWaitSeconds)));
    }
  } catch (const std::exception&) {
    auto error = std::current_exception();
    log()->error("Failed while stopping application background work.\nTraceback: {}", describe_error_chain(error));
  }

  // A separate try block, so the MCP sessions are closed even if stopping the tasks failed. It
  // comes second, when those tasks have had their time to finish.
  try {
    double left = std::chrono::duration<double>(remaining()).count();
    if (session_store.mcp_link_manager) co_await session_store.mcp_link_manager->aclose(left);
  } catch (const std::exception&) {
    auto error = std::current_exception();
    log()->error("Failed while closing MCP sessions during application shutdown.\nTraceback: {}",
                 describe_error_chain(error));
  }
}

// --- keys, sizes and scrolling ----------------------------------------------------------------------

asio::awaitable<void> ZembraTui::on_key(term::KeyEvent& event) {
  if (event.key == "ctrl+q" || event.key == "meta+q") {
    event.prevent_default();
    event.stop();
    exit();
    co_return;
  }
  if (event.key == "ctrl+r") {
    event.prevent_default();
    event.stop();
    // The handler waits until the reset is complete. The event is marked as handled before that,
    // so no default action follows.
    co_await abort_process();
    co_return;
  }
  if (event.key == "ctrl+c") {
    // Ctrl+C is no interrupt here (the terminal is in raw mode): say how to quit instead, once
    // for a burst of presses.
    event.prevent_default();
    auto now = rt::now();
    if (!last_quit_notice_ || now - *last_quit_notice_ > rt::from_seconds(kQuitNoticeQuietSeconds)) {
      print(QUIT_NOTICE, "yellow");
    }
    // Updated at silent presses too, so the quiet time counts from the latest press. Presses at 0,
    // 1.5 and 3 seconds print the notice once; another at 5.5 prints it again, 2.5 seconds after
    // the last.
    last_quit_notice_ = now;
    co_return;
  }
  // Page keys scroll the output log back and forth.
  co_await term::App::on_key(event);
}

// Uses the given row count, else the current screen height, else 24. A value that is not finite
// also falls back to 24, and fractions are cut off: 50.6 counts as 50.
void ZembraTui::update_input_max_heights(std::optional<double> console_rows) {
  int rows = 24;
  if (console_rows && std::isfinite(*console_rows)) {
    rows = static_cast<int>(std::trunc(*console_rows));
  } else if (!console_rows && size().height > 0) {
    rows = size().height;
  }
  auto [container_max, textarea_max] = input_max_heights(rows);
  // The two limits are set in separate try blocks, so a failure at the container does not keep the
  // text area from getting its own.
  try {
    if (auto* container = query("input-container")) container->set_max_height(container_max);
  } catch (const std::exception&) {
  }
  try {
    if (input) input->set_max_height(textarea_max);
  } catch (const std::exception&) {
  }
}

void ZembraTui::on_resize(const term::ResizeEvent& event) {
  // A reported height of 0 is passed as no value, which makes update_input_max_heights ask for the
  // current size instead.
  update_input_max_heights(event.height > 0 ? std::optional<double>(event.height) : std::nullopt);
  _scroll_output_to_end_after_refresh();
}

void ZembraTui::on_text_area_changed(term::TextArea& text_area) {
  if (&text_area == input) _scroll_output_to_end_after_refresh();
}

void ZembraTui::_scroll_output_to_end_after_refresh() {
  // Waits for the refresh because a taller or shorter input box changes the space left for the
  // log; scrolling earlier would use the old layout.
  call_after_refresh([this] { _scroll_output_to_end(); });
}

void ZembraTui::_scroll_output_to_end() {
  // A user who scrolled back keeps the view: only a log that follows its end is moved.
  if (auto* log_view = output_area(); log_view && log_view->at_end()) log_view->scroll_end();
}

void ZembraTui::say_stopped_logs() {
  // Returns before taking anything from the logger, so the reasons are still there for the call
  // that follows the welcome text.
  if (!welcomed_) return;
  for (const std::string& why : logger::take_log_stops())
    print("\nZembra writes no more log in this run (" + why + ").", "yellow");
}

// --- output and input box ---------------------------------------------------------------------------

void ZembraTui::print(std::string_view text, std::string_view style) {
  // Throws if the log is not mounted; during start-up guarded_step catches that. The style
  // "markdown", in any letter case, is not a colour but selects the Markdown writer.
  term::LogView* log_view = output_area();
  if (log_view == nullptr) throw std::runtime_error("The output log is not mounted.");
  if (editor_text::lower(style) == "markdown") {
    log_view->write_markdown(text);
  } else {
    log_view->write(term::Text(std::string(text), style));
  }
}

void ZembraTui::print_styled(const std::vector<StyledSegment>& segments) {
  term::LogView* log_view = output_area();
  if (log_view == nullptr) throw std::runtime_error("The output log is not mounted.");
  // The segments are joined into one text and written once, so differently coloured parts share a
  // line.
  term::Text text;
  for (const auto& segment : segments) text.append(segment.text, std::string_view(segment.style));
  log_view->write(text);
}

void ZembraTui::disable_input(std::string_view custom_message) {
  // Message and tip are set before the spinner starts, as it reads them for each frame. If a
  // spinner is already running, it goes on and shows the new values in its next frame.
  spinner_message = std::string(custom_message);
  const auto& tips = config::TIPS();
  if (tips.empty()) {
    current_tip.reset();
  } else {
    // Seeded once per run. The distribution includes its upper end, hence size minus 1, and the
    // empty case is handled above because that subtraction would wrap around.
    static std::mt19937 random(std::random_device{}());
    current_tip = tips[std::uniform_int_distribution<std::size_t>(0, tips.size() - 1)(random)];
  }
  // Has to come before start_spinner, since run_spinner uses the input pointer without a check.
  if (input == nullptr) throw std::runtime_error("The input box is not mounted.");
  input->set_disabled(true);
  input->set_opacity(0.5);
  input->set_background(colour("#404040"));
  start_spinner();
}

// Ends the busy look and gives an empty, focused box. It leaves the input mode alone, so callers
// set the mode that fits their placeholder themselves.
void ZembraTui::enable_input(std::string_view placeholder) {
  stop_spinner();
  spinner_action.reset();
  current_tip.reset();
  if (input == nullptr) throw std::runtime_error("The input box is not mounted.");
  input->set_text("");
  input->set_placeholder(placeholder);
  input->set_disabled(false);
  input->set_opacity(1.0);
  input->set_background(colour("#2f2f2f"));
  input->focus();
}

std::string ZembraTui::input_text() const { return input ? input->text() : std::string(); }
void ZembraTui::set_input_text(std::string_view text) {
  if (input) input->set_text(text);
}
bool ZembraTui::is_input_disabled() const { return input && input->disabled(); }
void ZembraTui::clear_output() {
  if (auto* log_view = output_area()) log_view->clear();
}
void ZembraTui::exit() { term::App::exit(); }

// --- spinner ----------------------------------------------------------------------------------------

void ZembraTui::start_spinner() {
  // Keeps at most one current spinner. It runs as a tracked background task, so shut-down cancels
  // it as well.
  if (!spinner_task || spinner_task.done()) spinner_task = _start_background_task(run_spinner(), "spinner");
}

void ZembraTui::stop_spinner() {
  if (!spinner_task) return;
  spinner_task.cancel();
  // The handle is dropped without waiting for the task to end, so start_spinner can begin a new
  // one straight away.
  spinner_task.reset();
}

asio::awaitable<void> ZembraTui::run_spinner() {
  std::size_t idx = 0;
  try {
    while (true) {
      // The fields are read anew for each frame, so a changed message, action or tip shows up
      // within about 100 ms.
      input->set_text(spinner_text(idx, spinner_message, spinner_action, current_tip));
      ++idx;
      co_await rt::sleep(kSpinnerFrame);
    }
  } catch (const rt::Cancelled&) {
  }
  // Reached only by cancellation. The animated text is removed first, then Cancelled is thrown
  // again so that the task counts as cancelled and not as finished.
  input->set_text("");
  throw rt::Cancelled{};
}

// --- prompts ----------------------------------------------------------------------------------------

asio::awaitable<std::string> ZembraTui::wait_for_input() {
  // The local copy keeps this future alive while it is awaited, even if input_future is pointed at
  // another prompt. The previous future is replaced without being cancelled, which is why
  // get_choice saves it beforehand.
  rt::InputFuturePtr future = rt::make_input_future();
  input_future = future;
  co_return co_await future->wait();
}

asio::awaitable<std::string> ZembraTui::get_choice(std::vector<std::string> keys) {
  // Keys are kept in lower case but shown in upper case: "y" and "g" become "'Y' or 'G'". An empty
  // list means a choice between "y" and "n".
  std::vector<std::string> lowered;
  for (const auto& key : keys) lowered.push_back(editor_text::lower(key));
  if (lowered.empty()) lowered = {"y", "n"};
  std::string label;
  for (const auto& key : lowered) {
    if (!label.empty()) label += " or ";
    std::string upper = key;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    label += "'" + upper + "'";
  }

  // A choice asked while another prompt still waits gives that prompt back its keys, mode and
  // future once answered, so the outer prompt can still be answered. A cancelled choice (a reset)
  // restores nothing: the reset hands the prompt back in command mode.
  rt::InputFuturePtr outer_future = input_future && !input_future->done() ? input_future : nullptr;
  auto outer_keys = picker_keys;
  InputMode outer_mode = get_workflow_state().input_mode;
  auto restore_outer = [&] {
    // Tested again after the wait, because the outer prompt may have been answered or cancelled
    // meanwhile; its mode must not come back then.
    if (outer_future && !outer_future->done()) {
      input_future = outer_future;
      picker_keys = outer_keys;
      get_workflow_state().input_mode = outer_mode;
    }
  };

  // Keys and mode are in place before the box opens, so the first key pressed is already judged as
  // a choice.
  picker_keys = lowered;
  get_workflow_state().input_mode = InputMode::PICKER;
  enable_input("Press " + label + " to make your choice");
  // A cancellation leaves the function here, before restore_outer can run.
  std::string answer = co_await wait_for_input();
  restore_outer();
  // The answering key left the box in command mode: it takes commands now, so it must not go on
  // asking for the choice. A caller that goes on working hides this behind its busy look.
  if (get_workflow_state().input_mode == InputMode::COMMAND && input != nullptr && !input->disabled())
    input->set_placeholder(COMMAND_PLACEHOLDER);
  co_return answer;
}

// --- MCP action approval -----------------------------------------------------------------------------

asio::awaitable<std::pair<std::string, std::optional<std::string>>> ZembraTui::request_mcp_tool_approval(
    std::string invocation_details) {
  // Two model calls may ask at once; the second prompt waits until the first is answered.
  auto turn = co_await _mcp_approval_lock.lock();
  // Taken only once the lock is held. A second request taking it earlier would record the first
  // approval's prompt and later restore that instead of the state before both.
  const ApprovalSnapshot snapshot = _snapshot_approval_input_state();
  std::pair<std::string, std::optional<std::string>> answer;
  bool cancelled = false;
  std::exception_ptr failure;
  // Every outcome is only recorded inside the try, so the input state is restored in one place,
  // whether the prompt was answered, cancelled or failed.
  try {
    const std::vector<std::string> keys{"y", "g", "d", "r"};
    // The details come one-lined piece by piece from the MCP bridge.
    for (const auto& line : ai::tools::approval_prompt("MCP action approval required:", invocation_details, keys))
      print(line.text, line.style);
    answer.first = co_await get_choice(keys);
    // Only "r" asks for a reason; for the other keys the second value stays empty.
    if (answer.first == "r") answer.second = co_await _get_mcp_denial_reason();
  } catch (const rt::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  _restore_approval_input_state(snapshot);
  if (cancelled) throw rt::Cancelled{};
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

asio::awaitable<std::string> ZembraTui::_get_mcp_denial_reason() {
  // This mode also makes the reset recognise the prompt as waiting input and cancel it.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  enable_input("Enter a reason for denying this MCP action");
  const std::string typed = co_await wait_for_input();
  // Surrounding white space is removed. A blank entry gives an empty string, which still differs
  // from having no reason at all.
  co_return pytext::py_strip(typed);
}

// Copies what an approval prompt will overwrite: mode, look and text of the box, spinner values
// and the pending future. The future is shared, so a prompt that was waiting before can still be
// answered afterwards.
ZembraTui::ApprovalSnapshot ZembraTui::_snapshot_approval_input_state() const {
  ApprovalSnapshot s;
  s.mode = get_workflow_state().input_mode;
  s.future = input_future;
  if (input != nullptr) {
    s.disabled = input->disabled();
    s.text = input->text();
    s.placeholder = input->placeholder();
    s.opacity = input->style().opacity.value_or(1.0);
    s.background = input->style().background;
  } else {
    s.background = colour("#2f2f2f");
  }
  // Noted as a flag, because enable_input stops the spinner; restoring starts a new one if it was
  // running.
  s.spinner_active = spinner_task && !spinner_task.done();
  s.spinner_message = spinner_message;
  s.spinner_action = spinner_action;
  s.tip = current_tip;
  return s;
}

void ZembraTui::_restore_approval_input_state(const ApprovalSnapshot& snapshot) {
  get_workflow_state().input_mode = snapshot.mode;
  picker_keys.reset();
  // Cancels a prompt the approval left unanswered, but never the one that was pending before it.
  if (input_future != snapshot.future && input_future && !input_future->done()) input_future->cancel();
  input_future = snapshot.future;
  // Put back before the spinner is restarted, since enable_input cleared the action and tip and
  // the first frame reads them.
  spinner_message = snapshot.spinner_message;
  spinner_action = snapshot.spinner_action;
  current_tip = snapshot.tip;
  // During shut-down the widgets may already be gone. The plain fields are restored regardless;
  // the box and the spinner only while a screen exists.
  const bool can_restore_widgets = is_mounted() && screen_stack_size() > 0;
  if (input != nullptr && can_restore_widgets) _restore_approval_widget(snapshot);
  if (snapshot.spinner_active && can_restore_widgets) start_spinner();
}

void ZembraTui::_restore_approval_widget(const ApprovalSnapshot& snapshot) {
  input->set_disabled(snapshot.disabled);
  input->set_text(snapshot.text);
  input->set_placeholder(snapshot.placeholder);
  input->set_opacity(snapshot.opacity);
  if (snapshot.background) input->set_background(*snapshot.background);
  // A box that was disabled before goes back to being disabled and gets no focus.
  if (!snapshot.disabled && is_mounted() && screen_stack_size() > 0) input->focus();
}

}  // namespace zembra
