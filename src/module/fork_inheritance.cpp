#include "module/fork_inheritance.hpp"

#include <pthread.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "binding/error.hpp"
#include "binding/native_callable.hpp"

namespace velmora::module {

std::atomic<std::uint32_t> g_fork_generation{0};

std::uint32_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_acquire); }

// An intrusive doubly linked list, newest first. Never destroyed: records may
// leave it during process exit.
struct ForkList {
  std::mutex mutex;
  ForkListed* head = nullptr;
  // Filled by the child handler inside fork, emptied by the after-fork hook.
  std::vector<ForkListed*> inherited;

  void link(ForkListed& record) {
    record.prev_ = nullptr;
    record.next_ = head;
    if (head != nullptr) head->prev_ = &record;
    head = &record;
  }
  void unlink(ForkListed& record) noexcept {
    if (record.prev_ != nullptr) record.prev_->next_ = record.next_;
    else head = record.next_;
    if (record.next_ != nullptr) record.next_->prev_ = record.prev_;
    record.prev_ = record.next_ = nullptr;
  }

  // The child inside fork, single-threaded: every listed record is taken off
  // the list into `inherited` with a reference of its own. The mutex and the
  // list may have been caught half-way by a thread that did not survive: the
  // mutex is made anew, and the walk follows only `next_` links, which every
  // step of link and unlink leaves walkable.
  void take_all_in_child() noexcept {
    new (&mutex) std::mutex;
    for (ForkListed* record = head; record != nullptr;) {
      ForkListed* next = record->next_;
      record->prev_ = record->next_ = nullptr;
      record->listed_.store(false, std::memory_order_relaxed);
      try {
        inherited.push_back(record);
        record->hold();
      } catch (...) {
        // Out of memory: this record stays incomplete in the child.
      }
      record = next;
    }
    head = nullptr;
  }

  // After fork, attached: settles what take_all_in_child took.
  void settle_inherited() noexcept {
    std::vector<ForkListed*> records = std::exchange(inherited, {});
    for (ForkListed* record : records) {
      record->settle_inherited();
      record->drop();
    }
  }
};

namespace {

ForkList& fork_list() {
  static auto* list = new ForkList;
  return *list;
}

void enter_child() noexcept {
  g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  fork_list().take_all_in_child();
}

// The interpreter's after-fork hook in the child (os.register_at_fork), which
// runs before the child's Python code goes on from fork().
py::Object settle_inherited_records(py::CallArguments) {
  fork_list().settle_inherited();
  return py::none();
}

}  // namespace

void ForkListed::join_fork_list() {
  if (listed_.load(std::memory_order_relaxed)) return;
  ForkList& list = fork_list();
  std::lock_guard lock(list.mutex);
  if (listed_.load(std::memory_order_relaxed)) return;
  list.link(*this);
  listed_.store(true, std::memory_order_relaxed);
}

void ForkListed::leave_fork_list() noexcept {
  if (!listed_.load(std::memory_order_relaxed)) return;
  ForkList& list = fork_list();
  std::lock_guard lock(list.mutex);
  if (!listed_.load(std::memory_order_relaxed)) return;
  list.unlink(*this);
  listed_.store(false, std::memory_order_relaxed);
}

void install_fork_handlers() {
  static bool installed = false;
  if (installed) return;
  fork_list();  // made before any fork can need it
  if (pthread_atfork(nullptr, nullptr, &enter_child) != 0) py::raise(PyExc_RuntimeError, "pthread_atfork failed");
  py::Object os = py::check(PyImport_ImportModule("os"));
  py::Object register_at_fork = py::check(PyObject_GetAttrString(os.get(), "register_at_fork"));
  py::Object hook = py::make_native_callable("settle_inherited_records", &settle_inherited_records);
  py::Object kwargs = py::check(Py_BuildValue("{s:O}", "after_in_child", hook.get()));
  py::Object args = py::check(PyTuple_New(0));
  py::check(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  installed = true;
}

}  // namespace velmora::module
