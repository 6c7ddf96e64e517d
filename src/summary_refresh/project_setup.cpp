/*
 * Takes a project from sign-in to a built summary index, printing its progress and refusals as it
 * goes. The outer coroutine wraps a run of ordered steps: account checks, a write-access check,
 * default configuration and ignore files, the .gitignore entry, a file review that loops until the
 * user settles it, then the summary refresh. A refused step simply returns early, while errors and
 * cancellations unwind to the wrapper, which hands the prompt back on all these paths. The steps
 * meet through shared project and session state: the review reloads the configuration on every
 * pass, so patterns added in one pass are there for the next listing.
 */
#include "summary_refresh/project_setup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "account/analytics.hpp"
#include "account/balance.hpp"
#include "common/utils.hpp"
#include "config/ignore_seed.hpp"
#include "config/settings_seed.hpp"
#include "config/settings_store.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/ui.hpp"
#include "index/codebase.hpp"
#include "platform/text/pyjson.hpp"
#include "platform/text/pytext.hpp"
#include "summary_refresh/project_digests.hpp"

namespace zembra::project_setup {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger::root(); }

// Holds the replaceable write test as a function-local static, built on first use. While it is
// empty, is_writable falls back to access(W_OK); set_writable_check assigns through the returned
// reference.
detail::WritableCheck& writable_check() {
  static detail::WritableCheck check;
  return check;
}

bool is_writable(const fs::path& path) {
  if (writable_check()) return writable_check()(path);
  return ::access(path.c_str(), W_OK) == 0;
}

// Without a terminal application this does nothing, so the set-up steps can call it
// unconditionally.
void disable_input(std::string_view message) {
  if (Ui* ui = get_state().tui) ui->disable_input(message);
}

bool empty_or_none(const std::optional<std::string>& value) { return !value || value->empty(); }

// Appends bytes to an existing regular file; a link is never written through.
void append_to_file(const fs::path& path, std::string_view bytes) {
  // Without O_CREAT a missing file is an error here. O_NOFOLLOW makes the open fail when the last
  // path component is a link, and O_NONBLOCK keeps it from hanging on a FIFO that has no reader.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  std::size_t done = 0;
  int error = 0;
  // write may accept only part of the bytes, so the loop goes on from `done`; an interrupted call
  // is repeated. Any other errno is saved at once, because the close that follows could overwrite
  // it before it is thrown.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
}

// Creates the file when missing (a link in its place is refused) and appends.
void create_or_append(const fs::path& path, std::string_view bytes) {
  // This open only makes sure the file exists, with mode 0644 before the umask. The bytes are
  // written by append_to_file through a second descriptor, so both paths share one write loop.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  ::close(fd);
  append_to_file(path, bytes);
}

// The ignore-file names of the configuration, relative ones taken against the project root.
std::vector<std::string> ignore_file_paths(const fs::path& root) {
  std::vector<std::string> names = codebase::configured_ignore_files();
  for (auto& name : names) {
    const fs::path p(name);
    // An absolute name from the configuration stays as it is; a relative one such as
    // "conf/extra.ignore" becomes root/conf/extra.ignore, so the result does not depend on the
    // working directory.
    if (p.is_relative()) name = (root / p).string();
  }
  return names;
}

