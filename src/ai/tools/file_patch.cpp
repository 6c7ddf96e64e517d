/*
 * Replaces exact text in one file, provided the number of matches is the wanted one. The tool
 * function unpacks the model's arguments, and file_patch wraps them in a closure that it hands to
 * edit_project_file together with the path. The closure runs patch_file, which reads and computes
 * but writes nothing: it returns a FileEdit with the message and, on success, the old text, the
 * new text and the bytes to store. Counting and replacing must follow the same matching rule,
 * because the count is what the success message reports as replacements.
 */
#include "ai/tools/file_patch.hpp"

#include <cmath>
#include <optional>

#include "ai/tools/file_text.hpp"
#include "ai/tools/project_paths.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {

namespace detail {

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) {
    // Starts at 1 for the position at the end of the text. UTF-8 continuation bytes (10xxxxxx) are
    // passed over, so "aé" with its three bytes gives 3: before "a", before "é" and at the end.
    std::size_t n = 1;
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  std::size_t n = 0;
  // The search resumes behind the whole match, so "aa" is found twice in "aaaa" and once in "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement) {
  std::string out;
  if (needle.empty()) {
    // One replacement goes in front and one after each character: "ab" with "-" becomes "-a-b-",
    // three insertions, as count_occurrences says.
    out += replacement;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t start = i;
      // Moves `i` past one whole character, so that a replacement does not land inside a
      // multi-byte sequence.
      pytext::next_code_point(text, i);
      out.append(text.substr(start, i - start));
      out += replacement;
    }
    return out;
  }
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    // Copies the stretch between two matches. Only the original text is searched, so a replacement
    // that contains the needle, such as "a" to "aa", is not replaced again.
    out.append(text.substr(from, at - from));
    out += replacement;
    from = at + needle.size();
  }
  // The rest behind the last match, or the entire text when nothing matched.
  out.append(text.substr(from));
  return out;
}

}  // namespace detail

namespace {

using Json = nlohmann::ordered_json;

// The model's value as Python's str() shows it.
std::string shown_value(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return pytext::py_float_str(v.get<double>());
  if (v.is_null()) return "None";
  return v.dump();
}

// Python's ==: numbers (and booleans) compare by value; anything else never equals a count.
bool equals_count(const Json& v, std::size_t count) {
  // true equals a count of 1 and false a count of 0.
  if (v.is_boolean()) return static_cast<std::size_t>(v.get<bool>()) == count;
  // Must come before the signed test, because is_number_integer is also true for unsigned values,
  // and a very large one would turn negative there.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == count;
  // The sign is tested before the cast, since -1 would otherwise wrap to a huge count.
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::size_t>(v.get<std::int64_t>()) == count;
  if (v.is_number_float()) return v.get<double>() == static_cast<double>(count);
  return false;
}

// Each early return sets only `result`; `written` is set to true once the new text is ready.
FileEdit patch_file(const ::platform::rooted_fs::Root& root, const std::string& real, const std::string& filepath, const std::string& old_string,
                    const std::string& new_string, const Json& expected) {
  FileEdit out;
  // A folder, or anything else that is not a regular file, gets the same answer as a missing file.
  if (entry_kind(root, real) != EntryKind::RegularFile) {
    out.result = "Error: File not found at '" + filepath + "'";
    return out;
  }
  TextFile file = read_text_file(root, real, filepath);
  const std::size_t count = detail::count_occurrences(file.text, old_string);
  const std::string n = std::to_string(count);
  // Null means the model gave no number, and then exactly one match is required. A given number
  // must equal the count, and a 0 that is met ends without an error and without a change.
  if (!expected.is_null()) {
    if (!equals_count(expected, count)) {
      out.result = "Error: Found " + n + " occurrences of `old_string` in '" + filepath +
                   "', but `expected_replacements` was set to " + shown_value(expected) + ". No changes made.";
      return out;
    }
    if (count == 0) {
      out.result = "No occurrences of `old_string` were found in '" + filepath +
                   "', as `expected_replacements` allowed. No changes made.";
      return out;
    }
  } else if (count == 0) {
    out.result = "Error: `old_string` not found in '" + filepath + "'. No changes made.";
    return out;
  } else if (count > 1) {
    out.result = "Error: Found " + n + " occurrences of `old_string` in '" + filepath +
                 "', but expected 1. Please provide a more specific `old_string` to ensure a unique match, or "
                 "specify `expected_replacements`.";
    return out;
  }
  out.after = detail::replace_all(file.text, old_string, new_string);
  // `after` stays in the form that was searched, while `bytes` gets its CR LF line breaks back
  // when the file had them.
  out.bytes = file.crlf ? to_crlf(out.after) : out.after;
  // Moved only now, because replace_all above still reads file.text.
  out.before = std::move(file.text);
  out.written = true;
  out.result = "Successfully performed " + n + " replacements in '" + filepath + "'.";
  return out;
}

}  // namespace

rt::awaitable<std::string> file_patch(const ToolCallContext& ctx, std::string filepath, std::string old_string,
                                      std::string new_string, Json expected_replacements) {
  auto log = logger::root();
  log->info("[TOOL] file_patch('{}')", filepath);
  // `filepath` is copied into the closure because it is passed on separately below; the other
  // values are moved.
  auto edit = [filepath, old_string = std::move(old_string), new_string = std::move(new_string),
               expected = std::move(expected_replacements)](const ::platform::rooted_fs::Root& root, const std::string& real) {
    return patch_file(root, real, filepath, old_string, new_string, expected);
  };
  co_return co_await edit_project_file(tool_project_root(ctx.project_root), "file_patch", filepath, "file_patch",
                                       std::move(edit));
}

rt::awaitable<std::string> file_patch_tool(const ToolCallContext& ctx, const Json& args) {
  ToolArgs bound("file_patch", args, {"filepath", "old_string", "new_string", "expected_replacements"});
  std::string filepath = bound.text("filepath");
  std::string old_string = bound.text("old_string");
  std::string new_string = bound.text("new_string");
  const Json* given = bound.optional("expected_replacements");
  // A named value: g++ 12 mishandles a conditional's temporary inside co_await.
  Json expected = nullptr;
  // An explicit null from the model has the same effect as leaving the argument out.
  if (given != nullptr) expected = *given;
  co_return co_await file_patch(ctx, std::move(filepath), std::move(old_string), std::move(new_string),
                                std::move(expected));
}

}  // namespace zembra::ai::tools
