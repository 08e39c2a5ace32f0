#include "classes.hpp"

#include "eeprom_writer.hpp"
#include "errors.hpp"
#include "sarn/base.hpp"
#include "sarn/eeprom.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <climits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace sarn::python {

// The record of an EepromVariables object: the dict a script edits.
struct EepromVars {
    Ref vars;
};

template <typename T>
constexpr int basic_size = static_cast<int>(sizeof(Instance<T>));

#define SARN_CLASS(Record, Name)                    \
    template <>                                     \
    const char* const Class<Record>::name = Name;   \
    template <>                                     \
    PyTypeObject* Class<Record>::build();

SARN_CLASS(Afe, "Afe")
SARN_CLASS(Iic, "Iic")
SARN_CLASS(PciDev, "PciDev")
SARN_CLASS(EepromVars, "EepromVariables")
SARN_CLASS(VX731x, "VX731x")
SARN_CLASS(Video, "Video")
SARN_CLASS(Xadc, "Xadc")

namespace {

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

std::string join(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, ", ")); }

std::string video_text(const Video& video) {
    return "Video device: " + join(video.video_devs) + " - Sub devices: " + join(video.video_subdevs);
}

const std::string& first_video_dev(const Video& video) {
    if (video.video_devs.empty()) throw std::logic_error("video record without a video device");
    return video.video_devs.front();
}

PyObject* list_of(const std::vector<std::string>& names) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& name : names) {
        Ref item(text(name));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

constexpr const char* kSysPathDoc = "Get the `/sys` path of the device";

// ---- Afe

PyObject* afe_str(PyObject* self) {
    return shared<Afe>(self, [](Afe& afe) { return text(afe_name(afe)); });
}
PyObject* afe_repr(PyObject* self) {
    return shared<Afe>(self, [](Afe& afe) { return text("Afe." + std::string(afe_name(afe))); });
}
PyObject* afe_int(PyObject* self) {
    return shared<Afe>(self, [](Afe& afe) { return PyLong_FromLong(static_cast<long>(afe)); });
}

// ---- PciDev

template <auto Field>
PyObject* pci_number(PyObject* self, void*) {
    return shared<PciDev>(self, [](PciDev& pci) { return PyLong_FromUnsignedLong(pci.*Field); });
}
PyObject* pci_path(PyObject* self, void*) {
    return shared<PciDev>(self, [](PciDev& pci) { return path_object(pci.path); });
}
PyObject* pci_str(PyObject* self) {
    return shared<PciDev>(self, [](PciDev& pci) { return text(pci.address()); });
}

// ---- Iic

PyObject* iic_i2c_name(PyObject* self, void*) {
    return shared<Iic>(self, [](Iic& iic) { return text(iic.i2c_name()); });
}
PyObject* iic_path(PyObject* self, void*) {
    return shared<Iic>(self, [](Iic& iic) { return path_text(iic.path); });
}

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
    static PyObject* name = PyUnicode_InternFromString("vars");
    return name;
}

// A TypeError "'<type>' object cannot be converted to 'PyDict'", as an exception object.
PyObject* not_a_dict(PyObject* value) {
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    if (!type_name) return nullptr;
    Ref message(PyUnicode_FromFormat("'%U' object cannot be converted to 'PyDict'", type_name.get()));
    if (!message) return nullptr;
    return PyObject_CallOneArg(PyExc_TypeError, message.get());
}

// The `vars` dict of the eeprom argument: any object with such an attribute will do.
Ref extract_vars(PyObject* eeprom) {
    if (!vars_name()) return {};
    Ref vars(PyObject_GetAttr(eeprom, vars_name()));
    if (!vars || PyDict_Check(vars.get())) return vars;
    Ref cause(not_a_dict(vars.get()));
    if (!cause) return {};
    Ref error(PyObject_CallFunction(PyExc_TypeError, "s", "argument 'eeprom': failed to extract field PyEeprom.vars"));
    if (!error) return {};
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    return {};
}

// The dict's entries, in its order, as names (str() of each key) to signed 32-bit values.
std::optional<std::map<std::string, int32_t>> variable_map(PyObject* dict) {
    Ref items(PyDict_Items(dict));
    if (!items) return std::nullopt;
    std::map<std::string, int32_t> vars;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        Ref name(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
        if (!name) return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (!utf8) return std::nullopt;
        const long value = PyLong_AsLong(PyTuple_GET_ITEM(pair, 1));
        if (value == -1 && PyErr_Occurred()) return std::nullopt;
        if (value < INT32_MIN || value > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return std::nullopt;
        }
        vars.insert_or_assign(std::string(utf8, static_cast<size_t>(size)), static_cast<int32_t>(value));
    }
    return vars;
}

