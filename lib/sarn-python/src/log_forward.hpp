#pragma once
// Forwarding of the library's log records to Python's logging.

namespace sarn::python {

// Installs the forwarder as the library's log output and lets records up to debug through.
void install_log_forwarder();

}  // namespace sarn::python
