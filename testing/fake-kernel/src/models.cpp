// Device kinds of a description, by their "kind" member.

#include "registry.hpp"

#include <stdexcept>

namespace fake_kernel {

std::shared_ptr<Device> make_v4l2_capture(const json& description);
std::shared_ptr<Device> make_i2c_bus(const json& description);
std::shared_ptr<Device> make_kmsg(const json& description);

namespace {
std::shared_ptr<Device> make_of_kind(const std::string& kind, const json& description) {
    if (kind == "v4l2") return make_v4l2_capture(description);
    if (kind == "i2c") return make_i2c_bus(description);
    if (kind == "kmsg") return make_kmsg(description);
    throw std::runtime_error("unknown device kind " + kind);
}

// The numbers the kernel gives each kind's nodes; /dev/kmsg has a fixed minor too.
DeviceNumber kernel_number(const std::string& kind) {
    if (kind == "i2c") return {89, std::nullopt};
    if (kind == "kmsg") return {1, 11};
    return {81, std::nullopt};
}
}  // namespace

std::shared_ptr<Device> make_device(const json& description) {
    const std::string kind = description.value("kind", "v4l2");
    auto dev = make_of_kind(kind, description);
    dev->node_number = kernel_number(kind);
    if (description.contains("major")) dev->node_number.major = description.at("major").get<unsigned>();
    if (description.contains("minor")) dev->node_number.minor = description.at("minor").get<unsigned>();
    return dev;
}

}  // namespace fake_kernel
