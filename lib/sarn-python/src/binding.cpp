/*
 * Runtime helpers behind the module's bindings: the unexpected-stop exception type, the
 * borrow-flag guard, argument binding for fast-call methods, method installation, type creation,
 * and conversion of text and paths to Python objects. Borrow pairs a counter in each instance with
 * a scope: positive for shared borrows, -1 for the one exclusive borrow. Failures follow the
 * CPython convention, with an exception set and NULL or false returned.
 */
#include "binding.hpp"

#include <cstring>
#include <string>

namespace sarn::python {

namespace {

PyObject* unexpected_stop_type() {
    // Created on first use and kept for the process; if creation fails it stays NULL and the next
    // call tries again.
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc("sarn_runtime.PanicException", "An unexpected stop inside the sarn module.",
                                         PyExc_BaseException, nullptr);
    return type;
}

}  // namespace

void raise_unexpected_stop(const char* message) {
    PyObject* type = unexpected_stop_type();
    // Creation failed and left its own exception set, which is then what the caller sees.
    if (!type) return;
    // The stop may have come after an exception was set; the stop is what the caller sees.
    PyErr_Clear();
    PyErr_SetString(type, message);
}

// Example: with flag 2 (two shared borrows), a shared borrow makes it 3, while an exclusive one
// fails; an exclusive borrow needs flag 0 and sets it to -1.
Borrow::Borrow(Py_ssize_t& flag, Access access) : access_(access) {
    if (access == Access::Shared) {
        if (flag < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return;
        }
        ++flag;
    } else {
        if (flag != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return;
        }
        flag = -1;
    }
    // Set only on success, so the destructor undoes nothing for a borrow that failed.
    flag_ = &flag;
}

Borrow::~Borrow() {
    if (!flag_) return;
    if (access_ == Access::Shared)
        --*flag_;
    else
        *flag_ = 0;
}

bool bind_arguments(const char* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<const char* const> params, std::span<PyObject*> out) {
    // Strips the offset bit CPython may set in nargs, leaving the positional count, which includes
    // self.
    nargs = PyVectorcall_NARGS(nargs);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", qualname);
        return false;
    }
    const Py_ssize_t positional = nargs - 1;
    const auto count = static_cast<Py_ssize_t>(params.size());
    if (positional > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", qualname, count,
                     count == 1 ? "" : "s", positional, positional == 1 ? "was" : "were");
        return false;
    }
    // Positional slots are filled first; nullptr marks a parameter not yet given.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < positional ? args[1 + i] : nullptr;
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < count; ++i)
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) index = i;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
            return false;
        }
        if (out[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname, params[index]);
            return false;
        }
        // Keyword values follow the positional ones in args. For params {"eeprom"} and a call
        // obj.m(eeprom=x), nargs is 1, so x sits at args[1].
        out[index] = args[nargs + k];
    }
    // Every parameter is required; none has a default.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", qualname, params[i]);
            return false;
        }
    }
    return true;
}

bool add_methods(PyTypeObject* type, std::span<PyMethodDef> methods) {
    for (PyMethodDef& def : methods) {
        Ref function(PyCFunction_NewEx(&def, nullptr, nullptr));
        if (!function) return false;
        // Wrapping in an instance method makes attribute access through an instance bind self, as
        // a Python function would.
        Ref bound(PyInstanceMethod_New(function.get()));
        if (!bound || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def.ml_name, bound.get()) < 0)
            return false;
    }
    return true;
}

PyTypeObject* make_type(PyType_Spec& spec, std::span<PyMethodDef> methods) {
    Ref type(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    if (!add_methods(t, methods)) return nullptr;
    // Kept for the life of the process.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

PyObject* text(std::string_view utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

PyObject* path_text(const std::filesystem::path& path) { return text(path.native()); }

PyObject* path_object(const std::filesystem::path& path) {
    static PyObject* path_class = nullptr;
    if (!path_class) {
        Ref pathlib(PyImport_ImportModule("pathlib"));
        if (!pathlib) return nullptr;
        path_class = PyObject_GetAttrString(pathlib.get(), "Path");
        if (!path_class) return nullptr;
    }
    const std::string& bytes = path.native();
    // The path's raw bytes are decoded with the filesystem encoding, so a name that is not valid
    // UTF-8 still reaches pathlib.Path.
    Ref decoded(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!decoded) return nullptr;
    return PyObject_CallOneArg(path_class, decoded.get());
}

}  // namespace sarn::python
