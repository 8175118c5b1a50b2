// The module's "add" operation.
#pragma once

#include "binding/object.hpp"

namespace velmora::py {

// Appends `name` to the module's `__all__` (creating the list when the
// module has none; a failing append is the panic "could not append __name__
// to __all__"), then sets the attribute. Throws PythonError.
void module_add(Handle module, Handle name, Object value);

}  // namespace velmora::py
