// Spawning a batch as one task job per chunk (core/sync/chunk_range.hpp cuts it).
#pragma once

#include <cstdint>

#include "core/pool.hpp"
#include "core/sync/chunk_range.hpp"
#include "core/task_job.hpp"
#include "module/completion/task_completion.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {

// Submits one task job per chunk, `make_body(core::ChunkRange)` building its
// body, and gives `completion` the claim on each chunk's body, so that a
// waiter can run the chunks nobody has started. An empty batch submits nothing and leaves the pool unstarted. Right
// after the pool started, its threads may not all have registered yet, so an
// early batch can be cut into fewer chunks.
template <class MakeBody>
void spawn_chunks(std::uint64_t count, TaskCompletion& completion, MakeBody&& make_body) {
  if (count == 0) return;
  core::PoolShared& shared = pool_for_new_work();
  core::for_each_chunk(count, shared.live_worker_count(),
                       [&](core::ChunkRange range) {
    completion.add_claim(core::spawn_task(shared, make_body(range)), range.size());
  });
}

}  // namespace velmora::module
