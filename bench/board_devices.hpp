#pragma once
// The fake kernel's devices of one sensor board, for the benchmarks that run the service over
// fixture boards: the camera with its sensor-type control, and the EEPROM on its i2c bus.

#include "eeprom_image.hpp"

#include <linux/videodev2.h>
#include <nlohmann/json.hpp>

#include <string>

namespace bench {

// `camera` holds the camera's other keys: its formats, or the buffers and frames it streams.
inline nlohmann::json board_devices(const std::string& video, const std::string& i2c, const std::string& sensor,
                                    nlohmann::json camera) {
    camera["path"] = video;
    camera["controls"] = {{{"id", 0x9f0904},
                           {"type", V4L2_CTRL_TYPE_STRING},
                           {"name", "Sensor Type"},
                           {"flags", V4L2_CTRL_FLAG_HAS_PAYLOAD},
                           {"elem_size", 32},
                           {"max", 31},
                           {"payload", sensor}}};
    return nlohmann::json::array(
        {std::move(camera),
         {{"kind", "i2c"},
          {"path", i2c},
          {"chips", {{"0x51", {{"image_hex", fixtures::to_hex(fixtures::eeprom_image(1, "SBCCDR1", {3, 1}))}}}}}}});
}

}  // namespace bench
