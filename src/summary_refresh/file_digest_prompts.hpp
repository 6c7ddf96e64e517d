#pragma once

// The prompts of the file summaries, byte for byte, and how a large file is cut into chunks.

#include <cstddef>
#include <string>
#include <string_view>

namespace zembra::file_digests {

std::string group_prompt(std::string_view group_contents);
std::string file_prompt(std::string_view rel_path, std::string_view contents);
std::string chunk_prompt(std::size_t number, std::size_t count, std::string_view filepath, std::string_view chunk_text);
std::string final_chunk_prompt(std::string_view filepath, std::string_view aggregated);

// Overlap is a tenth of the chunk size (rounded down); chunk i covers tokens
// [i * step, min(i * step + chunk_size, total)).
struct ChunkPlan {
  std::size_t overlap = 0;
  std::size_t step = 0;
  std::size_t count = 0;
};
ChunkPlan chunk_plan(std::size_t total_tokens, std::size_t chunk_size);

}  // namespace zembra::file_digests
