/* libzelk-xform: gain, distortion and error maps and the FPGA transform core. */
#ifndef ZELK_XFORM_H
#define ZELK_XFORM_H

#include <zelk/zelk-xform-core.h>
#include <zelk/zelk-xform-dist-map.h>
#include <zelk/zelk-xform-distortion.h>
#include <zelk/zelk-xform-error-map.h>
#include <zelk/zelk-xform-fileops.h>
#include <zelk/zelk-xform-geometry.h>
#include <zelk/zelk-xform-gain.h>
#include <zelk/zelk-xform-gain-map.h>
#include <zelk/zelk-xform-post-processing.h>
#include <zelk/zelk-xform-visualization.h>

#endif /* ZELK_XFORM_H */
