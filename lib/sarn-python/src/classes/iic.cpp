// Iic: the board's i2c adapter, its LM73 temperature and the sensor EEPROM behind it.

#include "class_support.hpp"
#include "eeprom_writer.hpp"
#include "errors.hpp"
#include "sarn/eeprom.hpp"

#include <climits>
#include <map>
#include <optional>
#include <string>

namespace sarn::python {

template <>
const char* const Class<Iic>::name = "Iic";

namespace {

PyObject* iic_i2c_name(PyObject* self, void*) {
    return shared<Iic>(self, [](Iic& iic) { return text(iic.i2c_name()); });
}
PyObject* iic_path(PyObject* self, void*) {
    return shared<Iic>(self, [](Iic& iic) { return path_text(iic.path); });
}

// Returns None when the board has no LM73 directory; otherwise returns the hwmon reading as a
// float, or raises the library error.
PyObject* lm73_temp(const Iic& iic) {
    if (!iic.lm73_dir) Py_RETURN_NONE;
    auto temp = read_hwmon_temp(*iic.lm73_dir);
    if (!temp) return raise(temp.error());
    return PyFloat_FromDouble(*temp);
}

PyObject* iic_read_temp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Iic>("Iic.read_temp", args, nargs, kwnames, Access::Shared, [](Iic& iic) { return lm73_temp(iic); });
}

PyObject* iic_read_eeprom_variables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Reads the EEPROM and copies its variables into a fresh dict of str to int, wrapped as an
    // EepromVariables record that a script may edit and pass to write_eeprom_variables.
    return method<Iic>("Iic.read_eeprom_variables", args, nargs, kwnames, Access::Shared, [](Iic& iic) -> PyObject* {
        auto eeprom = iic.read_eeprom();
        if (!eeprom) return raise(eeprom.error());
        Ref vars(PyDict_New());
        if (!vars) return nullptr;
        for (const auto& [name, value] : eeprom->vars) {
            Ref key(text(name));
            Ref number(PyLong_FromLong(value));
            if (!key || !number || PyDict_SetItem(vars.get(), key.get(), number.get()) < 0) return nullptr;
        }
        return wrap(EepromVars{std::move(vars)});
    });
}

PyObject* vars_name() {
    // Interned once on first call and reused for every attribute lookup.
    static PyObject* name = PyUnicode_InternFromString("vars");
    return name;
}

// The `vars` dict of the eeprom argument: any object with such an attribute will do.
Ref extract_vars(PyObject* eeprom) {
    if (!vars_name()) return {};
    Ref vars(PyObject_GetAttr(eeprom, vars_name()));
    // Returned as is on success, or when the lookup failed, in which case its AttributeError stays
    // set.
    if (!vars || PyDict_Check(vars.get())) return vars;
    Ref cause(not_a_dict(vars.get()));
    if (!cause) return {};
    // Raises a TypeError naming the argument, chained to the conversion error as its cause.
    Ref error(PyObject_CallFunction(PyExc_TypeError, "s", "argument 'eeprom': failed to extract field PyEeprom.vars"));
    if (!error) return {};
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    return {};
}

// The dict's entries, in its order, as names (str() of each key) to signed 32-bit values.
std::optional<std::map<std::string, int32_t>> variable_map(PyObject* dict) {
    // Works on a snapshot list of (key, value) pairs.
    Ref items(PyDict_Items(dict));
    if (!items) return std::nullopt;
    std::map<std::string, int32_t> vars;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        // Keys need not be strings: str() of each is used, so the key 7 becomes "7".
        Ref name(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
        if (!name) return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (!utf8) return std::nullopt;
        const long value = PyLong_AsLong(PyTuple_GET_ITEM(pair, 1));
        if (value == -1 && PyErr_Occurred()) return std::nullopt;
        // PyLong_AsLong already raised for values beyond long; this narrows further, so 3000000000
        // is refused here where long is 64 bits.
        if (value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return std::nullopt;
        }
        // Two keys with the same str(), such as 7 and "7", collide; the later one in dict order
        // wins.
        vars.insert_or_assign(std::string(utf8, static_cast<size_t>(size)), static_cast<int32_t>(value));
    }
    return vars;
}

PyObject* iic_write_eeprom_variables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* const params[] = {"eeprom"};
        PyObject* bound[1] = {nullptr};
        if (!bind_arguments("Iic.write_eeprom_variables", args, nargs, kwnames, params, bound)) return nullptr;
        // The attribute is fetched before self is checked or borrowed.
        Ref dict = extract_vars(bound[0]);
        if (!dict) return nullptr;
        // Shared borrow: the record is only read, and the device is what gets written.
        return shared<Iic>(args[0], [&](Iic& iic) -> PyObject* {
            // The whole argument is checked before the EEPROM is read, and read before it is written.
            auto vars = variable_map(dict.get());
            if (!vars) return nullptr;
            auto eeprom = iic.read_eeprom();
            if (!eeprom) return raise(eeprom.error());
            // The dict replaces the variables read back entirely, so a name missing from it is not
            // kept in what is written.
            eeprom->vars = std::move(*vars);
            if (auto written = write_eeprom(iic.i2c_name(), *eeprom); !written) return raise(written.error());
            Py_RETURN_NONE;
        });
    });
}

}  // namespace

template <>
PyTypeObject* Class<Iic>::build() {
    static PyGetSetDef getset[] = {
        {"i2c_name", &iic_i2c_name, nullptr, "", nullptr},
        {"path", &iic_path, nullptr, kSysPathDoc, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Added through make_type as bound built-ins, each taking self as its first fast-call
    // argument.
    static PyMethodDef methods[] = {
        SARN_METHOD("read_temp", iic_read_temp, "read_temp($self)\n--\n\n"),
        SARN_METHOD("read_eeprom_variables", iic_read_eeprom_variables, "read_eeprom_variables($self)\n--\n\n"),
        SARN_METHOD("write_eeprom_variables", iic_write_eeprom_variables,
                    "write_eeprom_variables($self, eeprom)\n--\n\n"),
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Iic, ""),
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    return build_type<Iic>("builtins.Iic", slots, methods);
}

}  // namespace sarn::python
