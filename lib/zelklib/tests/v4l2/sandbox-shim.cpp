// The private namespaces of the black-box runs, for the C tests.
#include "fixture.h"

#include "sandbox.hpp"

extern "C" const char *
fx_private_dev (void)
{
  static std::string why;
  const auto failure = sandbox::enter ();
  if (!failure)
    return nullptr;
  why = *failure;
  return why.c_str ();
}
