#include "core/blocking.hpp"

#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/kernel_view.hpp"
#include "core/local_worker.hpp"
#include "core/pool.hpp"
#include "core/worker.hpp"
#include "core/worker_count.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

thread_local PoolThreadSeat* t_seat = nullptr;

// The monitor looks this often for a while after it handed a place over or
// was woken by new work (the next blocked thread tends to follow soon), then
// doubles the interval up to the slower bound while work waits and up to the
// slowest while none does.
constexpr auto kQuickLook = 100us;
constexpr int kQuickLooks = 20;
constexpr auto kSlowestLookWhileWorkWaits = 1ms;
constexpr auto kSlowestLook = 10ms;
// Once no thread has been inside a region for this long, the monitor sleeps
// until one enters.
constexpr auto kRegionsGoneFor = 100ms;
// A thread in a judged region whose CPU clock advanced by less than a tenth of
// the wall time since it was last seen running is stalled. Stalled in a
// system call other than a futex wait (a sleep, I/O, a poll), it is blocked
// on something no running thread hands it: blocked once stalled this long,
// about one quick look...
constexpr auto kStalledInACall = 50us;
// ...while stalled in a futex (a lock, a condition) or where the kernel
// cannot say, it is blocked once stalled this long while no other thread of
// the process is running...
constexpr auto kStalledWhileIdle = 500us;
// ...or this long while one is: a thread waiting for a lock that running
// threads pass around (the interpreter lock first of all) waits in a futex
// between its turns just as a blocked thread does, and its turns come round
// well within this time (BLOCKING.md, "Why CPU-bound work is not
// over-subscribed").
constexpr auto kStalledWhileOthersRun = 1s;
constexpr auto kSpareIdleTime = 10s;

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

}  // namespace

PoolThreadSeat::PoolThreadSeat(bool is_stand_in) : stand_in(is_stand_in) {
  if (pthread_getcpuclockid(pthread_self(), &cpu_clock) != 0) cpu_clock = CLOCK_THREAD_CPUTIME_ID;
#if defined(__linux__)
  os_thread_id = static_cast<int>(::syscall(SYS_gettid));
#endif
}

PoolThreadSeat* current_pool_thread_seat() noexcept { return t_seat; }
void set_current_pool_thread_seat(PoolThreadSeat* seat) noexcept { t_seat = seat; }

Blocking::Blocking(PoolShared& shared, std::uint64_t workers, std::uint64_t thread_cap)
    : shared_(shared),
      workers_(workers),
      thread_cap_(std::max(workers, thread_cap)),
      spare_idle_ticks_(std::chrono::duration_cast<Clock::duration>(kSpareIdleTime).count()),
      running_(workers),
      peak_running_(workers) {}

Blocking::~Blocking() { join_threads(); }

// --- Regions -----------------------------------------------------------------

void Blocking::enter_region(PoolThreadSeat& seat, RegionKind kind) {
  const bool outermost = !seat.inside();
  const bool first_known = kind == RegionKind::known && seat.known_depth == 0;
  (kind == RegionKind::known ? seat.known_depth : seat.judged_depth) += 1;
  if (!outermost && !first_known) return;
  if (outermost) ++seat.serial;
  // Decided before taking the lock: a look at every queue and the sleep word.
  const bool hand_over = kind == RegionKind::known && work_waits_unattended(shared_);
  bool released = false;
  {
    std::lock_guard lock(regions_mutex_);
    if (outermost) {
      seat.region = RegionState::inside;
      regions_.push_back(&seat);
      // seq_cst: pairs with the monitor's going to sleep (BLOCKING.md, "The
      // monitor"): either it sees this region or this thread sees it dozing.
      in_regions_.fetch_add(1, std::memory_order_seq_cst);
    }
    seat.kind = seat.known_depth > 0 ? RegionKind::known : RegionKind::judged;
    seat.sample_cpu_ns = PoolThreadSeat::kNotSampled;
    if (hand_over && seat.region == RegionState::inside) {
      release_place_locked(seat);
      released = true;
    }
  }
  ensure_monitor();
  wake_dozing_monitor();
  if (released) fill_free_places(1);
}

void Blocking::leave_region(PoolThreadSeat& seat, RegionKind kind) {
  int& depth = kind == RegionKind::known ? seat.known_depth : seat.judged_depth;
  if (depth == 0) return;
  --depth;
  if (seat.inside()) {
    if (kind == RegionKind::known && seat.known_depth == 0) {
      // Back in the judged region around it: running again, so it takes its
      // place back if it gave it up, and is judged afresh from now.
      bool was_released;
      {
        std::lock_guard lock(regions_mutex_);
        seat.kind = RegionKind::judged;
        seat.sample_cpu_ns = PoolThreadSeat::kNotSampled;
        was_released = seat.region == RegionState::released;
        seat.region = RegionState::inside;
      }
      if (was_released) {
        blocked_.fetch_sub(1, std::memory_order_relaxed);
        take_place();
      }
    }
    return;
  }
  RegionState was;
  {
    std::lock_guard lock(regions_mutex_);
    regions_.erase(std::find(regions_.begin(), regions_.end(), &seat));
    was = std::exchange(seat.region, RegionState::outside);
  }
  in_regions_.fetch_sub(1, std::memory_order_relaxed);
  if (was == RegionState::released) {
    blocked_.fetch_sub(1, std::memory_order_relaxed);
    // Back to work: the place is taken even above `workers`; a stand-in gives
    // one up at its next pass (BLOCKING.md, "Giving places back").
    take_place();
  }
}

