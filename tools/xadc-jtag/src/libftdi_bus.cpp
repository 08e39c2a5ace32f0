/*
 * Lists FTDI chips on the real USB bus and opens one of their channels as an MPSSE byte pipe
 * through libftdi1. LibftdiBus::devices walks the libusb device list of a context made on first
 * use and reports each FTDI-vendor device's product string, location id and bcdDevice.
 * LibftdiBus::open makes a fresh libftdi context, finds the device at the given location, resets
 * it into MPSSE mode and hands ownership of the context to a LibftdiTransport. The transport's
 * write, read and close each fail with invalid_handle once close has run.
 */
#include "libftdi_bus.hpp"

#include <ftdi.h>
#include <libusb.h>

#include <array>
#include <chrono>

namespace xadc_jtag {

namespace {

constexpr std::uint16_t ftdi_vendor_id = 0x0403;
// Latency timer value in milliseconds, set when entering MPSSE mode, so short replies are not held
// back long in the chip.
constexpr unsigned char latency_ms = 2;
// Read gives up with read_timeout only after a zero-byte read lands past this deadline.
constexpr auto read_deadline = std::chrono::seconds(1);
constexpr int usb_timeout_ms = 1000;  // libftdi's 5 s default would hold a failed read far past the deadline

// Deleter so every early return in open frees the libftdi context.
struct FtdiFree {
    void operator()(ftdi_context* ftdi) const { ftdi_free(ftdi); }
};
using FtdiHandle = std::unique_ptr<ftdi_context, FtdiFree>;

struct UsbExit {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using UsbContext = std::unique_ptr<libusb_context, UsbExit>;

// Owns a libusb device list; a negative size is a libusb error, so the list is neither freed nor
// iterated and devices() yields nothing.
class UsbDeviceList {
public:
    explicit UsbDeviceList(libusb_context* context) : size_(libusb_get_device_list(context, &list_)) {}
    ~UsbDeviceList() {
        // The second argument 1 also unreferences each listed device.
        if (size_ >= 0) libusb_free_device_list(list_, 1);
    }
    UsbDeviceList(const UsbDeviceList&) = delete;
    UsbDeviceList& operator=(const UsbDeviceList&) = delete;

    bool ok() const { return size_ >= 0; }
    std::span<libusb_device*> devices() const {
        return ok() ? std::span(list_, static_cast<std::size_t>(size_)) : std::span<libusb_device*>{};
    }

private:
    libusb_device** list_ = nullptr;
    ssize_t size_;
};

// Up to seven hub port numbers; on a libusb error depth is negative and the id carries only the
// bus number.
std::uint32_t location_of(libusb_device* device) {
    std::array<std::uint8_t, 7> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    return usb_location_id(libusb_get_bus_number(device),
                           std::span(ports.data(), depth > 0 ? static_cast<std::size_t>(depth) : 0));
}

// Opens the device just long enough to read its product string; iProduct 0 gives an empty string,
// an open failure device_not_opened and a read failure io_error.
Result<std::string> product_string(libusb_device* device, const libusb_device_descriptor& descriptor) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return std::unexpected(Status::device_not_opened);
    std::array<unsigned char, 256> text{};
    const int length = descriptor.iProduct == 0
                           ? 0
                           : libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text.data(),
                                                                static_cast<int>(text.size()));
    // Closed before the length is checked, so the error path does not leak the handle.
    libusb_close(handle);
    if (length < 0) return std::unexpected(Status::io_error);
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

// Fills `descriptor` as a side effect; callers read bcdDevice and iProduct from it afterwards.
bool is_ftdi(libusb_device* device, libusb_device_descriptor& descriptor) {
    return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == ftdi_vendor_id;
}

class LibftdiTransport final : public MpsseTransport {
public:
    explicit LibftdiTransport(FtdiHandle ftdi) : ftdi_(std::move(ftdi)) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        if (!ftdi_) return std::unexpected(Status::invalid_handle);
        const int size = static_cast<int>(bytes.size());
        // A short write counts as io_error; nothing is retried.
        if (ftdi_write_data(ftdi_.get(), bytes.data(), size) != size) return std::unexpected(Status::io_error);
        return {};
    }

