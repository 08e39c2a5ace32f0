#pragma once
// The module's seven classes and its one function.

#include "binding.hpp"

#include <span>

namespace sarn::python {

struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

// In registration order: Afe, Iic, PciDev, EepromVariables, VX731x, Video, Xadc.
std::span<const ClassEntry> classes();

// find_afes(), to be bound to the module.
PyMethodDef& find_afes_definition();

}  // namespace sarn::python
