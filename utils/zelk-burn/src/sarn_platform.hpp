#pragma once
// The body's calls bound to the hardware library: discovery on "/", the controller on
// /dev/ttyS1, the burn runner.

#include "app.hpp"

namespace zelk_burn {

Platform sarn_platform();

}  // namespace zelk_burn
