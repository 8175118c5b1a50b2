// The raw native peer of the transform benchmarks: the pipeline transform over
// equally sized payloads laid end to end, split into contiguous ranges over
// plain std::threads. Loaded through ctypes, which releases the interpreter
// lock for the duration of the call, so its figure comes from the same process
// and the same data as velmora's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "module/tasks/pipeline_transform.hpp"

extern "C" __attribute__((visibility("default"))) void velmora_peer_transform(
    const std::byte* payloads, std::size_t payload_size, std::size_t count, std::uint64_t rounds,
    unsigned threads, std::byte* digests) {
  using velmora::module::pipeline_transform;
  if (threads == 0) threads = 1;
  auto run_range = [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto digest = pipeline_transform(std::span(payloads + i * payload_size, payload_size), rounds);
      std::memcpy(digests + i * digest.bytes.size(), digest.bytes.data(), digest.bytes.size());
    }
  };
  std::vector<std::thread> pool;
  const std::size_t per_thread = (count + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t) {
    std::size_t begin = std::min(count, t * per_thread);
    pool.emplace_back(run_range, begin, std::min(count, begin + per_thread));
  }
  run_range(0, std::min(count, per_thread));
  for (auto& th : pool) th.join();
}