    Result<void> read(std::span<std::uint8_t> bytes) override {
        if (!ftdi_) return std::unexpected(Status::invalid_handle);
        const auto deadline = std::chrono::steady_clock::now() + read_deadline;
        std::size_t filled = 0;
        // Loops because ftdi_read_data may return fewer bytes than asked, or none when nothing has
        // arrived yet.
        while (filled < bytes.size()) {
            const int got = ftdi_read_data(ftdi_.get(), bytes.data() + filled, static_cast<int>(bytes.size() - filled));
            if (got < 0) return std::unexpected(Status::io_error);
            filled += static_cast<std::size_t>(got);
            // The deadline is only checked after a read that returned nothing, so a reply still
            // trickling in keeps the loop going.
            if (got == 0 && std::chrono::steady_clock::now() > deadline) return std::unexpected(Status::read_timeout);
        }
        return {};
    }

    Result<void> close() override {
        if (!ftdi_) return std::unexpected(Status::invalid_handle);
        // Both steps are attempted even if the first fails, and the handle is dropped either way,
        // so a second close reports invalid_handle.
        const bool reset = ftdi_set_bitmode(ftdi_.get(), 0, BITMODE_RESET) == 0;
        const bool closed = ftdi_usb_close(ftdi_.get()) == 0;
        ftdi_.reset();
        return reset && closed ? Result<void>{} : std::unexpected(Status::io_error);
    }

private:
    FtdiHandle ftdi_;
};

Result<void> enter_mpsse_mode(ftdi_context* ftdi) {
    // Set before any transfer below so a stuck step fails within a second.
    ftdi->usb_read_timeout = usb_timeout_ms;
    ftdi->usb_write_timeout = usb_timeout_ms;
    // Order matters: reset, set latency, flush both buffers, then leave any bit mode before
    // switching to MPSSE.
    if (ftdi_usb_reset(ftdi) < 0 || ftdi_set_latency_timer(ftdi, latency_ms) < 0 || ftdi_tcioflush(ftdi) < 0 ||
        ftdi_set_bitmode(ftdi, 0, BITMODE_RESET) < 0 || ftdi_set_bitmode(ftdi, 0, BITMODE_MPSSE) < 0)
        return std::unexpected(Status::io_error);
    return {};
}

class LibftdiBus final : public FtdiBus {
public:
    Result<std::vector<FtdiUsbDevice>> devices() override {
        auto context = usb_context();
        if (!context) return std::unexpected(context.error());
        UsbDeviceList list(*context);
        if (!list.ok()) return std::unexpected(Status::io_error);
        std::vector<FtdiUsbDevice> found;
        for (libusb_device* device : list.devices()) {
            libusb_device_descriptor descriptor{};
            if (!is_ftdi(device, descriptor)) continue;
            // A failed product string is kept per device, so one chip that cannot be opened does
            // not fail the whole listing.
            found.push_back({.product = product_string(device, descriptor),
                             .location_id = location_of(device),
                             .bcd_device = descriptor.bcdDevice});
        }
        return found;
    }

    Result<std::unique_ptr<MpsseTransport>> open(std::uint32_t location_id, unsigned interface) override {
        // Each open gets its own libftdi context and libusb context, separate from the one
        // devices() uses.
        FtdiHandle ftdi(ftdi_new());
        if (!ftdi) return std::unexpected(Status::usb_start_failed);
        // Interface 0 selects INTERFACE_A, 1 INTERFACE_B.
        if (ftdi_set_interface(ftdi.get(), static_cast<ftdi_interface>(INTERFACE_A + interface)) < 0)
            return std::unexpected(Status::invalid_parameter);
        UsbDeviceList list(ftdi->usb_ctx);
        for (libusb_device* device : list.devices()) {
            libusb_device_descriptor descriptor{};
            // The first FTDI device whose computed location matches is opened.
            if (!is_ftdi(device, descriptor) || location_of(device) != location_id) continue;
            if (ftdi_usb_open_dev(ftdi.get(), device) < 0) return std::unexpected(Status::device_not_opened);
            if (auto ready = enter_mpsse_mode(ftdi.get()); !ready) return std::unexpected(ready.error());
            // The transport takes ownership; from here the context is freed by the transport, not
            // by this function.
            return std::make_unique<LibftdiTransport>(std::move(ftdi));
        }
        return std::unexpected(Status::device_not_found);
    }

private:
    // Started on first use, so -h and argument errors never touch USB.
    Result<libusb_context*> usb_context() {
        // Initialised once and kept for the bus's lifetime; a failed init leaves it empty so the
        // next call tries again.
        if (!context_) {
            libusb_context* context = nullptr;
            if (libusb_init(&context) != 0) return std::unexpected(Status::usb_start_failed);
            context_.reset(context);
        }
        return context_.get();
    }

    UsbContext context_;
};

}  // namespace

std::unique_ptr<FtdiBus> make_libftdi_bus() { return std::make_unique<LibftdiBus>(); }

}  // namespace xadc_jtag
