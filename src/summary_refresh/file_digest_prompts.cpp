/*
 * Builds the prompt texts by joining fixed instructions with paths and contents, and works out how
 * a large file is cut. A group or a single file needs one prompt. A large file takes three steps:
 * chunk_plan gives the layout, chunk_prompt wraps each piece, and final_chunk_prompt asks for the
 * pieces' summaries to be merged. The functions keep no state and insert their arguments
 * unchanged, without measuring or trimming them.
 */
#include "summary_refresh/file_digest_prompts.hpp"

#include <string>

namespace zembra::file_digests {

namespace {

// The layout promised here is the one get_file_group_contents produces, path line first and fenced
// text after it, so the two must change together.
constexpr std::string_view kGroupPromptHead =
    "\nI require summaries for a set of files from a codebase that will be used \n"
    "to provide context to a LLM. The contents of the files are provided below \n"
    "using the following format.\n"
    "\n"
    "<filepath>\n"
    "```\n"
    "<file contents>\n"
    "```\n"
    "\n"
    "Generate summaries for each file provided; these summaries should adhere \n"
    "to the following instructions:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of each \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of each file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - For each file, include details of all dependencies (imports, requires etc.) \n"
    "    of other files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe such files.\n"
    "\n"
    "To complete your task, you *must* call the `final_reply` tool and return\n"
    "its output as your final response.\n"
    "\n"
    "=============\n"
    "FILE CONTENTS\n"
    "=============\n"
    "\n";

// Ends without a line break so that file_prompt can put the path on the same line. The limits of
// 250 words and 150 characters repeat those of the group prompt; change both if single and grouped
// files are to follow the same rules.
constexpr std::string_view kFilePromptHead =
    "\nThe contents of a file from a codebase are provided below. Use the\n"
    "instructions below to provide a summary of the file:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of the \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of the file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe the file.\n"
    "\n"
    "To complete your task, you *must* call the `final_reply` tool and return\n"
    "its output as your final response.\n"
    "\n"
    "Filepath: ";

// Continues the sentence that chunk_prompt opens, hence the leading full stop after the file path,
// and ends with an open fence. It is the one prompt here that does not ask for the final_reply
// tool, as its answer is only an input to the merge.
constexpr std::string_view kChunkPromptBody =
    ".\nIf the file chunk contains code, use the instructions below to provide\n"
    "a summary of the chunk:\n"
    "\n"
    "  - Provide a description of the overall purpose of the code.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "  \n"
    "  - If there are function/class definitions within the file chunk,\n"
    "    provide a short description of the purpose of each function/class.\n"
    "    Class method definitions should also get their own brief\n"
    "    descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the file chunk.\n"
    "\n"
    "  - If the file chunk is of a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file chunk is from a non-standard data or configuration file\n"
    "    or something else, describe its contents as concisely as possible.\n"
    "    Do not exceed 300 words to describe such files.\n"
    "\n"
    "File Chunk Contents:\n"
    "```\n";

// Split from the body because the file path goes between them; this half ends with the opening
// bracket.
constexpr std::string_view kFinalPromptHead =
    "\nThe following are summaries of sequential overlapping chunks of a\n"
    "large file (";

// Closes the bracket after the file path. The word limit for unusual files is 300 here, as in the
// chunk prompt, against 250 in the group and file prompts.
constexpr std::string_view kFinalPromptBody =
    "). Combine the following summaries into one concise\n"
    "final summary that adheres to the following instructions:\n"
    "\n"
    "  - Provide a summary of the overall purpose of the file.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 300 \n"
    "    words to describe such files.\n"
    "\n"
    "To complete your task, you *must* call the `final_reply` tool and return\n"
    "its output as your final response.\n"
    "\n"
    "===============\n"
    "CHUNK SUMMARIES\n"
    "===============\n"
    "\n";

}  // namespace

std::string group_prompt(std::string_view group_contents) {
  std::string prompt(kGroupPromptHead);
  // No fence is added, because each file in the group contents already carries its own path and
  // fence.
  prompt += group_contents;
  prompt += "\n";
  return prompt;
}

std::string file_prompt(std::string_view rel_path, std::string_view contents) {
  std::string prompt(kFilePromptHead);
  prompt += rel_path;
  // The contents arrive bare, unlike those of a group, so the fence is opened here and closed
  // after them.
  prompt += "\n\n```\n";
  prompt += contents;
  prompt += "\n```\n";
  return prompt;
}

// With 2500 tokens and a chunk size of 1000, overlap is 100, step is 900 and count is (1500 + 899)
// / 900 + 1 = 3. The chunks cover [0, 1000), [900, 1900) and [1800, 2500).
ChunkPlan chunk_plan(std::size_t total_tokens, std::size_t chunk_size) {
  ChunkPlan plan;
  // A chunk size below 10 gives no overlap, and step is then the whole chunk size.
  plan.overlap = chunk_size / 10;
  plan.step = chunk_size - plan.overlap;
  // The first test also keeps the unsigned subtraction below from wrapping around. The second
  // holds only for a chunk size of zero and prevents a division by zero. An empty text still gives
  // one chunk.
  if (total_tokens <= chunk_size || plan.step == 0) {
    plan.count = 1;
  } else {
    // One chunk for the first chunk_size tokens, plus the rest divided by step and rounded up. At
    // size 1000, 1900 tokens need exactly 2 chunks, while 1901 need a third.
    plan.count = (total_tokens - chunk_size + plan.step - 1) / plan.step + 1;
  }
  return plan;
}

std::string chunk_prompt(std::size_t number, std::size_t count, std::string_view filepath, std::string_view chunk_text) {
  // The number is printed as passed, so a caller counting from zero has to add one to get "chunk 1
  // of 3".
  std::string prompt = "\nThe following is chunk " + std::to_string(number) + " of " + std::to_string(count) +
                       " from the file: ";
  prompt += filepath;
  prompt += kChunkPromptBody;
  prompt += chunk_text;
  // Closes the fence that the end of kChunkPromptBody opened.
  prompt += "\n```\n";
  return prompt;
}

std::string final_chunk_prompt(std::string_view filepath, std::string_view aggregated) {
  std::string prompt(kFinalPromptHead);
  prompt += filepath;
  prompt += kFinalPromptBody;
  // The summaries follow the CHUNK SUMMARIES banner as one block; any separators or numbering
  // between them must already be in the text.
  prompt += aggregated;
  prompt += "\n\n";
  return prompt;
}

}  // namespace zembra::file_digests
