#include "core/task_job.hpp"

#include <atomic>
#include <cstdint>

#include "core/panic.hpp"
#include "core/pool.hpp"

namespace velmora::core {
namespace {

// Runs the body unless a waiter claimed it first. The job is the claim's
// other holder: destroyed unrun, it destroys the body too, which breaks the
// cycle body -> completion record -> claim -> body.
class TaskJob final : public Job {
 public:
  explicit TaskJob(Ref<TaskClaim> claim) : claim_(std::move(claim)) {}
  ~TaskJob() override { claim_->take(); }

  void run() override {
    if (std::unique_ptr<TaskBody> body = claim_->take()) run_task_body(std::move(body));
  }

 private:
  Ref<TaskClaim> claim_;
};

}  // namespace

void run_task_body(std::unique_ptr<TaskBody> body) noexcept {
  // What the body recorded before a panic stays recorded; the panic stops here.
  contain_panic([&] { body->run(); });
  contain_panic([&] { body.reset(); });
}

Ref<TaskClaim> spawn_task(PoolShared& shared, std::unique_ptr<TaskBody> body) {
  auto claim = make_ref<TaskClaim>(std::move(body));
  shared.submit(make_ref<TaskJob>(claim));
  return claim;
}

}  // namespace velmora::core
