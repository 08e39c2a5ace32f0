// Afe: the board model, with its two models as class attributes.

#include "class_support.hpp"

#include <string>
#include <utility>

namespace sarn::python {

template <>
const char* const Class<Afe>::name = "Afe";

namespace {

PyObject* afe_str(PyObject* self) {
    return shared<Afe>(self, [](Afe& afe) { return text(afe_name(afe)); });
}
PyObject* afe_repr(PyObject* self) {
    return shared<Afe>(self, [](Afe& afe) { return text("Afe." + std::string(afe_name(afe))); });
}
PyObject* afe_int(PyObject* self) {
    return shared<Afe>(self, [](Afe& afe) { return PyLong_FromLong(static_cast<long>(afe)); });
}

}  // namespace

template <>
PyTypeObject* Class<Afe>::build() {
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Afe, ""),
        {Py_tp_str, reinterpret_cast<void*>(&afe_str)},
        {Py_tp_repr, reinterpret_cast<void*>(&afe_repr)},
        {Py_nb_int, reinterpret_cast<void*>(&afe_int)},
        {0, nullptr},
    };
    return build_type<Afe>("builtins.Afe", slots);
}

// The class attributes are made once after the type exists (wrap() needs it), so every read of
// one gives the same object.
PyTypeObject* afe_type_with_models() {
    static bool done = false;
    PyTypeObject* type = type_of<Afe>();
    if (!type || done) return type;
    for (auto [name, model] : {std::pair{"VX7311", Afe::VX7311}, std::pair{"VX7310", Afe::VX7310}}) {
        Ref object(wrap(model));
        if (!object || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, object.get()) < 0)
            return nullptr;
    }
    done = true;
    return type;
}

}  // namespace sarn::python
