// Blocking: stand-in threads for pool threads that block.
//
// The pool keeps `workers` *places*: a pool thread holds one while it runs
// work or looks for it. A pool thread inside a blocking region that blocks
// there gives its place up, and a stand-in (a parked spare, else a new
// thread) takes it, so that queued work never waits while a thread could run
// it. The protocol, its states and the argument for it are in BLOCKING.md;
// the comments below name its steps.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/os_thread.hpp"
#include "core/parker.hpp"

namespace velmora::core {

class PoolShared;

// How a region's thread is judged blocked.
enum class RegionKind : std::uint8_t {
  // By its CPU clock: blocked once it has used (almost) no processor time for
  // a while. A call that keeps its processor busy is never stood in for.
  judged,
  // Known to block (a wait of the pool's own, an explicit blocking region):
  // it hands its place over as soon as work waits.
  known,
};

// What the blocking machinery keeps of one pool thread; lives on its stack.
struct PoolThreadSeat {
  explicit PoolThreadSeat(bool is_stand_in);

  const bool stand_in;
  clockid_t cpu_clock{};  // the thread's CPU clock, read by the monitor
  int os_thread_id = 0;   // the kernel's id of the thread, or 0 where there is none
  // The thread's registration in the pool (its local queue), once registered.
  std::uint64_t worker_id = kNoWorker;
  static constexpr std::uint64_t kNoWorker = UINT64_MAX;

  // The thread's own. Regions nest: the seat is inside while either depth is
  // above zero, and judged as `known` while a known region is open. `serial`
  // numbers the outermost regions, so that a stale exit is told apart.
  int judged_depth = 0;
  int known_depth = 0;
  std::uint64_t serial = 0;
  bool inside() const noexcept { return judged_depth + known_depth != 0; }
  // Numbers each stretch during which the seat's state word says "inside".
  std::uint64_t stretch = 0;

  // The state word (BLOCKING.md, "Regions"): the stretch, the kind and
  // outside / inside / released. Stored by the thread as it enters, exchanged
  // by it as it leaves; the only other write is the monitor's (or the
  // thread's own) compare-and-swap from inside to released.
  std::atomic<std::uint64_t> state{0};
  // The thread's own: whether its current stretch was released. Relaxed: a
  // hint to leave the region soon; leaving itself reads the word exactly.
  bool released() const noexcept;

  // The monitor's own, under Blocking::seats_mutex_: the state word when it
  // last saw the thread running, when, and the thread's CPU time then.
  std::uint64_t sampled_state = 0;
  std::int64_t sample_cpu_ns = 0;
  std::chrono::steady_clock::time_point sample_wall{};
};

struct BlockingCounts {
  std::uint64_t threads = 0;       // pool threads alive (workers, stand-ins, spares)
  std::uint64_t spares = 0;        // parked, holding no place
  std::uint64_t blocked = 0;       // inside a region, their place given up
  std::uint64_t in_regions = 0;    // inside a region, blocked or not
  std::uint64_t running = 0;       // places held now
  std::uint64_t peak_running = 0;  // the most places ever held at once
  std::uint64_t stand_ins_started = 0;
};

// The body of a stand-in thread, which the pool hands to Blocking: stand-in
// `number`, started with a place already taken for it, which first looks in
// the queue of registration `first_victim` (the released thread's: the work
// it spawned, which it may be waiting for) unless that is kNoWorker.
using StandInBody = void (*)(std::shared_ptr<PoolShared> shared, std::uint64_t number, std::uint64_t first_victim);

class Blocking {
 public:
  using Clock = std::chrono::steady_clock;

  Blocking(PoolShared& shared, std::uint64_t workers, std::uint64_t thread_cap, StandInBody stand_in_body);
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
  ~Blocking();

  std::uint64_t workers() const noexcept { return workers_; }
  // Places held now: pool threads that run, search or sleep (not the released
  // ones, nor spares). A snapshot.
  std::uint64_t places_held() const noexcept { return running_.load(std::memory_order_relaxed); }
  std::uint64_t thread_cap() const noexcept { return thread_cap_; }

  // A pool thread's seat, from its start to its end: the monitor looks only
  // at seats listed here.
  void add_seat(PoolThreadSeat& seat);
  void remove_seat(PoolThreadSeat& seat);

  // Region entry and exit of the calling pool thread (BLOCKING.md, "Regions").
  // Neither takes a lock or waits for anyone.
  void enter_region(PoolThreadSeat& seat, RegionKind kind);
  void leave_region(PoolThreadSeat& seat, RegionKind kind);
  // Closes whatever regions a job left open on its thread (a region must not
  // outlive the job that opened it).
  void close_regions(PoolThreadSeat& seat);

  // Work became visible, or a pool thread stopped looking for work: if that
  // leaves work waiting with no free place while the monitor waits for just
  // that, it is woken. One relaxed load while the monitor waits for nothing
  // of the kind (BLOCKING.md, "Waking the monitor").
  void work_arrived() noexcept {
    if (monitor_wants_work_.load(std::memory_order_seq_cst)) wake_monitor_for_work();
  }

