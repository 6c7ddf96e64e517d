/*
 * Works out what the summaries need to know about one project file: type, line count, status,
 * checksum and decoded text. Text passes through two stages, a UTF-8 decoder that drops broken
 * bytes and a translator that folds line endings. Whole-text decoding and the streamed line count
 * share both stages, so they agree on what a line is. Project text is first resolved and checked
 * against the root, then read up to the cap, then decoded. The blocking functions do the work, and
 * the awaitable forms run them on a worker with their own copies of the arguments.
 */
#include "summary_refresh/file_digest_facts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/logger.hpp"
#include "foundation/state.hpp"
#include "platform/crypto/file_hash.hpp"
#include "platform/files/file_type.hpp"
#include "platform/text/pytext.hpp"
#include "summary_refresh/file_digest_support.hpp"

namespace fs = std::filesystem;

namespace zembra::file_digests {

namespace {

// Thrown inside get_num_lines, whose handler turns it into a warning and an empty result, so this
// text ends up in the log.
std::system_error too_large_error(const fs::path& path) {
  return std::system_error(EFBIG, std::generic_category(),
                           path.string() + " is larger than " + std::to_string(kMaxFileBytes) + " bytes");
}

// Incremental UTF-8 decoding that drops every byte sequence that does not decode (the maximal
// invalid part, after which decoding resumes at the offending byte) and hands on each valid
// character's bytes.
class Utf8Dropper {
 public:
  // State survives between calls, so a character split over two blocks is still decoded whole. An
  // unfinished sequence at the very end is never emitted. The view given to emit points into a
  // buffer that is reused, so it must be used or copied before emit returns.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (have_ > 0) {
        // For the bytes E2 82 41, E2 asks for three bytes and 82 is accepted, but 41 lies outside
        // 80..BF. The first two are dropped and 41 goes to start, which emits it as "A".
        if (b >= lo_ && b <= hi_) {
          buf_[have_++] = static_cast<char>(b);
          // The narrowed range limits the second byte alone; later continuation bytes may take the
          // full 80..BF.
          lo_ = 0x80;
          hi_ = 0xBF;
          if (have_ == need_) {
            emit(std::string_view(buf_, have_));
            have_ = 0;
          }
          continue;
        }
        have_ = 0;  // drop the broken sequence; this byte starts afresh
      }
      start(b, emit);
    }
  }

 private:
  template <class Emit>
  void start(unsigned char b, Emit&& emit) {
    if (b < 0x80) {
      char c = static_cast<char>(b);
      emit(std::string_view(&c, 1));
      return;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in overlong form.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 3;
      // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
      // encode a surrogate.
      if (b == 0xE0) lo_ = 0xA0;
      if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 4;
      // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
      // U+10FFFF.
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      return;  // never valid as a first byte
    }
    buf_[0] = static_cast<char>(b);
    have_ = 1;
  }

  char buf_[4] = {};
  // Bytes gathered so far; zero means that no sequence is open. It never passes need_, which is at
  // most four, so buf_ cannot overflow.
  std::size_t have_ = 0;
  std::size_t need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
};

// Universal line endings over decoded characters: "\r\n" and "\r" become "\n".
class NewlineTranslator {
 public:
  // Calls on_char(text) for each character, "\n" for every line ending.
  template <class OnChar>
  void put(std::string_view ch, OnChar&& on_char) {
    if (ch.size() == 1 && ch[0] == '\n') {
      // The "\r" has already produced a "\n", so the "\n" that follows it is swallowed: "a\r\nb"
      // gives one line ending and "\r\r\n" gives two.
      if (pending_cr_) {
        pending_cr_ = false;
        return;
      }
      on_char(std::string_view("\n"));
      return;
    }
    pending_cr_ = false;
    if (ch.size() == 1 && ch[0] == '\r') {
      pending_cr_ = true;
      on_char(std::string_view("\n"));
      return;
    }
    on_char(ch);
  }

 private:
  // Kept between calls so that a "\r" ending one block and a "\n" opening the next still count as
  // one line ending.
  bool pending_cr_ = false;
};

}  // namespace

// The text as a text-mode read gives it (bytes already read whole).
std::string decode_text(std::string_view bytes) {
  std::string out;
  // Dropping bytes and folding line endings can only shorten the text, so this one reservation is
  // enough.
  out.reserve(bytes.size());
  Utf8Dropper decoder;
  NewlineTranslator lines;
  decoder.feed(bytes, [&](std::string_view ch) { lines.put(ch, [&](std::string_view c) { out.append(c); }); });
  return out;
}

