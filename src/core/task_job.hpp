// TaskJob: the job through which every task body runs, inside a panic boundary.
#pragma once

#include <memory>

#include "core/job.hpp"
#include "core/job_memory.hpp"

namespace velmora::core {

class PoolShared;

// A run-once body. It reports nothing back: what a caller can observe goes
// through the body's own completion record. Bodies live in the job memory:
// the spawning thread makes them and a pool thread frees them.
class TaskBody : public InJobMemory {
 public:
  virtual ~TaskBody() = default;
  virtual void run() = 0;
};

// Wraps the body in a TaskJob (state scheduled) and submits it. Never fails.
// A Panic or any other exception escaping the body is contained by the job
// (the panic report has already been written) and the thread carries on.
void spawn_task(PoolShared& shared, std::unique_ptr<TaskBody> body);

}  // namespace velmora::core
