/*
 * Maps each Status to a fixed English message, falls back to a numbered text for any value the
 * switch does not name, and caps the result below error_buffer_size characters before handing it
 * back.
 */
#include "jtag_layer.hpp"

#include <fmt/format.h>

namespace xadc_jtag {

namespace {

// Texts keep at most 99 characters, one under this size.
constexpr std::size_t error_buffer_size = 100;

std::string known_status_text(Status status) {
    switch (status) {
        case Status::ok: return "Success.";
        case Status::invalid_handle: return "Invalid handle.";
        case Status::device_not_found: return "Device not found.";
        case Status::device_not_opened: return "Device could not be opened.";
        case Status::io_error: return "USB transfer failed.";
        case Status::insufficient_resources: return "Insufficient resources.";
        case Status::invalid_parameter: return "Invalid parameter.";
        case Status::usb_start_failed: return "USB library could not be started.";
        case Status::mpsse_sync_failed: return "MPSSE engine did not answer the synchronisation command.";
        case Status::read_timeout: return "Timed out waiting for data from the device.";
    }
    // Only a value outside the named cases gets here: a Status cast from 42 yields "Unknown status
    // 42.".
    return fmt::format("Unknown status {}.", static_cast<std::uint32_t>(status));
}

}  // namespace

std::string status_text(Status status) {
    std::string text = known_status_text(status);
    if (text.size() >= error_buffer_size) text.resize(error_buffer_size - 1);
    return text;
}

}  // namespace xadc_jtag
