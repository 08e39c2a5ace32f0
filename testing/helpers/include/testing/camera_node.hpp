#pragma once
// Fake-kernel descriptions of a board's camera node (see testing/fake-kernel/include/fake_kernel.md).

#include <linux/videodev2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace test_helpers {

inline constexpr uint32_t kSensorTypeId = 0x9f0904;

// The sensor's "Sensor Type" string control, as the camera driver describes it.
inline nlohmann::json sensor_type_control(const std::string& sensor, uint32_t extra_flags = 0) {
    return {{"id", kSensorTypeId},   {"type", V4L2_CTRL_TYPE_STRING},
            {"name", "Sensor Type"}, {"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD | extra_flags},
            {"elem_size", 32},       {"max", 31},
            {"payload", sensor}};
}

// A V4L2 capture node; only what is set appears in the description, controls in the order added.
class CameraNode {
public:
    explicit CameraNode(std::string path) : node_{{"path", std::move(path)}} {}

    CameraNode& formats(nlohmann::json formats) {
        node_["formats"] = std::move(formats);
        return *this;
    }
    CameraNode& buffers(unsigned max, unsigned length) {
        node_["buffers"] = {{"max", max}, {"length", length}};
        return *this;
    }
    CameraNode& frames(nlohmann::json frames) {
        node_["frames"] = std::move(frames);
        return *this;
    }
    CameraNode& control(nlohmann::json control) {
        node_["controls"].push_back(std::move(control));
        return *this;
    }
    CameraNode& controls(const nlohmann::json& controls) {
        for (const auto& c : controls) control(c);
        return *this;
    }
    CameraNode& sensor_type(const std::string& sensor, uint32_t extra_flags = 0) {
        return control(sensor_type_control(sensor, extra_flags));
    }

    const nlohmann::json& json() const& { return node_; }
    operator nlohmann::json() const { return node_; }

private:
    nlohmann::json node_;
};

// The board camera of the black-box runs: a sensor the burn does not know, so that its frames
// (one every 3.3 ms) are only counted.
inline CameraNode counted_frames_camera(const std::string& path) {
    return std::move(CameraNode(path)
                         .buffers(5, 4096)
                         .frames({{"period_us", 3333}, {"size", 4096}, {"fill", 7}})
                         .sensor_type("IMX290 Mono"));
}

}  // namespace test_helpers
