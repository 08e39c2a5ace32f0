/*
 * Every failure of the library is one Error: a Kind tag plus a payload variant whose alternative
 * is chosen by the factory that built it. The static factories are the only way to construct one,
 * so each Kind always arrives with the payload its factory gives it. Result<T> is std::expected
 * over Error, and fail() wraps an Error for returning from such a function.
 */
#pragma once
// The hardware access library's one error type.

#include "common/io_error.hpp"
#include "dornel/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace sarn {

// The name HailoRT gives a status, without its prefix ("Timeout", "NotFound").
std::string hailo_status_name(uint32_t status);

class Error {
public:
    enum class Kind {
        Io,
        PciError,
        Canceled,
        MissingVideo,
        Checksum,
        Other,
        Hailo,
        EepromParser,
        EepromChecksum,
        EepromUninitialized,
        EepromOther,
    };

    static Error io(common::IoError error) { return Error(Kind::Io, std::move(error)); }
    static Error io_errno(int code) { return io(common::IoError::from_errno(code)); }
    static Error io_other(std::string text) {
        return io(common::IoError::custom(common::ErrorKind::Other, std::move(text)));
    }
    // Kinds built without data, like this one, hold std::monostate as their payload.
    static Error pci() { return Error(Kind::PciError, {}); }
    static Error canceled() { return Error(Kind::Canceled, {}); }
    static Error missing_video(std::string address) { return Error(Kind::MissingVideo, std::move(address)); }
    // The video address and the whole offending frame are kept together in one payload, so a
    // caller can report both.
    static Error checksum(std::string address, std::vector<uint8_t> frame) {
        return Error(Kind::Checksum, ChecksumPayload{std::move(address), std::move(frame)});
    }
    static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
    // The raw HailoRT status number is stored as is; hailo_status_name turns such a number into
    // its short name.
    static Error hailo(uint32_t status) { return Error(Kind::Hailo, status); }
    static Error eeprom_parser() { return Error(Kind::EepromParser, {}); }
    static Error eeprom_checksum() { return Error(Kind::EepromChecksum, {}); }
    static Error eeprom_uninitialized() { return Error(Kind::EepromUninitialized, {}); }
    static Error eeprom_other(std::string text) { return Error(Kind::EepromOther, std::move(text)); }
    // The camera library's failures: Io stays Io, a cancelled wait is Canceled, a refusal is Other.
    static Error from(const dornel::Error& error);

    Kind kind() const { return kind_; }
    // Null for every Kind but Io, since only io() stores an IoError payload.
    const common::IoError* io_error() const { return std::get_if<common::IoError>(&payload_); }
    // The text of MissingVideo, Checksum (the address), Other and EepromOther.
    const std::string& text() const;
    const std::vector<uint8_t>* frame() const;
    uint32_t hailo_status() const;

    std::string display() const;
    std::string debug() const;

private:
    struct ChecksumPayload {
        std::string address;
        std::vector<uint8_t> frame;
    };
    using Payload = std::variant<std::monostate, common::IoError, std::string, ChecksumPayload, uint32_t>;
    Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Lets a Result-returning function write `return fail(Error::other(...));` for any T.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace sarn
