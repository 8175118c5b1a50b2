/*
 * Takes the borrow on construction or raises RuntimeError; a throwing constructor skips the
 * destructor, so a refused borrow is never released.
 */
#include "binding/borrow.hpp"

#include "binding/error.hpp"

namespace velmora::py {

BorrowGuard::BorrowGuard(BorrowFlag& flag, Borrow kind) : flag_(flag), kind_(kind) {
  if (kind == Borrow::shared) {
    if (!flag.try_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } else {
    if (!flag.try_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
  }
}

}  // namespace velmora::py
