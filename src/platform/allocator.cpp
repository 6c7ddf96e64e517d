#include "platform/allocator.hpp"

#include <malloc.h>

namespace platform {

void tune_allocator() {
  // Setting either turns off glibc's own adjustment of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace platform
