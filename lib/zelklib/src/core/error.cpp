// The core error domain.
#include "core-private.hpp"

GQuark zelk_core_error_quark(void) noexcept
{
  return g_quark_from_static_string("zelk-core-error-quark");
}
