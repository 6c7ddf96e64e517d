#pragma once

// Where this checkout, its build tree and its fetched dependencies are. The values live in one small
// source file generated at configure time, so that only it differs between two clones of the same
// commit and everything else can come from a shared compiler cache.

namespace zembra::build_info {

const char* source_dir();
const char* build_data_dir();
const char* deps_dir();

}  // namespace zembra::build_info

#define ZEMBRA_SOURCE_DIR (::zembra::build_info::source_dir())
#define ZEMBRA_BUILD_DATA_DIR (::zembra::build_info::build_data_dir())
#define ZEMBRA_DEPS_DIR (::zembra::build_info::deps_dir())