  // A stand-in between jobs: gives its place up when more than `workers`
  // places are held. True when it did: it must then retire.
  bool give_up_surplus_place() noexcept;
  // A stand-in that gave its place up: parks as a spare until the monitor
  // hands it a place again or its idle time ends or the pool stops (nothing:
  // the thread leaves). Handed a place, it learns whose queue to look in first
  // (see StandInBody).
  std::optional<std::uint64_t> park_as_spare(const std::shared_ptr<Parker>& parker);
  // A stand-in's last act, after it left the pool: its thread is about to end.
  void stand_in_leaves(std::uint64_t number);
  // The runtime's pool threads, counted among the threads alive: one about to
  // start, and one whose body has returned (or that never started).
  void pool_thread_starting() noexcept { threads_.fetch_add(1, std::memory_order_relaxed); }
  void pool_thread_ended() noexcept { threads_.fetch_sub(1, std::memory_order_relaxed); }

  // How long a spare (or a stand-in with nothing to do) stays before it
  // leaves. Tests shorten it.
  Clock::duration spare_idle_time() const noexcept { return Clock::duration(spare_idle_ticks_.load(std::memory_order_relaxed)); }
  void set_spare_idle_time(Clock::duration idle) noexcept { spare_idle_ticks_.store(idle.count(), std::memory_order_relaxed); }
  // How long a futex wait that cannot be told apart from a lock's hand-over
  // must last, while other threads run, before it counts as blocked (the
  // cautious rule). Tests lengthen it.
  void set_cautious_stall(Clock::duration stall) noexcept { cautious_stall_ticks_.store(stall.count(), std::memory_order_relaxed); }

  // Wakes the monitor and every spare, so that they see the pool stopped.
  void wake_for_stop();
  // Joins the monitor and every stand-in thread; after the pool stopped. The
  // caller must not hold the interpreter lock (a leaving thread may need it).
  void join_threads() noexcept;

  BlockingCounts counts() const;
  // The kernel's ids of the pool threads whose place is given up now: blocked
  // in a region while work waited. A snapshot: any of them may run again at once.
  std::vector<int> released_thread_ids() const;

  // Told, process-wide, after a pool thread gave its place up: by the monitor
  // after a look, or by a thread that gave its own as it entered a known
  // region. It runs under none of Blocking's locks, but on threads that must
  // not wait: it may neither block nor run foreign code. One relaxed load per
  // release while none is set; nullptr unsets it.
  using ReleaseHook = void (*)() noexcept;
  static void set_release_hook(ReleaseHook hook) noexcept;

  // Tests: holds what the monitor holds during a look, for as long as the
  // returned lock lives.
  std::unique_lock<std::mutex> hold_monitor_for_test() { return std::unique_lock(seats_mutex_); }

 private:
  // Starts the monitor on first use; false if it cannot be started.
  void ensure_monitor();
  void wake_monitor_for_work() noexcept;
  void wake_monitor_for_regions() noexcept;
  void run_monitor();
  struct Look {
    bool regions = false;     // some seat is inside a region, not released
    bool work_waits = false;  // a job is queued and no pool thread sleeps or searches
    bool released = false;    // it gave places up
    bool stalled = false;     // it found a thread stalled in the stretch it saw last time
    Clock::time_point next_judgement = Clock::time_point::max();
  };
  // One look (BLOCKING.md, "The monitor").
  Look look();
  // The monitor's sleeps while there is nothing to judge (BLOCKING.md,
  // "Waking the monitor").
  void sleep_until_a_region_opens();
  void sleep_until_work_waits();
  // Both: raises `wanted` (what wakes the monitor), orders it before a look
  // at `happened()`, and parks unless that already holds.
  template <class Happened>
  void sleep_flagged(std::atomic<bool>& wanted, Happened happened);
  bool some_seat_inside();
  // Whether the thread of a seat inside a judged region is blocked; under
  // seats_mutex_. Otherwise `next` is lowered to when it may be judged again.
  // `stalled_seen` is raised when the thread stalled since an earlier look in
  // the same stretch (judged now or later, it keeps the looks quick).
  bool judged_blocked(PoolThreadSeat& seat, std::uint64_t state, Clock::time_point now, bool others_ran,
                      std::optional<bool>& others_run, Clock::time_point& next, bool& stalled_seen);
  // Marks `seat` released, if its state word still reads `inside_state`; its
  // place is still counted held.
  bool mark_released(PoolThreadSeat& seat, std::uint64_t inside_state) noexcept;
  // Takes `seat`'s place, if its state word still reads `inside_state`.
  bool release_place(PoolThreadSeat& seat, std::uint64_t inside_state) noexcept;
  // The calling thread, entering a known region, gives its place to a stand-in
  // that looks in its queue first. True if it was released (by this call).
  bool pass_place_on(PoolThreadSeat& seat);
  // The seat's thread left a region it had been released in.
  void released_thread_returns() noexcept;
  // Lets spares or new threads take free places, at most as many as
  // `victims` holds (each one's first look, see StandInBody), while fewer
  // than `workers` places are held.
  void fill_free_places(const std::vector<std::uint64_t>& victims);
  bool unpark_spare(std::uint64_t first_victim);
  bool start_new_stand_in(std::uint64_t first_victim);
  void take_place() noexcept;
  // Joins the stand-ins that left; on the monitor only, under no lock.
  void reap_finished_stand_ins();

