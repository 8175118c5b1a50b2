/*
 * Copies the digest's 32 raw bytes into a new Python bytes object, which needs the interpreter
 * attached.
 */
#include "module/tasks/digest_outcome.hpp"

#include "binding/error.hpp"

namespace velmora::module {

py::Object to_python(const PipelineDigest& digest) {
  return py::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.bytes.data()),
                                             static_cast<Py_ssize_t>(digest.bytes.size())));
}

}  // namespace velmora::module
