// Private header of the imaging stand-ins: the family's conventions first.
#pragma once

#include "zelk-private.hpp"
