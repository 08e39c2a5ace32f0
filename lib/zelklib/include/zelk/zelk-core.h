/* Everything of libzelk-core. */
#ifndef ZELK_CORE_H
#define ZELK_CORE_H

#include <zelk/zelk-macros.h>
#include <zelk/zelk-debug.h>
#include <zelk/zelk-error.h>
#include <zelk/zelk-memory.h>
#include <zelk/zelk-iterator.h>
#include <zelk/zelk-array.h>
#include <zelk/zelk-value.h>
#include <zelk/zelk-parse.h>
#include <zelk/zelk-math.h>
#include <zelk/zelk-net.h>
#include <zelk/zelk-init.h>

#endif /* ZELK_CORE_H */
