#pragma once
// The small layer between CPython and the module's classes: owned references, instances that
// hold a C++ record behind a borrow flag, the guard that keeps C++ exceptions out of the
// interpreter, and argument checks.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <filesystem>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace sarn::python {

// A strong reference, released when dropped.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    static Ref borrowed(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    void reset(PyObject* owned = nullptr) { Py_XDECREF(std::exchange(p_, owned)); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Sets the exception for an unexpected stop (a BaseException, not an Exception).
void raise_unexpected_stop(const char* message);

// Runs `body`; a C++ exception that escapes it becomes the unexpected-stop exception and the
// call returns `failed`.
template <typename R, typename F>
R guarded(R failed, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        raise_unexpected_stop(e.what());
    } catch (...) {
        raise_unexpected_stop("unexpected stop");
    }
    return failed;
}

// Layout of every instance: header, borrow flag, then the record.
template <typename T>
struct Instance {
    PyObject_HEAD Py_ssize_t borrow;  // number of shared borrows, or -1 for the one exclusive borrow
    alignas(T) unsigned char storage[sizeof(T)];

    T& record() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Per record type: the class name and how its type object is built. Specialised in the class's
// own file under classes/.
template <typename T>
struct Class {
    static const char* const name;
    static PyTypeObject* build();
};

// The type object of T, built on first use; NULL with an exception set if building failed.
template <typename T>
PyTypeObject* type_of() {
    static PyTypeObject* type = nullptr;
    if (!type) type = Class<T>::build();
    return type;
}

// A new instance owning `record`; NULL (and the record dropped) when allocation fails.
template <typename T>
PyObject* wrap(T record) {
    PyTypeObject* type = type_of<T>();
    if (!type) return nullptr;
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    instance->borrow = 0;
    new (instance->storage) T(std::move(record));
    return object;
}

template <typename T>
void dealloc(PyObject* object) {
    reinterpret_cast<Instance<T>*>(object)->record().~T();
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// tp_new of every class: objects are made by the module only.
template <typename T>
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", Class<T>::name);
    return nullptr;
}

// `self` as an instance of T, or NULL with the conversion TypeError set.
template <typename T>
Instance<T>* instance_of(PyObject* self) {
    PyTypeObject* type = type_of<T>();
    if (!type) return nullptr;
    if (!PyObject_TypeCheck(self, type)) {
        Ref name(PyType_GetName(Py_TYPE(self)));
        if (name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), Class<T>::name);
        return nullptr;
    }
    return reinterpret_cast<Instance<T>*>(self);
}

enum class Access { Shared, Exclusive };

// Holds a borrow of an instance's record for the length of one call.
class Borrow {
public:
    Borrow(Py_ssize_t& flag, Access access);
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    // False, with the RuntimeError set, when the record was already borrowed incompatibly.
    explicit operator bool() const { return flag_ != nullptr; }

private:
    Py_ssize_t* flag_ = nullptr;
    Access access_;
};

// Runs `body(record)` for a slot, getter or setter of T: guard, self check and borrow.
template <typename T, typename R, typename F>
R with_record(PyObject* self, Access access, R failed, F&& body) noexcept {
    return guarded(failed, [&]() -> R {
        Instance<T>* instance = instance_of<T>(self);
        if (!instance) return failed;
        Borrow borrow(instance->borrow, access);
        if (!borrow) return failed;
        return body(instance->record());
    });
}

// Binds the arguments of a method called with CPython's fast calling convention (self first,
// then `params`, by position or keyword) into `out`. False with the TypeError set otherwise.
bool bind_arguments(const char* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<const char* const> params, std::span<PyObject*> out);

// A method of T without arguments: binding, guard, self check, borrow, body.
template <typename T, typename F>
PyObject* method(const char* qualname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Access access,
                 F&& body) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (!bind_arguments(qualname, args, nargs, kwnames, {}, {})) return nullptr;
        return with_record<T>(args[0], access, static_cast<PyObject*>(nullptr), body);
    });
}

// Adds the methods to a type: each a built-in function that takes self as its first argument,
// bound on access through an instance, so a call through the class reaches the self check.
bool add_methods(PyTypeObject* type, std::span<PyMethodDef> methods);

// A type from its spec ("builtins.<name>"), with the given methods added.
PyTypeObject* make_type(PyType_Spec& spec, std::span<PyMethodDef> methods);

// Conversions of results.
PyObject* text(std::string_view utf8);  // invalid bytes become U+FFFD
PyObject* path_text(const std::filesystem::path& path);
PyObject* path_object(const std::filesystem::path& path);  // pathlib.Path from the path's bytes

}  // namespace sarn::python
