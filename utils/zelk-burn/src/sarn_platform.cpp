/*
 * Adapts the hardware library to the program's interfaces. A burn runner is wrapped as a Burn, an
 * open controller link as a Controller, and the three Platform calls are lambdas over the library
 * functions. Each adapter owns the library object it is given and forwards every call to it.
 * Errors from opening the link or starting the burn are passed on as failed results.
 */
#include "sarn_platform.hpp"

#include "sarn/burn.hpp"
#include "sarn/ec.hpp"
#include "sarn/system_devices.hpp"

namespace zelk_burn {

namespace {

class SarnBurn final : public Burn {
public:
    explicit SarnBurn(sarn::BurnRunner runner) : runner_(std::move(runner)) {}
    sarn::Result<std::optional<uint64_t>> check() override { return sarn::check_burn(runner_); }
    sarn::Result<void> stop() override { return sarn::stop_burn(runner_); }

private:
    sarn::BurnRunner runner_;
};

class EcController final : public Controller {
public:
    explicit EcController(sarn::Ec ec) : ec_(std::move(ec)) {}
    sarn::Result<sarn::EcValues> read_values() override { return sarn::read_ec_values(ec_); }

private:
    sarn::Ec ec_;
};

}  // namespace

std::unique_ptr<Controller> ec_controller(sarn::Ec ec) { return std::make_unique<EcController>(std::move(ec)); }

Platform sarn_platform() {
    return Platform{
        .find_devices = [] { return sarn::find_system_devices(); },
        .open_controller = []() -> sarn::Result<std::unique_ptr<Controller>> {
            auto ec = sarn::open_ec();
            // On failure the error is returned; the link is wrapped only when it opened.
            if (!ec) return sarn::fail(std::move(ec.error()));
            return ec_controller(std::move(*ec));
        },
        .start_burn = [](const sarn::BurnOptions& options, common::ThreadScope& scope,
                         const std::shared_ptr<dornel::StopToken>& token) -> sarn::Result<std::unique_ptr<Burn>> {
            // The runner gets the caller's scope and token, so the threads it starts are joined by
            // that scope once the token stops.
            auto runner = sarn::start_burn(options, scope, token);
            if (!runner) return sarn::fail(std::move(runner.error()));
            return std::make_unique<SarnBurn>(std::move(*runner));
        },
    };
}

}  // namespace zelk_burn
