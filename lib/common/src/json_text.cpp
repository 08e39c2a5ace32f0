/*
 * Writes nlohmann::json values as compact JSON text with its own rules: every string and key comes
 * out as valid UTF-8, doubles use a fixed shortest decimal layout, and non-finite numbers become
 * null. append_json_text walks the value recursively, sending objects to append_object, strings to
 * append_json_string and floats to format_json_double; append_escaped does the escaping for keys
 * and strings alike and expects text that is already valid UTF-8.
 */
#include "common/json_text.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace common {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Valid exactly when lossy decoding changes nothing; the ASCII check skips the decode and its
// allocation in the common case.
bool valid_utf8(std::string_view text) { return is_ascii(text) || utf8_lossy(text) == text; }

void append_escaped(std::string& out, std::string_view valid) {
    constexpr char kHex[] = "0123456789abcdef";
    for (char c : valid) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
}

// Keys are compared as they are written: a key with invalid UTF-8 can sort elsewhere once
// its bad bytes become U+FFFD.
void append_object(std::string& out, const nlohmann::json::object_t& object) {
    // nlohmann's default object type is a std::map, so in the plain case members come out in the
    // byte order of their keys.
    const bool plain = std::all_of(object.begin(), object.end(), [](const auto& m) { return valid_utf8(m.first); });
    out += '{';
    bool first = true;
    auto member = [&](std::string_view key, const nlohmann::json& value) {
        if (!first) out += ',';
        first = false;
        out += '"';
        append_escaped(out, key);
        out += "\":";
        append_json_text(out, value);
    };
    if (plain) {
        for (const auto& [key, value] : object) member(key, value);
    } else {
        std::vector<std::pair<std::string, const nlohmann::json*>> members;
        members.reserve(object.size());
        // Keys are converted before sorting so the output stays ordered; two different invalid
        // keys can become the same text, and both members are then written, in their map order
        // because the sort is stable.
        for (const auto& [key, value] : object) members.emplace_back(utf8_lossy(key), &value);
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, value] : members) member(key, *value);
    }
    out += '}';
}

template <typename Int>
void append_integer(std::string& out, Int value) {
    // 24 characters hold any 64-bit integer, at most 20 digits plus a sign; to_chars writes no
    // terminator, so the returned end pointer bounds the append.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    if (is_ascii(text))
        append_escaped(out, text);
    else
        append_escaped(out, utf8_lossy(text));
    out += '"';
}

std::string format_json_double(double value) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) return "null";
    // Zero is handled here because the path below would lose its sign: fabs drops it and value < 0
    // is false for -0.0.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Scientific shortest form, "d.ddde-XX": split into the significant digits and the
    // decimal exponent of the first one, then lay them out ourselves.
    char buffer[40];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
    const std::string_view text(buffer, end - buffer);
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    // atoi accepts the sign in the exponent, so "e+03" gives 3 and "e-04" gives -4.
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    std::string out = value < 0 ? "-" : "";
    // Decimal exponents from -5 to 15 are written as plain decimals, all others in scientific
    // form.
    if (exponent >= -5 && exponent < 16) {
        if (exponent >= 0) {
            // whole counts the digits before the point: 1234.5 has digits "12345" and exponent 3,
            // so whole is 4 and the result is "1234.5"; 100 has digits "1", padded with zeros to
            // "100.0".
            const auto whole = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        } else {
            // For 0.00012 the exponent -4 gives "0.", then three zeros, then the digits "12".
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        // For 1e16 this gives "1e16" and for 1.5e-7 "1.5e-7": no plus sign, no exponent padding
        // and no ".0" after a single digit.
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        append_integer(out, exponent);
    }
    return out;
}

void append_json_text(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::object: append_object(out, value.get_ref<const nlohmann::json::object_t&>()); break;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_json_text(out, item);
            }
            out += ']';
            break;
        }
        case Type::string: append_json_string(out, value.get_ref<const std::string&>()); break;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Type::number_integer: append_integer(out, value.get<std::int64_t>()); break;
        case Type::number_unsigned: append_integer(out, value.get<std::uint64_t>()); break;
        case Type::number_float: out += format_json_double(value.get<double>()); break;
        case Type::binary: {
            // Not produced by our code; written as the list of its bytes.
            out += '[';
            bool first = true;
            for (auto byte : value.get_binary()) {
                if (!first) out += ',';
                first = false;
                append_integer(out, static_cast<unsigned>(byte));
            }
            out += ']';
            break;
        }
        // A discarded value, left by a parse callback, is written as null like null itself.
        case Type::null:
        case Type::discarded: out += "null"; break;
    }
}

std::string to_json_text(const nlohmann::json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

}  // namespace common
