/*
 * Turns a list of chat messages into a Markdown-like transcript and saves it, reporting the
 * outcome on the console. The whole text is composed before the file name and target are worked
 * out, so a malformed message ends the save with nothing written. Message lines that could pass
 * for the "###" headings get a backslash, and a marker line at the top records that this happened;
 * the unescape and marker helpers are the reading side of that format.
 */
#include "chat_archive.hpp"

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "env.hpp"
#include "exceptions.hpp"
#include "logger.hpp"
#include "platform/pytext.hpp"
#include "platform/rt.hpp"
#include "platform/term/width.hpp"
#include "state.hpp"
#include "utils.hpp"
#include "zembra_folder.hpp"

namespace zembra::chat_archive {

namespace fs = std::filesystem;

namespace {

auto log() { return logger::get("chat_archive"); }

std::string ascii_lower(std::string s) {
  // The cast matters: passing a negative char to tolower is undefined, and UTF-8 bytes are
  // negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// lstat examines the entry itself, so a dangling link counts too. A failed lstat, as for a file
// that does not exist yet, gives false.
bool is_link_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Absent or null content becomes an empty body; any other non-string value throws, which
// chat_archive reports as a failed save.
std::string content_text(const Json& message) {
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument("message content is not text");
  return it->get<std::string>();
}

// Whether the line (from `begin`) is backslashes followed by "###": the lines the escaping owns.
bool starts_escapable(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  while (i < text.size() && text[i] == '\\') ++i;
  return text.compare(i, 3, "###") == 0;
}

}  // namespace

namespace detail {

// The role is lowercased before matching, so "SYSTEM" becomes "System"; a missing, null or empty
// role gives "Message".
std::string heading_word(const Json& message) {
  std::string role;
  if (auto it = message.find("role"); it != message.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("message role is not text");
    role = ascii_lower(it->get<std::string>());
  }
  if (role == "assistant" || role == "zembra") return "Zembra";
  if (role == "user") return "User";
  if (role.empty()) return "Message";
  role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
  return role;
}

// Adds one backslash to each line that starts_escapable accepts: "### a" becomes "\### a", and
// "\### a" becomes "\\### a". Escaping the already escaped form as well is what makes the step
// reversible. `escaped` is only ever set, so one flag can gather the result over many messages.
std::string escape_message_text(std::string_view content, bool& escaped) {
  const std::string plain = term::sanitize(content);
  std::string out;
  out.reserve(plain.size());
  // `<=` lets the empty line after a final newline, or an empty text, take its turn; the break at
  // the end stops the loop.
  for (std::size_t begin = 0; begin <= plain.size();) {
    std::size_t end = plain.find('\n', begin);
    if (end == std::string::npos) end = plain.size();
    if (starts_escapable(plain, begin)) {
      out += '\\';
      escaped = true;
    }
    out.append(plain, begin, end - begin);
    if (end == plain.size()) break;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

// Takes exactly one backslash off each escaped line and leaves other backslashes alone. It neither
// checks for nor removes the marker line.
std::string unescape_message_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::size_t from = begin;
    if (text.compare(begin, 1, "\\") == 0 && starts_escapable(text, begin)) ++from;
    out.append(text.substr(from, end - from));
    if (end == text.size()) break;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

// The marker must fill the whole first line; a longer line that merely begins with it does not
// count.
bool is_escaped_transcript(std::string_view text) {
  return text.starts_with(ESCAPED_TRANSCRIPT_MARKER) &&
         (text.size() == ESCAPED_TRANSCRIPT_MARKER.size() || text[ESCAPED_TRANSCRIPT_MARKER.size()] == '\n');
}

std::string compose_transcript(const std::vector<Json>& messages) {
  std::string text;
  bool first = true;
  bool escaped = false;
  for (const Json& message : messages) {
    if (!message.is_object()) throw std::invalid_argument("a chat message is not a map");
    if (!first) text += '\n';
    first = false;
    const std::string heading = heading_word(message);
    text += "### " + heading + "\n" + escape_message_text(content_text(message), escaped) + "\n";
  }
  // Known only after every message has been through the escaping, hence added in front at the end.
  if (escaped) return std::string(ESCAPED_TRANSCRIPT_MARKER) + "\n\n" + text;
  return text;
}

// Looks only at the part after the last slash and ignores leading dots: "a.b/c" and ".notes" have
// no extension, "notes.txt" has one.
bool has_extension(std::string_view name) {
  const auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  while (!last.empty() && last.front() == '.') last.remove_prefix(1);
  return last.find('.') != std::string_view::npos;
}

std::string transcript_file_name(const std::optional<std::string>& filename) {
  if (filename && !filename->empty()) return has_extension(*filename) ? *filename : *filename + ".md";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("chat_transcript_") + stamp + ".md";
}

}  // namespace detail

asio::awaitable<void> chat_archive(std::vector<Json> messages, std::optional<std::string> filename) {
  try {
    // Fixed before the first wait, so messages added afterwards never reach this file.
    const std::string text = detail::compose_transcript(messages);
    const std::string name = detail::transcript_file_name(filename);
    const fs::path root = get_project_state().project_root;
    const fs::path folder = root / env::ZEMBRA_DIR;
    const fs::path path = folder / name;
    // A linked hidden folder or target could carry the transcript out of the project.
    if (is_link_entry(folder)) throw std::runtime_error(folder.string() + " is a symbolic link");
    if (is_link_entry(path)) throw std::runtime_error(path.string() + " is a symbolic link");
    const fs::path name_path(name);
    // An absolute name replaces `folder` in the join above, and any ".." part counts as outside,
    // even in "a/../b", which would end up inside.
    bool inside = name_path.is_relative();
    for (const auto& part : name_path) inside = inside && part != "..";
    if (inside) {
      // Beneath .zembra/: written without following a link, also one swapped in meanwhile.
      const std::string rel = std::string(env::ZEMBRA_DIR) + "/" + name;
      // The lambda holds its own copies, so the blocking work does not depend on this coroutine's
      // locals.
      co_await rt::run_blocking([root, rel, text] { zembra_folder::write_file(root, rel, text); });
    } else {
      // A place the user named outside the hidden folder.
      fs::create_directories(path.parent_path());
      co_await rt::run_blocking([path, text] { pytext::atomic_write_file(path, text); });
    }
    cout("\nChat transcript saved to: " + path.string(), "green");
  } catch (const std::exception&) {
    // Cancellation must travel on to whoever awaits this; other standard exceptions end here as a
    // log entry and a red message.
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Failed to save chat transcript: {}", describe_error_chain(std::current_exception()));
    cout("\nFailed to save chat transcript: " + error_message(std::current_exception()), "red");
  }
}

}  // namespace zembra::chat_archive
