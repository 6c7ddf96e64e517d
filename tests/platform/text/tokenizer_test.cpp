#include "platform/text/tokenizer.hpp"

#include "platform/text/pytext.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/build_info.hpp"
#include "support/core_fixtures.hpp"

namespace {

using Ids = std::vector<std::uint32_t>;

std::filesystem::path rank_file() {
  return tokenizer::find_data_file("o200k_base.json", ZEMBRA_BUILD_DATA_DIR);
}

const tokenizer::Encoding& o200k() {
  static auto enc = tokenizer::Encoding::load(rank_file(), "o200k_base");
  return *enc;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string text;
  Ids ids;
};

// Expected ids were produced once with the reference encoder (npm tiktoken, encode_ordinary).
std::vector<Case> reference_cases() {
  return {
      {"", {}},
      {"Hello, world!", {13225, 11, 2375, 0}},
      // Contractions are matched without regard to case.
      {"I'M HERE, they're sure we'll SEE'S it",
       {40, 95346, 32396, 11, 18940, 3239, 22782, 83389, 31233, 480}},
      // Whitespace runs: the last blank before a word goes with the word; line breaks group.
      {"  leading spaces\n\n\ttabs  \n   ", {220, 8117, 18608, 279, 6264, 6071, 4066, 271}},
      // Digits split in groups of up to three.
      {"1234567890 3.14159 1,000,000",
       {7633, 19354, 29338, 15, 220, 18, 13, 16926, 4621, 220, 16, 11, 1302, 11, 1302}},
      {"你好，世界！這是一個測試。",
       {177519, 979, 28428, 3393, 65212, 122958, 32508, 134925, 77641, 788}},
      {"日本語のテキストとカタカナ",
       {9048, 40909, 3385, 16056, 18368, 38236, 5330, 14214, 12288, 14214, 27354}},
      {"한국어 텍스트입니다", {114854, 5959, 57901, 235, 42321, 27001}},
      // Emoji joined by ZERO WIDTH JOINER: bytes merged below character level.
      {"👩‍👩‍👧 family 🎉🎉",
       {28823, 102, 2524, 28823, 102, 2524, 28823, 100, 3502, 139786, 231, 71344, 231}},
      // Combining marks belong to the letter class.
      {"cafe\u0301 naïve résumé", {66, 6903, 13430, 153475, 737, 140184}},
      {"\u0301\u0301 lone marks", {13430, 13430, 82462, 22891}},
      // Special-token texts are ordinary text here.
      {"<|endoftext|> and <|endofprompt|>",
       {27, 91, 419, 1440, 919, 91, 29, 326, 464, 91, 419, 1440, 82467, 91, 29}},
      // NEL, no-break space, BOM and ideographic space at the edges of the whitespace classes.
      {"nel\u0085next nbsp\u00a0x bom\ufeffy ideo\u3000space",
       {10085, 126, 227, 7311, 180698, 5310, 87, 19208, 5574, 88, 220, 2451, 1397, 8775}},
      // U+180E is not white space to the reference; letters and marks newer than this system's
      // PCRE2 tables (CJK extension H, Cyrillic TJE, Kawi, an Arabic mark) still count as such.
      {"a\u180Eb c\u180E\u180E d", {64, 157, 254, 236, 65, 274, 157, 254, 236, 157, 254, 236, 272}},
      {"x\U00031350\U00031351y \u1C89\u1C8Aabc \U00011F04\U00011F05"
       "1",
       {87,  172, 109, 235,   238, 172, 109, 235, 239, 88,  220, 157, 110, 231,
        157, 110, 232, 26682, 220, 172, 239, 120, 226, 172, 239, 120, 227, 16}},
      {"e\u0897f", {68, 156, 95, 245, 69}},
      {"def f(x):\r\n    return x**2  # comment\r\n\r\n",
       {1314, 285, 4061, 12517, 271, 622, 1215, 410, 17, 220, 1069, 5375, 1414}},
      {"مرحبا بالعالم، كَيْفَ حالُك؟",
       {158894, 26537, 101462, 12773, 1368, 2953, 134093, 697, 5376, 17405, 8843, 870, 11388}},
      {"path/to/file.cpp:12:34: error: expected ';'\n",
       {4189, 72231, 51766, 16188, 25, 899, 25, 3020, 25, 2915, 25, 5930, 64848, 2207}},
      // Long pieces take the heap-based merge.
      {repeat("Pneumonoultramicroscopicsilicovolcanoconiosis", 4),
       [] {
         Ids one = {47,    611,  394,    263,   9826, 371,   26169, 2199,
                    47750, 1541, 112176, 47186, 6929, 29452, 156038};
         Ids all;
         for (int i = 0; i < 4; ++i) all.insert(all.end(), one.begin(), one.end());
         return all;
       }()},
      {std::string(150, '=') + "\n" + repeat("-*-", 60),
       [] {
         Ids ids = {17686, 111845, 904, 50982, 169654};
         for (int i = 0; i < 58; ++i) {
           ids.push_back(375);
           ids.push_back(9);
         }
         ids.push_back(375);
         ids.push_back(91119);
         return ids;
       }()},
      {std::string(130, ' ') + "x", {72056, 220, 1215}},
  };
}

TEST(Tokenizer, EncodesLikeTheReferenceEncoder) {
  for (const auto& c : reference_cases()) {
    EXPECT_EQ(o200k().encode(c.text), c.ids) << "text: " << c.text;
    EXPECT_EQ(o200k().count(c.text), c.ids.size()) << "text: " << c.text;
  }
}

TEST(Tokenizer, DecodeRoundTripsEveryCase) {
  for (const auto& c : reference_cases()) EXPECT_EQ(o200k().decode(c.ids), c.text);
}

TEST(Tokenizer, DecodeOfAChunkEndingInsideACharacterReplacesTheBrokenBytes) {
  // 🎉 is two tokens; the first holds three of its four bytes.
  Ids ids = o200k().encode("🎉");
  ASSERT_EQ(ids, (Ids{71344, 231}));
  std::string raw = o200k().decode_bytes(std::span(ids).first(1));
  EXPECT_EQ(raw.size(), 3u);
  EXPECT_EQ(o200k().decode(std::span(ids).first(1)), "\xEF\xBF\xBD");
  EXPECT_EQ(o200k().decode_bytes(ids), "🎉");
}

TEST(Tokenizer, SpecialIdsDecodeAndUnknownIdsFail) {
  EXPECT_EQ(o200k().decode(Ids{199999}), "<|endoftext|>");
  EXPECT_EQ(o200k().decode(Ids{200018}), "<|endofprompt|>");
  EXPECT_THROW(o200k().decode(Ids{13225, 250000}), tokenizer::TokenizerError);
  EXPECT_EQ(o200k().rank_count(), 199998u);
}

TEST(Tokenizer, InvalidUtf8IsEncodedAsReplacementCharacters) {
  EXPECT_EQ(o200k().encode("a\xff"
                           "b\xe2\x82"),
            o200k().encode("a\uFFFD"
                           "b\uFFFD"));
  EXPECT_EQ(tokenizer::sanitize_utf8("ok\xC0\xAF\xED\xA0\x80\xF0\x9F\x8E"),
            "ok\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(tokenizer::sanitize_utf8("fine ✓"), "fine ✓");
}

TEST(Tokenizer, HeapAndScanMergesAgree) {
  std::mt19937 gen(7);
  // Random bytes drawn from a small alphabet give many competing pairs with equal ranks.
  const std::string alphabet = "aabbeeinnorsst  _-=*";
  for (int round = 0; round < 200; ++round) {
    std::string piece;
    std::size_t len = 2 + gen() % 300;
    for (std::size_t i = 0; i < len; ++i) piece += alphabet[gen() % alphabet.size()];
    ASSERT_EQ(o200k().merge_piece_simple(piece), o200k().merge_piece_heap(piece)) << piece;
  }
  // On a thread that has encoded nothing yet (its scratch and pair cache are set up on demand).
  const std::string piece = "Pneumonoultramicroscopicsilicovolcanoconiosis";
  const Ids expected = o200k().encode(piece);
  Ids simple, heap;
  std::thread([&] {
    simple = o200k().merge_piece_simple(piece);
    heap = o200k().merge_piece_heap(piece);
  }).join();
  EXPECT_EQ(simple, expected);
  EXPECT_EQ(heap, expected);
}

TEST(Tokenizer, RepeatedPiecesComeOutTheSameFromTheCache) {
  std::string text = repeat("tokenisation of unusualwordsxyz; ", 50);
  Ids first = o200k().encode(text);
  Ids second = o200k().encode(text);
  EXPECT_EQ(first, second);
  EXPECT_EQ(o200k().decode(first), text);
}

// A thread's caches start small, start over when full and grow after enough text; a split pattern
// is interpreted until enough text was split, then JIT-compiled. None of it may change an id.
TEST(Tokenizer, IdsDoNotDependOnCacheSizesOrHowThePatternIsMatched) {
  // Its own table, so that its pattern has split nothing yet.
  const auto enc = tokenizer::Encoding::load(rank_file(), "o200k_base");
  // Lines of many distinct made-up words in Latin and Devanagari letters: their records overflow
  // the small cache of merges several times over.
  std::mt19937 gen(11);
  const std::string latin = "bcdfghklmnprstvwxz";
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    std::string line;
    for (int w = 0; w < 8; ++w) {
      line += ' ';
      const std::size_t len = 3 + gen() % 9;
      for (std::size_t k = 0; k < len; ++k) {
        if (w % 3 == 2)
          pytext::append_utf8(line, static_cast<char32_t>(0x0915 + gen() % 37));
        else
          line += latin[gen() % latin.size()];
      }
    }
    lines.push_back(line + "\n");
  }
  // Small caches throughout (the lines add up to less than the caches wait for), interpreted at
  // first; then on a thread whose caches have grown, with the pattern JIT-compiled.
  std::vector<Ids> small, grown;
  std::thread([&] {
    for (const auto& line : lines) small.push_back(enc->encode(line));
  }).join();
  std::thread([&] {
    (void)enc->encode(repeat("Warming up on a long text of ordinary words and numbers 1234. ", 4500));
    for (const auto& line : lines) grown.push_back(enc->encode(line));
  }).join();
  ASSERT_EQ(small.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(small[i], grown[i]) << lines[i];
    ASSERT_EQ(enc->decode(small[i]), lines[i]);
  }
}

TEST(Tokenizer, ThreadsEncodeIndependently) {
  const std::string text =
      repeat("Concurrent encoding of the same long text, 12345 — ünïcödé. ", 200);
  const Ids expected = o200k().encode(text);
  std::vector<Ids> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = o200k().encode(text); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

using zembra::testkit::TempDir;

// A rank line giving every byte a rank (0..255), which every table needs.
std::string every_byte_ranks() {
  std::string line = "! 0";
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    line += ' ';
    line += b64[b >> 2];
    line += b64[(b & 3) << 4];
    line += "==";
  }
  return line;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

TEST(Tokenizer, MissingOrMalformedRankFilesGiveClearErrors) {
  TempDir dir;
  try {
    tokenizer::Encoding::load(dir.path() / "absent.json", "x");
    FAIL() << "expected an error";
  } catch (const tokenizer::TokenizerError& e) {
    EXPECT_NE(std::string(e.what()).find("Tokenizer rank file not found: "), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos);
  }

  // Every byte needs a rank so any text can be encoded.
  const std::string all_bytes = every_byte_ranks();
  const std::string pattern = R"(\\p{L}+|\\p{N}|\\s+|[^\\s\\p{L}\\p{N}]+)";
  struct Bad {
    std::string name, text, expect;
  };
  std::vector<Bad> bad = {
      {"not_json.json", "this is not json", "Invalid tokenizer rank file"},
      {"no_ranks.json", R"({"pat_str": "a"})", "bpe_ranks"},
      {"bad_base64.json", R"({"pat_str": "a", "bpe_ranks": "! 0 !!!!"})", "base64"},
      {"missing_bytes.json", R"({"pat_str": "a", "bpe_ranks": "! 0 YQ== Yg=="})", "has no rank"},
      {"bad_pattern.json", R"({"pat_str": "(unclosed", "bpe_ranks": ")" + all_bytes + R"("})",
       "split pattern"},
      {"duplicate.json", R"({"pat_str": "a", "bpe_ranks": ")" + all_bytes + R"( YQ=="})",
       "duplicate"},
  };
  for (const auto& b : bad) {
    try {
      tokenizer::Encoding::load(dir.write(b.name, b.text), "x");
      ADD_FAILURE() << b.name << ": expected an error";
    } catch (const tokenizer::TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(b.expect), std::string::npos)
          << b.name << ": " << e.what();
    }
  }

  // A minimal well-formed table works: bytes only, then one merge.
  auto small = tokenizer::Encoding::load(
      dir.write("small.json", R"({"pat_str": ")" + pattern +
                                  R"(", "special_tokens": {"<|end|>": 300}, "bpe_ranks": ")" +
                                  all_bytes + "\\n! 256 YWI=\"}"),
      "small");
  EXPECT_EQ(small->encode("abc ab"), (Ids{256, 'c', ' ', 256}));
  EXPECT_EQ(small->decode(Ids{300}), "<|end|>");
  // A table that failed to load leaves no cache behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "duplicate.json.cache"));
}

// A thread's caches of merged pieces and token pairs belong to one table: switching between
// tables on one thread gives each table's own ids.
TEST(Tokenizer, OneThreadAlternatingBetweenTablesKeepsTheirResultsApart) {
  TempDir dir;
  const std::string pattern = R"(\\p{L}+|\\p{N}|\\s+|[^\\s\\p{L}\\p{N}]+)";
  auto small = tokenizer::Encoding::load(
      dir.write("small.json", R"({"pat_str": ")" + pattern + R"(", "bpe_ranks": ")" +
                                  every_byte_ranks() + "\\n! 256 YWI=\"}"),
      "small");
  const std::string text = "abab cab unusualwordsxyz abab";
  Ids big_expected;
  std::thread([&] { big_expected = o200k().encode(text); }).join();
  const Ids small_expected = {256, 256, ' ', 'c', 256, ' ', 'u', 'n', 'u', 's', 'u', 'a', 'l',
                              'w', 'o', 'r', 'd', 's', 'x', 'y', 'z', ' ', 256, 256};
  std::thread([&] {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(small->encode(text), small_expected);
      EXPECT_EQ(o200k().encode(text), big_expected);
    }
  }).join();
}