// The pattern step after an N answer; none when the reset key ended the prompt.
rt::awaitable<bool> pattern_step() {
  static constexpr std::string_view kPrompt =
      "Enter ignore patterns, separated by commas, e.g. '*.md, *.json' (Ctrl+S/Ctrl+Enter to submit)";
  const std::string file_name(env::PROJECT_IGNORE_FILE);
  Ui* ui = get_state().tui;
  // Carries an ordinary failure out of the handler so that it is reported after the try block. The
  // step still returns true then, which sends the review round again instead of ending the set-up.
  std::exception_ptr failure;
  try {
    cout("\n" + std::string(kPrompt));
    get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
    if (ui == nullptr) throw std::runtime_error("No terminal application to ask for patterns.");
    ui->enable_input(kPrompt);
    std::string answer;
    bool cancelled = false;
    try {
      answer = co_await ui->wait_for_input();
    } catch (const rt::Cancelled&) {
      // co_await is not allowed inside a catch handler, so the handler only sets a flag and the
      // current task is looked up after it.
      cancelled = true;
    }
    if (cancelled) {
      // The reset key at this prompt ends the review quietly, but only for the initialisation's
      // own task: a goal or chat that runs the set-up must end as cancelled, not go on.
      rt::Task self = co_await rt::current_task();
      if (self && self == get_state().tasks.current_init_task) co_return false;
      throw rt::Cancelled{};
    }
    const std::vector<std::string> patterns = detail::split_patterns(answer);
    if (!patterns.empty()) {
      const fs::path root = get_project_state().project_root;
      const fs::path ignore_path = root / file_name;
      std::error_code ec;
      // symlink_status does not follow links, so even a dangling link counts as present and the
      // seeding is skipped. A link in this place is then refused by create_or_append.
      if (!fs::exists(fs::symlink_status(ignore_path, ec))) config::ignore_seed();
      // Patterns already in force, used to drop repeats: with "*.md" in the file, the answer
      // "*.md, *.json" adds just "*.json". If loading fails the set may stay empty, and typed
      // patterns are then appended even if the file has them.
      std::set<std::string> existing;
      try {
        const std::vector<std::string> names{file_name};
        const auto loaded = config::load_ignore_files(names, root);
        existing.insert(loaded.begin(), loaded.end());
      } catch (const std::exception& e) {
        log()->warn("Could not load existing ignore patterns: {}", e.what());
      }
      std::vector<std::string> added;
      for (const auto& p : patterns)
        if (!existing.count(p)) added.push_back(p);
      if (!added.empty()) {
        try {
          std::string bytes;
          std::string current;
          if (fs::is_regular_file(fs::symlink_status(ignore_path, ec))) current = pytext::read_file(ignore_path);
          // A last line without a line break would merge with the first new pattern: "*.log"
          // followed by "*.json" would become "*.log*.json". The break is therefore put in front
          // of the added bytes.
          if (!current.empty() && current.back() != '\n') bytes += "\n";
          for (const auto& p : added) bytes += p + "\n";
          create_or_append(ignore_path, bytes);
          std::string joined;
          for (std::size_t i = 0; i < added.size(); ++i) joined += (i ? ", " : "") + added[i];
          cout("\nAdded ignore patterns to " + file_name + ": " + joined, "green");
        } catch (const std::exception& e) {
          // A failed append is reported here and goes no further, so the configuration entry below
          // is still checked.
          log()->error("Failed to append ignore patterns to {}: {}\n{}", ignore_path.string(), e.what(),
                       describe_error_chain(std::current_exception()));
          cout("\nFailed to add ignore patterns to " + file_name + ".", "yellow");
        }
      } else {
        cout("\nNo new ignore patterns were added to " + file_name + ".", "yellow");
      }
    } else {
      cout("\nNo patterns entered. No changes made.", "yellow");
    }
    // The listing reads the ignore files the configuration names, so the file must be among them.
    auto& project = get_project_state();
    if (!project.project_config) project.project_config = nlohmann::ordered_json::object();
    nlohmann::ordered_json& config = *project.project_config;
    nlohmann::ordered_json listed = config.contains("ignore_files") ? config["ignore_files"] : nlohmann::ordered_json::array();
    // A value of another type is left untouched: the throw lands in this function's own handler,
    // which prints the general failure message. Patterns appended above stay in the file.
    if (!listed.is_array()) throw std::invalid_argument("The configuration's ignore_files is not a list");
    if (std::find(listed.begin(), listed.end(), nlohmann::ordered_json(file_name)) == listed.end()) {
      listed.push_back(file_name);
      config["ignore_files"] = listed;
      const nlohmann::ordered_json to_save = config;
      if (config::save_project_config(to_save))
        cout("\nAdded " + file_name + " to ignore_files in config.", "green");
      else
        cout("\nFailed to save project configuration.", "red");
    }
    disable_input("Recounting");
  } catch (const std::exception&) {
    failure = std::current_exception();
    // A cancellation caught here must travel on to the caller; swallowing it would let a cancelled
    // task carry on with the recount.
    if (rt::is_cancellation(failure)) throw;
  }
  if (failure) {
    log()->error("Error updating ignore list: {}\n{}", error_message(failure), describe_error_chain(failure));
    cout("\nFailed to update ignore patterns. Please try again.", "red");
    disable_input("Recounting");
  }
  co_return true;
}

