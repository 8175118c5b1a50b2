// An asymmetric memory barrier: one rarely taken path pays for a barrier that
// a hot path would otherwise need on every pass.
//
// process_barrier() returns once every thread of the process has passed a
// full memory barrier: for each other thread there is a point in its
// execution such that what it wrote before that point is visible to the
// caller after the call, and what it reads after that point sees everything
// the caller wrote before the call. So a hot path may store and then load
// another location with no fence between them, and a thread that writes, calls
// process_barrier() and then reads still takes part in a store-load handshake
// with it (SLEEP.md).
#pragma once

namespace velmora::core {

// Whether process_barrier() is usable here; decided once per process. Where it
// is not, hot paths must issue a sequentially consistent fence themselves.
bool process_barrier_available() noexcept;

// False if the barrier could not be issued (then it gives no guarantee).
bool process_barrier() noexcept;

}  // namespace velmora::core
