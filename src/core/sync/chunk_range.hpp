// How a batch of `count` inputs is cut into contiguous chunks, one task job
// each: at most four chunks per live worker (at least four), every chunk of
// ceil(count / chunks) inputs except a shorter last one; the ceiling can leave
// trailing chunk indexes without inputs, and those are not made at all.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velmora::core {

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

}  // namespace velmora::core
