#pragma once
// Our JSON text writer for nlohmann::json values (the default, std::map-backed type).
// Compact; object members in ascending byte order of their keys; strings valid UTF-8 with
// the required escapes only; doubles in the shortest digits that read back as the same
// value, laid out in one fixed form (see format_json_double); non-finite numbers as null.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace common {

std::string to_json_text(const nlohmann::json& value);
void append_json_text(std::string& out, const nlohmann::json& value);

// Shortest round-trip digits; plain notation for magnitudes in [1e-5, 1e16), an integral
// value keeping ".0" (5.0, 1000000000000000.0, 0.00001); exponent form outside it with no
// "+" and no leading zero (1e16, 3e-6, 1.5e300); zero as 0.0 or -0.0; NaN and infinities
// as null.
std::string format_json_double(double value);

// A JSON string literal with its quotes; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace common
