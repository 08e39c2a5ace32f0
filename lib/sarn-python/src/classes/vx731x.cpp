// VX731x: one board found by find_afes, with the subdevices probed on it.

#include "class_support.hpp"
#include "errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

namespace sarn::python {

template <>
const char* const Class<VX731x>::name = "VX731x";

namespace {

// The board's type and its PciDev go through wrap, while the three optional subdevices below go
// through optional_copy.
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

// The only method here that takes Access::Exclusive; get_temps and path take Access::Shared.
PyObject* board_find_subdevs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<VX731x>("VX731x.find_subdevs", args, nargs, kwnames, Access::Exclusive,
                          [](VX731x& board) -> PyObject* {
                              // A failed probe becomes a Python exception through raise, which
                              // also supplies the NULL returned; success returns None.
                              if (auto probed = board.find_subdevs(); !probed) return raise(probed.error());
                              Py_RETURN_NONE;
                          });
}

// Builds a dict of float from the map, with keys in the map's sorted order, so "LM73" comes before
// "XADC"; a board with no readable sensor gives an empty dict.
PyObject* board_get_temps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<VX731x>("VX731x.get_temps", args, nargs, kwnames, Access::Shared, [](VX731x& board) -> PyObject* {
        const auto temps = board.get_temps();
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (const auto& [key, value] : temps) {
            Ref number(PyFloat_FromDouble(value));
            // A failed float or insert returns NULL at once, and the remaining readings are left
            // out.
            if (!number || PyDict_SetItemString(dict.get(), key.c_str(), number.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

// A method, not an attribute: it gives the same path as the board's pci.path, also through
// path_object.
PyObject* board_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<VX731x>("VX731x.path", args, nargs, kwnames, Access::Shared,
                          [](VX731x& board) { return path_object(board.pci.path); });
}

PyObject* board_str(PyObject* self) {
    return shared<VX731x>(self, [](VX731x& board) {
        // Bus and device print in decimal, zero-padded to two digits: bus 3, device 0 with only an
        // XADC gives "VX7311 - PCI: 03:00 - Subdevs: [XADC]", and bus 0x1a would print as 26.
        std::vector<std::string> subdevs;
        // Subdevices appear in a fixed order: XADC, then the I2C bus name, then the video text;
        // absent ones are left out.
        if (board.xadc) subdevs.push_back("XADC");
        if (board.iic) subdevs.push_back(board.iic->i2c_name());
        if (board.video) subdevs.push_back(video_text(*board.video));
        // The text says VX7311 whatever the model; device_type tells them apart.
        return text(fmt::format("VX7311 - PCI: {:02}:{:02} - Subdevs: [{}]", unsigned{board.pci.bus}, board.pci.device,
                                fmt::join(subdevs, ", ")));
    });
}

}  // namespace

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
    // These three are methods, so Python calls them as board.get_temps() and so on, unlike the
    // getset attributes above.
    static PyMethodDef methods[] = {
        SARN_METHOD(
            "find_subdevs", board_find_subdevs,
            "find_subdevs($self)\n--\n\nLook for subdevices, and populate the ones that can be interacted with."),
        SARN_METHOD("get_temps", board_get_temps,
                    "get_temps($self)\n--\n\nRead the temperatures from all available subdevices that has a "
                    "temperature sensor"),
        SARN_METHOD("path", board_path, "path($self)\n--\n\nGet the `/sys` path of the device"),
    };
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(VX731x, ""),
        {Py_tp_getset, getset},
        {Py_tp_str, reinterpret_cast<void*>(&board_str)},
        {0, nullptr},
    };
    // The method table goes to build_type as its own argument rather than as a slot.
    return build_type<VX731x>("builtins.VX731x", slots, methods);
}

}  // namespace sarn::python
