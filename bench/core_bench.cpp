// Scheduler benchmarks: what an idle pool costs, empty jobs from outside,
// fork-join inside jobs, the cost of a fence on the submission path, and the
// latency of one job sent to an idle pool; oneTBB's task_group beside the
// second and third. Run with `./dev bench`;
// compare ratios within one run.
#include <benchmark/benchmark.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/pool.hpp"
#include "core/runtime.hpp"

namespace velmora::core {
namespace {

constexpr std::int64_t kOutsideJobs = 1'000'000;
constexpr int kTreeDepth = 20;
constexpr std::int64_t kTreeNodes = (std::int64_t{2} << kTreeDepth) - 1;

// Private pools by size, started once and kept for the whole run.
Runtime& pool_of(std::uint64_t workers) {
  static std::map<std::uint64_t, std::unique_ptr<Runtime>> pools;
  auto& slot = pools[workers];
  if (!slot) slot = Runtime::create(workers);
  return *slot;
}

// Counts finished jobs on per-thread slots, each on its own cache line, so
// that a shared counter bounced between processors at every job is not what
// is measured (task_group keeps per-thread reference counts for the same
// reason). The waiter sums the slots, napping between looks; the nap adds at
// most one interval to a run that lasts tens of milliseconds.
class Countdown {
 public:
  explicit Countdown(std::int64_t count) : total_(count) {}
  void finish_one() {
    // release: the job's effects happen before the waiter's acquire sum.
    slots_[slot_of_this_thread()].finished.fetch_add(1, std::memory_order_release);
  }
  void wait() const {
    while (finished() != total_) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<std::int64_t> finished{0};
  };

  static std::size_t slot_of_this_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  std::int64_t finished() const {
    std::int64_t sum = 0;
    for (const Slot& slot : slots_) sum += slot.finished.load(std::memory_order_acquire);
    return sum;
  }

  const std::int64_t total_;
  Slot slots_[kSlots];
};

class EmptyJob final : public Job {
 public:
  explicit EmptyJob(Countdown& done) : done_(done) {}
  void run() override { done_.finish_one(); }

 private:
  Countdown& done_;
};

class TreeJob final : public Job {
 public:
  TreeJob(PoolShared& shared, Countdown& done, int level) : shared_(shared), done_(done), level_(level) {}
  void run() override {
    if (level_ < kTreeDepth) {
      shared_.submit(make_ref<TreeJob>(shared_, done_, level_ + 1));
      shared_.submit(make_ref<TreeJob>(shared_, done_, level_ + 1));
    }
    done_.finish_one();
  }

 private:
  PoolShared& shared_;
  Countdown& done_;
  const int level_;
};

// Records when it ran, as steady_clock ticks.
class StampJob final : public Job {
 public:
  explicit StampJob(std::atomic<std::int64_t>& ran_at) : ran_at_(ran_at) {}
  void run() override {
    // release: pairs with the measuring thread's acquire load.
    ran_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    ran_at_.notify_one();
  }