PyObject* iic_write_eeprom_variables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* const params[] = {"eeprom"};
        PyObject* bound[1] = {nullptr};
        if (!bind_arguments("Iic.write_eeprom_variables", args, nargs, kwnames, params, bound)) return nullptr;
        Ref dict = extract_vars(bound[0]);
        if (!dict) return nullptr;
        return shared<Iic>(args[0], [&](Iic& iic) -> PyObject* {
            // The whole argument is checked before the EEPROM is read, and read before it is written.
            auto vars = variable_map(dict.get());
            if (!vars) return nullptr;
            auto eeprom = iic.read_eeprom();
            if (!eeprom) return raise(eeprom.error());
            eeprom->vars = std::move(*vars);
            if (auto written = write_eeprom(iic.i2c_name(), *eeprom); !written) return raise(written.error());
            Py_RETURN_NONE;
        });
    });
}

// ---- EepromVariables

PyObject* vars_get(PyObject* self, void*) {
    return shared<EepromVars>(self, [](EepromVars& record) { return Py_NewRef(record.vars.get()); });
}

int vars_set(PyObject* self, PyObject* value, void*) {
    return with_record<EepromVars>(self, Access::Exclusive, -1, [&](EepromVars& record) {
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        if (!PyDict_Check(value)) {
            Ref cause(not_a_dict(value));
            if (cause) {
                Ref message(PyObject_Str(cause.get()));
                if (message) PyErr_Format(PyExc_TypeError, "argument 'vars': %U", message.get());
            }
            return -1;
        }
        record.vars = Ref::borrowed(value);
        return 0;
    });
}

// ---- VX731x

PyObject* board_device_type(PyObject* self, void*) {
    return shared<VX731x>(self, [](VX731x& board) { return wrap(board.device_type); });
}
PyObject* board_pci(PyObject* self, void*) {
    return shared<VX731x>(self, [](VX731x& board) { return wrap(board.pci); });
}
PyObject* board_xadc(PyObject* self, void*) {
    return shared<VX731x>(self, [](VX731x& board) { return optional_copy(board.xadc); });
}
PyObject* board_iic(PyObject* self, void*) {
    return shared<VX731x>(self, [](VX731x& board) { return optional_copy(board.iic); });
}
PyObject* board_video(PyObject* self, void*) {
    return shared<VX731x>(self, [](VX731x& board) { return optional_copy(board.video); });
}

PyObject* board_find_subdevs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<VX731x>("VX731x.find_subdevs", args, nargs, kwnames, Access::Exclusive, [](VX731x& board) -> PyObject* {
        if (auto probed = board.find_subdevs(); !probed) return raise(probed.error());
        Py_RETURN_NONE;
    });
}

PyObject* board_get_temps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<VX731x>("VX731x.get_temps", args, nargs, kwnames, Access::Shared, [](VX731x& board) -> PyObject* {
        const auto temps = board.get_temps();
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, value] : temps) {
            Ref number(PyFloat_FromDouble(value));
            if (!number || PyDict_SetItemString(dict.get(), key.c_str(), number.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

PyObject* board_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<VX731x>("VX731x.path", args, nargs, kwnames, Access::Shared,
                          [](VX731x& board) { return path_object(board.pci.path); });
}

PyObject* board_str(PyObject* self) {
    return shared<VX731x>(self, [](VX731x& board) {
        std::vector<std::string> subdevs;
        if (board.xadc) subdevs.push_back("XADC");
        if (board.iic) subdevs.push_back(board.iic->i2c_name());
        if (board.video) subdevs.push_back(video_text(*board.video));
        // The text says VX7311 whatever the model; device_type tells them apart.
        return text(fmt::format("VX7311 - PCI: {:02}:{:02} - Subdevs: [{}]", unsigned{board.pci.bus},
                                board.pci.device, fmt::join(subdevs, ", ")));
    });
}

// ---- Video

PyObject* video_path(PyObject* self, void*) {
    return shared<Video>(self, [](Video& video) { return path_text(video.path); });
}
PyObject* video_dev(PyObject* self, void*) {
    return shared<Video>(self, [](Video& video) { return text(first_video_dev(video)); });
}
PyObject* video_subdevs(PyObject* self, void*) {
    return shared<Video>(self, [](Video& video) { return list_of(video.video_subdevs); });
}
PyObject* video_str(PyObject* self) {
    return shared<Video>(self, [](Video& video) { return text(video_text(video)); });
}

// ---- module function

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

#define SARN_COMMON_SLOTS(Record, doc)                                                   \
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Record>)},                          \
        {Py_tp_new, reinterpret_cast<void*>(&refuse_construction<Record>)},              \
        {Py_tp_doc, const_cast<char*>(doc)}

#define SARN_METHOD(name, function, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_FASTCALL | METH_KEYWORDS, doc}

