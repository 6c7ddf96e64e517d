// Process-wide settings of the C allocator.
#pragma once

namespace platform {

// Two needs meet here. A huge paste (tens of megabytes) must give its memory back once the text is
// gone, so very large blocks come straight from the system and go straight back. A long tool loop
// sends a request of up to a few megabytes every few seconds, each built in fresh buffers; if those
// went back to the system too, every request would pay the page faults of its buffers again. So
// blocks below MMAP_THRESHOLD_BYTES come from the heap, and up to TRIM_THRESHOLD_BYTES of free heap
// top is kept for reuse. Call once, first thing in main().
inline constexpr int MMAP_THRESHOLD_BYTES = 4 * 1024 * 1024;
inline constexpr int TRIM_THRESHOLD_BYTES = 8 * 1024 * 1024;
void tune_allocator();

// Hands the free memory of every heap (the worker threads' included) back to the system. For the
// end of a large job, such as indexing a big project, whose buffers would otherwise stay with the
// process after it finished or was reset.
void release_free_memory();

}  // namespace platform
