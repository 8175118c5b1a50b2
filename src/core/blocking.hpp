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

enum class RegionState : std::uint8_t { outside, inside, released };

// What the blocking machinery keeps of one pool thread; lives on its stack.
struct PoolThreadSeat {
  explicit PoolThreadSeat(bool is_stand_in);

  const bool stand_in;
  clockid_t cpu_clock{};  // the thread's CPU clock, read by the monitor
  int os_thread_id = 0;   // the kernel's id of the thread, or 0 where there is none

  // The thread's own. Regions nest: the seat is inside while either depth is
  // above zero, and judged as `known` while a known region is open. `serial`
  // numbers the outermost regions, so that a stale exit is told apart.
  int judged_depth = 0;
  int known_depth = 0;
  std::uint64_t serial = 0;
  bool inside() const noexcept { return judged_depth + known_depth != 0; }

  // Under Blocking::regions_mutex_.
  RegionState region = RegionState::outside;
  RegionKind kind = RegionKind::judged;
  // The last time the monitor saw it running, and its CPU time then; none
  // yet after it entered (reading another thread's CPU clock is a system
  // call, which region entry, on the path of every Executor call, avoids).
  static constexpr std::int64_t kNotSampled = -1;
  std::int64_t sample_cpu_ns = kNotSampled;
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

class Blocking {
 public:
  using Clock = std::chrono::steady_clock;

  Blocking(PoolShared& shared, std::uint64_t workers, std::uint64_t thread_cap);
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
  ~Blocking();

  std::uint64_t workers() const noexcept { return workers_; }
  std::uint64_t thread_cap() const noexcept { return thread_cap_; }

  // Region entry and exit of the calling pool thread (BLOCKING.md, "Regions").
  void enter_region(PoolThreadSeat& seat, RegionKind kind);
  void leave_region(PoolThreadSeat& seat, RegionKind kind);
  // Closes whatever regions a job left open on its thread (a region must not
  // outlive the job that opened it).
  void close_regions(PoolThreadSeat& seat);

  // Submitters: lets a dozing monitor know that work arrived while some
  // thread is inside a region. One relaxed load when no thread is.
  void work_arrived() noexcept {
    if (in_regions_.load(std::memory_order_relaxed) != 0) wake_dozing_monitor();
  }

  // A stand-in between jobs: gives its place up when more than `workers`
  // places are held. True when it did: it must then retire.
  bool give_up_surplus_place() noexcept;
  // A stand-in that gave its place up: parks as a spare until the monitor
  // hands it a place again (true) or its idle time ends or the pool stops
  // (false: the thread leaves).
  bool park_as_spare(const std::shared_ptr<Parker>& parker);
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

  // Wakes the monitor and every spare, so that they see the pool stopped.
  void wake_for_stop();
  // Joins the monitor and every stand-in thread; after the pool stopped.
  void join_threads() noexcept;

  BlockingCounts counts() const;

 private:
  // Starts the monitor on first use; false if it cannot be started.
  void ensure_monitor();
  void wake_dozing_monitor() noexcept;
  void run_monitor();
  enum class LookOutcome : std::uint8_t { nothing_waits, work_waits, handed_over };
  // One look (BLOCKING.md, "The monitor").
  LookOutcome look();
  // Whether a seat inside a judged region is blocked; under regions_mutex_.
  // `others_run` caches, for one look, whether other threads of the process
  // run (asked only when a stalled futex wait needs it).
  bool judged_blocked(PoolThreadSeat& seat, Clock::time_point now, bool others_ran, std::optional<bool>& others_run);
  // Gives `seat`'s place up; under regions_mutex_, `seat` inside a region.
  void release_place_locked(PoolThreadSeat& seat) noexcept;
  // Lets spares or new threads take free places, at most `wanted`, while
  // fewer than `workers` places are held. Returns how many it started.
  std::uint64_t fill_free_places(std::uint64_t wanted);
  bool unpark_spare();
  bool start_new_stand_in();
  void take_place() noexcept;
  void reap_finished_stand_ins();

  PoolShared& shared_;
  const std::uint64_t workers_;
  const std::uint64_t thread_cap_;
  std::atomic<Clock::rep> spare_idle_ticks_;

  // Read on every submission: its own cache line.
  alignas(64) std::atomic<std::uint64_t> in_regions_{0};
  std::atomic<bool> monitor_dozing_{false};

  alignas(64) std::atomic<std::uint64_t> running_;   // places held
  std::atomic<std::uint64_t> peak_running_;
  std::atomic<std::uint64_t> threads_{0};            // pool threads alive
  std::atomic<std::uint64_t> blocked_{0};
  std::atomic<std::uint64_t> stand_ins_started_{0};

  std::mutex regions_mutex_;
  std::vector<PoolThreadSeat*> regions_;  // seats inside a region

  struct Spare {
    std::shared_ptr<Parker> parker;
    bool handed_a_place = false;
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
class BlockingRegion {
 public:
  explicit BlockingRegion(RegionKind kind) : token_(enter_blocking_region(kind)) {}
  ~BlockingRegion() { leave_blocking_region(token_); }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  std::uint64_t token_;
};

// The thread cap: VELMORA_MAX_THREADS when it holds a count, else the default;
// never below `workers`.
std::uint64_t resolve_thread_cap(std::uint64_t workers);
inline constexpr std::uint64_t kDefaultThreadCap = 512;

}  // namespace velmora::core
