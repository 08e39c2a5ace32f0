// Internal conventions of libzelk-core, shared by every source module.
#pragma once

#include "zelk-private.hpp"

// Start-up and teardown of the modules, run by zelk_init and zelk_finalize.
void _zelk_debug_init() noexcept;
void _zelk_debug_finalize() noexcept;
void _zelk_allocator_init() noexcept;
void _zelk_allocator_finalize() noexcept;
void _zelk_value_init() noexcept;
