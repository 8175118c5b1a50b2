// Runners of shared calls: jobs that take calls one by one from a cursor they
// share (Executor.map's calls, a batch chunk's calls), each first offering
// one more runner to the pool while calls are left for it.
//
// The queued runner is the work that waits: idle threads pick it up, and when
// a runner's call blocks, it is what a stand-in takes (core/BLOCKING.md), so
// the calls behind a blocked one never wait for it.
#pragma once

#include <memory>

#include "binding/binding.hpp"
#include "core/blocking.hpp"
#include "core/task_job.hpp"
#include "module/pool/pool_access.hpp"

namespace velmora::module {

// How many runners a runner offers before it takes calls. A runner that a
// stand-in runs offers two: its calls block, and the monitor hands over at
// most as many places per look as work waits, so the blocked calls get their
// stand-ins in logarithmically many looks. Workers offer one, which keeps
// CPU-bound calls from queueing runners that only the monitor would look at.
inline int runners_to_offer() noexcept {
  const core::PoolThreadSeat* seat = core::current_pool_thread_seat();
  return seat != nullptr && seat->stand_in ? 2 : 1;
}

// What a runner does first, attached: offers runners_to_offer() runners, each
// made by `make_runner()`, while `calls_left_for_others()` holds. A pool that
// stopped refuses them, and the asking runner then takes the calls alone.
template <class CallsLeftForOthers, class MakeRunner>
void offer_runners(CallsLeftForOthers&& calls_left_for_others, MakeRunner&& make_runner) {
  const int offers = runners_to_offer();
  for (int offered = 0; offered < offers && calls_left_for_others(); ++offered) {
    try {
      core::spawn_task(pool_for_new_work(), make_runner());
    } catch (const py::PythonError&) {
      PyErr_Clear();
    }
  }
}

}  // namespace velmora::module
