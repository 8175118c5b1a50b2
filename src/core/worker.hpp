// Worker threads: finding work and the scheduling loop of pool threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/job.hpp"

namespace velmora::core {

class PoolShared;
struct WorkerContext;

// Every this many searches of a registration start at the injector, so that
// work from outside is not starved by a busy local queue.
inline constexpr std::uint64_t kInjectorFirstEvery = 64;
// Local jobs run back to back after a found job before looking around again.
inline constexpr int kLocalFollowUps = 16;
// A thread that ran out of work spins (searches with growing bursts of pause
// hints) for up to kSpinBeforeNap, then naps kNapsBeforeSleep times for at
// most kNap each, then sleeps (SLEEP.md, "Naps"). The spin bridges the gaps
// of a steady stream of submissions without a wake-up per job; it never
// yields, since a yield hands the processor to any busy process beside the
// pool for that process's whole time slice. The naps bridge longer gaps with
// the processor given up, and leave a busy machine's scheduler free to wake
// the thread at once.
inline constexpr std::chrono::microseconds kSpinBeforeNap{50};
inline constexpr int kNapsBeforeSleep = 4;
inline constexpr std::chrono::microseconds kNap{100};

// The next job for `worker`, from (every 64th search: the injector first) the
// calling thread's local queue, the injector, then a batch stolen from a
// sibling starting at a random one. Null when all of them were empty.
Ref<Job> find_job(WorkerContext& worker);

// Takes `successor` out of the caller's hands when `running` is the job that
// the calling pool thread's scheduling loop runs for `pool`, and that job has
// handed over no successor yet: the loop queues it as the job ends (see
// PoolShared::submit_successor). False, leaving `successor` alone, otherwise.
bool hold_successor(const PoolShared& pool, const Job& running, Ref<Job>& successor) noexcept;

// Lets a layer above the core keep a per-thread resource across back-to-back
// jobs of a pool thread and give it back before the thread waits: the hook
// runs on a pool thread each time it runs out of jobs (before it spins and
// parks) and once more before the thread leaves the pool. It must not block.
// Null (the default) means no hook.
using IdleHook = void (*)() noexcept;
void set_pool_idle_hook(IdleHook hook) noexcept;

// Whether the calling thread is a pool thread created by a Runtime.
bool on_pool_thread() noexcept;

// The body of a worker thread ("velmora-worker-{index}"): registers as a
// native worker, runs the scheduling loop until the pool stops (or a job lets
// a panic escape) and deregisters.
void run_pool_thread(std::shared_ptr<PoolShared> shared);
// The body of stand-in `number` ("velmora-standin-{number}"), started with a
// place already taken for it: works like a pool thread, and between jobs
// gives a surplus place up and waits as a spare (blocking.hpp). Given a place
// for a released thread, it first runs what that thread's queue holds (the
// work it spawned, which it may wait for) before anything else. It leaves
// when the pool stops or after a spare's idle time. The pool hands it to
// Blocking (a StandInBody).
void run_stand_in_thread(std::shared_ptr<PoolShared> shared, std::uint64_t number, std::uint64_t first_victim);

}  // namespace velmora::core