std::int64_t mtime_ns_of(const struct stat& st) {
  // The seconds are widened to 64 bits before the multiplication. For example, 5 s and 7 ns give
  // 5000000007.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

// Whether `path` (already canonical) lies inside the canonical root.
bool inside(const fs::path& canonical_root, const fs::path& canonical_path) {
  // Compares whole path components, not string prefixes, so /a/proj2 is not inside /a/proj. The
  // root itself counts as inside.
  auto r = canonical_root.begin();
  auto p = canonical_path.begin();
  for (; r != canonical_root.end(); ++r, ++p)
    if (p == canonical_path.end() || *r != *p) return false;
  return true;
}

// The file a project path names, links followed, refused when it leads out of the project.
fs::path project_target(const fs::path& project_root, const fs::path& abs_path) {
  std::error_code ec;
  // canonical needs the file to exist, so a missing one throws here with the system's error code.
  fs::path target = fs::canonical(abs_path, ec);
  if (ec) throw std::system_error(ec, abs_path.string());
  // The root is resolved as well, because a root reached through a link would otherwise never
  // match the resolved target.
  fs::path root = fs::weakly_canonical(project_root, ec);
  if (ec) throw std::system_error(ec, project_root.string());
  if (!inside(root, target)) throw std::runtime_error(abs_path.string() + " leads out of the project");
  return target;
}

// ---- File facts --------------------------------------------------------------------------------

fs::path resolve_abs_path(std::string_view rel_path) { return get_project_state().project_root / std::string(rel_path); }

std::string get_mime_type(const fs::path& file_path) {
  // Both lookups share one try block, so an exception from the content lookup skips the name
  // lookup and gives "text/plain" directly.
  try {
    if (auto mime = platform::file_type::mime_from_content(file_path)) return *mime;
    if (auto mime = platform::file_type::mime_from_name(file_path)) return *mime;
    log()->info("MIME type for {} could not be determined. Falling back to 'text/plain'.", file_path.string());
  } catch (const std::system_error& e) {
    log()->warn("Error accessing {} for MIME type detection: {}. Falling back to 'text/plain'.", file_path.string(),
                e.what());
  } catch (const std::exception& e) {
    log()->error("Unexpected error getting MIME type for {}: {}. Falling back to 'text/plain'.", file_path.string(),
                 e.what());
  }
  return "text/plain";
}

std::optional<std::int64_t> get_num_lines(const fs::path& abs_path, std::string_view rel_path) {
  try {
    // Streams the file: the count never needs the whole text in memory.
    std::ifstream in;
    struct stat st {};
    if (::stat(abs_path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), abs_path.string());
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), abs_path.string());
    // Tested before the open, since opening a FIFO for reading can block until a writer appears.
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    if (st.st_size > MAX_SUMMARY_FILE_BYTES) throw too_large_error(abs_path);
    in.open(abs_path, std::ios::binary);
    // A stream does not promise to set errno, so EIO stands in when it is zero.
    if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), abs_path.string());
    Utf8Dropper decoder;
    NewlineTranslator newlines;
    std::int64_t lines = 0;
    bool tail = false;  // characters after the last line ending
    auto on_char = [&](std::string_view c) {
      if (c.size() == 1 && c[0] == '\n') {
        ++lines;
        tail = false;
      } else {
        tail = true;
      }
    };
    std::vector<char> block(65536);
    std::size_t total = 0;
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last, short read puts the stream in a failed state but still delivers bytes, so the
      // count decides, not the stream's state.
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      if (total > kMaxFileBytes) throw too_large_error(abs_path);  // it grew meanwhile
      decoder.feed(std::string_view(block.data(), static_cast<std::size_t>(n)),
                   [&](std::string_view ch) { newlines.put(ch, on_char); });
    }
    // Reaching the end also sets failbit; badbit alone tells a real read error from a normal end.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), abs_path.string());
    // A last line without an ending still counts: "a\nb" gives 2, "a\n" gives 1 and an empty file
    // gives 0.
    return lines + (tail ? 1 : 0);
  } catch (const std::exception& e) {
    log()->warn("Could not count lines for {}: {}", rel_path, e.what());
    return std::nullopt;
  }
}

FileStats get_file_stats(const fs::path& abs_path) {
  struct stat st {};
  if (::stat(abs_path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), abs_path.string());
  return FileStats{static_cast<std::int64_t>(st.st_size), mtime_ns_of(st)};
}

std::optional<std::string> gen_checksum(const fs::path& file_path, std::string_view algorithm) {
  try {
    return platform::file_hash::file_digest(file_path, algorithm, kMaxFileBytes);
  } catch (const platform::file_hash::UnsupportedAlgorithm&) {
    log()->error("Checksum generation: Unsupported algorithm \"{}\".", algorithm);
  } catch (const std::system_error& e) {
    // The other errors go on to the caller; enqueue_summary_update relies on this to recognise a
    // file that is too large.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    log()->warn("Checksum generation: File \"{}\" not found.", file_path.string());
  }
  return std::nullopt;
}

rt::awaitable<std::string> a_get_mime_type(fs::path file_path) {
  auto work = [file_path] { return get_mime_type(file_path); };
  co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<std::optional<std::int64_t>> a_get_num_lines(std::string rel_path) {
  fs::path abs = resolve_abs_path(rel_path);
  // rel_path goes along for the warning text; the file is opened through abs.
  auto work = [abs, rel_path] { return get_num_lines(abs, rel_path); };
  co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<FileStats> a_get_file_stats(std::string rel_path) {
  fs::path abs = resolve_abs_path(rel_path);
  auto work = [abs] { return get_file_stats(abs); };
  co_return co_await rt::run_blocking(std::move(work));
}

rt::awaitable<std::optional<std::string>> a_gen_checksum(fs::path file_path, std::string algorithm) {
  auto work = [file_path, algorithm] { return gen_checksum(file_path, algorithm); };
  co_return co_await rt::run_blocking(std::move(work));
}

std::string read_project_text(const fs::path& project_root, const fs::path& abs_path) {
  // project_target throws before anything is read, and the path it resolved is the one opened, not
  // the one passed in.
  return decode_text(pytext::read_file(project_target(project_root, abs_path), kMaxFileBytes));
}

}  // namespace zembra::file_digests
