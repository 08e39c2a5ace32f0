/* Everything of libzelk-v4l2. */
#ifndef ZELK_V4L2_H
#define ZELK_V4L2_H

#include <zelk/zelk-v4l2-class.h>
#include <zelk/zelk-v4l2-core.h>
#include <zelk/zelk-v4l2-event-loop.h>
#include <zelk/zelk-v4l2-gtype.h>
#include <zelk/zelk-v4l2-iterators.h>
#include <zelk/zelk-v4l2-serdes.h>

#endif /* ZELK_V4L2_H */
