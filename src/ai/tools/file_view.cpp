#include "ai/tools/file_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>

#include "ai/tools/file_text.hpp"
#include "ai/tools/project_paths.hpp"
#include "foundation/logger.hpp"
#include "platform/text/pytext.hpp"

namespace fs = std::filesystem;

namespace zembra::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

// One line may not grow past this while it is read (a file without line breaks).
constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

// The value as Python's str() shows it in the log line.
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return pytext::py_float_str(v.get<double>());
  if (v.is_null()) return "None";
  return v.dump();
}

// A line number from the model: integers, booleans and whole floats; anything else is an error.
long long line_number(const Json& v, const char* name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), LLONG_MAX));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return static_cast<long long>(std::clamp(std::floor(d) == d ? d : std::ceil(d), -9e18, 9e18));
  }
  throw FileToolError(std::string("'") + name + "' must be a whole number, not " + shown(v));
}

struct Range {
  std::string content;
  long long kept = 0;
  long long total = 0;
};

// Streams the file: counts every line, keeps those in [start, end], checks every byte is UTF-8.
// Opened below the root's descriptor at the resolved path: no link is followed on the way, so a
// folder swapped for a link to elsewhere fails the read instead of showing what lies outside.
Range read_range(const ::platform::rooted_fs::Root& root, const std::string& real, std::string_view filepath,
                 long long start, long long end) {
  ::platform::rooted_fs::OwnedFd file;
  try {
    file = root.open(real, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const std::system_error& e) {
    throw file_error(e, filepath);
  }
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileToolError(os_error_text(errno, filepath));
  if (S_ISDIR(st.st_mode)) throw FileToolError(os_error_text(EISDIR, filepath));
  if (!S_ISREG(st.st_mode)) throw FileToolError("'" + std::string(filepath) + "' is not a regular file");

  Range out;
  std::string pending;        // bytes of the line being read
  std::size_t consumed = 0;   // file offset of `pending`
  auto finish_line = [&](std::string_view line, bool has_end) {
    if (auto bad = utf8_decode_error(line, consumed)) throw FileToolError(*bad);
    ++out.total;
    if (out.total >= start && out.total <= end) {
      out.content.append(line);
      if (has_end) out.content += '\n';
      ++out.kept;
    }
  };
  char buf[65536];
  bool last_was_cr = false;  // a CR ended the previous line: a LF right after it belongs to it
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileToolError(os_error_text(errno, filepath));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (last_was_cr) {
        last_was_cr = false;
        if (c == '\n') {
          ++consumed;
          continue;
        }
      }
      if (c == '\n' || c == '\r') {
        finish_line(pending, true);
        consumed += pending.size() + 1;
        pending.clear();
        last_was_cr = c == '\r';
        continue;
      }
      pending += c;
      if (pending.size() > MAX_LINE_BYTES)
        throw FileToolError("line " + std::to_string(out.total + 1) + " of '" + std::string(filepath) +
                            "' is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes");
    }
  }
  if (!pending.empty()) finish_line(pending, false);
  return out;
}

}  // namespace

std::string file_view(const fs::path& project_root, std::string_view filepath, const Json& start_line,
                      const Json& end_line) {
  auto log = logger::root();
  log->info("[TOOL] file_view({}, {}, {})", filepath, shown(start_line), shown(end_line));
  auto answer = [&](std::string result) {
    log->info("[TOOL] file_view : {}", result);
    return result;
  };
  try {
    const auto resolved = resolve_project_path(project_root, filepath, PathOptions{PathAccess::Read});
    if (!resolved.ok()) return answer("Error getting file contents: '" + std::string(filepath) + "': " +
                                      refusal_reason(resolved.refusal) + ".");
    long long start = std::max(line_number(start_line, "start_line"), 1LL);
    long long end = std::max(line_number(end_line, "end_line"), 0LL);
    if (end < start)
      return answer("ERROR: end_line (" + std::to_string(end) + ") is less than start_line (" + std::to_string(start) +
                    ").");
    const auto root = open_project_root(project_root);
    const EntryKind kind = entry_kind(root, resolved.real);
    if (kind == EntryKind::Missing) return answer("File not found: " + std::string(filepath));
    // A device or FIFO is never opened: opening alone can have effects.
    if (kind == EntryKind::Other) throw FileToolError("'" + std::string(filepath) + "' is not a regular file");
    Range range = read_range(root, resolved.real, filepath, start, end);
    log->info("[TOOL] file_view : {} lines read from '{}'", range.kept, filepath);
    if (range.total > end) {
      range.content += "\n\n[--- File content truncated ---]\nLines read: " + std::to_string(range.kept) +
                       " (from line " + std::to_string(start) + " to " + std::to_string(end) +
                       ")\nRemaining lines in file: " + std::to_string(range.total - end) +
                       "\nTotal lines in file: " + std::to_string(range.total) +
                       "\n\nCall file_view again with updated start_line and end_line parameters to read more of the "
                       "file.";
    }
    return range.content;
  } catch (const std::exception& e) {
    return answer(std::string("Error getting file contents: ") + e.what());
  }
}

ToolResult file_view_tool(const ToolCallContext& ctx, const Json& args) {
  ToolArgs bound("file_view", args, {"filepath", "start_line", "end_line"});
  const std::string filepath = bound.text("filepath");
  const Json* start = bound.optional("start_line");
  const Json* end = bound.optional("end_line");
  return ToolResult{file_view(tool_project_root(ctx.project_root), filepath, start ? *start : Json(1),
                              end ? *end : Json(2000)),
                    {}};
}

}  // namespace zembra::ai::tools