// The order matters: the account checks come before any work, and the permission check comes
// before the .gitignore update and the review, which both write in the project root. An early
// co_return counts as a normal end for project_setup, so each refusal prints its own message
// first.
rt::awaitable<void> run_setup_steps(ProjectState& project) {
  disable_input("Initialising codebase");
  SessionStore& state = get_state();
  if (empty_or_none(state.auth.user_id) || empty_or_none(state.auth.firebase_id_token)) {
    cout("\nYou must be logged in to execute /init command.", "red");
    co_return;
  }
  if (!co_await ensure_balance()) {
    cout("\nInsufficient balance, unable to continue.", "red");
    analytics::track_low_balance(get_state().auth.user_id);
    co_return;
  }
  if (!detail::check_permissions()) co_return;
  config::settings_seed();
  config::ignore_seed();
  config::load_project_config();
  detail::update_gitignore();
  // No value means the review was aborted, whereas an empty list is a valid result: it replaces
  // project_files and the set-up goes on.
  std::optional<Paths> files = co_await prompt_file_analysis();
  // A review ended by the reset key leaves the previous file list in place.
  if (files) project.project_files = *files;
  if (!files) {
    cout("\nInitialisation aborted by user.", "yellow");
    co_return;
  }
  disable_input("Analysing codebase");
  // Skipping the index still counts as success: control falls through to the success message and
  // its tracking call.
  if (cli_option_flag(get_state(), "no_index")) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    const project_digests::RefreshOutcome outcome = co_await project_digests::project_digests();
    if (outcome.stopped) {
      // The refresh has said in red why it stopped: the index is not ready.
      analytics::track_init_failure(get_state().auth.user_id, outcome.first_cause);
      co_return;
    }
    // There is a line only when not_made is above zero, so the equality test below cannot match 0
    // of 0. With 3 of 10 missing, a yellow line is shown and the set-up still succeeds; with 10 of
    // 10 it is red and the set-up ends as failed.
    if (auto shortfall = project_digests::shortfall_line(outcome)) {
      cout(shortfall->text, shortfall->style);
      // Not one file summary was made: the index the set-up exists for is not there.
      if (outcome.not_made == outcome.to_make) {
        analytics::track_init_failure(get_state().auth.user_id,
                                      outcome.first_cause.empty() ? pytext::py_strip(shortfall->text) : outcome.first_cause);
        co_return;
      }
    }
  }
  cout("\nCodebase initialised successfully!", "green");
  analytics::track_init_success(get_state().auth.user_id);
}

}  // namespace

rt::awaitable<void> project_setup() {
  ProjectState& project = get_project_state();
  // Kept aside so that the prompt is handed back before the cancellation continues. Other errors
  // are reported in the handler and end here, so the caller sees a normal return.
  std::exception_ptr cancellation;
  try {
    co_await run_setup_steps(project);
  } catch (...) {
    const auto error = std::current_exception();
    if (rt::is_cancellation(error)) {
      cancellation = error;
    } else {
      const std::string text = error_message(error);
      cout("\nError initialising codebase.", "red");
      log()->error("Error during codebase initialisation: {}\n{}", text, describe_error_chain(error));
      analytics::track_init_failure(get_state().auth.user_id, text);
    }
  }
  receive_command();
  if (cancellation) std::rethrow_exception(cancellation);
}

