#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace brevix_bindings {

// What keeps `value` from being the array argument `name` (a float32 matrix of one
// or two dimensions, converted from anything NumPy converts), with the fix; empty
// when nothing does. Describes the value by kind, shape and dtype, never by its data.
std::string array_argument_problem(pybind11::handle value, const std::string& name);

// An integer by __index__: Python and NumPy integers, unsigned ones included; not
// floats, and not arrays, unless they hold one integer.
bool is_integer(PyObject* value);

// pybind11 answers a call that matches no signature with a TypeError that quotes
// every argument, whole arrays included. These give a function a last overload
// that runs only then and raises a TypeError of at most 500 characters instead:
// it names the argument at fault, what was given (kind, shape, dtype), what is
// accepted and the fix. Calls that match run exactly as before, and the
// docstring, which tools read signatures from, stays as it was.

// Every constructor, method and static method of every class of the module (other
// dunder methods aside); call it once all classes are registered.
void explain_refused_method_calls(pybind11::module_& m);

// One module-level function, registered without a docstring of its own; `own_doc`
// is put back where pybind11 would have shown it.
void explain_refused_function_calls(pybind11::module_& m, const char* name, const char* own_doc);

}  // namespace brevix_bindings
