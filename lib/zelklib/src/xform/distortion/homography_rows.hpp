// A row of distortion elements through a homography, as wide as the processor allows.
#pragma once

#include "../xform-private.hpp"

namespace zelk_xform {

// The new source coordinate ((a·x + b·y + c) / w, (d·x + e·y + f) / w), w = g·x + h·y + i.
struct Projection {
  const ZelkXformHomography &m;

  void operator()(gdouble *sx, gdouble *sy) const noexcept
  {
    const auto &g = m.data;
    const gdouble x = *sx, y = *sy;
    const gdouble w = g[2][0] * x + g[2][1] * y + g[2][2];
    *sx = (g[0][0] * x + g[0][1] * y + g[0][2]) / w;
    *sy = (g[1][0] * x + g[1][1] * y + g[1][2]) / w;
  }
};

// Rewrites the row's elements through p; returns how many leading ones it rewrote, all of
// them unless one has no coding. The result is the same bit for bit on every processor.
guint project_row(guint8 *row, guint width, const Projection &p) noexcept;

}  // namespace zelk_xform
