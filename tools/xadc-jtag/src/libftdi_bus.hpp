#pragma once
// FTDI chips on the real USB bus, opened through libftdi1.

#include "mpsse_jtag.hpp"

#include <memory>

namespace xadc_jtag {

std::unique_ptr<FtdiBus> make_libftdi_bus();

}  // namespace xadc_jtag
