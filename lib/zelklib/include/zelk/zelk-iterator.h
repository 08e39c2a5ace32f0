/* The generic iterator: every iterator record starts with this header. */
#ifndef ZELK_ITERATOR_H
#define ZELK_ITERATOR_H

#include <glib-object.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef enum {
  /* ERROR is 0, so a result tested as a boolean is false only on error; END and ITEM are both
     true. */
  ZELK_ITERATOR_ERROR = 0,
  ZELK_ITERATOR_END = 1,
  ZELK_ITERATOR_ITEM = 2
} ZelkIteratorResult;

typedef struct _ZelkIterator ZelkIterator;

typedef ZelkIteratorResult (*ZelkIteratorNextFunc) (ZelkIterator *iterator, GValue *item);
typedef void (*ZelkIteratorFreeFunc) (ZelkIterator *iterator);

/* The header is the first member of every iterator record, so the record and its ZelkIterator
   share one address, and next and free receive the header and reach the whole record through it. */
struct _ZelkIterator {
  gsize size;
  GType type;
  ZelkIteratorNextFunc next;
  ZelkIteratorFreeFunc free;
};

ZelkIterator *zelk_iterator_new (gsize size, GType item_type, ZelkIteratorNextFunc next,
                                 ZelkIteratorFreeFunc free_func) ZELK_NOEXCEPT;
ZelkIteratorResult zelk_iterator_next (ZelkIterator *iterator, GValue *item) ZELK_NOEXCEPT;
void zelk_iterator_free (ZelkIterator *iterator) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_ITERATOR_H */
