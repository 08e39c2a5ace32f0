// Element addressing shared by the array modules.
#pragma once

#include "zelk/zelk-array.h"

// Largest byte count the 32-bit size fields of an array can describe.
inline constexpr guint64 kZelkArrayMaxBytes = G_MAXUINT;

// Start of the memory's data, or NULL when the array holds none.
guint8 *_zelk_array_mapped_data(const ZelkArray *arr) noexcept;

// Byte offset, from the start of the data, of the element at a position.
gsize _zelk_array_position_offset(const ZelkArray *arr, const guint *pos) noexcept;

// Address of the element at a flat index below `elements`, or NULL without data.
gpointer _zelk_array_element_at(const ZelkArray *arr, guint index) noexcept;
