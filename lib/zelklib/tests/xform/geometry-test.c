/* Homographies, perspective correction, rotation and lens correction of distortion maps. */
#include <math.h>
#include <string.h>

#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-xform.h>

#include "xform-test.h"
#include "ztest.h"

/* Reads the element at (x, y) and fails the test when either coordinate is off by more than
   tolerance. A failed read fails through ZT_CHECK, and sx, sy stay 0 for the comparison after it. */
static void
check_point (ZelkXformDistMap *map, guint x, guint y, gdouble ex, gdouble ey, gdouble tolerance)
{
  gdouble sx = 0, sy = 0;
  ZT_CHECK (zelk_xform_get_dist_to_doubles (map, x, y, &sx, &sy));
  if (fabs (sx - ex) > tolerance || fabs (sy - ey) > tolerance)
    zt_fail (__FILE__, __LINE__, "(%u, %u) holds (%.6f, %.6f), expected (%.6f, %.6f)", x, y, sx, sy, ex, ey);
}

/* Both quads list their corners in the same order as x, y pairs: kSrc is the 100 x 80 rectangle
   and kDst an irregular quadrilateral. */
static const ZelkXformQuad kSrc = { 0, 0, 100, 0, 100, 80, 0, 80 };
static const ZelkXformQuad kDst = { 5, 3, 95, 10, 90, 70, 2, 85 };

static void
test_perspective_matrix (void)
{
  /* With these coefficients, H takes the kDst corners onto kSrc. For (5, 3), x = 0.7909*5 +
     0.0289*3 - 4.0411 ≈ 0 and y ≈ 0, and w ≈ 0.983, so the corner lands on (0, 0). */
  static const gdouble expected[3][3] = {
    { 0.790862833, 0.028934006, -4.041116182 },
    { -0.071261591, 0.916220457, -2.392353415 },
    { -0.002947836, -0.000615365, 1 },
  };
  ZelkXformHomography H;
  zt_debug_begin ();
  /* calc_perspective returns the matrix pointer it was given. */
  ZT_EQ_PTR (zelk_xform_calc_perspective (&H, kSrc, kDst), &H);
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "DEBUG zelk_xform_calc_perspective: Calculating perspective distortion: 0.000000,0.000000 "
                  "100.000000,0.000000 100.000000,80.000000 0.000000,80.000000 -> 5.000000,3.000000 "
                  "95.000000,10.000000 90.000000,70.000000 2.000000,85.000000\n");
  g_free (log);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      if (fabs (H.data[r][c] - expected[r][c]) > 1e-8)
        zt_fail (__FILE__, __LINE__, "H[%d][%d] = %.9f", r, c, H.data[r][c]);
}

static void
test_perspective_points (void)
{
  /* Each destination point samples its source point; with invert, the other way. */
  const gdouble src[4][2] = { { 0, 0 }, { 100, 0 }, { 100, 80 }, { 0, 80 } };
  const guint dst[4][2] = { { 5, 3 }, { 95, 10 }, { 90, 70 }, { 2, 85 } };
  ZelkXformDistortion *dist = identity_object (128, 96);
  /* The correction writes the matching kSrc corner into each kDst corner and moves the object into
     the processing state. The tolerance of 2/65536 allows two steps of the element's fraction. */
  ZT_CHECK (zelk_xform_dist_perspective_correct (dist, kSrc, kDst));
  ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_PROCESSING);
  for (int i = 0; i < 4; i++)
    check_point (dist->map, dst[i][0], dst[i][1], src[i][0], src[i][1], 2.0 / 65536);
  zelk_xform_dist_free (dist);

  ZelkXformHomography H;
  zelk_xform_calc_perspective (&H, kSrc, kDst);
  ZelkXformDistMap *map = zelk_xform_dist_map_new (128, 96);
  zelk_xform_dist_map_set_identity (map);
  /* With invert set, the inverse of H is applied, so the identity element at each kSrc corner now
     holds its kDst corner. */
  ZT_CHECK (zelk_xform_homography_apply (map, &H, 1));
  for (int i = 0; i < 4; i++)
    check_point (map, (guint) src[i][0], (guint) src[i][1], dst[i][0], dst[i][1], 2.0 / 65536);
  zelk_xform_dist_map_free (map);
}

