// Memory for jobs and what travels with them. A pool hands out millions of
// short-lived jobs, often allocated on one thread and freed on another; the
// C library's allocator would make the two threads take turns on one arena
// lock (a spawning thread then sleeps on that lock while a worker frees).
// Blocks of up to kMaxPooledSize bytes are kept in size classes: each thread
// caches free blocks per class and trades them with a process-wide depot in
// batches, so allocating and freeing a job costs a few instructions, and the
// memory of a busy period is reused by the next one instead of being returned
// to the system and faulted in again. The depot keeps at most
// kDepotBytesPerClass per class; beyond that, blocks go back to the global
// allocator. Under AddressSanitizer every job uses the global allocator, so
// that misuse of a freed job is still caught.
#pragma once

#include <cstddef>
#include <new>

namespace velmora::core {

inline constexpr std::size_t kMaxPooledSize = 256;
inline constexpr std::size_t kDepotBytesPerClass = std::size_t{64} << 20;

// Never returns null; throws std::bad_alloc like operator new.
void* allocate_job_memory(std::size_t size);
// `size` must be the size given to allocate_job_memory.
void release_job_memory(void* block, std::size_t size) noexcept;

// A base for objects that one thread makes and another often frees (jobs,
// task bodies, completion records): `new` and `delete` of any class derived
// from it use the job memory. `delete` through a virtual destructor passes
// the dynamic type's size back.
struct InJobMemory {
  static void* operator new(std::size_t size) { return allocate_job_memory(size); }
  static void operator delete(void* block, std::size_t size) noexcept { release_job_memory(block, size); }
  // Over-aligned objects, and placement, use the global forms.
  static void* operator new(std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
  static void operator delete(void* block, std::size_t size, std::align_val_t align) noexcept {
    ::operator delete(block, size, align);
  }
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
};

}  // namespace velmora::core