// A cache image without the JSON's identity and times its header records (bytes 32 to 63) and the
// header hash that covers them (bytes 128 to 135). They are filled in once the JSON's times lie a
// few seconds back, which a slow run reaches part way through a test: a rebuild or a load may add
// them at any point.
std::string without_json_stamp(std::string image) {
  if (image.size() < 144) return image;
  std::fill(image.begin() + 32, image.begin() + 64, '\0');
  std::fill(image.begin() + 128, image.begin() + 136, '\0');
  return image;
}

// The JSON's identity and times as a cache header records them: device, inode, modification and
// change time in nanoseconds.
std::string json_stamp_bytes(const std::filesystem::path& json) {
  struct stat st {};
  if (::stat(json.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  const std::uint64_t fields[4] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                   ns(st.st_mtim), ns(st.st_ctim)};
  return std::string(reinterpret_cast<const char*>(fields), sizeof fields);
}

// The table is cached beside the rank file and mapped by later loads; a cache that no longer
// matches the JSON's content, is cut short, or any byte of which was changed, is rebuilt, never
// used.
TEST(Tokenizer, RankCacheIsRebuiltWhenStaleOrDamaged) {
  TempDir dir;
  const std::string pattern = R"(\\p{L}+|\\p{N}|\\s+|[^\\s\\p{L}\\p{N}]+)";
  auto table = [&](const std::string& merge) {
    return R"({"pat_str": ")" + pattern + R"(", "special_tokens": {"<|end|>": 300}, "bpe_ranks": ")" +
           every_byte_ranks() + "\\n! 256 " + merge + "\"}";
  };
  const auto json = dir.write("t.json", table("YWI="));  // 256 = "ab"
  const auto cache = std::filesystem::path(json.string() + ".cache");
  const Ids merged_ab = {256, 'c', ' ', 256};
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_ab);
  ASSERT_TRUE(std::filesystem::is_regular_file(cache));
  const std::string good = read_all(cache);
  // `good` as built, its header recording no JSON identity or the JSON's own (see above).
  auto is_good = [&](const std::string& image) {
    if (without_json_stamp(image) != without_json_stamp(good)) return false;
    const std::string stamp = image.substr(32, 32);
    return stamp == std::string(32, '\0') || stamp == json_stamp_bytes(json);
  };

  auto loads_like_the_json = [&](const std::string& what, const Ids& expected) {
    auto enc = tokenizer::Encoding::load(json, "t");
    EXPECT_EQ(enc->encode("abc ab"), expected) << what;
    EXPECT_EQ(enc->decode(Ids{300}), "<|end|>") << what;
    EXPECT_EQ(enc->rank_count(), 257u) << what;
  };
  loads_like_the_json("from the cache", merged_ab);
  EXPECT_TRUE(is_good(read_all(cache)));

  // Damage in the header (magic, JSON size and hash, section sizes), the split pattern and the
  // special tokens at the end, and a cut-off file.
  for (std::size_t at : {std::size_t{3}, std::size_t{20}, std::size_t{60}, std::size_t{120},
                         good.size() - 40, good.size() - 1}) {
    std::string damaged = good;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    write_all(cache, damaged);
    loads_like_the_json("damaged at " + std::to_string(at), merged_ab);
    EXPECT_TRUE(is_good(read_all(cache))) << "rebuilt after damage at " << at;
  }
  write_all(cache, good.substr(0, good.size() / 2));
  loads_like_the_json("cut off", merged_ab);
  EXPECT_TRUE(is_good(read_all(cache)));
  write_all(cache, "");
  loads_like_the_json("empty", merged_ab);
  write_all(cache, good + std::string(64, '\0'));
  loads_like_the_json("grown", merged_ab);
  EXPECT_TRUE(is_good(read_all(cache)));

  // Damage inside the large tables (one 4-byte entry, a zeroed stretch, random bytes): the
  // whole-image check finds it and the table is rebuilt, so counts never go silently wrong.
  {
    std::string one_entry = good;
    one_entry[good.size() / 2] = static_cast<char>(one_entry[good.size() / 2] ^ 0x01);
    std::string zeroed = good;
    std::fill(zeroed.begin() + 160, zeroed.begin() + 160 + 4096, '\0');
    std::string garbage = good;
    std::mt19937 gen(11);
    for (std::size_t i = 160; i + 2048 < garbage.size(); ++i) garbage[i] = static_cast<char>(gen());
    for (const auto& [what, damaged] : {std::pair{"one entry", one_entry}, std::pair{"zeroed slots", zeroed},
                                        std::pair{"random tables", garbage}}) {
      write_all(cache, damaged);
      loads_like_the_json(what, merged_ab);
      // Rebuilt: the tables as built (the header may by now record the JSON's settled times).
      const std::string rebuilt = read_all(cache);
      EXPECT_EQ(rebuilt.size(), good.size()) << what;
      EXPECT_TRUE(rebuilt.compare(160, std::string::npos, good, 160) == 0) << what;
    }
  }

  // The JSON changes: the old cache is stale.
  write_all(json, table("YmM="));  // 256 = "bc"
  loads_like_the_json("after the table changed", Ids{'a', 256, ' ', 'a', 'b'});
  EXPECT_NE(read_all(cache), good);

  // A link in the cache's place is replaced, and what it points at is left alone.
  std::filesystem::remove(cache);
  const auto elsewhere = dir.write("elsewhere", "keep me");
  std::filesystem::create_symlink(elsewhere, cache);
  loads_like_the_json("cache path was a link", Ids{'a', 256, ' ', 'a', 'b'});
  EXPECT_EQ(read_all(elsewhere), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(cache));
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A cache whose recorded JSON identity no longer fits (the JSON was copied, touched or rewritten)
// is used only when the JSON's content still hashes to what the cache names. The one case a size
// check cannot see: the JSON rewritten in place with the same size and its old modification time.
TEST(Tokenizer, RankCacheFollowsTheJsonContentNotItsTimes) {
  TempDir dir;
  const std::string pattern = R"(\\p{L}+|\\p{N}|\\s+|[^\\s\\p{L}\\p{N}]+)";
  auto table = [&](const std::string& merge) {
    return R"({"pat_str": ")" + pattern + R"(", "bpe_ranks": ")" + every_byte_ranks() + "\\n! 256 " +
           merge + "\"}";
  };
  const auto json = dir.write("t.json", table("YWI="));  // 256 = "ab"
  const auto cache = std::filesystem::path(json.string() + ".cache");
  const Ids merged_ab = {256, 'c', ' ', 256}, merged_bc = {'a', 256, ' ', 'a', 'b'};

  // Fresh JSON times: the cache records no identity, and every load checks the content.
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_ab);
  const ino_t first = inode_of(cache);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_ab);
  EXPECT_EQ(inode_of(cache), first) << "a cache matching the content is used, not rewritten";

  // Once the JSON's times lie a few seconds back, the next check records its identity in the
  // cache's header, in place; later loads go by it and leave the cache as it is.
  const std::string unstamped = read_all(cache);
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_ab);
  const std::string stamped = read_all(cache);
  EXPECT_NE(stamped, unstamped) << "the JSON's identity is recorded";
  EXPECT_EQ(stamped.size(), unstamped.size());
  EXPECT_EQ(stamped.substr(200), unstamped.substr(200)) << "only the header changes";
  EXPECT_EQ(inode_of(cache), first);
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_ab);
  EXPECT_EQ(read_all(cache), stamped);

  // Same size, same modification time, other content: the change time gives it away.
  struct stat before {};
  ASSERT_EQ(::stat(json.c_str(), &before), 0);
  {
    std::fstream f(json, std::ios::in | std::ios::out | std::ios::binary);
    std::string text = read_all(json);
    const std::string now_bc = table("YmM=");  // 256 = "bc"
    ASSERT_EQ(now_bc.size(), text.size());
    f.seekp(0);
    f.write(now_bc.data(), static_cast<std::streamsize>(now_bc.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, json.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(json.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_bc);
  EXPECT_EQ(tokenizer::Encoding::load(json, "t")->encode("abc ab"), merged_bc);
}

// The shipped table gives the same ids whether it is built from the JSON or mapped from the cache.
TEST(Tokenizer, CachedShippedTableEncodesLikeAFreshOne) {
  TempDir dir;
  const auto json = dir.path() / "o200k_base.json";
  std::filesystem::copy_file(rank_file(), json);
  const std::string text = "Hello, world! 你好，世界 Привет мир مرحبا नमस्ते สวัสดี 🎉 x**2 1234567";
  auto fresh = tokenizer::Encoding::load(json, "o200k_base");
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "o200k_base.json.cache"));
  auto cached = tokenizer::Encoding::load(json, "o200k_base");
  EXPECT_EQ(fresh->encode(text), o200k().encode(text));
  EXPECT_EQ(cached->encode(text), o200k().encode(text));
  EXPECT_EQ(cached->rank_count(), 199998u);
  EXPECT_EQ(cached->decode(Ids{199999}), "<|endoftext|>");
  for (const auto& c : reference_cases()) EXPECT_EQ(cached->encode(c.text), c.ids) << c.text;
}

}  // namespace
