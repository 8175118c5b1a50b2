// How a batch of `count` inputs is cut into contiguous chunks, one task job
// each: at most four chunks per live worker (at least four), every chunk of
// ceil(count / chunks) inputs except a shorter last one; the ceiling can leave
// trailing chunk indexes without inputs, and those are not made at all.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/pool.hpp"
#include "core/task_job.hpp"
#include "module/pool_access.hpp"

namespace velmora::module {

struct ChunkRange {
  std::uint64_t start;
  std::uint64_t end;  // exclusive

  std::uint64_t size() const noexcept { return end - start; }
};

// Calls `each(ChunkRange)` for the chunks of [0, count) in increasing order.
template <class Each>
void for_each_chunk(std::uint64_t count, std::uint64_t live_workers, Each&& each) {
  if (count == 0) return;
  const std::uint64_t chunks = std::min(std::max<std::uint64_t>(live_workers, 1) * 4, count);
  const std::uint64_t size = count / chunks + (count % chunks != 0 ? 1 : 0);
  for (std::uint64_t start = 0; start < count; start += size)
    each(ChunkRange{start, std::min(start + size, count)});
}

// Submits one task job per chunk, `make_body(ChunkRange)` building its body.
// An empty batch submits nothing and leaves the pool unstarted. Right after
// the pool started, its threads may not all have registered yet, so an early
// batch can be cut into fewer chunks.
template <class MakeBody>
void spawn_chunks(std::uint64_t count, MakeBody&& make_body) {
  if (count == 0) return;
  core::PoolShared& shared = pool_for_new_work();
  for_each_chunk(count, shared.live_worker_count(), [&](ChunkRange range) { core::spawn_task(shared, make_body(range)); });
}

}  // namespace velmora::module
