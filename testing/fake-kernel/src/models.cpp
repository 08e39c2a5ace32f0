// Device kinds of a description, by their "kind" member.

#include "registry.hpp"

#include <stdexcept>

namespace fake_kernel {

std::shared_ptr<Device> make_v4l2_capture(const json& description);
std::shared_ptr<Device> make_i2c_bus(const json& description);
std::shared_ptr<Device> make_kmsg(const json& description);
std::vector<std::shared_ptr<Device>> make_xform(const json& description);

namespace {
std::vector<std::shared_ptr<Device>> make_of_kind(const std::string& kind, const json& description) {
    if (kind == "v4l2") return {make_v4l2_capture(description)};
    if (kind == "i2c") return {make_i2c_bus(description)};
    if (kind == "kmsg") return {make_kmsg(description)};
    if (kind == "xform") return make_xform(description);
    throw std::runtime_error("unknown device kind " + kind);
}

// The numbers the kernel gives each kind's nodes; /dev/kmsg has a fixed minor too.
DeviceNumber kernel_number(const std::string& kind) {
    if (kind == "i2c") return {89, std::nullopt};
    if (kind == "kmsg") return {1, 11};
    return {81, std::nullopt};
}
}  // namespace

std::vector<std::shared_ptr<Device>> make_devices(const json& description) {
    const std::string kind = description.value("kind", "v4l2");
    auto made = make_of_kind(kind, description);
    std::vector<std::string> group;
    for (const auto& dev : made) group.push_back(dev->path());
    for (const auto& dev : made) {
        dev->group = group;
        dev->node_number = kernel_number(kind);
        if (description.contains("major")) dev->node_number.major = description.at("major").get<unsigned>();
    }
    // A described minor is the first node's; the others get free ones.
    if (description.contains("minor")) made.front()->node_number.minor = description.at("minor").get<unsigned>();
    return made;
}

}  // namespace fake_kernel
