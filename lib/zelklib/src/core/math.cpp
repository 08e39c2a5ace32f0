// Numeric helpers: fixed point, rational approximation, angles and libm wrappers.
#include "core-private.hpp"

#include <cmath>

#include "zelk/zelk-math.h"

namespace {

// These are pi/180 and 180/pi. kApproxLimit is 2^31 - 1: beyond it no gint32 numerator exists, and
// a larger reciprocal means the remaining fraction is negligible.
constexpr gdouble kDegToRad = 0.017453292519943295;
constexpr gdouble kRadToDeg = 57.29577951308232;
constexpr gdouble kApproxLimit = 2147483647.0;

struct Fraction {
  gint64 num;
  gint64 den;
};

gdouble distance(gdouble value, Fraction f)
{
  return std::fabs(value - static_cast<gdouble>(f.num) / static_cast<gdouble>(f.den));
}

// Continued fractions for 0 <= value < 2^31 and max_den >= 1.
Fraction approximate(gint64 max_den, gdouble value)
{
  // cur and prev are the last two convergents. prev starts as 1/0, so the recurrences num =
  // a*cur.num + prev.num and den = a*cur.den + prev.den also hold for the first step.
  gdouble r = value;
  gint64 a = static_cast<gint64>(r);
  Fraction cur{a, 1};
  Fraction prev{1, 0};
  // The loop stops when the value is represented exactly, when the reciprocal overflows the limit,
  // or when the next denominator would exceed max_den.
  while (r != static_cast<gdouble>(a)) {
    r = 1.0 / (r - static_cast<gdouble>(a));
    if (r > kApproxLimit)
      break;
    a = static_cast<gint64>(r);
    const gint64 k_next = a * cur.den + prev.den;
    if (k_next > max_den)
      break;
    const Fraction next{a * cur.num + prev.num, k_next};
    prev = cur;
    cur = next;
  }
  // m is the largest multiplier that keeps the semiconvergent's denominator within max_den, and
  // the closer of the two fractions is returned. For 3.14159 and max_den 10: the convergents are
  // 3/1, then 22/7, and the next denominator, 106, is too big. That gives m = 1 and second = 25/8,
  // and 22/7 wins.
  const gint64 m = (max_den - prev.den) / cur.den;
  const Fraction second{m * cur.num + prev.num, m * cur.den + prev.den};
  return distance(value, second) < distance(value, cur) ? second : cur;
}

}  // namespace

guint32 zelk_math_double_to_raw(guint scale, gdouble value) noexcept
{
  // For example, scale 1000 and value 1.2345 give 1234.5, which std::round takes away from zero to
  // 1235. A negative raw value keeps its two's-complement bits in the guint32, so -1 becomes
  // 0xFFFFFFFF.
  const gdouble product = std::round(static_cast<gdouble>(scale) * value);
  // Out of the gint32 range (and not-a-number) there is no raw value: saturate.
  gint32 raw;
  if (std::isnan(product))
    raw = 0;
  else if (product <= static_cast<gdouble>(G_MININT32))
    raw = G_MININT32;
  else if (product >= static_cast<gdouble>(G_MAXINT32))
    raw = G_MAXINT32;
  else
    raw = static_cast<gint32>(product);
  return static_cast<guint32>(raw);
}

gdouble zelk_math_raw_to_double(gint32 raw, guint scale) noexcept
{
  // Undoes double_to_raw up to its rounding: 1235 with scale 1000 gives 1.235.
  return static_cast<gdouble>(raw) / static_cast<gdouble>(scale);
}

gdouble zelk_math_log_base_x(guint base, gdouble value) noexcept
{
  // Change of base: base 2 and value 8 give 3.
  return std::log(value) / std::log(static_cast<gdouble>(base));
}

gdouble zelk_math_interpolate(gdouble x0, gdouble y0, gdouble x1, gdouble y1, gdouble x) noexcept
{
  // When both x values are equal there is no slope, so y0 is returned instead of dividing by zero.
  // Otherwise the line through both points is used, and it extrapolates outside them: (0,0),
  // (10,100) and x = 2.5 give 25.
  if (x0 == x1)
    return y0;
  return y0 + ((x - x0) * (y1 - y0)) / (x1 - x0);
}

void zelk_math_approx_double(gint max_den, gint32 *numerator, gint32 *denominator, gdouble value) noexcept
{
  g_return_if_fail(numerator && denominator);
  // Outside the documented range: not-a-number is 0/1, a max_den below 1 means 1,
  // negative values mirror the positive ones and huge ones saturate.
  Fraction f{0, 1};
  const gdouble magnitude = std::fabs(value);
  if (std::isnan(value))
    f = {0, 1};
  else if (magnitude >= kApproxLimit)
    f = {G_MAXINT32, 1};
  else
    f = approximate(MAX(max_den, 1), magnitude);
  *numerator = static_cast<gint32>(value < 0 ? -f.num : f.num);
  *denominator = static_cast<gint32>(f.den);
}

gdouble zelk_math_sin_deg(gdouble deg) noexcept
{
  return std::sin(deg * kDegToRad);
}

gdouble zelk_math_cos_deg(gdouble deg) noexcept
{
  return std::cos(deg * kDegToRad);
}

gdouble zelk_math_tan_deg(gdouble deg) noexcept
{
  return std::tan(deg * kDegToRad);
}

// std::atan2 gives radians in [-pi, pi], so the result lies in [-180, 180] degrees.
gdouble zelk_math_atan2_deg(gdouble y, gdouble x) noexcept
{
  return std::atan2(y, x) * kRadToDeg;
}

gint zelk_math_abs(gint x) noexcept
{
  // -G_MININT does not exist; that one value is returned as it is.
  return x == G_MININT ? x : (x < 0 ? -x : x);
}

gdouble zelk_math_fabs(gdouble x) noexcept
{
  return std::fabs(x);
}

gdouble zelk_math_pow(gdouble base, gdouble exponent) noexcept
{
  return std::pow(base, exponent);
}

gdouble zelk_math_round(gdouble x) noexcept
{
  return std::round(x);
}

gdouble zelk_math_sqrt(gdouble x) noexcept
{
  return std::sqrt(x);
}

gdouble zelk_math_modf(gdouble *integer_part, gdouble x) noexcept
{
  gdouble whole = 0.0;
  // std::modf keeps the sign on both parts: -2.5 gives -2 and -0.5. integer_part may be NULL when
  // only the fraction is wanted.
  const gdouble fraction = std::modf(x, &whole);
  if (integer_part)
    *integer_part = whole;
  return fraction;
}

gdouble zelk_math_sin(gdouble x) noexcept
{
  return std::sin(x);
}

gdouble zelk_math_cos(gdouble x) noexcept
{
  return std::cos(x);
}

gdouble zelk_math_tan(gdouble x) noexcept
{
  return std::tan(x);
}

gdouble zelk_math_atan2(gdouble y, gdouble x) noexcept
{
  return std::atan2(y, x);
}

gdouble zelk_math_ceil(gdouble x) noexcept
{
  return std::ceil(x);
}

gdouble zelk_math_floor(gdouble x) noexcept
{
  return std::floor(x);
}
