#include "core/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/blocking.hpp"
#include "core/local_worker.hpp"
#include "core/os_thread.hpp"
#include "core/panic.hpp"
#include "core/pool.hpp"
#include "core/sync/backoff.hpp"

namespace velmora::core {
namespace {

// Victim-choice state (SplitMix64). It belongs to the thread, not to a
// registration: it survives deregistering and registering again.
thread_local std::uint64_t t_victim_rng = 0;

thread_local bool t_pool_thread = false;

// acquire/release: a hook set before a pool starts is seen by its threads
// together with whatever the hook's owner prepared before setting it.
std::atomic<IdleHook> g_idle_hook{nullptr};

void run_idle_hook() noexcept {
  if (IdleHook hook = g_idle_hook.load(std::memory_order_acquire)) hook();
}

std::uint64_t next_victim_draw(std::uint64_t worker_id) noexcept {
  constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;
  if (t_victim_rng == 0) {
    t_victim_rng = (worker_id + kGamma) * 0xBF58476D1CE4E5B9ull;
    if (t_victim_rng == 0) t_victim_rng = 0x853C49E65D6F8304ull;
  }
  t_victim_rng += kGamma;
  std::uint64_t z = t_victim_rng;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Tries a steal and, when it lost a race, once more.
template <class Steal>
Ref<Job> steal_with_one_retry(Steal&& steal) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Stolen stolen = steal();
    if (stolen.outcome == StealOutcome::success) return std::move(stolen.job);
    if (stolen.outcome == StealOutcome::empty) break;
  }
  return {};
}

Ref<Job> steal_from_siblings(WorkerContext& worker, LocalQueue* own) {
  // Our own reference to the snapshot: the lock is held only to copy it.
  const std::shared_ptr<const StealerSnapshot> snapshot = worker.shared->registry().stealers();
  const std::size_t count = snapshot->size();
  if (count < 2) return {};
  const std::size_t start = next_victim_draw(worker.worker_id) % count;
  for (std::size_t k = 0; k < count; ++k) {
    const StealerRef& victim = (*snapshot)[(start + k) % count];
    if (victim.worker_id == worker.worker_id || (own && victim.stealer.reads(*own))) continue;
    if (Ref<Job> job = steal_with_one_retry([&] { return victim.stealer.steal_batch_and_pop(own); })) {
      WorkerCounters::bump(worker.counters.steals);
      return job;
    }
  }
  return {};
}

// The job that this pool thread's scheduling loop is running, and the
// successor that job handed over (hold_successor). Jobs that run meanwhile by
// other means (while the job waits) are not the loop's job.
struct LoopJob {
  const Job* running = nullptr;
  const PoolShared* pool = nullptr;
  Job* successor = nullptr;  // one reference, or null
};
thread_local LoopJob t_loop_job;

// Queues what the loop's job handed over as it ended. Onto the front of this
// thread's own queue when that is empty, and unannounced: the loop's next step
// takes it from there, by a follow-up pop or by a search that begins at the
// own queue (a search that begins at the injector and takes a job there first
// announces what the own queue holds). Otherwise submitted as usual.
void queue_successor(PoolShared& pool) {
  Ref<Job> successor = Ref<Job>::adopt(std::exchange(t_loop_job, LoopJob{}).successor);
  if (!successor) return;
  LocalQueue* own = local_queue_of(pool);  // the job may have replaced the slot
  if (own != nullptr && own->is_empty()) {
    own->push(std::move(successor));
  } else {
    pool.submit(std::move(successor));
  }
}

// Runs a job of the scheduling loop and releases the runtime's reference
// (also when run throws). A blocking region must not outlive its job: one
// left open is closed here.
void run_job(WorkerContext& me, PoolThreadSeat& seat, Ref<Job> job) {
  PoolShared& pool = *me.shared;
  WorkerCounters::bump(me.counters.jobs_run);
  t_loop_job = LoopJob{job.get(), &pool, nullptr};
  try {
    job->run();
  } catch (...) {
    queue_successor(pool);
    throw;
  }
  queue_successor(pool);
  if (seat.inside()) pool.blocking().close_regions(seat);
}

// A steal that leaves jobs in the calling thread's queue announces them like
// pushes: jobs the batch moved there (the thread obliged to look for them may
// have looked while they were on their way), and, when the steal comes before
// the own queue is looked at, a successor left there unannounced (SLEEP.md,
// "A job's successor").
Ref<Job> announce_moved_jobs(PoolShared& shared, const LocalQueue* own, Ref<Job> job) {
  if (job && own != nullptr && !own->is_empty()) shared.sleep().notify_new_work();
  return job;
}

// The hand-over of a thread that leaves searching with a job (SLEEP.md).
// Then, as this thread no longer looks for work, the monitor is told if work
// now waits with no free place (BLOCKING.md, "Waking the monitor").
void hand_over(PoolShared& shared, bool look_for_work) {
  if (look_for_work && shared.some_queue_has_jobs()) shared.sleep().notify_new_work();
  shared.blocking().work_arrived();
}

// Steals, trying again while a concurrent operation interferes: a `retry` says
// nothing about emptiness, and the search before a park must not give up on
// a lost race.
template <class Steal>
Ref<Job> steal_until_settled(Steal&& steal) {
  for (;;) {
    Stolen stolen = steal();
    if (stolen.outcome != StealOutcome::retry) return std::move(stolen.job);
    cpu_relax();
  }
}

// The search of a thread that is listed as asleep (SLEEP.md, sleeper step 4):
// its own queue, the injector and every sibling, each until it answers for
// certain.
Ref<Job> last_search(const WorkerContext& me) {
  PoolShared& shared = *me.shared;
  LocalQueue* own = local_queue_of(shared);
  if (own) {
    if (Ref<Job> job = own->pop()) return job;
  }
  if (Ref<Job> job = steal_until_settled([&] { return shared.injector().steal_batch_and_pop(own); })) {
    return announce_moved_jobs(shared, own, std::move(job));
  }
  const std::shared_ptr<const StealerSnapshot> snapshot = shared.registry().stealers();
  for (const StealerRef& victim : *snapshot) {
    if (victim.worker_id == me.worker_id || (own && victim.stealer.reads(*own))) continue;
    if (Ref<Job> job = steal_until_settled([&] { return victim.stealer.steal_batch_and_pop(own); })) {
      return announce_moved_jobs(shared, own, std::move(job));
    }
  }
  return {};
}

// Whether the pool threads that run or search (this one included) leave a
// processor to spare, for the thread that submits: only then does a spinning
// searcher take a processor from nobody. Otherwise it naps at once.
bool a_processor_to_spare(PoolShared& shared) {
  static const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());
  // Two snapshots, so no subtraction: the threads awake are those holding
  // places less those asleep.
  return shared.blocking().places_held() < shared.sleep().sleeping_count() + processors;
}

