#pragma once

// A byte-pair encoder for the tiktoken-style rank tables (o200k_base and kin).
//
// The rank table is the JSON file that npm's `tiktoken` package ships under encoders/
// ({"pat_str", "special_tokens", "bpe_ranks"}); it is read once from disk and never fetched.
// Text is split by the table's pattern (PCRE2, UTF + UCP), each piece is looked up whole and
// otherwise merged pair by pair by rank, exactly as the reference encoder does.
//
// An Encoding is immutable after loading and safe to use from several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizer {

// A missing or malformed rank table, an unknown token id, or a pattern that will not compile.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Encoding {
 public:
  // Reads a rank table file. Throws TokenizerError when the file is missing or malformed.
  static std::shared_ptr<const Encoding> load(const std::filesystem::path& rank_file,
                                              std::string name);

  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const { return name_; }

  // Token ids of `text`. Special-token texts such as "<|endoftext|>" are encoded as ordinary
  // text. Bytes that are not valid UTF-8 are first replaced by U+FFFD.
  std::vector<std::uint32_t> encode(std::string_view text) const;

  // The number of tokens encode() would return, without keeping the ids.
  std::size_t count(std::string_view text) const;

  // The raw bytes of the tokens (may end inside a UTF-8 sequence). Throws TokenizerError for an
  // id that is neither a rank nor a special token.
  std::string decode_bytes(std::span<const std::uint32_t> tokens) const;

  // The text of the tokens; byte runs that are not valid UTF-8 (a chunk edge inside a
  // character) become U+FFFD.
  std::string decode(std::span<const std::uint32_t> tokens) const;

  // Number of ordinary (mergeable) ranks in the table.
  std::size_t rank_count() const;

  // Exposed for tests: the merge of one piece with the simple and with the heap-based algorithm
  // (the encoder picks one by piece length; both must agree).
  std::vector<std::uint32_t> merge_piece_simple(std::string_view piece) const;
  std::vector<std::uint32_t> merge_piece_heap(std::string_view piece) const;

  struct Impl;

 private:
  Encoding(std::unique_ptr<Impl> impl, std::string name);
  std::unique_ptr<Impl> impl_;
  std::string name_;
};

// Replaces every maximal invalid UTF-8 subsequence by U+FFFD (as Python's errors="replace").
std::string sanitize_utf8(std::string_view bytes);

// Where a data file shipped beside the program lives: <directory of the running
// program>/data/<name> when that exists, else <fallback_dir>/<name>.
std::filesystem::path find_data_file(std::string_view file_name,
                                     const std::filesystem::path& fallback_dir);

}  // namespace tokenizer
