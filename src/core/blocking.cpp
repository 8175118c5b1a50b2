#include "core/blocking.hpp"

#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/kernel_view.hpp"
#include "core/local_worker.hpp"
#include "core/lock_handover.hpp"
#include "core/pool.hpp"
#include "core/process_barrier.hpp"
#include "core/worker_count.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

thread_local PoolThreadSeat* t_seat = nullptr;

// While work waits and regions are open, the monitor looks again as soon as
// the oldest open region can first be judged, but never sooner than its pace
// allows: this pace after it was woken and while a look finds a stalled
// thread to judge or gives places up (the next blocked thread tends to follow
// soon), doubling up to the slowest pace while every region a look finds
// opened since the last one (short calls come and go, nothing to judge).
constexpr auto kQuickPace = 50us;
constexpr auto kSlowestPace = 1ms;
// Work that waits with free places that no thread could be started for (at
// the cap): tried again this often.
constexpr auto kRetryFreePlaces = 10ms;
// A thread in a judged region whose CPU clock advanced by less than a tenth of
// the wall time since it was last seen running is stalled. Stalled in a
// system call other than a futex wait (a sleep, I/O, a poll), or in a futex
// wait on a word that no handed-around lock uses (lock_handover.hpp), it is
// blocked on something no running thread hands it: blocked once stalled this
// long, about one look...
constexpr auto kStalledInACall = 50us;
// ...while stalled where that cannot be told (a futex wait before the lock
// words were taught, an uninterruptible wait) it is blocked once stalled this
// long while no other thread of the process is running...
constexpr auto kStalledWhileIdle = 500us;
// ...or this long while one is: a thread waiting for a lock that running
// threads pass around waits in a futex between its turns just as a blocked
// thread does, and its turns come round well within this time (BLOCKING.md,
// "Why CPU-bound work is not over-subscribed").
constexpr auto kCautiousStall = 1s;
constexpr auto kSpareIdleTime = 10s;
// Only if the process barrier failed: the monitor's sleeps are then bounded.
constexpr auto kSleepWithoutBarrier = 1ms;

// A seat's state word: the stretch number, the kind, and the phase.
constexpr std::uint64_t kOutside = 0;
constexpr std::uint64_t kInside = 1;
constexpr std::uint64_t kReleased = 2;
constexpr std::uint64_t kPhaseMask = 3;
constexpr std::uint64_t kKnownBit = 4;
constexpr int kStretchShift = 3;

constexpr std::uint64_t phase_of(std::uint64_t state) noexcept { return state & kPhaseMask; }
constexpr bool is_known(std::uint64_t state) noexcept { return (state & kKnownBit) != 0; }

std::int64_t cpu_time_ns(clockid_t clock) noexcept {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t nanoseconds(std::chrono::steady_clock::duration d) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Raises `peak` to at least `value`.
void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The pool of the calling pool thread, unless a fork left that pool behind.
PoolShared* live_pool_of_current_thread() noexcept {
  if (t_seat == nullptr) return nullptr;
  LocalWorker* local = current_local_worker();
  if (local == nullptr || local->owner->shared->forsaken()) return nullptr;
  return local->owner->shared.get();
}

// The seat's thread starts a stretch of `kind`. A relaxed store: the monitor
// needs nothing else of the thread to judge it, and a stretch it misses was
// over before it could have been judged.
void open_stretch(PoolThreadSeat& seat, RegionKind kind) noexcept {
  ++seat.stretch;
  seat.state.store((seat.stretch << kStretchShift) | (kind == RegionKind::known ? kKnownBit : 0) | kInside,
                   std::memory_order_relaxed);
}

// The seat's thread ends its stretch; true if its place was given up
// meanwhile. acq_rel: it reads the releaser's compare-and-swap, and whichever
// of the two comes second sees the other.
bool close_stretch(PoolThreadSeat& seat) noexcept {
  return phase_of(seat.state.exchange(kOutside, std::memory_order_acq_rel)) == kReleased;
}

}  // namespace

PoolThreadSeat::PoolThreadSeat(bool is_stand_in) : stand_in(is_stand_in) {
  if (pthread_getcpuclockid(pthread_self(), &cpu_clock) != 0) cpu_clock = CLOCK_THREAD_CPUTIME_ID;
#if defined(__linux__)
  os_thread_id = static_cast<int>(::syscall(SYS_gettid));
#endif
}

