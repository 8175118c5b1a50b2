// Executor.map on the native path: the calls of one map, in blocks.
//
// Block b holds the calls [b * chunksize, (b + 1) * chunksize) and one future,
// listed in the executor's ledger, which gets (values, error): the values of
// the block's calls in input order up to the first one that raised, and that
// exception (None when none raised).
//
// Which thread runs which call: a shared cursor. Every runner job takes the
// next call from it until none is left, so each call runs exactly once; the
// runners offer more runners as pool/runner_offers.hpp says, so the map
// spreads over the pool and the calls behind a blocked one never wait for
// it. Small calls stay cheap: a runner takes call after call with no job,
// future or hand-over of the interpreter lock in between, and a runner that
// finds no call left ends at once.
//
// A block is complete once all its calls were taken and finished: whoever
// finishes its last call completes its future, unless the block was withdrawn
// (the map's iterator was closed, or velmora.shutdown()), which also makes
// the runners skip its calls that have not started.
#include "module/executor/executor_map.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/binding.hpp"
#include "core/blocking.hpp"
#include "core/sync/byte_lock.hpp"
#include "core/task_job.hpp"
#include "module/executor/call_ledger.hpp"
#include "module/pool/pool_access.hpp"
#include "module/pool/runner_offers.hpp"

namespace velmora::module {
namespace {

constexpr std::uint64_t kNoError = std::numeric_limits<std::uint64_t>::max();

struct MapBlock {
  core::Ref<ExecutorCall> call;
  std::atomic<std::uint64_t> unfinished{0};
  core::ByteLock error_lock;
  std::uint64_t first_error = kNoError;  // the input index, guarded by error_lock
  py::Object error;                      // guarded by error_lock
};

class MapRun final : public core::RefCounted {
 public:
  MapRun(core::Ref<CallLedger> ledger, py::Object fn, std::vector<py::Object> args, std::uint64_t chunksize,
         std::vector<core::Ref<ExecutorCall>> block_calls)
      : ledger_(std::move(ledger)),
        fn_(std::move(fn)),
        args_(std::move(args)),
        chunksize_(chunksize),
        values_(std::make_unique<py::Object[]>(args_.size())),
        block_count_(block_calls.size()),
        blocks_(std::make_unique<MapBlock[]>(block_calls.size())) {
    for (std::uint64_t b = 0; b < block_count_; ++b) {
      blocks_[b].call = std::move(block_calls[b]);
      blocks_[b].unfinished.store(block_end(b) - b * chunksize_, std::memory_order_relaxed);
    }
  }

  CallLedger& ledger() const noexcept { return *ledger_; }
  // Whether calls are left for a runner about to start, and for another
  // runner than the one asking.
  bool calls_left() const noexcept { return cursor_.load(std::memory_order_relaxed) < args_.size(); }
  bool calls_left_for_others() const noexcept { return cursor_.load(std::memory_order_relaxed) + 1 < args_.size(); }

  // Runs calls taken from the cursor until none is left. Attached.
  void take_calls() {
    for (;;) {
      // Relaxed: each index is handed out once by the read-modify-write
      // order alone; what a call reads was published with the job.
      const std::uint64_t i = cursor_.fetch_add(1, std::memory_order_relaxed);
      if (i >= args_.size()) return;
      const std::uint64_t b = i / chunksize_;
      MapBlock& block = blocks_[b];
      if (!block.call->claimed()) {
        // As for a single call: a call that blocks is stood in for. One
        // region per call, as the monitor judges a region from its entry on.
        core::BlockingRegion region(core::RegionKind::judged);
        run_one(i, block);
      }
      // acq_rel: the thread that finishes a block's last call sees the values
      // and errors that the others stored for it.
      if (block.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) complete(b);
    }
  }

 private:
  std::uint64_t block_end(std::uint64_t b) const noexcept {
    return std::min<std::uint64_t>((b + 1) * chunksize_, args_.size());
  }