  PoolShared& shared_;
  const std::uint64_t workers_;
  const std::uint64_t thread_cap_;
  const StandInBody stand_in_body_;
  // Without a process barrier, region entry fences itself.
  const bool fence_on_entry_;
  std::atomic<Clock::rep> spare_idle_ticks_;
  std::atomic<Clock::rep> cautious_stall_ticks_;

  // Read on every submission and region entry: their own cache line. Set by
  // the monitor only while it sleeps for want of work or of regions.
  alignas(64) std::atomic<bool> monitor_wants_work_{false};
  std::atomic<bool> monitor_wants_regions_{false};

  alignas(64) std::atomic<std::uint64_t> running_;   // places held
  std::atomic<std::uint64_t> peak_running_;
  std::atomic<std::uint64_t> threads_{0};            // pool threads alive
  std::atomic<std::int64_t> blocked_{0};  // see counts()
  std::atomic<std::uint64_t> stand_ins_started_{0};

  // Taken by pool threads as they start and end, by the monitor for a look,
  // and by counts(); never by region entry or exit.
  mutable std::mutex seats_mutex_;
  std::vector<PoolThreadSeat*> seats_;

  struct Spare {
    std::shared_ptr<Parker> parker;
    bool handed_a_place = false;
    std::uint64_t first_victim = PoolThreadSeat::kNoWorker;
  };
  mutable std::mutex spares_mutex_;
  std::vector<std::shared_ptr<Spare>> spares_;  // most recently parked last

  // The monitor's own, from one look to the next.
  Clock::time_point last_look_wall_ = Clock::now();
  std::int64_t last_process_cpu_ = 0;
  std::int64_t last_own_cpu_ = 0;

  std::mutex threads_mutex_;  // guards the handles below and the monitor's start
  std::atomic<bool> monitor_started_{false};
  std::optional<OsThread> monitor_;
  Parker monitor_parker_;
  std::uint64_t next_stand_in_ = 0;
  std::list<std::pair<std::uint64_t, OsThread>> stand_ins_;
  std::vector<std::uint64_t> finished_stand_ins_;
};

// The calling thread's seat, when it is a pool thread; else null.
PoolThreadSeat* current_pool_thread_seat() noexcept;
void set_current_pool_thread_seat(PoolThreadSeat* seat) noexcept;

// The calling thread's regions, by token, for callers that cannot nest them
// lexically (a Python context manager). Entering returns 0 and does nothing
// on a thread that is not a pool thread (registered threads are never
// replaced) or whose pool a fork left behind. Leaving with a token of a
// region that is no longer open (closed after its job ended, or opened on
// another thread) does nothing.
std::uint64_t enter_blocking_region(RegionKind kind);
void leave_blocking_region(std::uint64_t token);

// A blocking region of the calling thread for as long as the object lives.
//
// A loop of many short steps, any of which may block (a batch's calls), keeps
// one region open across them rather than one per step, and between steps
// asks released(): one relaxed load of the thread's own state word. Once
// true, the thread must renew() the region before its next step, so that it
// takes its place back and never computes on a place a stand-in now holds.
class BlockingRegion {
 public:
  explicit BlockingRegion(RegionKind kind)
      : kind_(kind), token_(enter_blocking_region(kind)), seat_(token_ != 0 ? current_pool_thread_seat() : nullptr) {}
  ~BlockingRegion() { leave_blocking_region(token_); }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

  // Whether the thread gave its place up since the region (or its stretch)
  // opened. Always false off a pool thread.
  bool released() const noexcept { return seat_ != nullptr && seat_->released(); }
  // Leaves the region and enters a fresh one of the same kind: a released
  // thread takes its place back, and is judged afresh from here.
  void renew() {
    leave_blocking_region(token_);
    token_ = enter_blocking_region(kind_);
  }

 private:
  RegionKind kind_;
  std::uint64_t token_;
  const PoolThreadSeat* seat_;  // null where regions do nothing
};

// The thread cap: VELMORA_MAX_THREADS when it holds a count (read as
// VELMORA_WORKERS is, worker_count.hpp), else the default; never below `workers`.
std::uint64_t resolve_thread_cap(std::uint64_t workers);
inline constexpr std::uint64_t kDefaultThreadCap = 512;

}  // namespace velmora::core
