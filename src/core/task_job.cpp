#include "core/task_job.hpp"

#include <atomic>
#include <cstdint>

#include "core/panic.hpp"
#include "core/pool.hpp"

namespace velmora::core {
namespace {

// scheduled -> running. The compare-and-swap that leaves `scheduled` grants
// the one run that wins it exclusive ownership of the body, so the body needs
// no lock of its own and a job taken twice still runs its body once.
class TaskJob final : public Job {
 public:
  explicit TaskJob(std::unique_ptr<TaskBody> body) : body_(std::move(body)) {}

  void run() override {
    std::uint8_t expected = kScheduled;
    // acq_rel: the winner sees the body as the spawning thread built it.
    if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
    std::unique_ptr<TaskBody> body = std::move(body_);
    // What the body recorded before a panic stays recorded; the panic stops here.
    contain_panic([&] { body->run(); });
    contain_panic([&] { body.reset(); });
  }

 private:
  enum : std::uint8_t { kScheduled = 1, kRunning = 2 };
  std::atomic<std::uint8_t> state_{kScheduled};
  std::unique_ptr<TaskBody> body_;
};

}  // namespace

void spawn_task(PoolShared& shared, std::unique_ptr<TaskBody> body) {
  shared.submit(make_ref<TaskJob>(std::move(body)));
}

}  // namespace velmora::core
