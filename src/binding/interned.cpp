/*
 * Supplies Python strings for fixed attribute names, each created on first request and then
 * reused. A first request calls the C API, so the thread must be attached.
 */
#include "binding/interned.hpp"

#include "binding/error.hpp"

namespace velmora::py {

PyObject* InternedName::get() {
  return cache_.get([this] { return check(PyUnicode_InternFromString(text_)); });
}

namespace interned {
namespace {

// InternedName keeps only the pointer, so the text must outlive it, as literals do.
InternedName all_name("__all__");
InternedName name_name("__name__");
InternedName add_note_name("add_note");
InternedName await_name("__await__");
InternedName add_done_callback_name("add_done_callback");
InternedName result_name("result");

}  // namespace

PyObject* all() { return all_name.get(); }
PyObject* name() { return name_name.get(); }
PyObject* add_note() { return add_note_name.get(); }
PyObject* dunder_await() { return await_name.get(); }
PyObject* add_done_callback() { return add_done_callback_name.get(); }
PyObject* result() { return result_name.get(); }

}  // namespace interned
}  // namespace velmora::py