  void run_one(std::uint64_t i, MapBlock& block) {
    PyObject* args = args_[i].get();
    PyObject* result = PyTuple_GET_SIZE(args) == 1 ? PyObject_CallOneArg(fn_.get(), PyTuple_GET_ITEM(args, 0))
                                                   : PyObject_Call(fn_.get(), args, nullptr);
    if (result != nullptr) {
      values_[i] = py::Object::steal(result);
      return;
    }
    py::Object raised = py::Object::steal(PyErr_GetRaisedException());
    {
      std::lock_guard lock(block.error_lock);
      if (i < block.first_error) {
        block.first_error = i;
        std::swap(block.error, raised);
      }
    }
    // `raised` (a later error of the block, if any) is released here, outside
    // the lock: releasing an exception may run Python code.
  }

  void complete(std::uint64_t b) {
    MapBlock& block = blocks_[b];
    const std::uint64_t start = b * chunksize_;
    const std::uint64_t end = std::min(block_end(b), block.first_error);
    if (block.call->claim() && start_future(block.call->future())) {
      py::Object outcome = block_outcome(start, end, block);
      if (outcome) {
        complete_future(block.call->future(), outcome, {});
      } else {
        complete_future(block.call->future(), {}, py::Object::steal(PyErr_GetRaisedException()));
      }
    }
    core::Ref<ExecutorCall> listed = ledger_->unlist(*block.call);
    for (std::uint64_t i = start; i < block_end(b); ++i) values_[i].reset();
    block.error.reset();
  }

  // (values[start:end], error or None); null with an exception set if it
  // cannot be made.
  py::Object block_outcome(std::uint64_t start, std::uint64_t end, MapBlock& block) {
    py::Object values = py::Object::steal(PyList_New(static_cast<Py_ssize_t>(end - start)));
    if (!values) return {};
    for (std::uint64_t i = start; i < end; ++i)
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i - start), values_[i].leak());
    PyObject* error = block.error ? block.error.get() : Py_None;
    return py::Object::steal(PyTuple_Pack(2, values.get(), error));
  }

  core::Ref<CallLedger> ledger_;
  py::Object fn_;
  const std::vector<py::Object> args_;  // argument tuples
  const std::uint64_t chunksize_;
  std::unique_ptr<py::Object[]> values_;  // slot i written by the runner of call i
  const std::uint64_t block_count_;
  std::unique_ptr<MapBlock[]> blocks_;
  std::atomic<std::uint64_t> cursor_{0};
};

// Attached for its whole run, unless the other runners took every call
// before it started: it then ends without taking the interpreter lock. A
// refusal to attach leaves the calls it would have taken to the other runners
// (there is always one that has not started while calls are left, or the pool
// has stopped and withdraws them).
class MapRunner final : public core::TaskBody {
 public:
  explicit MapRunner(core::Ref<MapRun> run) : run_(std::move(run)) {}

  void run() override {
    if (!run_->calls_left()) return;
    py::AttachInterpreter attached;
    offer_runners([&] { return run_->calls_left_for_others(); }, [&] { return std::make_unique<MapRunner>(run_); });
    {
      RunningCall running(run_->ledger());
      run_->take_calls();
    }
    run_ = {};  // released while attached
  }

 private:
  core::Ref<MapRun> run_;
};

}  // namespace

void spawn_map(const core::Ref<CallLedger>& ledger, py::Handle fn, py::Handle calls, std::uint64_t chunksize,
               py::Handle futures) {
  if (chunksize == 0) py::raise(PyExc_ValueError, "chunksize must be >= 1.");
  std::vector<py::Object> args;
  py::for_each_in(calls, [&](py::Object call) {
    py::expect_tuple(call, "calls");
    args.push_back(std::move(call));
  });
  std::vector<core::Ref<ExecutorCall>> block_calls;
  py::for_each_in(futures, [&](py::Object future) { block_calls.push_back(core::make_ref<ExecutorCall>(std::move(future))); });
  if (block_calls.size() != (args.size() + chunksize - 1) / chunksize)
    py::raise(PyExc_ValueError, "one future per block of chunksize calls is needed");
  if (args.empty()) return;
  core::PoolShared& pool = pool_for_new_work();
  if (!ledger->list_all(block_calls)) py::raise(PyExc_RuntimeError, ledger->refusal());
  auto run = core::make_ref<MapRun>(ledger, py::Object::borrow(fn), std::move(args), chunksize, std::move(block_calls));
  core::spawn_task(pool, std::make_unique<MapRunner>(std::move(run)));
}

}  // namespace velmora::module