rt::awaitable<std::optional<Paths>> prompt_file_analysis() {
  ProjectState& project = get_project_state();
  cout("\nZembra will now analyse your codebase, this one-off process will boost speed and reduce costs going "
       "forwards.",
       "blue");
  // Each pass reloads the configuration and lists the files afresh, which is how patterns added
  // after N take effect. An unrecognised choice also comes back here and prints the counts and the
  // menu again.
  while (true) {
    config::load_project_config();
    const fs::path root = project.project_root;
    std::optional<std::vector<std::string>> names = ignore_file_paths(root);
    // The work captures copies of the root and the names, so it does not depend on this
    // coroutine's locals while it runs.
    auto work = [root, names] { return codebase::gen_project_files_list(root, names); };
    Paths files = co_await rt::run_blocking(std::move(work));

    const Json& issue = get_workflow_state().issue;
    // is_object and contains are tested first, so the lookup happens only for a key that exists.
    // This check also precedes the empty-list one, so full-auto mode returns even an empty list
    // without the "No files found" message.
    const bool full_auto = issue.is_object() && issue.contains("full_auto") && pyjson::py_truthy(issue["full_auto"]);
    if (full_auto) {
      log()->info("full-auto mode detected; initialising without user input.");
      cout("\nProceeding with initialisation", "green");
      disable_input("Analysing codebase");
      co_return files;
    }
    if (files.empty()) {
      cout("\nNo files found in the project (empty or all files ignored).", "yellow");
      co_return Paths{};
    }
    print_file_counts(files);
    cout("\nDo you want to proceed?", "bold");
    cout("  (Y) Proceed", "green");
    cout("  (N) Update ignore list", "red");
    cout("\nCtrl+R to reset (stop initialisation)");
    Ui* ui = get_state().tui;
    if (ui == nullptr) throw std::runtime_error("No terminal application to ask for a choice.");
    std::vector<std::string> keys{"y", "n"};
    const std::string choice = co_await ui->get_choice(std::move(keys));
    if (choice == "y") {
      disable_input("Analysing codebase");
      co_return files;
    }
    if (choice == "n") {
      // False means the reset key ended the pattern prompt, which becomes the empty optional that
      // run_setup_steps reports as an abort.
      if (!co_await pattern_step()) co_return std::nullopt;
      continue;
    }
    cout("\nInvalid input. Please enter 'Y' or 'N'.", "red");
  }
}

void print_file_counts(const Paths& all_files) {
  if (all_files.empty()) return;
  // A vector rather than a map, so the extensions stay in the order they were first met; the
  // stable sort below then keeps that order among equal counts.
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& path : all_files) {
    const std::string key = detail::extension_key(path);
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == key; });
    if (it == counts.end())
      counts.emplace_back(key, 1);
    else
      ++it->second;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  cout("\n" + std::to_string(all_files.size()) + " files found in `" + get_project_state().project_root.string() + "`",
       "green");
  cout("\nFile counts by extension:\n", "bold");
  // Widths are counted in code points, not bytes, so a key with non-ASCII letters is not padded
  // too little.
  auto width_of = [](const std::string& s) { return pytext::to_u32(s).size(); };
  std::size_t w = 0;
  for (const auto& [key, n] : counts) w = std::max(w, width_of(key));
  // A cell is the key padded to w, one space, and the number right-aligned to five places, so w +
  // 6 columns. With w = 5, "*.h" and 42 give the key, two spaces of padding, the separator, three
  // spaces and "42": 11 columns. A number above 99999 makes its cell wider.
  auto entry = [&](const std::string& key, const std::string& number) {
    std::string out = key + std::string(w - width_of(key), ' ') + " ";
    if (number.size() < 5) out += std::string(5 - number.size(), ' ');
    return out + number;
  };
  std::vector<std::string> entries;
  for (const auto& [key, n] : counts) entries.push_back(entry(key, std::to_string(n)));
  // The row loop reads entries in pairs, so an odd count needs a blank cell of the same width;
  // without it entries[i + 1] would run past the end for the last row.
  if (entries.size() % 2 == 1) entries.push_back(std::string(w + 6, ' '));
  std::string lines;
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    if (i > 0) lines += "\n";
    lines += "  " + entries[i] + std::string(8, ' ') + entries[i + 1];
  }
  cout(lines, "default");
  cout("\nIf there are file extensions listed above that can be safely ignored, press 'N' to specify them, "
       "otherwise hit 'Y' to proceed.",
       "yellow");
}

