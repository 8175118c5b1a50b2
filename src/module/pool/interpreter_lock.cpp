// Where the threads that wait for the interpreter lock sleep, learned at run
// time, so that the monitor can tell their turns from blocked futex waits
// (core/lock_handover.hpp, core/BLOCKING.md "Which futex waits are blocked").
//
// A helper thread asks for the lock while this thread holds it; the kernel
// then shows the helper asleep in a futex wait on a word of the lock's own
// structure, and the words of its mutex and conditions (the waiters' and the
// forced switch's) lie within a few hundred bytes of it, in the
// interpreter's static data, for the life of the interpreter. Nothing of the
// interpreter's internals is read: only the kernel's view of our own thread.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interpreter.hpp"
#include "core/kernel_view.hpp"
#include "core/lock_handover.hpp"
#include "module/functions.hpp"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velmora::module {
namespace {

using namespace std::chrono_literals;

// How far around the learned word the lock's other futex words may lie: the
// whole of the lock's structure (a mutex and two conditions with their
// counters: about 200 bytes), on either side of whichever word was seen.
constexpr std::uintptr_t kLockStructureReach = 256;
// How long the helper is given to be seen waiting (or attached, where there
// is no lock): far longer than a thread start, and a bounded wait only.
constexpr auto kHelperDeadline = 200ms;
// How long the helper must be seen waiting near one word: a waiter for the
// interpreter lock waits for as long as we hold it, while the runtime's own
// short locks are held for microseconds.
constexpr auto kSteadyFor = 2ms;

enum class Learned { lock_word, no_lock, unknown };

struct HelperState {
  std::atomic<int> thread_id{0};
  std::atomic<bool> attached{false};
};

// Called attached. Never waits for the helper while holding the lock beyond
// the bounded look; the helper is joined detached.
Learned learn(std::uintptr_t& word) {
#if defined(__linux__)
  HelperState state;
  std::thread helper([&state] {
    state.thread_id.store(static_cast<int>(::syscall(SYS_gettid)), std::memory_order_release);
    py::AttachInterpreter attached;
    state.attached.store(true, std::memory_order_release);
  });
  // The helper may pass through other short waits on its way (the runtime's
  // own locks as it makes its thread state): a word counts once the helper
  // has been seen waiting near it, and nowhere else, for kSteadyFor.
  Learned learned = Learned::unknown;
  std::uintptr_t candidate = 0;
  auto candidate_since = std::chrono::steady_clock::now();
  const auto deadline = candidate_since + kHelperDeadline;
  for (auto now = candidate_since; now < deadline; now = std::chrono::steady_clock::now()) {
    if (state.attached.load(std::memory_order_acquire)) {
      learned = Learned::no_lock;  // it attached while we are attached: no lock to wait for
      break;
    }
    if (const int tid = state.thread_id.load(std::memory_order_acquire); tid != 0) {
      const core::ThreadWait wait = core::kernel_view(tid);
      if (wait.view == core::KernelView::waits_in_a_futex) {
        const bool near = candidate != 0 && wait.futex_word + kLockStructureReach > candidate &&
                          wait.futex_word < candidate + kLockStructureReach;
        if (!near) {
          candidate = wait.futex_word;
          candidate_since = now;
        } else if (now - candidate_since >= kSteadyFor) {
          word = candidate;
          learned = Learned::lock_word;
          break;
        }
      }
    }
    std::this_thread::sleep_for(50us);
  }
  {
    py::ReleaseInterpreter released;
    helper.join();
  }
  return learned;
#else
  (void)word;
  return Learned::unknown;
#endif
}

py::Object lock_handover_words() {
  const auto ranges = core::lock_handover_waits();
  if (!ranges) return py::none();
  py::Object list = py::check(PyList_New(0));
  for (const core::AddressRange& r : *ranges) {
    py::Object pair = py::check(Py_BuildValue("(KK)", static_cast<unsigned long long>(r.begin),
                                              static_cast<unsigned long long>(r.end)));
    if (PyList_Append(list.get(), pair.get()) < 0) py::throw_python_error();
  }
  return list;
}

}  // namespace

void learn_interpreter_lock_waits() {
  std::uintptr_t word = 0;
  switch (learn(word)) {
    case Learned::lock_word:
      core::set_lock_handover_waits({{word - kLockStructureReach, word + kLockStructureReach}});
      break;
    case Learned::no_lock:
      core::set_lock_handover_waits({});
      break;
    case Learned::unknown:
      break;  // every futex wait keeps the cautious rule
  }
}

PyMethodDef* lock_handover_words_def() {
  static PyMethodDef def = py::noargs_function_def<lock_handover_words>(
      "_lock_handover_words",
      "_lock_handover_words()\n--\n\n"
      "The futex words, as (begin, end) ranges, on which threads wait for the interpreter lock;\n"
      "an empty list where there is no such lock, None where it could not be learned.");
  return &def;
}

}  // namespace velmora::module
