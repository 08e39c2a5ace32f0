// One-line texts of the kernel's V4L2 records, and control values parsed back from text.
// Nothing here holds state or touches a device.
#include "v4l2-private.hpp"

#include <cinttypes>
#include <cstring>

#include "zelk/zelk-parse.h"

ZELK_DEFINE_MODULE_LOGGER(_zelk_v4l2_serdes_log)
#define serdes_log(level, ...) ZELK_MODULE_LOG(_zelk_v4l2_serdes_log, level, __VA_ARGS__)

// The head of a query whose type has no name shows the number, as "Unhandled v4l2 type" does.
#define UNNAMED_TYPE_FORMAT "Unknown type %u"

namespace {

struct TypeName {
  guint32 type;
  const gchar *name;
};

// Searched linearly by zelk_v4l2_serdes_v4l2_type_to_string; a type not listed here has no name.
constexpr TypeName kTypeNames[] = {
    {V4L2_CTRL_TYPE_INTEGER, "Integer"},
    {V4L2_CTRL_TYPE_BOOLEAN, "Boolean"},
    {V4L2_CTRL_TYPE_MENU, "Menu"},
    {V4L2_CTRL_TYPE_BUTTON, "Button"},
    {V4L2_CTRL_TYPE_INTEGER64, "Integer64"},
    {V4L2_CTRL_TYPE_CTRL_CLASS, "Control Class"},
    {V4L2_CTRL_TYPE_STRING, "String"},
    {V4L2_CTRL_TYPE_BITMASK, "Bitmask"},
    {V4L2_CTRL_TYPE_INTEGER_MENU, "Integer Menu"},
    {V4L2_CTRL_TYPE_U8, "U8"},
    {V4L2_CTRL_TYPE_U16, "U16"},
    {V4L2_CTRL_TYPE_U32, "U32"},
};

struct FlagName {
  guint32 flag;
  const gchar *name;
};

// Searched in this order: the names of a flag list follow it.
constexpr FlagName kFlagNames[] = {
    {V4L2_CTRL_FLAG_DISABLED, "disabled"},           {V4L2_CTRL_FLAG_GRABBED, "grabbed"},
    {V4L2_CTRL_FLAG_READ_ONLY, "read only"},         {V4L2_CTRL_FLAG_UPDATE, "update"},
    {V4L2_CTRL_FLAG_INACTIVE, "inactive"},           {V4L2_CTRL_FLAG_SLIDER, "slider"},
    {V4L2_CTRL_FLAG_WRITE_ONLY, "write only"},       {V4L2_CTRL_FLAG_VOLATILE, "volatile"},
    {V4L2_CTRL_FLAG_HAS_PAYLOAD, "has payload"},     {V4L2_CTRL_FLAG_EXECUTE_ON_WRITE, "on write"},
    {V4L2_CTRL_FLAG_MODIFY_LAYOUT, "modify layout"},
};

// A pixel-format code is exactly four characters, such as "YUYV".
constexpr gsize kFourccLength = 4;

// A control or menu name: the kernel's 32 bytes are not always terminated.
// The 32-bit types whose single value sits in `value`, or in 32-bit payload elements.
bool is_int32_type(guint32 type)
{
  // Bitmask is left out so that it is printed in hex and parsed with its own bounds; Boolean is
  // included, so it prints as a number.
  return type == V4L2_CTRL_TYPE_INTEGER || type == V4L2_CTRL_TYPE_BOOLEAN || type == V4L2_CTRL_TYPE_MENU ||
         type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

// With range [0,255], -5 gives 0 and 300 gives 255.
gint64 clamp_to_range(gint64 v, const struct v4l2_query_ext_ctrl *qctrl)
{
  if (v < qctrl->minimum)
    return qctrl->minimum;
  return MIN(v, static_cast<gint64>(qctrl->maximum));
}

// Payload element i; a payload need not be aligned for its element type.
template <typename T> T element(const void *payload, guint32 i)
{
  // memcpy reads the element without assuming the payload is aligned for T.
  T value;
  memcpy(&value, static_cast<const guint8 *>(payload) + static_cast<gsize>(i) * sizeof(T), sizeof(T));
  return value;
}

// "%d" or PRId64 elements joined by ","; "%u " elements each followed by a space.
template <typename T> void append_signed_elements(GString *out, const void *payload, guint32 n)
{
  // Three signed elements print as "1,-2,3", with no trailing separator.
  for (guint32 i = 0; i < n; i++) {
    if (i > 0)
      g_string_append_c(out, ',');
    if constexpr (sizeof(T) == sizeof(gint64))
      g_string_append_printf(out, "%" PRId64, static_cast<int64_t>(element<T>(payload, i)));
    else
      g_string_append_printf(out, "%d", static_cast<gint>(element<T>(payload, i)));
  }
}

template <typename T> void append_unsigned_elements(GString *out, const void *payload, guint32 n)
{
  // Three elements print as "1 2 3 ", with the trailing space kept.
  for (guint32 i = 0; i < n; i++)
    g_string_append_printf(out, "%u ", static_cast<guint>(element<T>(payload, i)));
}

// Disabled and read only plus a bit not in the table, 0x1000, print as "flags:(disabled,read
// only,0x1000) ".
void append_flags(GString *out, guint32 flags)
{
  g_string_append(out, "flags:(");
  guint32 rest = flags;
  bool first = true;
  for (const FlagName &f : kFlagNames) {
    if ((flags & f.flag) == 0)
      continue;
    if (!first)
      g_string_append_c(out, ',');
    g_string_append(out, f.name);
    rest &= ~f.flag;
    first = false;
  }
  // first is still true when no name was written, so a hex remainder gets a leading comma only
  // after a name.
  if (rest != 0)
    g_string_append_printf(out, first ? "0x%x" : ",0x%x", rest);
  g_string_append(out, ") ");
}

// The result is always a newly allocated string, empty for a kind it does not print.
gchar *value_text(const struct v4l2_query_ext_ctrl *qctrl, const struct v4l2_ext_control *ctrl)
{
  GString *out = g_string_new(nullptr);
  const guint32 type = qctrl->type;
  // Scalar kinds without a payload that are not listed here, such as buttons, give an empty text.
  if (!zelk_v4l2_has_payload(qctrl)) {
    if (is_int32_type(type))
      g_string_append_printf(out, "%d", ctrl->value);
    else if (type == V4L2_CTRL_TYPE_INTEGER64)
      g_string_append_printf(out, "%" PRId64, static_cast<int64_t>(ctrl->value64));
    else if (type == V4L2_CTRL_TYPE_BITMASK)
      g_string_append_printf(out, "0x%x", static_cast<guint>(ctrl->value));
    return g_string_free(out, FALSE);
  }
  // A record whose payload was never allocated (or was freed) reads as nothing.
  const void *payload = ctrl->ptr;
  if (!payload)
    return g_string_free(out, FALSE);
  // The element count comes from the control; the entry's size is not consulted.
  const guint32 n = qctrl->elems;
  if (is_int32_type(type)) {
    append_signed_elements<gint32>(out, payload, n);
  } else if (type == V4L2_CTRL_TYPE_INTEGER64) {
    append_signed_elements<gint64>(out, payload, n);
  } else if (type == V4L2_CTRL_TYPE_STRING) {
    // The guard keeps elem_size - 1 from wrapping below zero, and strnlen stops at that bound even
    // when the buffer has no terminator.
    if (qctrl->elem_size > 0)
      g_string_append_len(out, ctrl->string, static_cast<gssize>(strnlen(ctrl->string, qctrl->elem_size - 1)));
  } else if (type == V4L2_CTRL_TYPE_U8) {
    append_unsigned_elements<guint8>(out, payload, n);
  } else if (type == V4L2_CTRL_TYPE_U16) {
    append_unsigned_elements<guint16>(out, payload, n);
  } else if (type == V4L2_CTRL_TYPE_U32) {
    append_unsigned_elements<guint32>(out, payload, n);
  }
  return g_string_free(out, FALSE);
}

}  // namespace

gboolean zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat(const gchar *str, guint32 *pixelformat) noexcept
{
  g_return_val_if_fail(str, FALSE);
  g_return_val_if_fail(pixelformat, FALSE);
  // Four characters, not counting the terminator; "YUY" or "YUYV2" is rejected.
  if (strlen(str) != kFourccLength) {
    serdes_log(ZELK_DEBUG_ERROR, "Incorrect string length for pixformat ('%s'): expects 4 chars (FCC)", str);
    return FALSE;
  }
  // Unsigned bytes: a character of 0x80 or more sets only its own byte.
  const auto *bytes = reinterpret_cast<const guint8 *>(str);
  *pixelformat = v4l2_fourcc(bytes[0], bytes[1], bytes[2], bytes[3]);
  return TRUE;
}

// Byte i comes from bits 8i upward, lowest byte first, which reverses v4l2_fourcc, so the code of
// "YUYV" gives back "YUYV".
gchar *zelk_v4l2_serdes_v4l2_pixelformat_to_string(guint32 pixelformat) noexcept
{
  gchar code[kFourccLength];
  for (gsize i = 0; i < kFourccLength; i++)
    code[i] = static_cast<gchar>((pixelformat >> (8 * i)) & 0xFF);
  // code is not terminated, and g_strndup adds the terminator.
  return g_strndup(code, kFourccLength);
}

gchar *zelk_v4l2_serdes_v4l2_format_to_string(const struct v4l2_format *fmt) noexcept
{
  g_return_val_if_fail(fmt, nullptr);
  gchar *code = zelk_v4l2_serdes_v4l2_pixelformat_to_string(fmt->fmt.pix.pixelformat);
  gchar *text = g_strdup_printf("width: %d, height: %d, pixelformat: %s", static_cast<gint>(fmt->fmt.pix.width),
                                static_cast<gint>(fmt->fmt.pix.height), code);
  g_free(code);
  return text;
}

// Logs and returns nullptr for a type with no table entry; the name is static and must not be
// freed.
const gchar *zelk_v4l2_serdes_v4l2_type_to_string(guint32 type) noexcept
{
  for (const TypeName &t : kTypeNames)
    if (t.type == type)
      return t.name;
  serdes_log(ZELK_DEBUG_ERROR, "Unhandled v4l2 type '%u'", type);
  return nullptr;
}

// For a query this gives a line such as "name {id} (Integer): range:[0,255] step:1 default:128
// elem_size:4 elems:1 ".
gchar *zelk_v4l2_serdes_serialize_query(const struct v4l2_query_ext_ctrl *qctrl, gboolean aligned) noexcept
{
  g_return_val_if_fail(qctrl, nullptr);
  GString *out = g_string_new(nullptr);

  const gchar *type_name = zelk_v4l2_serdes_v4l2_type_to_string(qctrl->type);
  // An unnamed type shows its number, and the caller's "%s" never receives NULL.
  gchar *type_text = type_name ? g_strdup_printf("{%u} (%s)", qctrl->id, type_name)
                               : g_strdup_printf("{%u} (" UNNAMED_TYPE_FORMAT ")", qctrl->id, qctrl->type);
  const ZelkV4l2Name name(qctrl->name);
  // Aligned output right-aligns the name in 30 columns and left-aligns the type in 25.
  if (aligned)
    g_string_append_printf(out, "%30s %-25s: ", name.text, type_text);
  else
    g_string_append_printf(out, "%s %s: ", name.text, type_text);
  g_free(type_text);

  g_string_append_printf(out, "range:[%" PRId64 ",%" PRId64 "] step:%" PRIu64 " default:%" PRId64 " ",
                         static_cast<int64_t>(qctrl->minimum), static_cast<int64_t>(qctrl->maximum),
                         static_cast<uint64_t>(qctrl->step), static_cast<int64_t>(qctrl->default_value));
  g_string_append_printf(out, "elem_size:%u elems:%u ", qctrl->elem_size, qctrl->elems);
  if (qctrl->flags != 0)
    append_flags(out, qctrl->flags);
  // nr_of_dims is printed as reported, but only the first V4L2_CTRL_MAX_DIMS entries are listed,
  // as in "nr_of_dims:2, dims:(640:480)".
  if (qctrl->nr_of_dims != 0) {
    const guint32 dims = MIN(qctrl->nr_of_dims, static_cast<guint32>(V4L2_CTRL_MAX_DIMS));
    g_string_append_printf(out, "nr_of_dims:%u, dims:(%u", qctrl->nr_of_dims, qctrl->dims[0]);
    for (guint32 i = 1; i < dims; i++)
      g_string_append_printf(out, ":%u", qctrl->dims[i]);
    g_string_append_c(out, ')');
  }
  return g_string_free(out, FALSE);
}

gchar *zelk_v4l2_serdes_serialize_query_menu(const struct v4l2_querymenu *qmenu, gboolean named) noexcept
{
  g_return_val_if_fail(qmenu, nullptr);
  // The record is packed: copy the fields out before handing them to printf.
  const gint index = static_cast<gint>(qmenu->index);
  // named prints the menu entry's name; otherwise it prints its integer value.
  if (named)
    return g_strdup_printf("%d : %s", index, ZelkV4l2Name(qmenu->name).text);
  const int64_t value = qmenu->value;
  return g_strdup_printf("%d : %" PRId64, index, value);
}

gchar *zelk_v4l2_serdes_serialize_ext_ctrl(const struct v4l2_query_ext_ctrl *qctrl,
                                           const struct v4l2_ext_control *ctrl) noexcept
{
  g_return_val_if_fail(qctrl, nullptr);
  g_return_val_if_fail(ctrl, nullptr);
  return value_text(qctrl, ctrl);
}

// The line holds the sequence, the letters V, F and R for the changes, the flags in hex, the id,
// and a timestamp with nine digits of nanoseconds.
gchar *zelk_v4l2_serdes_serialize_event(const struct v4l2_event *event) noexcept
{
  g_return_val_if_fail(event, nullptr);
  const struct v4l2_event_ctrl &c = event->u.ctrl;
  GString *out = g_string_new(nullptr);
  g_string_append_printf(out, "ch_(%-5d ", static_cast<gint>(event->sequence));
  if (c.changes & V4L2_EVENT_CTRL_CH_VALUE)
    g_string_append_c(out, 'V');
  if (c.changes & V4L2_EVENT_CTRL_CH_FLAGS)
    g_string_append_c(out, 'F');
  if (c.changes & V4L2_EVENT_CTRL_CH_RANGE)
    g_string_append_c(out, 'R');
  g_string_append_c(out, ')');
  g_string_append_printf(out, "0x%-8x %-10d %10lld.%.9ld ", c.flags, static_cast<gint>(event->id),
                         static_cast<long long>(event->timestamp.tv_sec), static_cast<long>(event->timestamp.tv_nsec));
  // The columns are min, max, step, default and value; "n/a" stands wherever the type gives a
  // field no meaning.
  switch (c.type) {
  case V4L2_CTRL_TYPE_INTEGER:
  case V4L2_CTRL_TYPE_BOOLEAN:
  case V4L2_CTRL_TYPE_MENU:
  case V4L2_CTRL_TYPE_INTEGER_MENU:
    g_string_append_printf(out, "%-10d %-10d %-10d %-10d %d", c.minimum, c.maximum, c.step, c.default_value, c.value);
    break;
  case V4L2_CTRL_TYPE_BUTTON:
    g_string_append_printf(out, "%-10d %-10d %-10d %-10s %d", c.minimum, c.maximum, c.step, "n/a", c.value);
    break;
  // The event's range fields are 32 bits wide, so for 64-bit controls only the value is shown.
  case V4L2_CTRL_TYPE_INTEGER64:
    g_string_append_printf(out, "%-10s %-10s %-10s %-10s %" PRId64 "\n", "n/a", "n/a", "n/a", "n/a",
                           static_cast<int64_t>(c.value64));
    break;
  case V4L2_CTRL_TYPE_BITMASK:
    g_string_append_printf(out, "%-10d %-10d %-10s %-10d %d", c.minimum, c.maximum, "n/a", c.default_value, c.value);
    break;
  default:
    g_string_append_printf(out, "%-10s %-10s %-10s %-10s %s\n", "n/a", "n/a", "n/a", "n/a", "n/a");
  }
  return g_string_free(out, FALSE);
}

// Fills ctrl from text; a false result leaves scalar fields and integer array slots as they were.
gboolean zelk_v4l2_serdes_deserialize_ext_ctrl(const gchar *str, const struct v4l2_query_ext_ctrl *qctrl,
                                               struct v4l2_ext_control *ctrl) noexcept
{
  g_return_val_if_fail(str, FALSE);
  g_return_val_if_fail(qctrl, FALSE);
  g_return_val_if_fail(ctrl, FALSE);
  const guint32 type = qctrl->type;

