// Encodes a corpus with our byte-pair encoder and prints the token count and timings as JSON.
//
//   tokenizer_bench [--ranks <o200k_base.json>] [--index <lengths file>] [--per-doc] [--cold] <corpus file>
//   tokenizer_bench [--ranks <o200k_base.json>] --load-only
//
// With --index, the corpus is a concatenation of documents whose byte lengths are listed one per
// line, and each document is encoded on its own (as the comparison script does with the other
// encoders). --per-doc adds, for each document, its token count, a hash of its token ids (to
// compare ids exactly with the other encoders) and its encoding CPU time in nanoseconds.
// --load-only loads the rank table and prints only the load time: run it in fresh processes to
// measure what a program pays at start. --cold leaves out the warm-up pass, so that the first
// document's time is that of a first encode in a fresh process.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/build_info.hpp"
#include "platform/text/tokenizer.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// CPU time of this thread, in nanoseconds: steadier than wall time on a busy machine.
std::int64_t cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// FNV-1a over the ids' little-endian bytes; the comparison script computes the same.
std::uint32_t ids_hash(const std::vector<std::uint32_t>& ids) {
  std::uint32_t h = 2166136261u;
  for (std::uint32_t id : ids) {
    for (int k = 0; k < 4; ++k) {
      h ^= (id >> (8 * k)) & 0xFFu;
      h *= 16777619u;
    }
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ranks = tokenizer::find_data_file("o200k_base.json", ZEMBRA_BUILD_DATA_DIR).string();
  std::string index_path, corpus_path;
  bool per_doc = false, load_only = false, cold = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ranks" && i + 1 < argc)
      ranks = argv[++i];
    else if (a == "--index" && i + 1 < argc)
      index_path = argv[++i];
    else if (a == "--per-doc")
      per_doc = true;
    else if (a == "--load-only")
      load_only = true;
    else if (a == "--cold")
      cold = true;
    else
      corpus_path = a;
  }
  if (corpus_path.empty() && !load_only) {
    std::cerr << "usage: tokenizer_bench [--ranks file] [--index file] [--per-doc] <corpus>\n"
                 "       tokenizer_bench [--ranks file] --load-only\n";
    return 2;
  }
  try {
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t c0 = cpu_ns();
    auto enc = tokenizer::Encoding::load(ranks, "o200k_base");
    double load_ms = ms_since(t0);
    double load_cpu_ms = static_cast<double>(cpu_ns() - c0) / 1e6;
    if (load_only) {
      std::printf("{\"load_ms\": %.3f, \"load_cpu_ms\": %.3f}\n", load_ms, load_cpu_ms);
      return 0;
    }

    std::string corpus = read_file(corpus_path);
    std::vector<std::size_t> lengths;
    if (!index_path.empty()) {
      std::istringstream idx(read_file(index_path));
      for (std::size_t n; idx >> n;) lengths.push_back(n);
    } else {
      lengths.push_back(corpus.size());
    }

    // Warm-up pass on a small prefix so first-touch page faults do not count.
    if (!cold)
      (void)enc->count(std::string_view(corpus).substr(0, std::min<std::size_t>(corpus.size(), 100000)));

    std::vector<std::size_t> counts;
    std::vector<std::uint32_t> hashes;
    std::vector<std::int64_t> doc_ns;
    std::size_t total = 0, offset = 0;
    t0 = std::chrono::steady_clock::now();
    c0 = cpu_ns();
    for (std::size_t len : lengths) {
      std::int64_t d0 = cpu_ns();
      std::vector<std::uint32_t> ids = enc->encode(std::string_view(corpus).substr(offset, len));
      doc_ns.push_back(cpu_ns() - d0);
      offset += len;
      total += ids.size();
      counts.push_back(ids.size());
      if (per_doc) hashes.push_back(ids_hash(ids));
    }
    double encode_ms = ms_since(t0);
    double encode_cpu_ms = static_cast<double>(cpu_ns() - c0) / 1e6;

    std::printf(
        "{\"load_ms\": %.3f, \"load_cpu_ms\": %.3f, \"encode_ms\": %.2f, \"encode_cpu_ms\": %.2f, "
        "\"tokens\": %zu, \"bytes\": %zu",
        load_ms, load_cpu_ms, encode_ms, encode_cpu_ms, total, corpus.size());
    if (per_doc) {
      std::printf(", \"per_doc\": [");
      for (std::size_t i = 0; i < counts.size(); ++i) std::printf("%s%zu", i ? ", " : "", counts[i]);
      std::printf("], \"per_doc_hash\": [");
      for (std::size_t i = 0; i < hashes.size(); ++i) std::printf("%s%u", i ? ", " : "", hashes[i]);
      std::printf("], \"per_doc_cpu_ns\": [");
      for (std::size_t i = 0; i < doc_ns.size(); ++i)
        std::printf("%s%lld", i ? ", " : "", static_cast<long long>(doc_ns[i]));
      std::printf("]");
    }
    std::printf("}\n");
  } catch (const std::exception& e) {
    std::cerr << "tokenizer_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