// Only if the process barrier failed (SLEEP.md): parks are then bounded.
constexpr std::chrono::milliseconds kParkTimeoutWithoutBarrier{1};

// How a pool thread's scheduling loop ended.
enum class LoopEnd {
  stopped,       // the pool stopped
  surplus,       // a stand-in gave a surplus place up between jobs
  idle_surplus,  // a stand-in gave a surplus place up after a spare's idle time asleep
};

// A thread that ran out of work: spins as a counted searcher, naps, then
// sleeps until woken (SLEEP.md). Pool threads sleep with no
// deadline; a stand-in wakes after a spare's idle time to see whether its
// place is still needed (BLOCKING.md). Returns a job, or null with `end` set.
Ref<Job> wait_for_work(WorkerContext& me, const PoolThreadSeat& seat, LoopEnd& end) {
  PoolShared& shared = *me.shared;
  Sleep& sleep = shared.sleep();
  end = LoopEnd::stopped;
  sleep.start_searching();
  int naps_left = kNapsBeforeSleep;
  for (;;) {
    // Spins: searches with growing bursts of pause hints between them.
    const Parker::Clock::time_point spin_end = Parker::Clock::now() + kSpinBeforeNap;
    for (Backoff backoff; shared.running(); backoff.spin()) {
      if (Ref<Job> job = find_job(me)) {
        hand_over(shared, sleep.stop_searching());
        return job;
      }
      if (Parker::Clock::now() >= spin_end || !a_processor_to_spare(shared)) break;
    }
    if (!shared.running()) break;
    // Then naps, and at last the sleep with no deadline (SLEEP.md, "Naps").
    const bool nap = naps_left > 0;
    if (nap) --naps_left;
    const bool barrier_issued = nap ? sleep.prepare_to_nap(me.worker_id, me.parker)
                                    : sleep.prepare_to_sleep(me.worker_id, me.parker);
    if (Ref<Job> job = last_search(me)) {
      hand_over(shared, sleep.cancel_sleep(me.worker_id));
      return job;
    }
    WorkerCounters::bump(me.counters.sleeps);
    const Parker::Clock::time_point now = Parker::Clock::now();
    if (nap) {
      me.parker->park_until(now + kNap);
    } else if (!barrier_issued) {
      me.parker->park_until(now + kParkTimeoutWithoutBarrier);
    } else if (seat.stand_in) {
      me.parker->park_until(now + shared.blocking().spare_idle_time());
    } else {
      me.parker->park();
    }
    sleep.resume_after_park(me.worker_id);
    if (!shared.running()) break;
    if (seat.stand_in && Parker::Clock::now() >= now + shared.blocking().spare_idle_time() &&
        shared.blocking().give_up_surplus_place()) {
      end = LoopEnd::idle_surplus;
      break;
    }
  }
  sleep.stop_searching();  // leaving: nothing is owed (the pool stopped, or nothing was found)
  return {};
}