  // Scalars are parsed and then clamped: "300" for a range of [0,255] stores 255.
  if (!zelk_v4l2_has_payload(qctrl)) {
    if (is_int32_type(type)) {
      gint v = 0;
      if (!zelk_core_parse_int(str, nullptr, &v, nullptr))
        return FALSE;
      ctrl->value = static_cast<gint32>(clamp_to_range(v, qctrl));
      return TRUE;
    }
    if (type == V4L2_CTRL_TYPE_INTEGER64) {
      gint64 v = 0;
      if (!zelk_core_parse_int64(str, nullptr, &v, nullptr))
        return FALSE;
      ctrl->value64 = clamp_to_range(v, qctrl);
      return TRUE;
    }
    // Minimum 0 and maximum 0xff: "0x1ff" stores 0xff, and no lower bound applies.
    if (type == V4L2_CTRL_TYPE_BITMASK) {
      gulong v = 0;
      if (!zelk_core_parse_bitmask(str, nullptr, &v, nullptr))
        return FALSE;
      // A bound of 0 or less is no bound; the bounds are the low 32 bits of the range.
      const auto min = static_cast<guint32>(qctrl->minimum);
      const auto max = static_cast<guint32>(qctrl->maximum);
      // A value below a positive minimum is raised to it; otherwise it is capped by a positive
      // maximum.
      if (qctrl->minimum > 0 && v < min)
        v = min;
      else if (qctrl->maximum > 0 && v > max)
        v = max;
      ctrl->value = static_cast<gint32>(static_cast<guint32>(v));
      return TRUE;
    }
  } else if (type == V4L2_CTRL_TYPE_INTEGER || type == V4L2_CTRL_TYPE_STRING) {
    // Writes stay inside the buffer the library allocated, whatever `size` a driver wrote.
    const gsize room = zelk_v4l2_payload_room(qctrl);
    // The usable string size is the smaller of the entry's size and the library's room.
    const gsize string_size = MIN(static_cast<gsize>(ctrl->size), room);
    // Nothing to store into: the entry's buffer is missing or holds no element.
    const bool empty = type == V4L2_CTRL_TYPE_STRING ? string_size == 0 : qctrl->elems == 0;
    if (!ctrl->ptr || empty) {
      serdes_log(ZELK_DEBUG_ERROR, "Cannot deserialize control '%s': no payload", ZelkV4l2Name(qctrl->name).text);
      return FALSE;
    }
    if (type == V4L2_CTRL_TYPE_STRING) {
      // g_strlcpy truncates the text and always terminates it within string_size.
      g_strlcpy(ctrl->string, str, string_size);
      return TRUE;
    }
    // The parser fills slots as it goes, so a text that fails halfway works on a copy; the
    // single-position form writes one slot, so the copy starts as the control's values.
    const gsize bytes = static_cast<gsize>(qctrl->elems) * sizeof(gint32);
    const gsize kept = MIN(bytes, room);
    // The scratch copy is sized for all elems slots, the count the parser is given.
    auto *parsed = static_cast<gint *>(g_malloc0(bytes));
    memcpy(parsed, ctrl->ptr, kept);
    const gboolean ok = zelk_core_parse_int_array(str, nullptr, parsed, qctrl->elems, nullptr);
    // On failure the control's buffer is left untouched.
    if (ok)
      memcpy(ctrl->ptr, parsed, kept);
    g_free(parsed);
    return ok;
  }
  // Reached by payload types other than integer arrays and strings, and by scalar kinds such as
  // buttons.
  serdes_log(ZELK_DEBUG_ERROR, "Cannot deserialize control '%s' of type type '%d'", ZelkV4l2Name(qctrl->name).text,
             static_cast<gint>(type));
  return FALSE;
}
