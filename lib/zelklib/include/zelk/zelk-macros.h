/* Shared macros of the zelk C libraries. */
#ifndef ZELK_MACROS_H
#define ZELK_MACROS_H

#include <glib.h>

/* C++ callers see that no exception leaves the library. */
#ifdef __cplusplus
#define ZELK_NOEXCEPT noexcept
#else
#define ZELK_NOEXCEPT
#endif

/* The declarations between these are the library's exported interface. */
#define ZELK_PUBLIC_BEGIN _Pragma ("GCC visibility push(default)")
#define ZELK_PUBLIC_END _Pragma ("GCC visibility pop")

/* An out-pointer that receives a new object: set, and pointing to NULL. */
#define ZELK_DOUBLE_PTR_CHECK(ptr) ((ptr) != NULL && *(ptr) == NULL)

#endif /* ZELK_MACROS_H */