void Blocking::close_regions(PoolThreadSeat& seat) {
  while (seat.known_depth > 0) leave_region(seat, RegionKind::known);
  while (seat.judged_depth > 0) leave_region(seat, RegionKind::judged);
}

void Blocking::release_place_locked(PoolThreadSeat& seat) noexcept {
  seat.region = RegionState::released;
  blocked_.fetch_add(1, std::memory_order_relaxed);
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

void Blocking::take_place() noexcept {
  raise_to(peak_running_, running_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

// --- Stand-ins and spares ----------------------------------------------------

std::uint64_t Blocking::fill_free_places(std::uint64_t wanted) {
  std::uint64_t started = 0;
  while (started < wanted && shared_.running()) {
    // Claims a free place for the thread about to be started.
    std::uint64_t held = running_.load(std::memory_order_relaxed);
    do {
      if (held >= workers_) return started;
    } while (!running_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
    raise_to(peak_running_, held + 1);
    if (!unpark_spare() && !start_new_stand_in()) {
      // At the cap (or out of threads): the work waits for a place.
      running_.fetch_sub(1, std::memory_order_acq_rel);
      return started;
    }
    ++started;
  }
  return started;
}

bool Blocking::unpark_spare() {
  std::shared_ptr<Spare> spare;
  {
    std::lock_guard lock(spares_mutex_);
    if (spares_.empty()) return false;
    spare = std::move(spares_.back());
    spares_.pop_back();
    spare->handed_a_place = true;
  }
  spare->parker->unpark();
  return true;
}

bool Blocking::start_new_stand_in() {
  std::uint64_t alive = threads_.load(std::memory_order_relaxed);
  do {
    if (alive >= thread_cap_) return false;
  } while (!threads_.compare_exchange_weak(alive, alive + 1, std::memory_order_relaxed));
  std::lock_guard lock(threads_mutex_);
  reap_finished_stand_ins();
  const std::uint64_t number = next_stand_in_++;
  // Counted before it starts: what it runs is seen after the count.
  stand_ins_started_.fetch_add(1, std::memory_order_relaxed);
  try {
    stand_ins_.emplace_back(number, OsThread::start([shared = shared_.shared_from_this(), number] {
                              run_stand_in_thread(shared, number);
                            }));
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

bool Blocking::park_as_spare(const std::shared_ptr<Parker>& parker) {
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
    if (spare->handed_a_place) return true;
    if (shared_.running() && Clock::now() < deadline) continue;  // a stale token
    spares_.erase(std::find(spares_.begin(), spares_.end(), spare));
    return false;
  }
}

void Blocking::stand_in_leaves(std::uint64_t number) {
  threads_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(threads_mutex_);
  finished_stand_ins_.push_back(number);
}

void Blocking::reap_finished_stand_ins() {
  for (std::uint64_t number : finished_stand_ins_) {
    auto it = std::find_if(stand_ins_.begin(), stand_ins_.end(), [&](const auto& s) { return s.first == number; });
    if (it == stand_ins_.end()) continue;
    it->second.join();  // it has left the pool and is ending
    stand_ins_.erase(it);
  }
  finished_stand_ins_.clear();
}

// --- The monitor -------------------------------------------------------------

void Blocking::ensure_monitor() {
  if (monitor_started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(threads_mutex_);
  if (monitor_started_.load(std::memory_order_relaxed) || !shared_.running()) return;
  try {
    monitor_.emplace(OsThread::start([this] { run_monitor(); }));
  } catch (const std::exception&) {
    return;  // tried again at the next region's entry; until then nobody stands in
  }
  monitor_started_.store(true, std::memory_order_release);
}

void Blocking::wake_dozing_monitor() noexcept {
  if (monitor_dozing_.load(std::memory_order_seq_cst) && monitor_dozing_.exchange(false, std::memory_order_seq_cst)) {
    monitor_parker_.unpark();
  }
}

void Blocking::run_monitor() {
  OsThread::set_current_name("velmora-monitor");
  Clock::duration interval = kQuickLook;
  int quick_looks_left = kQuickLooks;
  Clock::time_point last_region_seen = Clock::now();
  while (shared_.running()) {
    const bool regions = in_regions_.load(std::memory_order_seq_cst) != 0;
    const Clock::time_point now = Clock::now();
    if (regions) {
      last_region_seen = now;
    } else if (now - last_region_seen >= kRegionsGoneFor) {
      // Nobody to stand in for: sleep until a region opens. The flag is set
      // before the count is read again, and a region's entry raises the
      // count before it reads the flag (both seq_cst): one of them sees the
      // other, and a token given before the park makes it return at once.
      monitor_dozing_.store(true, std::memory_order_seq_cst);
      if (in_regions_.load(std::memory_order_seq_cst) == 0 && shared_.running()) monitor_parker_.park();
      monitor_dozing_.store(false, std::memory_order_seq_cst);
      interval = kQuickLook;
      quick_looks_left = kQuickLooks;
      last_region_seen = Clock::now();
      continue;
    }
    // Between short regions (a stream of quick Executor calls) it dozes with
    // a deadline instead, so that not every entry has to wake it.
    const LookOutcome outcome = regions ? look() : LookOutcome::nothing_waits;
    if (outcome == LookOutcome::handed_over) quick_looks_left = kQuickLooks;
    if (quick_looks_left > 0) {
      --quick_looks_left;
      interval = kQuickLook;
    } else {
      const Clock::duration slowest = outcome == LookOutcome::work_waits ? kSlowestLookWhileWorkWaits : kSlowestLook;
      interval = std::min<Clock::duration>(interval * 2, slowest);
    }
    // While it dozes longer than a quick look, new work wakes it early, and
    // the quick looks start again.
    const bool dozing = interval > kQuickLook;
    if (dozing) monitor_dozing_.store(true, std::memory_order_seq_cst);
    monitor_parker_.park_until(Clock::now() + interval);
    if (dozing && !monitor_dozing_.exchange(false, std::memory_order_seq_cst)) quick_looks_left = kQuickLooks;
  }
}

Blocking::LookOutcome Blocking::look() {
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

  const std::uint64_t queued = approximate_queued_jobs(shared_);
  if (queued == 0) return LookOutcome::nothing_waits;
  // Sleeping or searching threads take the work (SLEEP.md).
  if (!shared_.sleep().nobody_asleep_or_searching()) return LookOutcome::work_waits;

  std::optional<bool> others_run;  // asked once per look, and only if needed
  std::uint64_t released = 0;
  {
    std::lock_guard lock(regions_mutex_);
    for (PoolThreadSeat* seat : regions_) {
      if (released >= queued) break;
      if (seat->region != RegionState::inside) continue;
      if (seat->kind == RegionKind::judged && !judged_blocked(*seat, now, others_ran, others_run)) continue;
      release_place_locked(*seat);
      ++released;
    }
  }
  fill_free_places(queued);
  return released != 0 ? LookOutcome::handed_over : LookOutcome::work_waits;
}

bool Blocking::judged_blocked(PoolThreadSeat& seat, Clock::time_point now, bool others_ran,
                              std::optional<bool>& others_run) {
  const std::int64_t cpu = cpu_time_ns(seat.cpu_clock);
  if (seat.sample_cpu_ns == PoolThreadSeat::kNotSampled ||
      (cpu - seat.sample_cpu_ns) * 10 >= nanoseconds(now - seat.sample_wall)) {
    seat.sample_cpu_ns = cpu;  // first seen, or it ran: seen running now
    seat.sample_wall = now;
    return false;
  }
  const auto stalled = now - seat.sample_wall;
  if (stalled < kStalledInACall) return false;
  switch (kernel_view(seat.os_thread_id)) {
    case KernelView::runs:
      return false;
    case KernelView::waits_in_a_call:
      return true;
    case KernelView::waits_for_a_lock_maybe:
      if (stalled < kStalledWhileIdle) return false;
      if (!others_run) others_run = others_ran || another_thread_runs();
      return !*others_run || stalled >= kStalledWhileOthersRun;
  }
  return false;
}

// --- Stopping and observing --------------------------------------------------

void Blocking::wake_for_stop() {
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
  c.blocked = blocked_.load(std::memory_order_relaxed);
  c.in_regions = in_regions_.load(std::memory_order_relaxed);
  c.running = running_.load(std::memory_order_relaxed);
  c.peak_running = peak_running_.load(std::memory_order_relaxed);
  c.stand_ins_started = stand_ins_started_.load(std::memory_order_relaxed);
  return c;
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
  if (const char* raw = std::getenv("VELMORA_MAX_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(raw, &end, 10);
    if (errno == 0 && end != raw && *end == '\0' && value > 0 && raw[0] != '-') {
      cap = value;
    } else {
      const std::string warning = "velmora: ignoring VELMORA_MAX_THREADS=" + quote_for_display(raw) +
                                  "; expected a positive integer (using " + std::to_string(kDefaultThreadCap) + ")\n";
      std::fputs(warning.c_str(), stderr);
    }
  }
  return std::max(cap, workers);
}

}  // namespace velmora::core
