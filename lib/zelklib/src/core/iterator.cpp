// The generic iterator protocol.
#include "core-private.hpp"

#include <glib-object.h>

#include "zelk/zelk-iterator.h"

ZelkIterator *zelk_iterator_new(gsize iteratorsize, GType itemtype, ZelkIteratorNextFunc next,
                                ZelkIteratorFreeFunc free_func) noexcept
{
  // iteratorsize is the size of the caller's own struct, which must begin with a ZelkIterator. The
  // block is zero-filled, so the extra fields start at zero, and the stored size lets
  // zelk_iterator_free release the right amount.
  g_return_val_if_fail(iteratorsize >= sizeof(ZelkIterator), NULL);
  g_return_val_if_fail(itemtype != G_TYPE_INVALID, NULL);
  g_return_val_if_fail(next != NULL, NULL);
  auto *itor = static_cast<ZelkIterator *>(g_slice_alloc0(iteratorsize));
  itor->size = iteratorsize;
  itor->type = itemtype;
  itor->next = next;
  itor->free = free_func;
  return itor;
}

ZelkIteratorResult zelk_iterator_next(ZelkIterator *itor, GValue *item) noexcept
{
  g_return_val_if_fail((itor != NULL) && (item != NULL), ZELK_ITERATOR_ERROR);
  // item must be either unset or already hold the iterator's type. An unset value is initialised
  // on the first call, so one GValue can be reused across calls.
  g_return_val_if_fail(G_VALUE_TYPE(item) == G_TYPE_INVALID || G_VALUE_HOLDS(item, itor->type), ZELK_ITERATOR_ERROR);
  if (G_VALUE_TYPE(item) == G_TYPE_INVALID)
    g_value_init(item, itor->type);
  return itor->next(itor, item);
}

void zelk_iterator_free(ZelkIterator *itor) noexcept
{
  if (!itor)
    return;
  // The optional free_func releases the caller's extra state before the block itself is returned
  // to the slice allocator.
  if (itor->free)
    itor->free(itor);
  g_slice_free1(itor->size, itor);
}
