// One reply of the embedded controller, as query_ec decodes it. Every reading found is written
// again as a line of its own and must read back as the same name and value.
#include "common/text.hpp"
#include "fuzz-check.hpp"
#include "sarn/ec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reply buffer's size: the controller never hands over more.
    const std::string reply = common::utf8_lossy(std::span(data, std::min<size_t>(size, 512)));
    sarn::EcValues values;
    sarn::parse_ec_reply(reply, values);
    for (const auto& [name, value] : values) {
        sarn::EcValues again;
        sarn::parse_ec_reply(name + " : " + std::to_string(value) + " mV\r\n", again);
        FUZZ_CHECK(again.size() == 1 && again.begin()->first == name && again.begin()->second == value);
    }
    return 0;
}
