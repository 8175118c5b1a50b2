// Memory for jobs. A pool hands out millions of short-lived jobs, often
// allocated on one thread and freed on another. Blocks of up to
// kMaxPooledSize bytes are kept in size classes: each thread caches free
// blocks per class and trades them with a process-wide depot in batches, so
// allocating and freeing a job costs a few instructions, and the memory of a
// busy period is reused by the next one instead of being returned to the
// system and faulted in again. The depot keeps at most kDepotBytesPerClass
// per class; beyond that, blocks go back to the global allocator.
// Under AddressSanitizer every job uses the global allocator, so that misuse
// of a freed job is still caught.
#pragma once

#include <cstddef>

namespace velmora::core {

inline constexpr std::size_t kMaxPooledSize = 256;
inline constexpr std::size_t kDepotBytesPerClass = std::size_t{64} << 20;

// Never returns null; throws std::bad_alloc like operator new.
void* allocate_job_memory(std::size_t size);
// `size` must be the size given to allocate_job_memory.
void release_job_memory(void* block, std::size_t size) noexcept;

}  // namespace velmora::core
