// CancellationToken: a cooperative cancellation flag shared across threads.
#pragma once

#include <atomic>
#include <memory>

#include "binding/object.hpp"

namespace velmora::module {

// The shared flag record. Once set it stays set. cancel() is a
// release store and is_cancelled() an acquire load, so work that observes the
// flag also observes what the cancelling thread did before cancelling.
class CancellationFlag {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

using CancellationFlagRef = std::shared_ptr<CancellationFlag>;

CancellationFlagRef make_cancellation_flag();

// For native consumers: a strong reference to the flag record of `token`,
// which must already be a CancellationToken (py::expect_instance).
CancellationFlagRef cancellation_flag_of(py::Handle token);

// The type object, created on first use (panics if it cannot be created).
PyTypeObject* cancellation_token_type();

}  // namespace velmora::module