template <typename T>
PyTypeObject* build_type(const char* full_name, PyType_Slot* slots, std::span<PyMethodDef> methods = {}) {
    static PyType_Spec spec;
    spec = {full_name, basic_size<T>, 0, Py_TPFLAGS_DEFAULT, slots};
    return make_type(spec, methods);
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

template <>
PyTypeObject* Class<PciDev>::build() {
    static PyGetSetDef getset[] = {
        {"domain", &pci_number<&PciDev::domain>, nullptr, "", nullptr},
        {"bus", &pci_number<&PciDev::bus>, nullptr, "", nullptr},
        {"device", &pci_number<&PciDev::device>, nullptr, "", nullptr},
        {"function", &pci_number<&PciDev::function>, nullptr, "", nullptr},
        {"path", &pci_path, nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(PciDev, ""),
        {Py_tp_getset, getset},
        {Py_tp_str, reinterpret_cast<void*>(&pci_str)},
        {0, nullptr},
    };
    return build_type<PciDev>("builtins.PciDev", slots);
}

template <>
PyTypeObject* Class<Iic>::build() {
    static PyGetSetDef getset[] = {
        {"i2c_name", &iic_i2c_name, nullptr, "", nullptr},
        {"path", &iic_path, nullptr, kSysPathDoc, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMethodDef methods[] = {
        SARN_METHOD("read_temp", iic_read_temp, "read_temp($self)\n--\n\n"),
        SARN_METHOD("read_eeprom_variables", iic_read_eeprom_variables, "read_eeprom_variables($self)\n--\n\n"),
        SARN_METHOD("write_eeprom_variables", iic_write_eeprom_variables, "write_eeprom_variables($self, eeprom)\n--\n\n"),
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Iic, ""),
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    return build_type<Iic>("builtins.Iic", slots, methods);
}

template <>
PyTypeObject* Class<EepromVars>::build() {
    static PyGetSetDef getset[] = {
        {"vars", &vars_get, &vars_set, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(EepromVars,
                          "Python version of the Eeprom struct, with the variable map swapped for a PyDict, the reason to\n"
                          "do this is so that it is possible to alter the variables without having to pull them into a\n"
                          "separate variable. (e.g. `eeprom.vars[\"BLACK_LEVEL\"] = 12`)."),
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    return build_type<EepromVars>("builtins.EepromVariables", slots);
}

template <>
PyTypeObject* Class<VX731x>::build() {
    static PyGetSetDef getset[] = {
        {"device_type", &board_device_type, nullptr, "", nullptr},
        {"pci", &board_pci, nullptr, "", nullptr},
        {"xadc", &board_xadc, nullptr, "", nullptr},
        {"iic", &board_iic, nullptr, "", nullptr},
        {"video", &board_video, nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMethodDef methods[] = {
        SARN_METHOD("find_subdevs", board_find_subdevs,
                    "find_subdevs($self)\n--\n\nLook for subdevices, and populate the ones that can be interacted with."),
        SARN_METHOD("get_temps", board_get_temps,
                    "get_temps($self)\n--\n\nRead the temperatures from all available subdevices that has a temperature sensor"),
        SARN_METHOD("path", board_path, "path($self)\n--\n\nGet the `/sys` path of the device"),
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(VX731x, ""),
        {Py_tp_getset, getset},
        {Py_tp_str, reinterpret_cast<void*>(&board_str)},
        {0, nullptr},
    };
    return build_type<VX731x>("builtins.VX731x", slots, methods);
}

template <>
PyTypeObject* Class<Video>::build() {
    static PyGetSetDef getset[] = {
        {"path", &video_path, nullptr, kSysPathDoc, nullptr},
        {"video_dev", &video_dev, nullptr, "", nullptr},
        {"video_subdevs", &video_subdevs, nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Video,
                          "Representation for AXI matrix packer subdevice, which lists all the V4L2 devices."),
        {Py_tp_getset, getset},
        {Py_tp_str, reinterpret_cast<void*>(&video_str)},
        {0, nullptr},
    };
    return build_type<Video>("builtins.Video", slots);
}

template <>
PyTypeObject* Class<Xadc>::build() {
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Xadc, "XADC device for the FPGA, used to get the FPGA temperature"),
        {0, nullptr},
    };
    return build_type<Xadc>("builtins.Xadc", slots);
}

namespace {

// The class attributes VX7311 and VX7310, made once after the type exists (wrap() needs it),
// so every read of one gives the same object.
PyTypeObject* afe_type_with_models() {
    static bool done = false;
    PyTypeObject* type = type_of<Afe>();
    if (!type || done) return type;
    for (auto [name, model] : {std::pair{"VX7311", Afe::VX7311}, std::pair{"VX7310", Afe::VX7310}}) {
        Ref object(wrap(model));
        if (!object || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, object.get()) < 0) return nullptr;
    }
    done = true;
    return type;
}

constexpr ClassEntry kClasses[] = {
    {"Afe", &afe_type_with_models},
    {"Iic", &type_of<Iic>},
    {"PciDev", &type_of<PciDev>},
    {"EepromVariables", &type_of<EepromVars>},
    {"VX731x", &type_of<VX731x>},
    {"Video", &type_of<Video>},
    {"Xadc", &type_of<Xadc>},
};

}  // namespace

std::span<const ClassEntry> classes() { return kClasses; }

PyMethodDef& find_afes_definition() {
    static PyMethodDef def = {
        "find_afes", &find_afes_function, METH_NOARGS,
        "find_afes()\n--\n\nFind connected VX731x AFEs, and probe for some of the subdevices."};
    return def;
}

}  // namespace sarn::python