namespace detail {

void set_writable_check(WritableCheck check) { writable_check() = std::move(check); }

// Gathers every problem before printing, so the user sees them all in one go. The root must be
// writable in any case, while the other paths count only if they exist.
bool check_permissions() {
  const fs::path root = get_project_state().project_root;
  std::vector<std::string> problems;
  std::error_code ec;
  if (!is_writable(root)) problems.push_back("Project root directory is not writable: " + root.string());
  struct Entry {
    fs::path path;
    std::string text;
  };
  const std::vector<Entry> entries = {
      {root / std::string(env::ZEMBRA_DIR), "The " + std::string(env::ZEMBRA_DIR) + " directory is not writable: "},
      {root / std::string(env::PROJECT_RC_FILE), "The " + std::string(env::PROJECT_RC_FILE) + " file is not writable: "},
      {root / std::string(env::PROJECT_IGNORE_FILE),
       "The " + std::string(env::PROJECT_IGNORE_FILE) + " file is not writable: "},
      {root / std::string(env::SUMMARIES_DB), "The database file is not writable: "},
  };
  for (const auto& e : entries)
    if (fs::exists(e.path, ec) && !is_writable(e.path)) problems.push_back(e.text + e.path.string());
  if (problems.empty()) return true;
  cout("\nPermission errors detected:", "red");
  for (const auto& p : problems) cout("  - " + p, "red");
  return false;
}

void update_gitignore() {
  const fs::path path = get_project_state().project_root / ".gitignore";
  static constexpr std::string_view kEntry = ".zembra/";
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // A project without a .gitignore is left without one; this function only extends an existing
  // file.
  if (ec || !fs::exists(status)) return;
  // A link is never written through: it counts as a file we may not change.
  if (fs::is_symlink(status) || !is_writable(path)) {
    cout("\nWarning: " + path.string() + " is not writable. Skipping update.", "yellow");
    return;
  }
  const std::string text = pytext::read_file(path);
  // Text that is not UTF-8 is refused before anything is appended. The throw leaves the set-up
  // steps and project_setup reports it as an initialisation error.
  if (!pytext::is_valid_utf8(text)) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  // A plain substring search, so a variant such as "/.zembra/" also counts as present and repeated
  // set-ups do not add the entry again.
  if (text.find(kEntry) != std::string::npos) return;
  std::string bytes;
  if (!text.empty() && text.back() != '\n') bytes += "\n";
  bytes += std::string(kEntry) + "\n";
  append_to_file(path, bytes);
  cout("\nAdded " + std::string(kEntry) + " to .gitignore");
}

// Works on the last path component with its leading dots removed, and cuts at the first remaining
// dot. "src/a.tar.gz" gives "*.tar.gz", ".eslintrc.json" gives "*.json", and ".gitignore" has no
// dot left, so it gives "(no ext.)".
std::string extension_key(std::string_view path) {
  std::string_view name = path;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return "(no ext.)";
  return "*" + std::string(name.substr(dot));
}

std::vector<std::string> split_patterns(std::string_view answer) {
  std::string text(answer);
  // Turning commas into line breaks lets one splitlines call handle both separators. "*.md,
  // ,*.json" becomes three pieces, and the middle one is blank after trimming and is dropped.
  std::replace(text.begin(), text.end(), ',', '\n');
  std::vector<std::string> patterns;
  for (const auto& piece : pytext::splitlines(text)) {
    std::string p = pytext::py_strip(piece);
    if (!p.empty()) patterns.push_back(std::move(p));
  }
  return patterns;
}

}  // namespace detail

}  // namespace zembra::project_setup
