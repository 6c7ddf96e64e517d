#include "chat_command_handlers/chat_open_cmd.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "chat_archive.hpp"
#include "chat_pipeline.hpp"
#include "env.hpp"
#include "exceptions.hpp"
#include "logger.hpp"
#include "platform/pytext.hpp"
#include "platform/rt.hpp"
#include "state.hpp"
#include "utils.hpp"

namespace zembra::chat_command_handlers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

auto log() { return logger::get("chat_open_cmd"); }

constexpr std::string_view kHeadingPattern = R"(^###\s+(User|Zembra|Assistant)\s*$)";

struct HeadingRegex {
  pcre2_code* code = nullptr;
  HeadingRegex() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kHeadingPattern.data()), kHeadingPattern.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_MATCH_INVALID_UTF, &error,
                         &offset, nullptr);
    if (code == nullptr) throw std::logic_error("the transcript heading pattern does not compile");
  }
  ~HeadingRegex() { pcre2_code_free(code); }
  HeadingRegex(const HeadingRegex&) = delete;
  HeadingRegex& operator=(const HeadingRegex&) = delete;
};

const HeadingRegex& heading_regex() {
  static const HeadingRegex regex;
  return regex;
}

struct Heading {
  std::size_t begin;
  std::size_t end;
  std::string word;
};

std::vector<Heading> find_headings(std::string_view text) {
  std::vector<Heading> out;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(heading_regex().code, nullptr), &pcre2_match_data_free);
  std::size_t start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(heading_regex().code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               0, data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    out.push_back({ov[0], ov[1], std::string(text.substr(ov[2], ov[3] - ov[2]))});
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Whether `path` is inside `root` once every link on the way has been resolved.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p)
    if (p == real.end() || *p != *r) return false;
  return true;
}

// The transcript's text, read off the loop with the size cap; universal newlines.
std::string read_transcript(const fs::path& path) {
  std::string bytes = pytext::read_file(path, MAX_TRANSCRIPT_BYTES);
  if (!pytext::is_valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8 text");
  return pytext::universal_newlines(bytes);
}

// The role word of a heading line as the writer puts it ("### Zembra"), any case; none for any
// other line.
std::optional<std::string> written_heading_word(std::string_view line) {
  if (!line.starts_with("###")) return std::nullopt;
  line.remove_prefix(3);
  std::size_t blanks = 0;
  while (blanks < line.size() && (line[blanks] == ' ' || line[blanks] == '\t')) ++blanks;
  if (blanks == 0) return std::nullopt;
  line.remove_prefix(blanks);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  std::string word = ascii_lower(std::string(line));
  if (word == "user" || word == "zembra" || word == "assistant") return word;
  return std::nullopt;
}

// A transcript written with escaped message lines: no line of a message can look like a heading,
// so the blocks are cut at the heading lines and each message keeps its text exactly, leading
// and trailing blanks included.
std::vector<Json> parse_escaped_transcript(std::string_view content) {
  struct Block {
    std::string word;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Block> blocks;
  for (std::size_t pos = 0; pos <= content.size();) {
    const std::size_t feed = content.find('\n', pos);
    const std::size_t line_end = feed == std::string_view::npos ? content.size() : feed;
    if (auto word = written_heading_word(content.substr(pos, line_end - pos))) {
      if (!blocks.empty()) blocks.back().end = pos;
      blocks.push_back({std::move(*word), feed == std::string_view::npos ? content.size() : feed + 1, content.size()});
    }
    if (feed == std::string_view::npos) break;
    pos = feed + 1;
  }
  std::vector<Json> messages;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string_view body = content.substr(blocks[i].begin, blocks[i].end - blocks[i].begin);
    // The writer ends each text with a line feed and puts an empty line before the next heading;
    // a block of another shape (the file was edited) is trimmed as older transcripts are.
    const std::string_view tail = i + 1 < blocks.size() ? "\n\n" : "\n";
    std::string text = body.ends_with(tail) ? std::string(body.substr(0, body.size() - tail.size()))
                                            : pytext::py_strip(body);
    if (pytext::py_strip(text).empty()) continue;
    messages.push_back(Json{{"role", blocks[i].word == "user" ? "user" : "assistant"},
                            {"content", chat_archive::detail::unescape_message_text(text)}});
  }
  return messages;
}

}  // namespace

std::vector<Json> _parse_transcript(std::string_view content) {
  // Heading-shaped lines inside messages carry an extra backslash only in transcripts marked so.
  if (chat_archive::detail::is_escaped_transcript(content)) return parse_escaped_transcript(content);
  std::vector<Json> messages;
  const std::vector<Heading> headings = find_headings(content);
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const std::size_t from = headings[i].end;
    const std::size_t to = i + 1 < headings.size() ? headings[i + 1].begin : content.size();
    std::string text = pytext::py_strip(content.substr(from, to - from));
    if (text.empty()) continue;
    const std::string role = ascii_lower(pytext::py_strip(headings[i].word)) == "user" ? "user" : "assistant";
    messages.push_back(Json{{"role", role}, {"content", std::move(text)}});
  }
  return messages;
}

asio::awaitable<void> chat_open_cmd(std::optional<std::string> filename) {
  if (!filename || filename->empty()) {
    cout("\nUsage: /load <filename>", "yellow");
    co_return;
  }
  std::string name = *filename;
  const fs::path root = get_project_state().project_root;
  const fs::path requested = root / env::ZEMBRA_DIR / name;
  fs::path path = requested;
  if (!is_plain_file(path) && !chat_archive::detail::has_extension(name) && !name.ends_with('.') &&
      path.has_filename()) {
    fs::path retry = path;
    retry += ".md";
    if (is_plain_file(retry)) {
      path = retry;
      name = retry.filename().string();
    }
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    cout("\nFile not found: " + requested.string(), "red");
    co_return;
  }
  if (!is_plain_file(path)) {
    cout("\nFailed to load chat transcript: " + path.string() + " is not a regular file", "red");
    co_return;
  }
  // A name inside the project must not lead out of it through a link.
  const fs::path lexical = path.lexically_normal();
  const bool named_inside = !fs::path(name).is_absolute() && lexical.lexically_relative(root).native().rfind("..", 0) != 0;
  if (named_inside && !resolves_inside(path, root)) {
    cout("\nFailed to load chat transcript: " + path.string() + " links outside the project", "red");
    co_return;
  }

  try {
    const std::string text = co_await rt::run_blocking([path] { return read_transcript(path); });
    std::vector<Json> messages = _parse_transcript(text);
    if (messages.empty()) {
      cout("\nFailed to parse any messages from the transcript.", "red");
      co_return;
    }
    const std::string system_message = co_await chat_pipeline::build_chat_system_message();
    ChatState& chat = get_chat_state();
    std::vector<Json> chat_log;
    chat_log.reserve(messages.size() + 1);
    chat_log.push_back(Json{{"role", "system"}, {"content", system_message}});
    chat_log.insert(chat_log.end(), messages.begin(), messages.end());
    // Both histories change together, with no wait in between.
    chat.chat_log = std::move(chat_log);
    chat.visible_chat_log = std::move(messages);
    cout("\nSuccessfully loaded " + std::to_string(chat.visible_chat_log.size()) + " messages from " + name + ".",
         "green");
  } catch (const std::exception& e) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Error loading chat transcript from {}: {}", name, describe_error_chain(std::current_exception()));
    cout(std::string("\nFailed to load chat transcript: ") + e.what(), "red");
  }
}

}  // namespace zembra::chat_command_handlers
