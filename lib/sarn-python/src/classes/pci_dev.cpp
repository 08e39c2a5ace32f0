// PciDev: a board's PCI address and sysfs path.

#include "class_support.hpp"

namespace sarn::python {

template <>
const char* const Class<PciDev>::name = "PciDev";

namespace {

// One getter serves domain, bus, device and function: the pointer-to-member template argument
// picks the field, and its value is handed to PyLong_FromUnsignedLong.
template <auto Field>
PyObject* pci_number(PyObject* self, void*) {
    return shared<PciDev>(self, [](PciDev& pci) { return PyLong_FromUnsignedLong(pci.*Field); });
}
// Goes through path_object, while Video.path goes through path_text.
PyObject* pci_path(PyObject* self, void*) {
    return shared<PciDev>(self, [](PciDev& pci) { return path_object(pci.path); });
}
PyObject* pci_str(PyObject* self) {
    return shared<PciDev>(self, [](PciDev& pci) { return text(pci.address()); });
}

}  // namespace

template <>
PyTypeObject* Class<PciDev>::build() {
    // All five attributes are read-only: each setter is nullptr, and the all-null entry ends the
    // table.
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
    // No method table is passed, so PciDev has only attributes and str().
    return build_type<PciDev>("builtins.PciDev", slots);
}

}  // namespace sarn::python
