// The sensor EEPROM image: the checks of a fetched image, then the body decoder on the bytes
// as they are (the CRC would keep almost every input away from it). A record that decodes is
// written again by the writer and must read back the same, and its JSON form must parse back
// to the same value.
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "eeprom_writer.hpp"
#include "fuzz-check.hpp"
#include "sarn/eeprom.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)sarn::Eeprom::from_bytes(std::span(data, size));

    std::array<uint8_t, sarn::kEepromSize> image{};
    std::copy_n(data, std::min(size, image.size()), image.begin());
    const auto eeprom = sarn::decode_eeprom_body(image);
    if (!eeprom) return 0;

    const nlohmann::json json = eeprom->to_json();
    FUZZ_CHECK(nlohmann::json::parse(common::to_json_text(json)) == json);

    const auto written = sarn::build_eeprom_image(*eeprom);
    if (!written) return 0;  // a date that grew past its field when made valid UTF-8
    const auto again = sarn::Eeprom::from_bytes(*written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->product == eeprom->product && again->vars == eeprom->vars && again->extra == eeprom->extra);
    return 0;
}
