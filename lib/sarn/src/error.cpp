/*
 * Turns the library's Error values into text and converts errors coming from dornel. An Error
 * keeps a kind and a payload variant. text, frame and hailo_status each read the payload
 * alternative they understand and fall back to an empty string, null or zero. display gives a
 * sentence for each kind, debug gives a constructor-like form, and Hailo status codes get their
 * names from a table indexed by the status value.
 */
#include "sarn/error.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace sarn {

namespace {

// Position is the status code, so adding or removing an entry shifts the name of every code after
// it.
constexpr std::array<const char*, 99> kHailoStatusNames = {
    "Success",
    "Uninitialized",
    "InvalidArgument",
    "OutOfHostMemory",
    "Timeout",
    "InsufficientBuffer",
    "InvalidOperation",
    "NotImplemented",
    "InternalFailure",
    "DataAlignmentFailure",
    "ChunkTooLarge",
    "InvalidLoggerLevel",
    "CloseFailure",
    "OpenFileFailure",
    "FileOperationFailure",
    "UnsupportedControlProtocolVersion",
    "UnsupportedFWVersion",
    "InvalidControlResponse",
    "FwControlFailure",
    "EthFailure",
    "EthInterfaceNotFound",
    "EthRecvFailure",
    "EthSendFailure",
    "InvalidFirmware",
    "InvalidContextCount",
    "InvalidFrame",
    "InvalidHef",
    "PcieNotSupportedOnPlatform",
    "InterruptedBySignal",
    "StartVdmaChannelFail",
    "SyncVdmaBufferFail",
    "StopVdmaChannelFail",
    "CloseVdmaChannelFail",
    "AtrTablesConfValidationFail",
    "EventCreateFail",
    "ReadEventFail",
    "DriverOperationFailed",
    "InvalidFirmwareMagic",
    "InvalidFirmwareCodeSize",
    "InvalidKeyCertificateSize",
    "InvalidContentCertificateSize",
    "MismatchingFirmwareBufferSizes",
    "InvalidFirmwareCpuId",
    "ControlResponseMd5Mismatch",
    "GetControlResponseFail",
    "GetD2hEventMessageFail",
    "MutexInitFail",
    "OutOfDescriptors",
    "UnsupportedOpcode",
    "UserModeRateLimiterNotSupported",
    "RateLimitMaximumBandwidthExceeded",
    "AnsiToUtf16ConversionFailed",
    "Utf16ToAnsiConversionFailed",
    "UnexpectedInterfaceInfoFailure",
    "UnexpectedArpTableFailure",
    "MacAddressNotFound",
    "NoIpv4InterfacesFound",
    "ShutdownEventSignaled",
    "ThreadAlreadyActivated",
    "ThreadNotActivated",
    "ThreadNotJoinable",
    "NotFound",
    "CommunicationClosed",
    "StreamAbort",
    "DriverNotInstalled",
    "NotAvailable",
    "TrafficControlFailure",
    "InvalidSecondStage",
    "InvalidPipeline",
    "NetworkGroupNotActivated",
    "VstreamPipelineNotActivated",
    "OutOfFwMemory",
    "StreamNotActivated",
    "DeviceInUse",
    "OutOfPhysicalDevices",
    "InvalidDeviceArchitecture",
    "InvalidDriverVersion",
    "RpcFailed",
    "InvalidServiceVersion",
    "NotSupported",
    "NmsBurstInvalidData",
    "OutOfHostCmaMemory",
    "QueueIsFull",
    "DmaMappingAlreadyExists",
    "CantMeetBufferRequirements",
    "DriverInvalidResponse",
    "DriverInvalidIoctl",
    "DriverTimeout",
    "DriverInterrupted",
    "ConnectionRefused",
    "DriverWaitCanceled",
    "HefFileCorrupted",
    "HefNotSupported",
    "HefNotCompatibleWithDevice",
    "InvalidHefUse",
    "OperationAborted",
    "DeviceNotConnected",
    "DeviceTemporarilyUnavailable",
    "StatusCount",
};

// The bytes are printed as numbers, so {1, 255} gives "[1, 255]".
std::string byte_list(const std::vector<uint8_t>& bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// Lets text() return a reference when the payload carries no string.
const std::string kEmpty;

}  // namespace

// Codes past the table are printed by number, for example "Unknown(120)".
std::string hailo_status_name(uint32_t status) {
    if (status < kHailoStatusNames.size()) return kHailoStatusNames[status];
    return fmt::format("Unknown({})", status);
}

// Io and Canceled map to their own kinds, and Refused keeps only its text as Other. The line after
// the switch covers a kind value outside the listed cases.
Error Error::from(const dornel::Error& error) {
    switch (error.kind()) {
        case dornel::Error::Kind::Io: return io(*error.io_error());
        case dornel::Error::Kind::Canceled: return canceled();
        case dornel::Error::Kind::Refused: return other(error.text());
    }
    return other(error.text());
}

const std::string& Error::text() const {
    if (auto* s = std::get_if<std::string>(&payload_)) return *s;
    // For a checksum error the text is the address carried in the payload.
    if (auto* c = std::get_if<ChecksumPayload>(&payload_)) return c->address;
    return kEmpty;
}

// Null for every payload except ChecksumPayload.
const std::vector<uint8_t>* Error::frame() const {
    auto* c = std::get_if<ChecksumPayload>(&payload_);
    return c ? &c->frame : nullptr;
}

uint32_t Error::hailo_status() const {
    auto* s = std::get_if<uint32_t>(&payload_);
    // A payload that is not a status reads as 0, which hailo_status_name shows as the first table
    // entry.
    return s ? *s : 0;
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Io: return "IO error";
        case Kind::PciError: return "Error for the PCI device";
        case Kind::Canceled: return "Canceled";
        case Kind::MissingVideo: return "Missing video device for AFE at " + text();
        case Kind::Checksum: return "Checksum mismatch for " + text();
        case Kind::Other: return "Other unknown error: " + text();
        case Kind::Hailo: return "Hailo error: " + hailo_status_name(hailo_status());
        case Kind::EepromParser: return "Error parsing EEPROM";
        case Kind::EepromChecksum: return "Checksum mismatch";
        case Kind::EepromUninitialized: return "EEPROM is not initialized";
        case Kind::EepromOther: return "Other EEPROM error: " + text();
    }
    // Reached only if kind_ holds a value outside the listed enumerators.
    return {};
}

std::string Error::debug() const {
    switch (kind_) {
        // Dereferences io_error() directly, so an Io-kind error must carry an IoError payload.
        case Kind::Io: return "Io(" + io_error()->debug() + ")";
        case Kind::PciError: return "PciError";
        case Kind::Canceled: return "Canceled(Canceled)";
        case Kind::MissingVideo: return "MissingVideo(" + common::debug_quote(text()) + ")";
        // Dereferences frame() directly, so a Checksum-kind error must carry a ChecksumPayload.
        case Kind::Checksum: return "Checksum(" + common::debug_quote(text()) + ", " + byte_list(*frame()) + ")";
        case Kind::Other: return "Other(" + common::debug_quote(text()) + ")";
        case Kind::Hailo: return "Hailo(" + hailo_status_name(hailo_status()) + ")";
        case Kind::EepromParser: return "EepromParser";
        case Kind::EepromChecksum: return "EepromChecksum";
        case Kind::EepromUninitialized: return "EepromUninitialized";
        case Kind::EepromOther: return "EepromOther(" + common::debug_quote(text()) + ")";
    }
    return {};
}

}  // namespace sarn
