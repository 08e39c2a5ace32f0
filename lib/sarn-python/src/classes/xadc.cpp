// Xadc: the FPGA's XADC, present or not; it has no attributes of its own.

#include "class_support.hpp"

namespace sarn::python {

template <>
const char* const Class<Xadc>::name = "Xadc";

template <>
PyTypeObject* Class<Xadc>::build() {
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Xadc, "XADC device for the FPGA, used to get the FPGA temperature"),
        {0, nullptr},
    };
    return build_type<Xadc>("builtins.Xadc", slots);
}

}  // namespace sarn::python
