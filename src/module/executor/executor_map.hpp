// Executor.map on the native path (executor_map.cpp).
#pragma once

#include <cstdint>

#include "binding/object.hpp"
#include "core/job.hpp"

namespace velmora::module {

class CallLedger;

// Runs fn(*calls[i]) for every argument tuple of the list `calls` on the pool,
// in blocks of `chunksize` calls; block b completes `futures[b]` (a list of
// fresh concurrent.futures.Future objects, one per block) with (values,
// error). The blocks are listed in `ledger` first, all or none: a ledger that
// refuses new calls raises RuntimeError and nothing runs.
void spawn_map(const core::Ref<CallLedger>& ledger, py::Handle fn, py::Handle calls, std::uint64_t chunksize,
               py::Handle futures);

}  // namespace velmora::module