bool PoolThreadSeat::released() const noexcept { return phase_of(state.load(std::memory_order_relaxed)) == kReleased; }

PoolThreadSeat* current_pool_thread_seat() noexcept { return t_seat; }
void set_current_pool_thread_seat(PoolThreadSeat* seat) noexcept { t_seat = seat; }

Blocking::Blocking(PoolShared& shared, std::uint64_t workers, std::uint64_t thread_cap, StandInBody stand_in_body)
    : shared_(shared),
      workers_(workers),
      thread_cap_(std::max(workers, thread_cap)),
      stand_in_body_(stand_in_body),
      fence_on_entry_(!process_barrier_available()),
      spare_idle_ticks_(std::chrono::duration_cast<Clock::duration>(kSpareIdleTime).count()),
      cautious_stall_ticks_(std::chrono::duration_cast<Clock::duration>(kCautiousStall).count()),
      running_(workers),
      peak_running_(workers) {}

Blocking::~Blocking() { join_threads(); }

namespace {
// Relaxed: the hook reads nothing that the setter wrote before setting it
// other than what its own code orders.
std::atomic<Blocking::ReleaseHook> g_release_hook{nullptr};

void tell_release_hook() noexcept {
  if (Blocking::ReleaseHook hook = g_release_hook.load(std::memory_order_relaxed)) hook();
}
}  // namespace

void Blocking::set_release_hook(ReleaseHook hook) noexcept { g_release_hook.store(hook, std::memory_order_relaxed); }

// --- Seats and regions -------------------------------------------------------

void Blocking::add_seat(PoolThreadSeat& seat) {
  std::lock_guard lock(seats_mutex_);
  seats_.push_back(&seat);
}

void Blocking::remove_seat(PoolThreadSeat& seat) {
  std::lock_guard lock(seats_mutex_);
  seats_.erase(std::find(seats_.begin(), seats_.end(), &seat));
}

void Blocking::enter_region(PoolThreadSeat& seat, RegionKind kind) {
  const bool outermost = !seat.inside();
  const bool first_known = kind == RegionKind::known && seat.known_depth == 0;
  (kind == RegionKind::known ? seat.known_depth : seat.judged_depth) += 1;
  if (!outermost && !first_known) return;
  if (outermost) {
    ++seat.serial;
  } else if (close_stretch(seat)) {
    released_thread_returns();  // it runs again, to enter this region
  }
  open_stretch(seat, seat.known_depth > 0 ? RegionKind::known : RegionKind::judged);
  // The store above, then this load; the monitor's flag, then the process
  // barrier, then its look at the seats (BLOCKING.md, "Waking the monitor").
  if (fence_on_entry_) std::atomic_thread_fence(std::memory_order_seq_cst);
  if (monitor_wants_regions_.load(std::memory_order_relaxed)) wake_monitor_for_regions();
  ensure_monitor();
  if (kind == RegionKind::known && shared_.work_waits_unattended() && pass_place_on(seat)) tell_release_hook();
}

void Blocking::leave_region(PoolThreadSeat& seat, RegionKind kind) {
  int& depth = kind == RegionKind::known ? seat.known_depth : seat.judged_depth;
  if (depth == 0) return;
  --depth;
  if (seat.inside()) {
    if (kind == RegionKind::known && seat.known_depth == 0) {
      // Back in the judged region around it: running again, so it takes its
      // place back if it gave it up, and is judged afresh from now.
      if (close_stretch(seat)) released_thread_returns();
      open_stretch(seat, RegionKind::judged);
    }
    return;
  }
  if (close_stretch(seat)) released_thread_returns();
}

void Blocking::close_regions(PoolThreadSeat& seat) {
  while (seat.known_depth > 0) leave_region(seat, RegionKind::known);
  while (seat.judged_depth > 0) leave_region(seat, RegionKind::judged);
}

