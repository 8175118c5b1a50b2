// The pipeline digest as a stored task outcome (see completion/task_outcome.hpp
// for the operations): it holds no Python reference and never raises.
#pragma once

#include "binding/object.hpp"
#include "module/tasks/pipeline_transform.hpp"

namespace velmora::module {

inline PipelineDigest copy_for_reading(const PipelineDigest& digest) noexcept { return digest; }
inline py::Object raised_error(const PipelineDigest&) noexcept { return {}; }
inline int visit_python_references(const PipelineDigest&, visitproc, void*) noexcept { return 0; }
inline py::Object take_python_references(PipelineDigest&) noexcept { return {}; }

py::Object to_python(const PipelineDigest& digest);  // a new 32-byte bytes object

}  // namespace velmora::module
