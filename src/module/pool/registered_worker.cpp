// register_worker and RegisteredWorker: a Python thread joined to the pool,
// running queued jobs by hand.
//
//   registered --deregister() / __exit__ / dealloc on the owner thread--> deregistered
//
// The object is bound to its creating thread (the registration owns that
// thread's local queue). run_one/run_until_idle hold a shared borrow while
// jobs run, so a job that tries to deregister the same object meets
// "Already borrowed" instead of pulling the queue out from under the loop.
#include <memory>
#include <string>

#include "binding/binding.hpp"
#include "core/pool.hpp"
#include "core/runtime.hpp"
#include "module/classes.hpp"
#include "module/exceptions.hpp"
#include "module/functions.hpp"

namespace velmora::module {
namespace {

struct WorkerState {
  std::unique_ptr<core::WorkerRegistration> registration;  // null once deregistered
  static constexpr std::string_view unsendable_name = "velmora_sys::PyRegisteredWorker";

  core::WorkerRegistration& registered() const {
    if (!registration) py::raise(registration_error_type(), "worker has already been deregistered");
    return *registration;
  }
  // unique_ptr::reset nulls the pointer before deleting, so the object counts
  // as deregistered even if deregistration panics.
  void deregister() { registration.reset(); }
};
using Worker = py::Instance<WorkerState>;

// --- register_worker ---------------------------------------------------------

constexpr py::Signature<1> register_signature{"register_worker", "", {"kind"}, 0};

core::WorkerKind parse_kind(py::Handle kind) {
  if (!kind) return core::WorkerKind::bilingual;
  py::expect_str(kind, "kind");
  // str.lower itself, not a method a subclass may override.
  py::Object lowered = py::check(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", kind.get()));
  if (PyUnicode_EqualToUTF8(lowered.get(), "native") == 1) return core::WorkerKind::native;
  if (PyUnicode_EqualToUTF8(lowered.get(), "bilingual") == 1) return core::WorkerKind::bilingual;
  py::raise(registration_error_type(),
            "invalid worker kind: '" + py::utf8_of(lowered) + "', expected 'bilingual' or 'native'");
}

py::Object register_worker(py::Handle kind) {
  const core::WorkerKind worker_kind = parse_kind(kind);
  core::Runtime& runtime = core::runtime_instance();
  auto registration = runtime.shared().register_worker_thread(worker_kind);
  // If the object cannot be made, `registration` is still ours and its
  // destructor deregisters the thread on the way out.
  return py::create_instance<WorkerState>(registered_worker_class().get(), std::move(registration));
}

// --- methods -----------------------------------------------------------------

py::Object worker_id(Worker& self) { return py::from_u64(self.state().registered().worker_id()); }

// Jobs run on this thread with the interpreter still attached, so a job that
// needs Python proceeds without waiting for it. A KeyboardInterrupt that a
// job captured as its outcome (Ctrl-C arriving while it ran) is raised to the
// caller too, after that job, and ends run_until_idle's loop.
py::Object run_one(Worker& self) {
  py::InterruptWatch interrupts;
  const bool ran = self.state().registered().run_one();
  interrupts.raise_if_caught();
  return py::boolean(ran);
}

py::Object run_until_idle(Worker& self) {
  py::InterruptWatch interrupts;
  while (self.state().registered().run_one()) interrupts.raise_if_caught();
  return py::none();
}

py::Object deregister(Worker& self) {
  self.state().deregister();
  return py::none();
}

py::Object enter(Worker& self) { return py::Object::borrow(self.object()); }

constexpr py::Signature<3> exit_signature{"__exit__", "RegisteredWorker", {"_exc_type", "_exc_val", "_exc_tb"}, 0};

py::Object exit(Worker& self, py::Handle, py::Handle, py::Handle) { return deregister(self); }

PyMethodDef methods[] = {
    py::noargs_method_def<worker_id, py::Borrow::shared>("worker_id", "worker_id($self)\n--\n\n"),
    py::noargs_method_def<run_one, py::Borrow::shared>("run_one", "run_one($self)\n--\n\n"),
    py::noargs_method_def<run_until_idle, py::Borrow::shared>("run_until_idle", "run_until_idle($self)\n--\n\n"),
    py::noargs_method_def<deregister, py::Borrow::exclusive>("deregister", "deregister($self)\n--\n\n"),
    py::noargs_method_def<enter, py::Borrow::shared>("__enter__", "__enter__($self)\n--\n\n"),
    py::fastcall_method_def<exit_signature, exit, py::Borrow::exclusive>(
        "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

py::HeapType<WorkerState> worker_class("builtins.RegisteredWorker", "A registered worker handle exposed to Python.",
                                       {{Py_tp_methods, methods}});

}  // namespace

py::HeapTypeBase& registered_worker_class() { return worker_class; }

PyMethodDef* register_worker_def() {
  static PyMethodDef def = py::fastcall_function_def<register_signature, register_worker>(
      "register_worker(kind=\"bilingual\")\n--\n\n"
      "Register the current Python thread into Velmora's work-stealing pool.");
  return &def;
}

}  // namespace velmora::module
