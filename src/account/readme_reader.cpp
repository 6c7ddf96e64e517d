/*
 * Turns the README's Markdown into a map from slash command to description and keeps it in the
 * session state. readme_reader awaits the download and passes the text to parse_command_reference,
 * which finds the section heading, cuts out the body after it and walks that body line by line,
 * closing one entry when the next command heading appears. The collected lines are views into the
 * downloaded text, which must therefore outlive the parse. The patterns are function-local
 * statics, compiled on the first call and reused.
 */
#include "account/readme_reader.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/utils.hpp"
#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/text/pytext.hpp"

namespace zembra {

namespace {

// One compiled PCRE2 pattern; Python `re` semantics for str patterns need UTF and UCP.
class Pattern {
 public:
  Pattern(std::string_view pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          options | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    // A throw here skips the destructor, which is fine because nothing has been allocated yet.
    if (code_ == nullptr) throw std::logic_error("bad pattern");
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Offsets of the whole match and of group 1 (if any) of the first match at or after `start`.
  struct Match {
    size_t begin, end;
    std::string_view group1;
  };
  // The subject must already be valid UTF-8, since PCRE2's own check is switched off. Each search
  // overwrites data_, so the offsets are copied out into Match; group1 still points into the
  // subject. A negative rc covers both "no match" and a match error. Otherwise rc is the highest
  // group set plus one, so rc > 1 means group 1 exists.
  std::optional<Match> search(std::string_view subject, uint32_t options = 0) const {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         options | PCRE2_NO_UTF_CHECK, data_, nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    Match m{ov[0], ov[1], {}};
    if (rc > 1 && ov[2] != PCRE2_UNSET) m.group1 = subject.substr(ov[2], ov[3] - ov[2]);
    return m;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Lines split at "\n", "\r" or "\r\n", without their breaks; a final break adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the second half of "\r\n", which would otherwise yield an extra empty line:
      // "a\r\nb" gives "a" and "b", not "a", "", "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<CommandReference> parse_command_reference(std::string_view markdown) {
  static const Pattern section(R"(^##\s+Command Reference\s*$)", PCRE2_MULTILINE | PCRE2_CASELESS);
  static const Pattern section_end(R"(^(?:##\s+|\-{3,})\s*$)", PCRE2_MULTILINE);
  static const Pattern command(R"(^###\s+(/\S+)\s*$)", PCRE2_ANCHORED);

  auto log = logger::root();
  // PCRE2 with PCRE2_NO_UTF_CHECK must never see invalid UTF-8; check once up front.
  auto heading = pytext::is_valid_utf8(markdown) ? section.search(markdown) : std::nullopt;
  // Text that is not valid UTF-8 also ends up here, with the same warning.
  if (!heading) {
    log->warn("Could not find '## Command Reference' section in README.");
    return std::nullopt;
  }
  std::string_view body = markdown.substr(heading->end);
  if (auto end = section_end.search(body)) body = body.substr(0, end->begin);

  CommandReference commands;
  std::optional<std::string> current;
  std::vector<std::string_view> collected;
  auto store = [&] {
    // A heading followed directly by another has no lines and gets no entry; if a command appears
    // twice, the later description replaces the earlier one.
    if (current && !collected.empty()) commands[*current] = pytext::py_strip(join(collected));
  };
  for (std::string_view line : split_lines(body)) {
    if (auto m = command.search(line)) {
      store();
      current = std::string(m->group1);
      collected.clear();
    } else if (current) {
      // Lines before the first command heading are dropped, as no command is current yet.
      collected.push_back(line);
    }
  }
  // No heading follows the last command, so its entry is stored here.
  store();
  if (commands.empty()) log->warn("Command Reference section found, but no commands were parsed.");
  return commands;
}

asio::awaitable<CommandReference> readme_reader() {
  std::string markdown = co_await download_readme();
  if (markdown.empty()) {
    logger::root()->warn("Failed to download README.md.");
    co_return CommandReference{};
  }
  auto commands = parse_command_reference(markdown);
  if (!commands) co_return CommandReference{};
  // Reached even with an empty map, which then replaces the session's previous one.
  get_state().command_ref = *commands;
  co_return *commands;
}

}  // namespace zembra
