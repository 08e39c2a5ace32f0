// One /dev/kmsg record as the kernel-log reader decodes it. A record that parses is written
// again in the kernel's form and must parse to the same fields.
#include "common/text.hpp"
#include "fuzz-check.hpp"
#include "sarn/dmesg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader's buffer: the kernel's largest record.
    const std::string record = common::utf8_lossy(std::span(data, std::min<size_t>(size, 8192)));
    const auto parsed = sarn::Dmesg::parse(record);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().debug().empty());
        return 0;
    }
    FUZZ_CHECK(parsed->message.find('\n') == std::string::npos);
    (void)parsed->debug();
    (void)sarn::is_unexpected_dmesg(*parsed);
    const auto again = sarn::Dmesg::parse(
        fmt::format("{},{},{},-;{}\n", parsed->prioity, parsed->sequence, parsed->time, parsed->message));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->prioity == parsed->prioity && again->sequence == parsed->sequence &&
               again->time == parsed->time && again->message == parsed->message);
    return 0;
}
