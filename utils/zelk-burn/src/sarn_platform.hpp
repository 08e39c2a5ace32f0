#pragma once
// The body's calls bound to the hardware library: discovery on "/", the controller on
// /dev/ttyS1, the burn runner.

#include "app.hpp"
#include "sarn/ec.hpp"

namespace zelk_burn {

Platform sarn_platform();

// The status block's controller over an open link.
std::unique_ptr<Controller> ec_controller(sarn::Ec ec);

}  // namespace zelk_burn
