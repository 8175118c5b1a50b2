/*
 * Checks how a batch of items is cut into chunks. A helper walks the chunks, verifies that they
 * join up without gaps and returns their sizes, which the parameterised test compares with a
 * table.
 */
#include "core/sync/chunk_range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using velmora::core::ChunkRange;
using velmora::core::for_each_chunk;

std::vector<std::uint64_t> chunk_sizes(std::uint64_t count, std::uint64_t workers) {
  std::vector<std::uint64_t> sizes;
  std::uint64_t next = 0;
  for_each_chunk(count, workers, [&](ChunkRange r) {
    EXPECT_EQ(r.start, next);  // contiguous, increasing, no gaps
    EXPECT_LT(r.start, r.end);
    next = r.end;
    sizes.push_back(r.end - r.start);
  });
  // Catches a missing tail, which the checks inside the callback cannot see.
  EXPECT_EQ(next, count);
  return sizes;
}

struct ChunkCase {
  std::uint64_t count, workers;
  std::uint64_t jobs, first_size, last_size;
};

class Chunking : public testing::TestWithParam<ChunkCase> {};

TEST_P(Chunking, CutsIntoExpectedJobs) {
  const ChunkCase c = GetParam();
  auto sizes = chunk_sizes(c.count, c.workers);
  ASSERT_EQ(sizes.size(), c.jobs);
  EXPECT_EQ(sizes.front(), c.first_size);
  EXPECT_EQ(sizes.back(), c.last_size);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.first_size);
}

// The rows fit a chunk size of count over four times the workers, rounded up, with zero workers
// counted as one: 33 / 32 gives 2, so sixteen chunks of 2 and one of 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Chunking,
    testing::Values(ChunkCase{10, 8, 10, 1, 1}, ChunkCase{33, 8, 17, 2, 1}, ChunkCase{1000, 8, 32, 32, 8},
                    ChunkCase{100, 8, 25, 4, 4},
                    // before any pool thread registered: still four chunks
                    ChunkCase{100, 0, 4, 25, 25}, ChunkCase{1, 0, 1, 1, 1}, ChunkCase{3, 1, 3, 1, 1},
                    ChunkCase{7, 1, 4, 2, 1}));

TEST(ChunkingEdge, EmptyBatchHasNoChunks) { EXPECT_TRUE(chunk_sizes(0, 8).empty()); }

}  // namespace
