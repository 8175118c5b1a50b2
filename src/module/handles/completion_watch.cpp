// _CompletionWatch: waits on many task handles at once, for velmora.wait and
// velmora.as_completed (python/velmora/waiting.py).
//
// One CompletionWaiter is registered on every handle's record, tagged with
// the handle's index, when the watch is made; wait() blocks until some have
// completed and hands out each handle once, in the order they completed
// (those complete at registration first). So a wait over n handles costs n
// registrations whatever the number of wake-ups, and a completion wakes the
// waiter without the interpreter. The watch is used by one thread at a time
// (an exclusive borrow); dropping it unregisters what is left.
#include <cstddef>
#include <vector>

#include "binding/binding.hpp"
#include "module/classes.hpp"
#include "module/completion/completion_waiter.hpp"
#include "module/handles/task_handle.hpp"

namespace velmora::module {
namespace {

struct WatchState {
  std::vector<py::Object> handles;                     // index = tag
  std::vector<core::Ref<TaskCompletion>> completions;  // same order
  core::Ref<CompletionWaiter> waiter;
  std::vector<std::size_t> complete_at_start;  // handed out by the first wait()
  std::size_t outstanding = 0;                 // not yet handed out
  // Completions before this one have no unstarted job left for the waiting
  // thread to run (wait_doing_own_work).
  std::size_t first_unstarted = 0;

  WatchState() = default;
  WatchState(WatchState&&) = default;
  ~WatchState() {
    if (!waiter) return;
    for (auto& completion : completions) completion->remove_listener(waiter.get());
  }

  // The collector sees the handles; clear() keeps them (as the awaiter does):
  // a handle's own clear breaks a cycle through it, and wait() indexes them.
  int traverse(visitproc visit, void* arg) const noexcept {
    for (const py::Object& handle : handles) Py_VISIT(handle.get());
    return 0;
  }
  void clear() noexcept {}
};
using Watch = py::Instance<WatchState>;

constexpr py::Signature<1> new_signature{"__new__", "_CompletionWatch", {"handles"}, 1};
constexpr py::Signature<1> wait_signature{"wait", "_CompletionWatch", {"timeout"}, 0};

WatchState watch_handles(py::Handle handles) {
  WatchState state;
  py::for_each_in(handles, [&](py::Object handle) {
    TaskCompletion* completion = completion_of_handle(handle);
    if (completion == nullptr) {
      PyErr_Format(PyExc_TypeError, "expected velmora task handles, got '%T' object", handle.get());
      py::throw_python_error();
    }
    state.handles.push_back(std::move(handle));
    state.completions.push_back(core::Ref<TaskCompletion>::share(completion));
  });
  state.waiter = core::make_ref<CompletionWaiter>(state.handles.size());
  for (std::size_t i = 0; i < state.completions.size(); ++i) {
    if (!state.completions[i]->add_listener(core::Ref<CompletionListener>::share(state.waiter.get()), i))
      state.complete_at_start.push_back(i);
  }
  state.outstanding = state.handles.size();
  return state;
}

py::Object new_watch(PyTypeObject* type, py::Handle handles) {
  return py::create_instance<WatchState>(type, watch_handles(handles));
}

py::Object handles_at(WatchState& state, const std::vector<std::size_t>& indices) {
  py::Object list = py::check(PyList_New(static_cast<Py_ssize_t>(indices.size())));
  for (std::size_t i = 0; i < indices.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), state.handles[indices[i]].share().leak());
  state.outstanding -= indices.size();
  return list;
}

// The handles that completed since the last call, waiting up to `timeout`
// seconds for one; an empty list on timeout or when all were handed out.
py::Object watch_wait(Watch& self, py::Handle timeout) {
  const WaitDeadline deadline = deadline_from_timeout(timeout);
  WatchState& state = self.state();
  std::vector<std::size_t> ready = std::exchange(state.complete_at_start, {});
  std::vector<std::size_t> told = state.waiter->take_told();
  ready.insert(ready.end(), told.begin(), told.end());
  if (ready.empty() && state.outstanding != 0 &&
      wait_doing_own_work(*state.waiter, state.completions, state.first_unstarted, deadline)) {
    ready = state.waiter->take_told();
  }
  return handles_at(state, ready);
}

PyMethodDef watch_methods[] = {
    py::fastcall_method_def<wait_signature, watch_wait, py::Borrow::exclusive>(
        "wait($self, timeout=None)\n--\n\n"
        "Return the handles completed since the last call, waiting up to `timeout`\n"
        "seconds for one; an empty list on timeout."),
    {nullptr, nullptr, 0, nullptr},
};

py::HeapType<WatchState> watch_class(
    "builtins._CompletionWatch",
    "_CompletionWatch(handles)\n--\n\nWaits on many velmora task handles at once (velmora.wait, velmora.as_completed).",
    {{Py_tp_methods, watch_methods}, {Py_tp_new, reinterpret_cast<void*>(py::new_slot<new_signature, new_watch>)}});

}  // namespace

py::HeapTypeBase& completion_watch_class() { return watch_class; }

}  // namespace velmora::module
