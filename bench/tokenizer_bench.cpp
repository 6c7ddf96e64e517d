// Encodes a corpus with our byte-pair encoder and prints the token count and timings as JSON.
//
//   tokenizer_bench [--ranks <o200k_base.json>] [--index <lengths file>] [--per-doc] <corpus file>
//
// With --index, the corpus is a concatenation of documents whose byte lengths are listed one per
// line, and each document is encoded on its own (as the comparison script does with the other
// encoders). --per-doc prints each document's count too, to locate a disagreement.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tokenizer.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// CPU time of this process, in milliseconds: steadier than wall time on a busy machine.
double cpu_ms() {
  return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string ranks = tokenizer::find_data_file("o200k_base.json", ZEMBRA_BUILD_DATA_DIR).string();
  std::string index_path, corpus_path;
  bool per_doc = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ranks" && i + 1 < argc)
      ranks = argv[++i];
    else if (a == "--index" && i + 1 < argc)
      index_path = argv[++i];
    else if (a == "--per-doc")
      per_doc = true;
    else
      corpus_path = a;
  }
  if (corpus_path.empty()) {
    std::cerr << "usage: tokenizer_bench [--ranks file] [--index file] [--per-doc] <corpus>\n";
    return 2;
  }
  try {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_ms();
    auto enc = tokenizer::Encoding::load(ranks, "o200k_base");
    double load_ms = ms_since(t0);
    double load_cpu_ms = cpu_ms() - c0;

    std::string corpus = read_file(corpus_path);
    std::vector<std::size_t> lengths;
    if (!index_path.empty()) {
      std::istringstream idx(read_file(index_path));
      for (std::size_t n; idx >> n;) lengths.push_back(n);
    } else {
      lengths.push_back(corpus.size());
    }

    // Warm-up pass on a small prefix so first-touch page faults do not count.
    (void)enc->count(
        std::string_view(corpus).substr(0, std::min<std::size_t>(corpus.size(), 100000)));

    std::vector<std::size_t> counts;
    std::size_t total = 0, offset = 0;
    t0 = std::chrono::steady_clock::now();
    c0 = cpu_ms();
    for (std::size_t len : lengths) {
      std::size_t c = enc->encode(std::string_view(corpus).substr(offset, len)).size();
      offset += len;
      total += c;
      counts.push_back(c);
    }
    double encode_ms = ms_since(t0);
    double encode_cpu_ms = cpu_ms() - c0;

    std::printf(
        "{\"load_ms\": %.2f, \"load_cpu_ms\": %.2f, \"encode_ms\": %.2f, \"encode_cpu_ms\": %.2f, "
        "\"tokens\": %zu, "
        "\"bytes\": %zu",
        load_ms, load_cpu_ms, encode_ms, encode_cpu_ms, total, corpus.size());
    if (per_doc) {
      std::printf(", \"per_doc\": [");
      for (std::size_t i = 0; i < counts.size(); ++i)
        std::printf("%s%zu", i ? ", " : "", counts[i]);
      std::printf("]");
    }
    std::printf("}\n");
  } catch (const std::exception& e) {
    std::cerr << "tokenizer_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