static void
test_refused_homographies (void)
{
  /* The first case has a zero bottom-right coefficient. In the second case the second row is twice
     the first, so the determinant is 0 and the inverse asked for cannot exist. */
  static const struct {
    ZelkXformHomography H;
    gint invert;
    const char *message;
  } cases[] = {
    { { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 0 } } },
      0,
      "ERROR zelk_xform_homography_apply: Invalid Homography, last coefficient of matrix cannot be zero\n" },
    { { { { 1, 2, 3 }, { 2, 4, 6 }, { 0, 0, 1 } } },
      1,
      "ERROR zelk_xform_homography_apply: Invalid Homography, matrix cannot be inverted\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistMap *map = zelk_xform_dist_map_new (16, 8);
    zelk_xform_dist_map_set_identity (map);
    /* Snapshot of 16 x 8 elements of 8 bytes each, to show that a refused homography leaves every
       element as it was. */
    guint8 before[16 * 8 * 8];
    memcpy (before, zelk_array_get_data (map->array), sizeof before);
    zt_debug_begin ();
    ZT_CHECK (!zelk_xform_homography_apply (map, &cases[i].H, cases[i].invert));
    gchar *log = zt_debug_end ();
    ZT_CONTAINS (log, cases[i].message);
    g_free (log);
    ZT_EQ_MEM (zelk_array_get_data (map->array), before, sizeof before);
    zelk_xform_dist_map_free (map);
  }
  /* NULL arguments are refused through GLib assertions, checked by their log lines. */
  ZT_CHECK (!zelk_xform_homography_apply (NULL, NULL, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_homography_apply: assertion 'map && H' failed\n");
  ZT_CHECK (!zelk_xform_dist_apply_homography (NULL, NULL, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_apply_homography: assertion 'dist && H' failed\n");
}

static void
test_homography_log_and_state (void)
{
  /* The shift adds 2 to x and subtracts 3 from y, so identity element (4, 5) becomes (6, 2)
     exactly, with tolerance 0. */
  const ZelkXformHomography shift = { { { 1, 0, 2 }, { 0, 1, -3 }, { 0, 0, 1 } } };
  ZelkXformDistortion *dist = identity_object (8, 8);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_dist_apply_homography (dist, &shift, 0));
  gchar *log = zt_debug_end ();
  ZT_CONTAINS (log,
               "DEBUG zelk_xform_homography_apply: Applying Homography:\n"
               "DEBUG print_matrix: [1.000000 0.000000 2.000000 ; 0.000000 1.000000 -3.000000 ; 0.000000 "
               "0.000000 1.000000]\n");
  g_free (log);
  check_point (dist->map, 4, 5, 6, 2, 0);
  /* Applied twice, inverted: back where it started. */
  ZT_CHECK (zelk_xform_dist_apply_homography (dist, &shift, 1));
  check_point (dist->map, 4, 5, 4, 5, 1e-9);
  /* After post-processing began: refused, map untouched. */
  ZT_CHECK (zelk_xform_dist_prepare (dist));
  ZT_CHECK (!zelk_xform_dist_apply_homography (dist, &shift, 0));
  ZT_CHECK (!zelk_xform_dist_rotate (dist, 10));
  ZT_CHECK (!zelk_xform_dist_lens_correct (dist, 0.1, 0));
  check_point (dist->map, 4, 5, 4, 5, 1e-9);
  zelk_xform_dist_free (dist);
}

/* The element coding and the homography's formula, written out independently of the library. */
static gboolean
reference_encode (gdouble v, guint16 *frac, gint16 *integer)
{
  /* NaN has no coding, so the reference refuses it as the library must. */
  if (isnan (v))
    return FALSE;
  /* Clamps to the coding's range, -32768 up to 32767 + 65535/65536, so infinities saturate. Both
     parts truncate toward zero: -1.25 gives integer -1 and fraction trunc(-0.25 * 65536) = -16384,
     stored as 49152. */
  const gdouble max = 32767 + 65535.0 / 65536;
  v = v < -32768 ? -32768 : v > max ? max : v;
  const gint32 whole = (gint32) trunc (v);
  *integer = (gint16) whole;
  *frac = (guint16) (gint32) trunc ((v - whole) * 65536);
  return TRUE;
}

static gboolean
reference_project (const ZelkXformHomography *G, guint8 element[8])
{
  /* An element is four little-endian 16-bit words: x fraction, signed x integer, y fraction,
     signed y integer. Its value is integer + fraction/65536. */
  guint16 raw[4];
  for (int i = 0; i < 4; i++)
    raw[i] = (guint16) (element[2 * i] | element[2 * i + 1] << 8);
  const gdouble x = (gint16) raw[1] + raw[0] / 65536.0, y = (gint16) raw[3] + raw[2] / 65536.0;
  const gdouble (*g)[3] = G->data;
  /* w is not tested for zero. A nonzero numerator over 0 gives an infinity that saturates, while
     0/0 gives NaN, which has no coding and stops the run. */
  const gdouble w = g[2][0] * x + g[2][1] * y + g[2][2];
  gint16 xi, yi;
  guint16 xf, yf;
  if (!reference_encode ((g[0][0] * x + g[0][1] * y + g[0][2]) / w, &xf, &xi) ||
      !reference_encode ((g[1][0] * x + g[1][1] * y + g[1][2]) / w, &yf, &yi))
    return FALSE;
  /* Written back in the same word order. On failure the element keeps its old bytes, because
     nothing is written before both coordinates encode. */
  const guint16 out[4] = { xf, (guint16) xi, yf, (guint16) yi };
  for (int i = 0; i < 4; i++) {
    element[2 * i] = (guint8) out[i];
    element[2 * i + 1] = (guint8) (out[i] >> 8);
  }
  return TRUE;
}

/* The map's bytes after the homography, next to the reference's; the reference stops at the
 * first element without a coding as the library must. Returns the number of elements it
 * rewrote. */
static gsize
check_against_reference (guint width, guint height, const ZelkXformHomography *G, const guint8 *start)
{
  /* The map and the reference start from the same bytes. The reference projects elements in order
     until the first failure and leaves the later ones as they were. */
  const gsize n = (gsize) width * height;
  ZelkXformDistMap *map = zelk_xform_dist_map_new (width, height);
  guint8 *data = zelk_array_get_data (map->array);
  memcpy (data, start, n * 8);
  guint8 *expected = g_memdup2 (start, n * 8);
  gsize done = 0;
  while (done < n && reference_project (G, expected + done * 8))
    done++;
  zt_debug_begin ();
  const gboolean ok = zelk_xform_homography_apply (map, G, 0);
  gchar *log = zt_debug_end ();
  /* The library must succeed exactly when every element projects. It must name the failing element
     as column x row; for example done = 20 at width 8 gives "4x2". Its bytes must match element by
     element, including those after a failure. */
  ZT_EQ_INT (ok, done == n);
  if (done < n) {
    gchar *message = g_strdup_printf (
        "ERROR zelk_xform_homography_apply: Failed to set dist array element at position %ux%u\n",
        (guint) (done % width), (guint) (done / width));
    ZT_CONTAINS (log, message);
    g_free (message);
  }
  for (gsize i = 0; i < n; i++)
    if (memcmp (data + i * 8, expected + i * 8, 8) != 0)
      zt_fail (__FILE__, __LINE__, "%ux%u: element %zu differs from the reference", width, height, i);
  g_free (log);
  g_free (expected);
  zelk_xform_dist_map_free (map);
  return done;
}

static void
test_homography_matches_reference (void)
{
  /* Widths around multiples of four and eight, so that whole groups and the rest of a row are
   * both checked; raw bytes cover negative coordinates, fractions and both ends of the range. */
  static const ZelkXformHomography matrices[] = {
    { { { 0.790862833, 0.028934006, -4.041116182 },
        { -0.071261591, 0.916220457, -2.392353415 },
        { -0.002947836, -0.000615365, 1 } } },
    { { { 0, -1, 100.5 }, { 1, 0, -20.25 }, { 0, 0, 1 } } },
    { { { 3000, 0, 0 }, { 0, -3000, 0 }, { 0, 0, 0.5 } } },
    { { { 1, 0, 0 }, { 0, 1, 0 }, { 0.001, 0.002, -1 } } },
  };
  /* Every case has 3 rows, and start is sized for the widest case, 37 x 3. */
  static const guint widths[] = { 1, 3, 4, 5, 8, 13, 16, 37 };
  /* A fixed seed makes the random bytes the same on every run. */
  GRand *rand = g_rand_new_with_seed (7);
  guint8 start[37 * 3 * 8];
  for (gsize m = 0; m < G_N_ELEMENTS (matrices); m++)
    for (gsize w = 0; w < G_N_ELEMENTS (widths); w++) {
      for (gsize i = 0; i < sizeof start; i++)
        start[i] = (guint8) g_rand_int (rand);
      check_against_reference (widths[w], 3, &matrices[m], start);
    }
  g_rand_free (rand);

  /* w = x - c and the new x is (x - c) / w: 0 / 0 at column c of the identity, wherever it
   * falls in a group of four or eight. */
  static const guint columns[] = { 1, 3, 4, 5, 7, 8, 9, 15, 16 };
  for (gsize i = 0; i < G_N_ELEMENTS (columns); i++) {
    const gdouble c = columns[i];
    /* For identity element (x, y), w = x - c. The new x is (x - c)/w, which is 1 wherever x ≠ c
       and 0/0 at x = c. Width 17 puts every listed column in row 0, so exactly c elements are
       rewritten before the failure, and c is the count returned. */
    const ZelkXformHomography G = { { { 1, 0, -c }, { 0, 1, 0 }, { 1, 0, -c } } };
    ZelkXformDistMap *identity = identity_map (17, 2);
    ZT_EQ_INT (check_against_reference (17, 2, &G, zelk_array_get_data (identity->array)), columns[i]);
    zelk_xform_dist_map_free (identity);
  }
}

static void
test_rotation (void)
{
  /* The 640 x 480 map turns about (320, 240), and 90 degrees takes offset (dx, dy) to (-dy, dx).
     (639, 479) sits at (319, 239) from the centre and becomes (-239, 319), that is (81, 559); (0,
     0) gives (560, -80). */
  ZelkXformDistortion *dist = identity_object (640, 480);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_dist_rotate (dist, 90));
  gchar *log = zt_debug_end ();
  ZT_CONTAINS (log, "DEBUG zelk_xform_dist_rotate_center: Rotating with center (320.000000,240.000000), by "
                    "90.000000 degrees\n");
  g_free (log);
  check_point (dist->map, 639, 479, 81, 559, 1e-4);
  check_point (dist->map, 0, 0, 560, -80, 1e-4);
  check_point (dist->map, 320, 240, 320, 240, 1e-4);
  zelk_xform_dist_free (dist);

  /* The line shows the centre as given, whatever its size. */
  static const struct {
    gdouble cx, cy;
    const char *line;
  } centres[] = {
    { 1e12, -2.5, "Rotating with center (1000000000000.000000,-2.500000), by 90.000000 degrees\n" },
    { NAN, 3, "Rotating with center (nan,3.000000), by 90.000000 degrees\n" },
    { -1e12, INFINITY, "Rotating with center (-1000000000000.000000,inf), by 90.000000 degrees\n" },
  };
  /* Only the log line is checked; the return value for these centres is not. */
  for (gsize i = 0; i < G_N_ELEMENTS (centres); i++) {
    dist = identity_object (8, 4);
    zt_debug_begin ();
    zelk_xform_dist_rotate_center (dist, 90, centres[i].cx, centres[i].cy);
    log = zt_debug_end ();
    ZT_CONTAINS (log, centres[i].line);
    g_free (log);
    zelk_xform_dist_free (dist);
  }

  dist = identity_object (64, 48);
  /* 180 degrees about (10, 10) negates the offset: (12, 15) → (2, 5) → (-2, -5) → (8, 5). */
  ZT_CHECK (zelk_xform_dist_rotate_center (dist, 180, 10, 10));
  check_point (dist->map, 12, 15, 8, 5, 1e-4);
  zelk_xform_dist_free (dist);
}

static void
test_lens (void)
{
  /* Expected values, with the centre at (320, 240) and 100 pixels per unit. (420, 240) is (1, 0)
     with r² = 1: k1 = 0.5 scales it by 1.5 to 470, k4 = 1 divides by 1 + 1 to 370, and p1 = 0.01
     adds 0.01 to y, giving 241. At (420, 340), which is (1, 1) with r² = 2, p2 = 0.01 adds 0.04 to
     x and 0.02 to y, giving (424, 342). */
  static const struct {
    gdouble k1, k2, k4, p1, p2;
    guint x, y;
    gdouble ex, ey;
  } cases[] = {
    { 0, 0, 0, 0.01, 0, 420, 240, 420, 241 }, { 0, 0, 0, 0, 0.01, 420, 340, 424, 342 },
    { 0, 0, 1, 0, 0, 420, 240, 370, 240 },    { 0, 0, 0, 0, 0, 123, 45, 123, 45 },
    { 0.5, 0, 0, 0, 0, 320, 240, 320, 240 },  { 0.5, 0, 0, 0, 0, 420, 240, 470, 240 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistortion *dist = identity_object (640, 480);
    ZT_CHECK (zelk_xform_dist_lens_correct_cv_full (dist, cases[i].k1, cases[i].k2, 0, cases[i].k4, 0, 0,
                                                    cases[i].p1, cases[i].p2, 320, 240, 100, 100));
    check_point (dist->map, cases[i].x, cases[i].y, cases[i].ex, cases[i].ey, 1e-4);
    zelk_xform_dist_free (dist);
  }
  /* The simple form on 641 x 481: centre (320, 240), focal length half the diagonal. */
  ZelkXformDistortion *dist = identity_object (641, 481);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_dist_lens_correct (dist, -0.2, 0.05));
  gchar *log = zt_debug_end ();
  gchar *radius = g_strdup_printf ("f:(%f,%f)", 0.5 * sqrt (641.0 * 641 + 481.0 * 481),
                                   0.5 * sqrt (641.0 * 641 + 481.0 * 481));
  ZT_CONTAINS (log, "center:(320.000000,240.000000) ");
  ZT_CONTAINS (log, radius);
  g_free (radius);
  g_free (log);
  /* f ≈ 400.70, so (640, 480) becomes (0.7986, 0.5989) with r² ≈ 0.9965. The factor 1 - 0.2 r² +
     0.05 r⁴ ≈ 0.8503 gives 320 + 320*0.8503 and 240 + 240*0.8503. */
  check_point (dist->map, 640, 480, 592.1119, 444.0839, 1e-4);
  zelk_xform_dist_free (dist);
  /* A NULL distortion is refused through a GLib assertion. */
  ZT_CHECK (!zelk_xform_dist_rotate_center (NULL, 1, 0, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_rotate_center: assertion 'dist' failed\n");
}

/* The lines of the homographies, rotation and lens model, each under the function callers
 * know; every row works on an identity object of 8 x 4. */
static void
row_zero_coefficient (gpointer fixture)
{
  const ZelkXformHomography H = { { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 0 } } };
  ZT_CHECK (!zelk_xform_dist_apply_homography (fixture, &H, 0));
}

static void
row_singular_inverse (gpointer fixture)
{
  const ZelkXformHomography H = { { { 1, 2, 0 }, { 2, 4, 0 }, { 0, 0, 1 } } };
  ZT_CHECK (!zelk_xform_dist_apply_homography (fixture, &H, 1));
}

static void
row_no_coding (gpointer fixture)
{
  /* w = x - 1 is 0 in column 1: no coding for 0 / 0. */
  const ZelkXformHomography G = { { { 1, 0, -1 }, { 0, 1, 0 }, { 1, 0, -1 } } };
  /* Applied to the fixture's map directly, so the failure at element index 1 is named as position
     1x0. */
  ZT_CHECK (!zelk_xform_homography_apply (((ZelkXformDistortion *) fixture)->map, &G, 0));
}

static void
row_degenerate_quads (gpointer fixture)
{
  (void) fixture;
  /* All-zero quads give a projection whose last coefficient is zero. The row needs only the
     warning that this logs. */
  const ZelkXformQuad none = { 0, 0, 0, 0, 0, 0, 0, 0 };
  ZelkXformHomography H;
  zelk_xform_calc_perspective (&H, none, none);
}

static void
row_rotate_nan_centre (gpointer fixture)
{
  /* With a NaN centre, the very first element has no coding, so the failure is named at 0x0. */
  ZT_CHECK (!zelk_xform_dist_rotate_center (fixture, 10, NAN, 0));
}

static void
row_rotate_without_map (gpointer fixture)
{
  (void) fixture;
  /* The distortion has the init state and two NULL pointers. Without a map no centre can be
     computed, so the call fails before touching elements. */
  ZelkXformDistortion empty = { ZELK_XFORM_DIST_STATE_INIT, NULL, NULL };
  ZT_CHECK (!zelk_xform_dist_rotate (&empty, 10));
}

static void
row_lens_without_focal_length (gpointer fixture)
{
  /* The zeros after k1, focal length included, leave the first element without a coding. */
  ZT_CHECK (!zelk_xform_dist_lens_correct_cv_simple (fixture, 0.1, 0, 0, 0, 0, 0, 0, 0, 0));
}

static void
row_lens_without_map (gpointer fixture)
{
  (void) fixture;
  ZelkXformDistortion empty = { ZELK_XFORM_DIST_STATE_INIT, NULL, NULL };
  ZT_CHECK (!zelk_xform_dist_lens_correct (&empty, 0.1, 0));
}

static void
test_log_names (void)
{
  /* Each row gives a name, the function run on the fixture, the level, the function named in the
     log, the message, a flag and a NULL last field. Rows with the same name reuse one row
     function. The zero coefficient row shows the state moving from Init to Processing even though
     the homography is refused. */
  static const ZtLogRow rows[] = {
    { "zero coefficient", row_zero_coefficient, "ERROR", "zelk_xform_homography_apply",
      "Invalid Homography, last coefficient of matrix cannot be zero", FALSE, NULL },
    { "zero coefficient", row_zero_coefficient, "DEBUG", "zelk_xform_dist_update_state",
      "Transitioned 'Init' -> 'Processing'", FALSE, NULL },
    { "singular inverse", row_singular_inverse, "DEBUG", "zelk_xform_homography_apply",
      "Inverting Homography:", FALSE, NULL },
    { "singular inverse", row_singular_inverse, "DEBUG", "print_matrix",
      "[1.000000 2.000000 0.000000 ; 2.000000 4.000000 0.000000 ; 0.000000 0.000000 1.000000]", FALSE, NULL },
    { "no coding", row_no_coding, "ERROR", "zelk_xform_homography_apply",
      "Failed to set dist array element at position 1x0", FALSE, NULL },
    { "degenerate quads", row_degenerate_quads, "WARNING", "general2DProjection", "res.data[2][2] == 0",
      FALSE, NULL },
    { "rotation about NaN", row_rotate_nan_centre, "ERROR", "zelk_xform_dist_rotate_center",
      "Failed to set dist array element at position 0x0", FALSE, NULL },
    { "rotation without a map", row_rotate_without_map, "DEBUG", "zelk_xform_dist_rotate",
      "Error calculating dist map center", TRUE, NULL },
    { "lens without focal length", row_lens_without_focal_length, "ERROR",
      "zelk_xform_dist_lens_correct_cv_full", "Failed to set dist array element at position 0x0", FALSE,
      NULL },
    { "lens without a map", row_lens_without_map, "DEBUG", "zelk_xform_dist_lens_correct",
      "Error calculating dist map center", TRUE, NULL },
  };
  /* The helpers create and free a fresh 8 x 4 fixture for each row. */
  ZT_CHECK_LOG_ROWS (rows, identity_object_for_row, free_object_of_row);
}

/* The table ends with an all-NULL row. */
const ZtCase zt_cases[] = {
  { "XformGeometry", "PerspectiveMatrix", test_perspective_matrix },
  { "XformGeometry", "PerspectivePoints", test_perspective_points },
  { "XformGeometry", "RefusedHomographies", test_refused_homographies },
  { "XformGeometry", "HomographyLogAndState", test_homography_log_and_state },
  { "XformGeometry", "HomographyMatchesReference", test_homography_matches_reference },
  { "XformGeometry", "Rotation", test_rotation },
  { "XformGeometry", "Lens", test_lens },
  { "XformGeometry", "LogNames", test_log_names },
  { NULL, NULL, NULL },
};
