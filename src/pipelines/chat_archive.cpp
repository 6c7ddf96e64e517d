#include "pipelines/chat_archive.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/utils.hpp"
#include "foundation/env.hpp"
#include "foundation/exceptions.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "foundation/zembra_folder.hpp"
#include "platform/rt.hpp"
#include "platform/text/pytext.hpp"

namespace zembra::chat_archive {

namespace fs = std::filesystem;

namespace {

auto log() { return logger::get("chat_archive"); }

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_link_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string content_text(const Json& message) {
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument("message content is not text");
  return it->get<std::string>();
}

// The loader's turn-heading pattern; `at_line_start` adds the "^" anchor the split uses. Only a
// line feed ends a line, as in the transcript format.
class HeadingPattern {
 public:
  explicit HeadingPattern(bool at_line_start) {
    const std::string pattern = std::string(at_line_start ? "^" : "") + R"(###\s+(User|Zembra|Assistant)\s*$)";
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context || pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF) != 0)
      throw std::logic_error("no compile context for the transcript heading pattern");
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_MATCH_INVALID_UTF, &error,
                          &offset, context.get());
    if (code_ == nullptr) throw std::logic_error("the transcript heading pattern does not compile");
  }
  ~HeadingPattern() { pcre2_code_free(code_); }
  HeadingPattern(const HeadingPattern&) = delete;
  HeadingPattern& operator=(const HeadingPattern&) = delete;

  // The match from `start` (only there when `anchored`): begin, end and the word's span.
  struct Match {
    std::size_t begin, end, word_begin, word_end;
  };
  std::optional<Match> match(std::string_view text, std::size_t start, bool anchored) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               anchored ? PCRE2_ANCHORED : 0, data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return Match{ov[0], ov[1], ov[2], ov[3]};
  }

 private:
  pcre2_code* code_ = nullptr;
};

const HeadingPattern& heading_anywhere() {
  static const HeadingPattern pattern(false);
  return pattern;
}

const HeadingPattern& heading_at_line_start() {
  static const HeadingPattern pattern(true);
  return pattern;
}

// Where "###" would stand on the line from `begin` once its leading backslashes are set aside.
std::size_t after_backslashes(std::string_view text, std::size_t begin) {
  while (begin < text.size() && text[begin] == '\\') ++begin;
  return begin;
}

// What happens to the start of one line when a message text is escaped or unescaped.
enum class LineStart { KEEP, ADD_BACKSLASH, DROP_BACKSLASH };

// Rebuilds `text` line by line, each line's start changed as `change(line_begin, read_begin)` says.
// Lines end as the loader reads them: at CR LF, a lone CR or LF; each break is kept as written.
// `read_begin` is where the line starts in the text as the loader reads it (every break one line
// feed: pytext::universal_newlines).
template <class Change>
std::string rewrite_line_starts(std::string_view text, Change change) {
  std::string out;
  out.reserve(text.size());
  std::size_t read_begin = 0;
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    std::size_t from = begin;
    switch (change(begin, read_begin)) {
      case LineStart::ADD_BACKSLASH: out += '\\'; break;
      case LineStart::DROP_BACKSLASH: ++from; break;
      case LineStart::KEEP: break;
    }
    out.append(text.substr(from, end - from));
    if (end == text.size()) break;
    const std::size_t width = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    out.append(text.substr(end, width));
    read_begin += end - begin + 1;
    begin = end + width;
  }
  return out;
}

}  // namespace

namespace detail {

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

bool reads_as_heading(std::string_view text, std::size_t at) {
  return heading_anywhere().match(text, at, true).has_value();
}

std::vector<Heading> find_headings(std::string_view text) {
  std::vector<Heading> out;
  for (std::size_t start = 0; start <= text.size();) {
    auto m = heading_at_line_start().match(text, start, false);
    if (!m) break;
    out.push_back({m->begin, m->end, std::string(text.substr(m->word_begin, m->word_end - m->word_begin))});
    start = m->end > m->begin ? m->end : m->end + 1;
  }
  return out;
}

std::optional<std::string> heading_line_word(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  auto m = heading_anywhere().match(line, 0, true);
  if (!m) return std::nullopt;
  return ascii_lower(std::string(line.substr(m->word_begin, m->word_end - m->word_begin)));
}

std::string escape_message_text(std::string_view content, bool& escaped) {
  // The test sees the text as the loader reads it (carriage returns as line feeds), with the line
  // feed the block puts after it: "###" alone on the last line is no heading then, a trailing
  // "###\nUser" is.
  const std::string plain = pytext::to_valid_utf8(content);
  const std::string tested = pytext::universal_newlines(plain) + "\n";
  return rewrite_line_starts(plain, [&](std::size_t, std::size_t read_begin) {
    if (!reads_as_heading(tested, after_backslashes(tested, read_begin))) return LineStart::KEEP;
    escaped = true;
    return LineStart::ADD_BACKSLASH;
  });
}

std::string unescape_message_text(std::string_view text) {
  const std::string tested = pytext::universal_newlines(text) + "\n";
  return rewrite_line_starts(text, [&](std::size_t begin, std::size_t read_begin) {
    const bool escaped =
        text.compare(begin, 1, "\\") == 0 && reads_as_heading(tested, after_backslashes(tested, read_begin));
    return escaped ? LineStart::DROP_BACKSLASH : LineStart::KEEP;
  });
}

std::string unescape_legacy_message_text(std::string_view text) {
  return rewrite_line_starts(text, [&](std::size_t begin, std::size_t) {
    const bool escaped = text.compare(begin, 1, "\\") == 0 && text.compare(after_backslashes(text, begin), 3, "###") == 0;
    return escaped ? LineStart::DROP_BACKSLASH : LineStart::KEEP;
  });
}

TranscriptKind transcript_kind(std::string_view text) {
  auto first_line_is = [text](std::string_view marker) {
    return text.starts_with(marker) && (text.size() == marker.size() || text[marker.size()] == '\n');
  };
  if (first_line_is(ESCAPED_TRANSCRIPT_MARKER)) return TranscriptKind::ESCAPED;
  if (first_line_is(LEGACY_ESCAPED_TRANSCRIPT_MARKER)) return TranscriptKind::LEGACY_ESCAPED;
  return TranscriptKind::PLAIN;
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
  if (escaped) return std::string(ESCAPED_TRANSCRIPT_MARKER) + "\n\n" + text;
  return text;
}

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
    bool inside = name_path.is_relative();
    for (const auto& part : name_path) inside = inside && part != "..";
    if (inside) {
      // Beneath .zembra/: written without following a link, also one swapped in meanwhile.
      const std::string rel = std::string(env::ZEMBRA_DIR) + "/" + name;
      co_await rt::run_blocking([root, rel, text] { zembra_folder::write_file(root, rel, text); });
    } else {
      // A place the user named outside the hidden folder.
      fs::create_directories(path.parent_path());
      co_await rt::run_blocking([path, text] { pytext::atomic_write_file(path, text); });
    }
    cout("\nChat transcript saved to: " + path.string(), "green");
  } catch (const std::exception&) {
    if (rt::is_cancellation(std::current_exception())) throw;
    log()->error("Failed to save chat transcript: {}", describe_error_chain(std::current_exception()));
    cout("\nFailed to save chat transcript: " + error_message(std::current_exception()), "red");
  }
}

}  // namespace zembra::chat_archive
