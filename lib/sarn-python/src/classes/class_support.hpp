#pragma once
// What the class files share: the record of EepromVariables, the specialisations every file
// must see before it wraps a record, and the pieces each type object is built from.

#include "binding.hpp"
#include "sarn/base.hpp"

#include <optional>
#include <span>
#include <string>

namespace sarn::python {

// The record of an EepromVariables object: the dict a script edits.
struct EepromVars {
    Ref vars;
};

// Declared here, defined in the class's own file: a file that wraps a record of another class
// must know that its Class<> is specialised.
#define SARN_DECLARE_CLASS(Record)         \
    template <>                            \
    const char* const Class<Record>::name; \
    template <>                            \
    PyTypeObject* Class<Record>::build();

SARN_DECLARE_CLASS(Afe)
SARN_DECLARE_CLASS(Iic)
SARN_DECLARE_CLASS(PciDev)
SARN_DECLARE_CLASS(EepromVars)
SARN_DECLARE_CLASS(VX731x)
SARN_DECLARE_CLASS(Video)
SARN_DECLARE_CLASS(Xadc)

#undef SARN_DECLARE_CLASS

// Getters, setters and slots of T, with the guard, self check and borrow around `body`.
template <typename T, typename F>
PyObject* shared(PyObject* self, F&& body) {
    return with_record<T>(self, Access::Shared, static_cast<PyObject*>(nullptr), body);
}

template <typename T>
PyObject* optional_copy(const std::optional<T>& record) {
    if (!record) Py_RETURN_NONE;
    return wrap(*record);
}

inline constexpr const char* kSysPathDoc = "Get the `/sys` path of the device";

// "Video device: [...] - Sub devices: [...]", also part of the board's text. In video.cpp.
std::string video_text(const Video& video);

// A TypeError "'<type>' object cannot be converted to 'PyDict'", as an exception object.
// In eeprom_variables.cpp.
PyObject* not_a_dict(PyObject* value);

// The Afe type with its class attributes VX7311 and VX7310. In afe.cpp.
PyTypeObject* afe_type_with_models();

#define SARN_COMMON_SLOTS(Record, doc)                                        \
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Record>)},               \
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction<Record>)}, { \
        Py_tp_doc, const_cast<char*>(doc)                                     \
    }

#define SARN_METHOD(name, function, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_FASTCALL | METH_KEYWORDS, doc}

template <typename T>
PyTypeObject* build_type(const char* full_name, PyType_Slot* slots, std::span<PyMethodDef> methods = {}) {
    static PyType_Spec spec;
    spec = {full_name, static_cast<int>(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT, slots};
    return make_type(spec, methods);
}

}  // namespace sarn::python
