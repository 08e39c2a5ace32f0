// Device kinds of a description, by their "kind" member.

#include "registry.hpp"

#include <stdexcept>

namespace fake_kernel {

std::shared_ptr<Device> make_v4l2_capture(const json& description);
std::shared_ptr<Device> make_i2c_bus(const json& description);
std::shared_ptr<Device> make_kmsg(const json& description);

std::shared_ptr<Device> make_device(const json& description) {
    const std::string kind = description.value("kind", "v4l2");
    if (kind == "v4l2") return make_v4l2_capture(description);
    if (kind == "i2c") return make_i2c_bus(description);
    if (kind == "kmsg") return make_kmsg(description);
    throw std::runtime_error("unknown device kind " + kind);
}

}  // namespace fake_kernel
