// The text-to-value parser of extended controls (and the FourCC one), for a control that the first bytes
// describe as a driver would (type, payload, bounds) and the text that follows. A value that parses is
// serialised and parsed again and must come out the same.
#include "fuzz-check.hpp"

#include <zelk/zelk-v4l2-serdes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr guint32 kTypes[] = {
  V4L2_CTRL_TYPE_INTEGER,      V4L2_CTRL_TYPE_BOOLEAN,   V4L2_CTRL_TYPE_MENU,
  V4L2_CTRL_TYPE_INTEGER_MENU, V4L2_CTRL_TYPE_INTEGER64, V4L2_CTRL_TYPE_BITMASK,
  V4L2_CTRL_TYPE_STRING,       V4L2_CTRL_TYPE_U8,        V4L2_CTRL_TYPE_BUTTON,
};
constexpr size_t kShape = 10;  // type, payload and count, element size, two 32-bit bounds

gint32
load32 (const uint8_t *p)
{
  gint32 v;
  memcpy (&v, p, sizeof v);
  return v;
}

struct Control {
  struct v4l2_query_ext_ctrl q{};
  struct v4l2_ext_control c{};
  explicit Control (const struct v4l2_query_ext_ctrl &query) : q (query)
  {
    c.id = q.id;
    if (q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) {
      c.size = q.elems * q.elem_size;
      c.ptr = g_malloc0 (c.size ? c.size : 1);
      // The parser keeps what it does not overwrite: start from a known pattern.
      for (guint32 i = 0; i < c.size; i++)
        static_cast<guint8 *> (c.ptr)[i] = static_cast<guint8> (i * 13 + 1);
      if (q.type == V4L2_CTRL_TYPE_STRING && c.size)
        c.string[c.size - 1] = '\0';
    } else {
      c.value64 = 0x5a5a5a5a5a5a5a5a;
    }
  }
  ~Control ()
  {
    if (q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD)
      g_free (c.ptr);
  }
  bool same_value (const Control &other) const
  {
    if (q.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD)
      return c.size == other.c.size && memcmp (c.ptr, other.c.ptr, c.size) == 0;
    return c.value64 == other.c.value64;
  }
};

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  // The whole input as a FourCC text too: four characters, and back.
  const std::string fourcc (reinterpret_cast<const char *> (data), size);
  guint32 pixelformat = 0;
  if (zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat (fourcc.c_str (), &pixelformat)) {
    gchar *code = zelk_v4l2_serdes_v4l2_pixelformat_to_string (pixelformat);
    FUZZ_CHECK (strcmp (fourcc.c_str (), code) == 0);
    g_free (code);
  }
  if (size < kShape)
    return 0;
  struct v4l2_query_ext_ctrl q{};
  q.id = 0x00980900;
  memcpy (q.name, "Fuzzed Control", sizeof "Fuzzed Control");
  q.type = kTypes[data[0] % G_N_ELEMENTS (kTypes)];
  const bool payload = data[1] & 0x80;
  q.flags = payload ? V4L2_CTRL_FLAG_HAS_PAYLOAD : 0;
  q.elems = payload ? (data[1] & 0x7) : 1;  // 0 elements: a driver's empty array
  q.elem_size = q.type == V4L2_CTRL_TYPE_STRING      ? data[2] % 64 + 1
                : q.type == V4L2_CTRL_TYPE_INTEGER64 ? 8
                : q.type == V4L2_CTRL_TYPE_U8        ? 1
                                                     : 4;
  if (q.type == V4L2_CTRL_TYPE_STRING)
    q.elems = payload ? 1 : q.elems;
  // The bounds of a 32-bit control are 32-bit, a bitmask's are unsigned; a driver keeps
  // the minimum at or below the maximum.
  gint64 lo = load32 (data + 2), hi = load32 (data + 6);
  if (q.type == V4L2_CTRL_TYPE_BITMASK) {
    lo = static_cast<guint32> (lo);
    hi = static_cast<guint32> (hi);
  }
  q.minimum = std::min (lo, hi);
  q.maximum = std::max (lo, hi);
  q.step = 1;

  const std::string text (reinterpret_cast<const char *> (data) + kShape, size - kShape);
  Control parsed (q), untouched (q);
  if (!zelk_v4l2_serdes_deserialize_ext_ctrl (text.c_str (), &q, &parsed.c)) {
    FUZZ_CHECK (parsed.same_value (untouched));
    return 0;
  }
  gchar *serialized = zelk_v4l2_serdes_serialize_ext_ctrl (&q, &parsed.c);
  FUZZ_CHECK (serialized);
  // A payload of integers serialises as its bare list; the parser takes the array form.
  gchar *again_text = payload && q.type == V4L2_CTRL_TYPE_INTEGER ? g_strconcat ("[]:", serialized, nullptr)
                                                                  : g_strdup (serialized);
  Control again (q);
  FUZZ_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl (again_text, &q, &again.c));
  if (q.type == V4L2_CTRL_TYPE_STRING) {
    gchar *reserialized = zelk_v4l2_serdes_serialize_ext_ctrl (&q, &again.c);
    FUZZ_CHECK (strcmp (reserialized, serialized) == 0);
    g_free (reserialized);
  } else {
    FUZZ_CHECK (again.same_value (parsed));
  }
  g_free (again_text);
  g_free (serialized);
  return 0;
}
