// The registration list of the classes, and find_afes. Each class lives in its own file under
// classes/.

#include "classes.hpp"

#include "classes/class_support.hpp"
#include "errors.hpp"

namespace sarn::python {

namespace {

// Returns a new list with one wrapped instance per board found. A library error is raised as a
// Python exception, and any later failure drops the partial list and returns NULL.
PyObject* find_afes_function(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        auto boards = sarn::find_afes();
        if (!boards) return raise(boards.error());
        Ref list(PyList_New(0));
        if (!list) return nullptr;
        for (auto& board : *boards) {
            Ref object(wrap(std::move(board)));
            if (!object || PyList_Append(list.get(), object.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// Afe is reached through afe_type_with_models, so its VX7311 and VX7310 attributes exist once the
// class is registered.
constexpr ClassEntry kClasses[] = {
    {"Afe", &afe_type_with_models}, {"Iic", &type_of<Iic>},
    {"PciDev", &type_of<PciDev>},   {"EepromVariables", &type_of<EepromVars>},
    {"VX731x", &type_of<VX731x>},   {"Video", &type_of<Video>},
    {"Xadc", &type_of<Xadc>},
};

}  // namespace

std::span<const ClassEntry> classes() { return kClasses; }

PyMethodDef& find_afes_definition() {
    // Static, since the function object made from it keeps pointing at it.
    static PyMethodDef def = {"find_afes", &find_afes_function, METH_NOARGS,
                              "find_afes()\n--\n\nFind connected VX731x AFEs, and probe for some of the subdevices."};
    return def;
}

}  // namespace sarn::python