 private:
  std::atomic<std::int64_t>& ran_at_;
};

std::uint64_t workers_arg(const benchmark::State& state) {
  return state.range(0) == 0 ? default_worker_count() : static_cast<std::uint64_t>(state.range(0));
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// (0) A started pool left alone for 10 s: the processor time of the whole
// process per second of wall time, as the counter cpu_ms_per_s. Registered
// first, so that no other pool of this process is alive yet.
void BM_Velmora_IdlePoolCpu(benchmark::State& state) {
  const std::uint64_t workers = workers_arg(state);
  const std::unique_ptr<Runtime> runtime = Runtime::create(workers);
  // Start from a pool that has run something and settled.
  std::atomic<std::int64_t> ran_at{0};
  runtime->shared().submit(make_ref<StampJob>(ran_at));
  ran_at.wait(0, std::memory_order_acquire);
  const auto settle_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runtime->shared().sleep().sleeping_count() < workers && std::chrono::steady_clock::now() < settle_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double cpu_per_wall = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_per_wall = (process_cpu_seconds() - cpu_before) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_ms_per_s"] = cpu_per_wall * 1e3;
}

// (a) One million empty jobs submitted from a thread outside the pool.
void BM_Velmora_OutsideEmptyJobs(benchmark::State& state) {
  PoolShared& shared = pool_of(workers_arg(state)).shared();
  for (auto _ : state) {
    Countdown done(kOutsideJobs);
    for (std::int64_t i = 0; i < kOutsideJobs; ++i) shared.submit(make_ref<EmptyJob>(done));
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kOutsideJobs);
}

void BM_Tbb_OutsideEmptyJobs(benchmark::State& state) {
  for (auto _ : state) {
    tbb::task_group group;
    for (std::int64_t i = 0; i < kOutsideJobs; ++i) group.run([] {});
    group.wait();
  }
  state.SetItemsProcessed(state.iterations() * kOutsideJobs);
}

// (b) A binary tree of depth 20 (2^21 - 1 jobs), each node spawned by its parent.
void BM_Velmora_ForkJoinTree(benchmark::State& state) {
  PoolShared& shared = pool_of(workers_arg(state)).shared();
  for (auto _ : state) {
    Countdown done(kTreeNodes);
    shared.submit(make_ref<TreeJob>(shared, done, 0));
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTreeNodes);
}

void tbb_tree_node(tbb::task_group& group, int level) {
  if (level < kTreeDepth) {
    group.run([&group, level] { tbb_tree_node(group, level + 1); });
    group.run([&group, level] { tbb_tree_node(group, level + 1); });
  }
}

void BM_Tbb_ForkJoinTree(benchmark::State& state) {
  for (auto _ : state) {
    tbb::task_group group;
    group.run([&group] { tbb_tree_node(group, 0); });
    group.wait();
  }
  state.SetItemsProcessed(state.iterations() * kTreeNodes);
}

// (c) One job submitted from outside to a pool whose workers are parked: the
// time from just before submit until the job starts running. The median of all samples is reported
// as the counter median_us.
void BM_Velmora_IdleWakeLatency(benchmark::State& state) {
  Runtime& runtime = pool_of(workers_arg(state));
  PoolShared& shared = runtime.shared();
  std::vector<double> samples;
  std::atomic<std::int64_t> ran_at{0};
  for (auto _ : state) {
    // Long enough for every worker to spin out and park.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ran_at.store(0, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    shared.submit(make_ref<StampJob>(ran_at));
    // The measuring thread sleeps rather than spins, so it takes no processor
    // from the worker being woken; the job stamps its own start time.
    ran_at.wait(0, std::memory_order_acquire);
    const std::int64_t end = ran_at.load(std::memory_order_acquire);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(end)) -
                                      start)
            .count();
    samples.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
}

// What a seq_cst fence between a push's store and the submitter's load of
// the sleep word would add to every submission (SLEEP.md, "Why the sleeper
// pays for the barrier"): a store and a load to other cache lines, without
// and with the fence between them.
void BM_StoreThenLoad(benchmark::State& state) {
  struct alignas(64) Line {
    std::atomic<std::uint64_t> value{0};
  };
  static Line pushed, word;
  const bool fenced = state.range(0) != 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    pushed.value.store(++i, std::memory_order_release);
    if (fenced) std::atomic_thread_fence(std::memory_order_seq_cst);
    benchmark::DoNotOptimize(word.value.load(std::memory_order_relaxed));
  }
}

// Worker counts: 0 means the default (processors + 4 on small machines).
BENCHMARK(BM_Velmora_IdlePoolCpu)->ArgName("workers")->Arg(0)->Arg(64)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Velmora_OutsideEmptyJobs)->ArgName("workers")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tbb_OutsideEmptyJobs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Velmora_ForkJoinTree)->ArgName("workers")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tbb_ForkJoinTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreThenLoad)->ArgName("fence")->Arg(0)->Arg(1);
BENCHMARK(BM_Velmora_IdleWakeLatency)->ArgName("workers")->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(500);

}  // namespace
}  // namespace velmora::core

BENCHMARK_MAIN();