// What a pool thread does last, whether its loop ended or a panic escaped a
// job: regions still open (a panic skipped their exits) are closed, so that
// the monitor never looks at a seat that is gone.
void leave_pool_thread(PoolShared& shared, PoolThreadSeat& seat) {
  if (seat.inside()) shared.blocking().close_regions(seat);
  shared.blocking().remove_seat(seat);
  set_current_pool_thread_seat(nullptr);
  run_idle_hook();
}

LoopEnd run_scheduling_loop(WorkerContext& me, PoolThreadSeat& seat) {
  PoolShared& shared = *me.shared;
  while (shared.running()) {
    Ref<Job> job = find_job(me);
    if (!job) {
      run_idle_hook();
      LoopEnd end;
      job = wait_for_work(me, seat, end);
      if (!job) return end;
    }
    run_job(me, seat, std::move(job));
    for (int i = 0; i < kLocalFollowUps; ++i) {
      LocalQueue* own = local_queue_of(shared);  // the job may have replaced the slot
      Ref<Job> next = own ? own->pop() : Ref<Job>{};
      if (!next) break;
      run_job(me, seat, std::move(next));
    }
    // Between jobs, with nothing of its own queued, a stand-in gives a
    // surplus place up (BLOCKING.md, "Giving places back").
    if (seat.stand_in) {
      const LocalQueue* own = local_queue_of(shared);
      if ((own == nullptr || own->is_empty()) && shared.blocking().give_up_surplus_place()) return LoopEnd::surplus;
    }
  }
  return LoopEnd::stopped;
}

}  // namespace

