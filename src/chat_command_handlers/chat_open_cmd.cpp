#include "chat_command_handlers/chat_open_cmd.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "pipelines/chat_archive.hpp"
#include "pipelines/chat_pipeline.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::chat_command_handlers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

auto log() { return logger::get("chat_open_cmd"); }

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

// The transcript's text, read off the loop with the size cap. Line ends written as CR LF or as a
// lone CR are read as line feeds (the writer escapes heading-like lines by the same reading).
std::string read_transcript(const fs::path& path) {
  std::string bytes = pytext::read_file(path, MAX_TRANSCRIPT_BYTES);
  if (!pytext::is_valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8 text");
  return pytext::universal_newlines(bytes);
}

// A transcript written with escaped message lines: no line of a message can look like a heading,
// so the blocks are cut at the heading lines and each message keeps its text exactly, leading
// and trailing blanks included.
std::vector<Json> parse_escaped_transcript(std::string_view content, std::string (*unescape)(std::string_view)) {
  struct Block {
    std::string word;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Block> blocks;
  for (std::size_t pos = 0; pos <= content.size();) {
    const std::size_t feed = content.find('\n', pos);
    const std::size_t line_end = feed == std::string_view::npos ? content.size() : feed;
    if (auto word = chat_archive::detail::heading_line_word(content.substr(pos, line_end - pos))) {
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
                            {"content", unescape(text)}});
  }
  return messages;
}

}  // namespace

std::vector<Json> _parse_transcript(std::string_view content) {
  // Heading-like lines inside messages carry an extra backslash only in transcripts marked so.
  switch (chat_archive::detail::transcript_kind(content)) {
    case chat_archive::detail::TranscriptKind::ESCAPED:
      return parse_escaped_transcript(content, &chat_archive::detail::unescape_message_text);
    case chat_archive::detail::TranscriptKind::LEGACY_ESCAPED:
      return parse_escaped_transcript(content, &chat_archive::detail::unescape_legacy_message_text);
    case chat_archive::detail::TranscriptKind::PLAIN:
      break;
  }
  std::vector<Json> messages;
  const auto headings = chat_archive::detail::find_headings(content);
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
