// A request target's query down to the burn's seconds, as the burn route decodes it. A number
// that parses must come back from its own decimal text.
#include "common/text.hpp"
#include "fuzz-check.hpp"
#include "service.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string target(reinterpret_cast<const char*>(data), size);
    // Both decoded texts reach log lines: valid UTF-8.
    const std::string path = vorn::request_path(target);
    FUZZ_CHECK(common::utf8_lossy(path) == path);
    const auto time = vorn::time_parameter(vorn::request_query(target));
    if (!time) return 0;
    FUZZ_CHECK(common::utf8_lossy(*time) == *time);
    const auto seconds = vorn::parse_u64(*time);
    if (!seconds) {
        FUZZ_CHECK(!seconds.error().empty());
        return 0;
    }
    const auto again = vorn::parse_u64(std::to_string(*seconds));
    FUZZ_CHECK(again && *again == *seconds);
    return 0;
}
