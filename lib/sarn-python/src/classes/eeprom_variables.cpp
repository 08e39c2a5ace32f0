// EepromVariables: the EEPROM's variables as a dict a script edits, then writes back.

#include "class_support.hpp"

namespace sarn::python {

template <>
const char* const Class<EepromVars>::name = "EepromVariables";

// Builds the TypeError object without raising it, so callers can use it as a message or as the
// cause of another error; returns NULL with an exception set if building fails.
PyObject* not_a_dict(PyObject* value) {
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    if (!type_name) return nullptr;
    Ref message(PyUnicode_FromFormat("'%U' object cannot be converted to 'PyDict'", type_name.get()));
    if (!message) return nullptr;
    return PyObject_CallOneArg(PyExc_TypeError, message.get());
}

namespace {

PyObject* vars_get(PyObject* self, void*) {
    // Hands out the record's own dict, so item assignments through it edit the record in place.
    return shared<EepromVars>(self, [](EepromVars& record) { return Py_NewRef(record.vars.get()); });
}

int vars_set(PyObject* self, PyObject* value, void*) {
    // Exclusive borrow: fails with RuntimeError while another call holds the record.
    return with_record<EepromVars>(self, Access::Exclusive, -1, [&](EepromVars& record) {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        if (!PyDict_Check(value)) {
            Ref cause(not_a_dict(value));
            if (cause) {
                Ref message(PyObject_Str(cause.get()));
                // Only the text of the conversion error is kept, prefixed with the argument name.
                if (message) PyErr_Format(PyExc_TypeError, "argument 'vars': %U", message.get());
            }
            return -1;
        }
        // Takes its own reference to the new dict; the move assignment releases the old one.
        record.vars = Ref::borrowed(value);
        return 0;
    });
}

}  // namespace

template <>
PyTypeObject* Class<EepromVars>::build() {
    static PyGetSetDef getset[] = {
        {"vars", &vars_get, &vars_set, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(
            EepromVars,
            "Python version of the Eeprom struct, with the variable map swapped for a PyDict, the reason to\n"
            "do this is so that it is possible to alter the variables without having to pull them into a\n"
            "separate variable. (e.g. `eeprom.vars[\"BLACK_LEVEL\"] = 12`)."),
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    return build_type<EepromVars>("builtins.EepromVariables", slots);
}

}  // namespace sarn::python
