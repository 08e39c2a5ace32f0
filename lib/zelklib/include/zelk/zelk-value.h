/* GValue types of the core library: memory chunks and arrays. */
#ifndef ZELK_VALUE_H
#define ZELK_VALUE_H

#include <glib-object.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* The "zelkmemchunk" fundamental type: a size and a borrowed pointer. */
extern GType _zelk_mem_chunk_type;
#define ZELK_TYPE_MEMORY_CHUNK (zelk_mem_chunk_get_type ())

GType zelk_mem_chunk_get_type (void) ZELK_NOEXCEPT;
void zelk_value_set_mem_chunk (GValue *value, gsize size, gpointer ptr) ZELK_NOEXCEPT;
gsize zelk_value_get_mem_chunk_size (const GValue *value) ZELK_NOEXCEPT;
gpointer zelk_value_get_mem_chunk_ptr (const GValue *value) ZELK_NOEXCEPT;

ZelkArray *zelk_value_get_zelk_array (const GValue *value) ZELK_NOEXCEPT;
ZelkArray *zelk_value_dup_zelk_array (const GValue *value) ZELK_NOEXCEPT;
void zelk_value_set_zelk_array (GValue *value, ZelkArray *arr) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_VALUE_H */
