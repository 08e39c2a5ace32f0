/*
 * Service routes that read hardware and answer with JSON, all of which need state_.devices and
 * answer error_response without it. get_burn_values collects CPU, GPU, per-board AFE, optional
 * Hailo and optional EC temperatures, and drains the burn's GPU times; once the burn thread has
 * finished it joins it and clears state_.burn. camera_info lists each AFE board's PCI address,
 * sensor name and EEPROM contents, along with the FTDI adapters. check_pci_links compares each
 * board's and the Hailo's link width and speed against fixed values. Readings that cannot be done
 * without throw instead, and the connection's catch-all turns that into internal_error_reply.
 */
#include "common/log.hpp"
#include "common/process.hpp"
#include "dornel/control.hpp"
#include "sarn/eeprom.hpp"
#include "service.hpp"

#include <stdexcept>

namespace vorn {

namespace {

// A read the service cannot do without; failing it ends the request with the server's 500.
float required(sarn::Result<float> reading, const char* what) {
    // The exception leaves the route uncaught here; the connection's catch-all replaces the reply
    // with the 500 page.
    if (!reading) throw std::runtime_error(std::string(what) + ": " + reading.error().debug());
    return *reading;
}

// The JSON keeps doubles; widening keeps the float's exact value, so 45.3f appears as
// 45.299999237060546875 rather than 45.3.
double widen(float value) { return static_cast<double>(value); }

}  // namespace

Reply Service::get_burn_values() {
    // A stress program killed at the burn's end may end only after the burn's last reap; the
    // clients keep asking for the values, so each look reaps what has ended since.
    common::reap_exited_children();
    if (!state_.devices) return error_response("Camera is not ready");
    const auto& devices = *state_.devices;
    nlohmann::json values = nlohmann::json::object();
    // CPU and GPU are required, while XADC and LM73 are added only when a board reports them,
    // keyed by PCI bus: bus 3 gives "XADC3" and "LM73_3" without the underscore, i.e. "LM733".
    values["CPU"] = widen(required(sarn::read_hwmon_temp(devices.cpu_temp), "CPU temperature"));
    values["GPU"] = widen(required(sarn::read_hwmon_temp(devices.gpu_temp), "GPU temperature"));
    for (const auto& board : devices.afes) {
        const auto temps = board.get_temps();
        const std::string bus = std::to_string(board.pci.bus);
        if (auto it = temps.find("XADC"); it != temps.end()) values["XADC" + bus] = widen(it->second);
        if (auto it = temps.find("LM73"); it != temps.end()) values["LM73" + bus] = widen(it->second);
    }
    if (devices.hailo) {
        auto chip = devices.hailo->get_chip_temperature();
        if (!chip) throw std::runtime_error("Hailo temperature: " + chip.error().debug());
        values["HAILO_ts0"] = widen(chip->ts0);
        values["HAILO_ts1"] = widen(chip->ts1);
    }

    bool running = false;
    nlohmann::json gpu_times = nlohmann::json::array();
    nlohmann::json error = nullptr;
    if (!state_.burn) {
        ZLOG_DEBUG(kTarget, "Getting burn values, but burn doesn't seem to be running");
    } else {
        while (auto t = state_.burn->receiver.try_recv()) gpu_times.push_back(*t);
        if (!state_.burn->finished()) {
            running = true;
        } else {
            // The handle leaves the state before the join, so the next request sees no burn. A
            // failed join counts as a panic, while a finished thread's own failure reports its
            // text.
            BurnHandle burn = std::move(*state_.burn);
            state_.burn.reset();
            auto outcome = burn.thread.join();
            if (!outcome) {
                ZLOG_ERROR(kTarget, "Burn thread panicked: Any {{ .. }}");
                error = "Burn thread panic";
            } else if (!*outcome) {
                error = outcome->error();
            }
        }
    }
    if (state_.ec) {
        // A failed EC read is skipped silently; a reading whose name matches an earlier key
        // replaces that value.
        if (auto readings = sarn::read_ec_values(*state_.ec))
            for (const auto& [name, value] : *readings) values[name] = widen(static_cast<float>(value));
    }
    return success_response({{"running", running}, {"values", values}, {"gpu_times", gpu_times}, {"error", error}});
}

// The first board without a camera, sensor name, I2C device or EEPROM ends the request with an
// error, and the boards already gathered are dropped.
Reply Service::camera_info() {
    if (!state_.devices) return error_response("Camera not ready");
    const auto& devices = *state_.devices;
    nlohmann::json afe_info = nlohmann::json::array();
    for (const auto& board : devices.afes) {
        const std::string pci = board.pci.address();
        auto camera = state_.cameras.find(pci);
        if (camera == state_.cameras.end()) return error_response("Failed to find camera at " + pci);
        auto sensor = dornel::get_control(camera->second, "sensor_type");
        if (!sensor) return error_response("Error getting sensor type: " + sensor.error().debug());
        // The sensor_type control must hold a payload; any other kind of value is answered as
        // unexpected.
        auto* payload = std::get_if<dornel::Payload>(&*sensor);
        if (!payload) return error_response("Unexpected camera control value type");
        auto name = dornel::payload_to_string(std::move(*payload));
        if (!name) return error_response("Error getting sensor type: " + name.error().debug());
        if (!board.iic) return error_response("Did not find any I2C device for " + *name);
        auto eeprom = board.iic->read_eeprom();
        if (!eeprom) return error_response("Failed to read EEPROM for " + *name + " - " + eeprom.error().debug());
        afe_info.push_back({{"pci_bdf", pci},
                            {"version", sarn::afe_name(board.device_type)},
                            {"sensor_name", *name},
                            {"sensor_info", eeprom->to_json()}});
    }
    nlohmann::json afe_hardware = nlohmann::json::array();
    // The FTDI adapters are listed apart from the boards, with no matching between the two.
    for (const auto& ftdi : devices.ftdi)
        afe_hardware.push_back({{"ftdi_serial", ftdi.serial}, {"usb_port", ftdi.port}});
    return success_response(
        {{"hailo", devices.hailo.has_value()}, {"afe_info", afe_info}, {"afe_hardware", afe_hardware}});
}

Reply Service::check_pci_links() {
    if (!state_.devices) return error_response("Camera is not ready");
    const auto& devices = *state_.devices;
    struct Link {
        // Points into state_.devices, which is not changed while the check runs.
        const sarn::PciDev* pci;
        uint32_t width;
        const char* speed;
    };
    std::vector<Link> links;
    for (const auto& board : devices.afes)
        links.push_back({&board.pci, board.device_type == sarn::Afe::VX7311 ? 4u : 2u, "5.0 GT/s PCIe"});
    if (devices.hailo) links.push_back({&devices.hailo->pci(), 4u, "8.0 GT/s PCIe"});
    for (const auto& link : links) {
        const std::string pci = link.pci->address();
        auto width = sarn::read_link_width(*link.pci);
        if (!width) return error_response("Failed to read PCI link width for " + pci);
        if (*width != link.width) return error_response(fmt::format("Wrong PCI link width ({}) for {}", *width, pci));
        auto speed = sarn::read_link_speed(*link.pci);
        if (!speed) return error_response("Failed to read PCI link speed for " + pci);
        if (*speed != link.speed) return error_response(fmt::format("Wrong PCI link speed ({}) for {}", *speed, pci));
    }
    // All links match: a success with a null body.
    return success_response(nullptr);
}

}  // namespace vorn
