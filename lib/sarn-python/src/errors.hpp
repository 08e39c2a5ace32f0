#pragma once
// The hardware library's errors as Python exceptions.

#include "binding.hpp"
#include "sarn/error.hpp"

namespace sarn::python {

// Sets the exception for `error` and returns NULL.
PyObject* raise(const Error& error);

}  // namespace sarn::python
