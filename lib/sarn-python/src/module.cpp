// The module shell: import, registration of the classes and of find_afes.

#include "binding.hpp"
#include "classes.hpp"
#include "log_forward.hpp"

namespace sarn::python {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "sarn", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends the name to __all__ (made on the first addition) and sets the attribute.
bool add(PyObject* module, const char* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all.reset(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref item(PyUnicode_FromString(name));
    if (!item || PyList_Append(all.get(), item.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool init_python_module(PyObject* module) {
    install_log_forwarder();
    for (const ClassEntry& entry : classes()) {
        PyTypeObject* type = entry.type();
        if (!type || !add(module, entry.name, reinterpret_cast<PyObject*>(type))) return false;
    }
    Ref module_name(PyUnicode_FromString("sarn"));
    if (!module_name) return false;
    Ref function(PyCFunction_NewEx(&find_afes_definition(), module, module_name.get()));
    return function && add(module, "find_afes", function.get());
}

PyObject* init() {
    // Type objects and caches are per process, so only the first interpreter may have the module.
    static PyInterpreterState* owner = nullptr;
    static PyObject* made = nullptr;
    PyInterpreterState* current = PyInterpreterState_Get();
    if (!owner) owner = current;
    if (owner != current) {
        PyErr_SetString(PyExc_ImportError, "sarn can only be imported in the first interpreter of a process");
        return nullptr;
    }
    if (made) return Py_NewRef(made);
    Ref module(PyModule_Create(&module_definition));
    if (!module || !init_python_module(module.get())) return nullptr;
    made = Py_NewRef(module.get());
    return module.release();
}

}  // namespace

}  // namespace sarn::python

PyMODINIT_FUNC PyInit_sarn() {
    return sarn::python::guarded<PyObject*>(nullptr, [] { return sarn::python::init(); });
}