bool Blocking::mark_released(PoolThreadSeat& seat, std::uint64_t inside_state) noexcept {
  if (phase_of(inside_state) != kInside) return false;
  std::uint64_t expected = inside_state;
  // acq_rel: pairs with the thread's exchange as it leaves (close_stretch).
  if (!seat.state.compare_exchange_strong(expected, (inside_state & ~kPhaseMask) | kReleased,
                                          std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return false;  // it left, or entered another stretch
  }
  blocked_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Blocking::release_place(PoolThreadSeat& seat, std::uint64_t inside_state) noexcept {
  if (!mark_released(seat, inside_state)) return false;
  running_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool Blocking::pass_place_on(PoolThreadSeat& seat) {
  if (!mark_released(seat, seat.state.load(std::memory_order_relaxed))) return false;
  // The place goes straight to the stand-in, never free in between: a free
  // place could be filled first by the monitor with a stand-in that knows no
  // victim and takes injector work ahead of this thread's own sub-work. A
  // surplus place (a released thread came back) is given up instead.
  if (give_up_surplus_place()) return true;
  if (!shared_.running() || (!unpark_spare(seat.worker_id) && !start_new_stand_in(seat.worker_id))) {
    running_.fetch_sub(1, std::memory_order_acq_rel);  // at the cap: the place stays free
  }
  return true;
}

void Blocking::released_thread_returns() noexcept {
  blocked_.fetch_sub(1, std::memory_order_relaxed);
  // Back to work: the place is taken even above `workers`; a stand-in gives
  // one up at its next pass (BLOCKING.md, "Giving places back").
  take_place();
}

void Blocking::take_place() noexcept {
  raise_to(peak_running_, running_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

// --- Stand-ins and spares ----------------------------------------------------

void Blocking::fill_free_places(const std::vector<std::uint64_t>& victims) {
  for (std::uint64_t victim : victims) {
    if (!shared_.running()) return;
    // Claims a free place for the thread about to be started.
    std::uint64_t held = running_.load(std::memory_order_relaxed);
    do {
      if (held >= workers_) return;
    } while (!running_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
    raise_to(peak_running_, held + 1);
    if (!unpark_spare(victim) && !start_new_stand_in(victim)) {
      // At the cap (or out of threads): the work waits for a place.
      running_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
}

bool Blocking::unpark_spare(std::uint64_t first_victim) {
  std::shared_ptr<Spare> spare;
  {
    std::lock_guard lock(spares_mutex_);
    if (spares_.empty()) return false;
    spare = std::move(spares_.back());
    spares_.pop_back();
    spare->handed_a_place = true;
    spare->first_victim = first_victim;
  }
  spare->parker->unpark();
  return true;
}

bool Blocking::start_new_stand_in(std::uint64_t first_victim) {
  std::uint64_t alive = threads_.load(std::memory_order_relaxed);
  do {
    if (alive >= thread_cap_) return false;
  } while (!threads_.compare_exchange_weak(alive, alive + 1, std::memory_order_relaxed));
  // No joining here: this may run on a thread that holds the interpreter lock,
  // which a leaving stand-in may need to end (BLOCKING.md, "Locks").
  std::lock_guard lock(threads_mutex_);
  const std::uint64_t number = next_stand_in_++;
  // Counted before it starts: what it runs is seen after the count.
  stand_ins_started_.fetch_add(1, std::memory_order_relaxed);
  try {
    stand_ins_.emplace_back(number, OsThread::start("velmora-standin-" + std::to_string(number),
                                                    [body = stand_in_body_, shared = shared_.shared_from_this(),
                                                     number, first_victim] { body(shared, number, first_victim); }));
  } catch (const std::exception&) {
    stand_ins_started_.fetch_sub(1, std::memory_order_relaxed);
    threads_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool Blocking::give_up_surplus_place() noexcept {
  std::uint64_t held = running_.load(std::memory_order_relaxed);
  while (held > workers_) {
    if (running_.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

std::optional<std::uint64_t> Blocking::park_as_spare(const std::shared_ptr<Parker>& parker) {
  auto spare = std::make_shared<Spare>(Spare{parker});
  {
    std::lock_guard lock(spares_mutex_);
    spares_.push_back(spare);
  }
  const Clock::time_point deadline = Clock::now() + spare_idle_time();
  for (;;) {
    parker->park_until(deadline);
    std::lock_guard lock(spares_mutex_);
    // The unparker set the flag under this lock before unparking, and took
    // the place for us.
    if (spare->handed_a_place) return spare->first_victim;
    if (shared_.running() && Clock::now() < deadline) continue;  // a stale token
    spares_.erase(std::find(spares_.begin(), spares_.end(), spare));
    return std::nullopt;
  }
}

void Blocking::stand_in_leaves(std::uint64_t number) {
  threads_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(threads_mutex_);
  finished_stand_ins_.push_back(number);
}

void Blocking::reap_finished_stand_ins() {
  std::vector<OsThread> leaving;
  {
    std::lock_guard lock(threads_mutex_);
    for (std::uint64_t number : finished_stand_ins_) {
      auto it = std::find_if(stand_ins_.begin(), stand_ins_.end(), [&](const auto& s) { return s.first == number; });
      if (it == stand_ins_.end()) continue;
      leaving.push_back(std::move(it->second));
      stand_ins_.erase(it);
    }
    finished_stand_ins_.clear();
  }
  // Outside the lock: a thread that holds the interpreter lock may be waiting
  // for threads_mutex_ to start a stand-in, while a leaving stand-in may need
  // that lock to end.
  for (OsThread& thread : leaving) thread.join();
}

// --- The monitor -------------------------------------------------------------

void Blocking::ensure_monitor() {
  if (monitor_started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(threads_mutex_);
  if (monitor_started_.load(std::memory_order_relaxed) || !shared_.running()) return;
  try {
    monitor_.emplace(OsThread::start("velmora-monitor", [this] { run_monitor(); }));
  } catch (const std::exception&) {
    return;  // tried again at the next region's entry; until then nobody stands in
  }
  monitor_started_.store(true, std::memory_order_release);
}

void Blocking::wake_monitor_for_work() noexcept {
  // Only when no pool thread is free to take the work (SLEEP.md does the rest).
  if (!shared_.sleep().nobody_asleep_or_searching()) return;
  if (monitor_wants_work_.exchange(false, std::memory_order_seq_cst)) monitor_parker_.unpark();
}

void Blocking::wake_monitor_for_regions() noexcept {
  if (monitor_wants_regions_.exchange(false, std::memory_order_seq_cst)) monitor_parker_.unpark();
}

template <class Happened>
void Blocking::sleep_flagged(std::atomic<bool>& wanted, Happened happened) {
  wanted.exchange(true, std::memory_order_seq_cst);
  const bool ordered = fence_on_entry_ ? (std::atomic_thread_fence(std::memory_order_seq_cst), true) : process_barrier();
  if (!happened() && shared_.running()) {
    if (ordered) {
      monitor_parker_.park();
    } else {
      monitor_parker_.park_until(Clock::now() + kSleepWithoutBarrier);
    }
  }
  wanted.store(false, std::memory_order_seq_cst);
}

void Blocking::sleep_until_a_region_opens() {
  // The flag, then a process barrier, then a look at every seat; a region's
  // entry stores its seat's state, then loads the flag. One of them sees the
  // other, and a token given before the park makes it return at once.
  sleep_flagged(monitor_wants_regions_, [this] { return some_seat_inside(); });
}

void Blocking::sleep_until_work_waits() {
  // The flag, then a process barrier, then a look at the queues and the sleep
  // word; a submitter pushes, then loads the flag, and a pool thread that
  // stops searching changes the sleep word (seq_cst), then loads the flag
  // (seq_cst). One of each pair sees the other.
  sleep_flagged(monitor_wants_work_, [this] { return shared_.work_waits_unattended(); });
}

bool Blocking::some_seat_inside() {
  std::lock_guard lock(seats_mutex_);
  return std::any_of(seats_.begin(), seats_.end(), [](const PoolThreadSeat* seat) {
    return phase_of(seat->state.load(std::memory_order_relaxed)) == kInside;
  });
}

void Blocking::run_monitor() {
  Clock::duration pace = kQuickPace;
  bool woken_for_regions = false;
  while (shared_.running()) {
    reap_finished_stand_ins();
    const Look seen = look();
    if (!shared_.running()) break;
    const bool free_places = running_.load(std::memory_order_relaxed) < workers_;
    if (seen.work_waits && (seen.regions || free_places)) {
      const Clock::time_point now = Clock::now();
      // The next moment an open region can be judged, within the pace.
      const Clock::time_point next = seen.regions ? std::max(std::min(seen.next_judgement, now + kSlowestPace), now + pace)
                                                  : now + kRetryFreePlaces;
      pace = seen.released || seen.stalled ? kQuickPace : std::min<Clock::duration>(pace * 2, kSlowestPace);
      monitor_parker_.park_until(next);
      continue;
    }
    if (seen.regions || woken_for_regions) {
      // Nothing to do until work waits with no free place. After a region's
      // entry woke it, it waits for work even if that region has closed
      // already: a stream of short regions then wakes it once, not at every
      // entry.
      sleep_until_work_waits();
      woken_for_regions = false;
    } else {
      // Work woke it and nobody is inside a region: nothing to stand in for
      // until a region opens.
      sleep_until_a_region_opens();
      woken_for_regions = true;
    }
    pace = kQuickPace;
  }
}

Blocking::Look Blocking::look() {
  Look seen;
  const Clock::time_point now = Clock::now();
  // Whether the rest of the process used a tenth of a processor or more since
  // the last look: someone ran, who may hold a lock that stalled threads wait
  // their turn for. A look at the threads' states alone can miss the
  // interpreter lock's holder while the lock passes from thread to thread.
  const std::int64_t process_cpu = cpu_time_ns(CLOCK_PROCESS_CPUTIME_ID);
  const std::int64_t own_cpu = cpu_time_ns(CLOCK_THREAD_CPUTIME_ID);
  const std::int64_t others_cpu = (process_cpu - last_process_cpu_) - (own_cpu - last_own_cpu_);
  const bool others_ran = others_cpu * 10 >= nanoseconds(now - last_look_wall_);
  last_look_wall_ = now;
  last_process_cpu_ = process_cpu;
  last_own_cpu_ = own_cpu;

  const std::uint64_t queued = shared_.approximate_queued_jobs();
  // Sleeping or searching threads take the work (SLEEP.md).
  seen.work_waits = queued != 0 && shared_.sleep().nobody_asleep_or_searching();
  std::vector<std::uint64_t> victims;  // the released threads, whose queues the stand-ins look in first
  std::optional<bool> others_run;      // asked once per look, and only if needed
  {
    std::lock_guard lock(seats_mutex_);
    for (PoolThreadSeat* seat : seats_) {
      const std::uint64_t state = seat->state.load(std::memory_order_acquire);
      if (phase_of(state) != kInside) continue;
      seen.regions = true;
      if (!seen.work_waits || victims.size() >= queued) continue;
      if (!is_known(state) && !judged_blocked(*seat, state, now, others_ran, others_run, seen.next_judgement, seen.stalled)) {
        continue;
      }
      if (release_place(*seat, state)) victims.push_back(seat->worker_id);
    }
  }
  seen.released = !victims.empty();
  if (seen.work_waits) {
    // Free places that earlier looks could not fill (at the cap) as well.
    victims.resize(std::max<std::uint64_t>(victims.size(), std::min(queued, workers_)), PoolThreadSeat::kNoWorker);
    fill_free_places(victims);
  }
  if (seen.released) tell_release_hook();
  return seen;
}

bool Blocking::judged_blocked(PoolThreadSeat& seat, std::uint64_t state, Clock::time_point now, bool others_ran,
                              std::optional<bool>& others_run, Clock::time_point& next, bool& stalled_seen) {
  const auto judge_again_at = [&next](Clock::time_point when) { next = std::min(next, when); };
  const std::int64_t cpu = cpu_time_ns(seat.cpu_clock);
  if (seat.sampled_state != state || (cpu - seat.sample_cpu_ns) * 10 >= nanoseconds(now - seat.sample_wall)) {
    // First seen in this stretch (entry takes no sample: it is on the path of
    // every Executor call), or it ran: seen running now.
    seat.sampled_state = state;
    seat.sample_cpu_ns = cpu;
    seat.sample_wall = now;
    judge_again_at(now + kStalledInACall);
    return false;
  }
  stalled_seen = true;
  const auto stalled = now - seat.sample_wall;
  if (stalled < kStalledInACall) {
    judge_again_at(seat.sample_wall + kStalledInACall);
    return false;
  }
  const ThreadWait wait = kernel_view(seat.os_thread_id);
  switch (wait.view) {
    case KernelView::runs:
      judge_again_at(now + kStalledInACall);
      return false;
    case KernelView::waits_in_a_call:
      return true;
    case KernelView::waits_in_a_futex:
      switch (classify_futex_wait(wait.futex_word)) {
        case FutexWait::lock_handover:
          judge_again_at(now + kStalledInACall);
          return false;  // its turn comes while others run: never blocked
        case FutexWait::other:
          return true;
        case FutexWait::unknown:
          break;
      }
      break;
    case KernelView::waits_unknown:
      break;
  }
  // The cautious rule: it cannot be told from a turn of a handed-around lock.
  if (stalled < kStalledWhileIdle) {
    judge_again_at(seat.sample_wall + kStalledWhileIdle);
    return false;
  }
  if (!others_run) others_run = others_ran || another_thread_runs();
  const Clock::duration cautious{cautious_stall_ticks_.load(std::memory_order_relaxed)};
  if (!*others_run || stalled >= cautious) return true;
  judge_again_at(seat.sample_wall + cautious);
  return false;
}

// --- Stopping and observing --------------------------------------------------

void Blocking::wake_for_stop() {
  monitor_wants_work_.store(false, std::memory_order_relaxed);
  monitor_wants_regions_.store(false, std::memory_order_relaxed);
  monitor_parker_.unpark();
  std::lock_guard lock(spares_mutex_);
  for (const auto& spare : spares_) spare->parker->unpark();
}

void Blocking::join_threads() noexcept {
  wake_for_stop();
  std::list<std::pair<std::uint64_t, OsThread>> stand_ins;
  {
    std::lock_guard lock(threads_mutex_);
    stand_ins.swap(stand_ins_);
    finished_stand_ins_.clear();
  }
  for (auto& [number, thread] : stand_ins) thread.join();
  if (monitor_) monitor_->join();
}

BlockingCounts Blocking::counts() const {
  BlockingCounts c;
  c.threads = threads_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(spares_mutex_);
    c.spares = spares_.size();
  }
  // A released thread may count its return before its releaser counts the
  // release: the sum is never negative for long.
  c.blocked = static_cast<std::uint64_t>(std::max<std::int64_t>(blocked_.load(std::memory_order_relaxed), 0));
  {
    std::lock_guard lock(seats_mutex_);
    for (const PoolThreadSeat* seat : seats_) c.in_regions += phase_of(seat->state.load(std::memory_order_relaxed)) != kOutside;
  }
  c.running = running_.load(std::memory_order_relaxed);
  c.peak_running = peak_running_.load(std::memory_order_relaxed);
  c.stand_ins_started = stand_ins_started_.load(std::memory_order_relaxed);
  return c;
}

std::vector<int> Blocking::released_thread_ids() const {
  std::vector<int> ids;
  std::lock_guard lock(seats_mutex_);
  for (const PoolThreadSeat* seat : seats_) {
    if (seat->os_thread_id != 0 && phase_of(seat->state.load(std::memory_order_relaxed)) == kReleased)
      ids.push_back(seat->os_thread_id);
  }
  return ids;
}

// --- The calling thread's regions --------------------------------------------

std::uint64_t enter_blocking_region(RegionKind kind) {
  PoolShared* pool = live_pool_of_current_thread();
  if (pool == nullptr) return 0;
  pool->blocking().enter_region(*t_seat, kind);
  // The kind rides in the lowest bit; the outermost region's serial above it.
  return (t_seat->serial << 1) | (kind == RegionKind::known ? 1 : 0);
}

void leave_blocking_region(std::uint64_t token) {
  if (token == 0) return;
  PoolShared* pool = live_pool_of_current_thread();
  if (pool == nullptr || (token >> 1) != t_seat->serial || !t_seat->inside()) return;
  pool->blocking().leave_region(*t_seat, (token & 1) != 0 ? RegionKind::known : RegionKind::judged);
}

std::uint64_t resolve_thread_cap(std::uint64_t workers) {
  std::uint64_t cap = kDefaultThreadCap;
  if (const char* raw = std::getenv(kThreadCapVariable.data())) {
    const CountSetting setting =
        parse_count_setting(kThreadCapVariable, raw, UINT64_MAX, "the default of " + std::to_string(kDefaultThreadCap));
    if (!setting.warning.empty()) std::fputs(setting.warning.c_str(), stderr);
    if (setting.count && *setting.count != 0) cap = *setting.count;
  }
  return std::max(cap, workers);
}

}  // namespace velmora::core
