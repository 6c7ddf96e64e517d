/*
 * Hands out the generated path macros through functions, so callers need not include the generated
 * file.
 */
#include "foundation/build_info.hpp"

#include "build_paths.inc"

namespace zembra::build_info {

const char* source_dir() { return ZEMBRA_BUILD_SOURCE_DIR; }
const char* build_data_dir() { return ZEMBRA_BUILD_DATA_PATH; }
const char* deps_dir() { return ZEMBRA_BUILD_DEPS_PATH; }

}  // namespace zembra::build_info
