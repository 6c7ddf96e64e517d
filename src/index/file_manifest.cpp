/*
 * Looks up the brief digests of all paths in one call, then writes one line per given path,
 * repeats included, with a fallback text where none was found.
 */
#include "index/file_manifest.hpp"

#include "index/brief_digests.hpp"

namespace zembra::file_manifest {

rt::awaitable<std::string> file_manifest(Paths filepaths) {
  auto summaries = co_await brief_digests::brief_digests(filepaths);
  std::string out;
  for (std::size_t i = 0; i < filepaths.size(); ++i) {
    if (i) out += '\n';
    auto it = summaries.find(filepaths[i]);
    out += "- " + filepaths[i] + " : " + (it == summaries.end() ? std::string(FALLBACK_SUMMARY) : it->second);
  }
  co_return out;
}

}  // namespace zembra::file_manifest