Ref<Job> find_job(WorkerContext& worker) {
  PoolShared& shared = *worker.shared;
  LocalQueue* own = local_queue_of(shared);
  if (worker.tick.fetch_add(1, std::memory_order_relaxed) % kInjectorFirstEvery == 0) {
    Stolen stolen = shared.injector().steal_batch_and_pop(own);
    if (stolen.outcome == StealOutcome::success) return announce_moved_jobs(shared, own, std::move(stolen.job));
  }
  if (own) {
    if (Ref<Job> job = own->pop()) return job;
  }
  if (Ref<Job> job = steal_with_one_retry([&] { return shared.injector().steal_batch_and_pop(own); })) {
    return announce_moved_jobs(shared, own, std::move(job));
  }
  return announce_moved_jobs(shared, own, steal_from_siblings(worker, own));
}

bool hold_successor(const PoolShared& pool, const Job& running, Ref<Job>& successor) noexcept {
  LoopJob& loop = t_loop_job;
  if (loop.running != &running || loop.pool != &pool || loop.successor != nullptr) return false;
  loop.successor = successor.leak();
  return true;
}

void set_pool_idle_hook(IdleHook hook) noexcept { g_idle_hook.store(hook, std::memory_order_release); }

bool on_pool_thread() noexcept { return t_pool_thread; }

namespace {

// What every pool thread does first: it is a pool thread, sitting in `seat`.
void become_pool_thread(PoolThreadSeat& seat) {
  t_pool_thread = true;
  set_current_pool_thread_seat(&seat);
}

// Then registered: the monitor may look at the seat from now on.
std::unique_ptr<WorkerRegistration> register_pool_thread(PoolShared& shared, PoolThreadSeat& seat) {
  std::unique_ptr<WorkerRegistration> registration = shared.register_worker_thread(WorkerKind::native);
  seat.worker_id = registration->worker_id();
  shared.blocking().add_seat(seat);
  return registration;
}

// A stand-in given the place of a released thread runs what that thread's
// queue holds first: the sub-work it spawned, which it may be waiting for,
// before new work from elsewhere takes the place.
void run_released_threads_work(WorkerContext& me, PoolThreadSeat& seat, std::uint64_t victim_id) {
  if (victim_id == PoolThreadSeat::kNoWorker) return;
  PoolShared& shared = *me.shared;
  LocalQueue* own = local_queue_of(shared);
  const std::shared_ptr<const StealerSnapshot> snapshot = shared.registry().stealers();
  for (const StealerRef& victim : *snapshot) {
    if (victim.worker_id != victim_id) continue;
    Ref<Job> job = steal_with_one_retry([&] { return victim.stealer.steal_batch_and_pop(own); });
    if (job) run_job(me, seat, announce_moved_jobs(shared, own, std::move(job)));
    return;
  }
}

}  // namespace

void run_pool_thread(std::shared_ptr<PoolShared> shared) {
  PoolThreadSeat seat(/*is_stand_in=*/false);
  become_pool_thread(seat);
  const std::unique_ptr<WorkerRegistration> registration = register_pool_thread(*shared, seat);
  // A panic escaping a job ends this thread (it was reported where it
  // happened); the registration's destructor still deregisters.
  contain_panic([&] { run_scheduling_loop(registration->context(), seat); });
  leave_pool_thread(*shared, seat);
}

void run_stand_in_thread(std::shared_ptr<PoolShared> shared, std::uint64_t number, std::uint64_t first_victim) {
  PoolThreadSeat seat(/*is_stand_in=*/true);
  become_pool_thread(seat);
  {
    const std::unique_ptr<WorkerRegistration> registration = register_pool_thread(*shared, seat);
    contain_panic([&] {
      std::optional<std::uint64_t> victim = first_victim;
      while (victim) {
        run_released_threads_work(registration->context(), seat, *victim);
        const LoopEnd end = run_scheduling_loop(registration->context(), seat);
        run_idle_hook();
        if (end != LoopEnd::surplus) return;
        victim = shared->blocking().park_as_spare(registration->context().parker);
      }
    });
    leave_pool_thread(*shared, seat);
  }
  shared->blocking().stand_in_leaves(number);
}

}  // namespace velmora::core
