// Controls as GValues: conversions between a GValue and a kernel extended-control entry,
// one-call reads and writes of a control, and the legacy single-control requests.
#include "v4l2-private.hpp"

#include <cstring>

#include "zelk/zelk-array.h"
#include "zelk/zelk-net.h"
#include "zelk/zelk-value.h"

ZELK_DEFINE_MODULE_LOGGER(_zelk_v4l2_gtype_log)
#define gtype_log(...) ZELK_MODULE_LOG(_zelk_v4l2_gtype_log, ZELK_DEBUG_ERROR, __VA_ARGS__)
// Lines of a private helper, under the function it works for.
#define gtype_log_as(func, ...) ZELK_MODULE_LOG_AS(_zelk_v4l2_gtype_log, func, ZELK_DEBUG_ERROR, __VA_ARGS__)

gboolean zelk_v4l2_set_v4l2extctrl_from_gvalue_internal(ZelkV4l2Dev *dev, struct v4l2_ext_control *extctrl,
                                                        const GValue *val, gboolean take) noexcept;

namespace {

// Returns the device's cached query record for an id, or nullptr when the lookup fails, so callers
// test a single pointer instead of a flag and an out-parameter.
const struct v4l2_query_ext_ctrl *cached_query(ZelkV4l2Dev *dev, guint32 id)
{
  const struct v4l2_query_ext_ctrl *qctrl = nullptr;
  return zelk_v4l2_lookup_qctrl_by_id(dev, id, &qctrl) ? qctrl : nullptr;
}

// Gives a fixed text wherever g_type_name yields no name, so the "%s" arguments of the mismatch
// logs never receive NULL.
const gchar *type_name(GType type)
{
  const gchar *name = g_type_name(type);
  return name ? name : "<invalid>";
}

// G_BYTE_ORDER is fixed when the code is built, so this gives the same tag on every call.
ZelkArrayEndianness host_order()
{
  return G_BYTE_ORDER == G_LITTLE_ENDIAN ? ZELK_ARRAY_LE : ZELK_ARRAY_BE;
}

// The driver takes the elements packed, in the host's byte order, from the first one on.
bool packed_in_host_order(ZelkArray *arr)
{
  // Both tests are needed: a sparse array leaves gaps between its elements, and an array in the
  // other byte order would give the driver swapped values.
  return !zelk_array_is_sparse(arr) && zelk_array_get_endianness(arr) == host_order();
}

// The offset is added to a byte pointer, so it counts bytes from the start of the array's data.
const guint8 *first_element(ZelkArray *arr)
{
  return static_cast<const guint8 *>(zelk_array_get_data(arr)) + zelk_array_get_offset(arr);
}

// String values.

bool string_compliant(const struct v4l2_query_ext_ctrl *qctrl, gsize len)
{
  // The length leaves out the terminator and is compared as a signed 64-bit number; with range
  // [0,32] and step 4, "abcdefgh" (8) passes, 9 characters fail the step rule and 33 fail the
  // maximum.
  const gint64 n = static_cast<gint64>(len);
  // A step of 0 is no step rule at all.
  return n >= qctrl->minimum && n <= qctrl->maximum && (qctrl->step == 0 || static_cast<guint64>(n) % qctrl->step == 0);
}

// With take, the value's own string becomes the entry's buffer once its length passes the
// control's range and step; otherwise the text is copied into the entry's buffer, which is
// allocated when missing.
gboolean string_to_entry(const gchar *func, const struct v4l2_query_ext_ctrl *qctrl, struct v4l2_ext_control *extctrl,
                         const gchar *str, gboolean take)
{
  if (!str) {
    gtype_log_as(func, "Attempted to set a control from a NULL string");
    return FALSE;
  }
  if (take) {
    const gsize len = strlen(str);
    if (!string_compliant(qctrl, len)) {
      gtype_log_as(func,
                   "Attempted to set a control with a string that is not compient, len:%d, range: "
                   "[%d.%d], step: %d",
                   static_cast<gint>(len), static_cast<gint>(qctrl->minimum), static_cast<gint>(qctrl->maximum),
                   static_cast<gint>(qctrl->step));
      return FALSE;
    }
    // The entry's previous buffer is freed before the pointer is replaced, and from then on the
    // entry points into the caller's string; size counts the terminator, so "abc" gives 4.
    g_free(extctrl->string);
    extctrl->string = const_cast<gchar *>(str);
    extctrl->size = static_cast<guint32>(len + 1);
    return TRUE;
  }
  // An entry without a buffer gets a zeroed one of the control's string room, and its size is
  // recorded.
  if (!extctrl->string) {
    const gsize room = zelk_v4l2_string_room(qctrl);
    extctrl->string = static_cast<gchar *>(g_malloc0(room));
    extctrl->size = static_cast<guint32>(room);
  }
  // The copy is bounded by the smaller of the recorded size and the control's payload room, so
  // neither value alone can carry the write past the other.
  const gsize size = MIN(static_cast<gsize>(extctrl->size), zelk_v4l2_payload_room(qctrl));
  if (size == 0) {
    gtype_log_as(func, "Attempted to set a string control into an entry of size 0");
    return FALSE;
  }
  // Zeroing the whole span and copying at most size-1 bytes always leaves a terminator; with size
  // 5, "abcdefg" is stored as "abcd".
  memset(extctrl->string, 0, size);
  strncpy(extctrl->string, str, size - 1);
  return TRUE;
}

// Array values.

gboolean array_to_entry(const gchar *func, const struct v4l2_query_ext_ctrl *qctrl, struct v4l2_ext_control *extctrl,
                        ZelkArray *arr, gboolean take)
{
  if (!arr) {
    gtype_log_as(func, "Attempted to set a control from a NULL array");
    return FALSE;
  }
  // Without a copy, the array must match the control's element size and element count exactly, as
  // the driver works on the array's memory as it stands.
  if (take) {
    if (zelk_array_get_element_size(arr) != qctrl->elem_size) {
      gtype_log_as(func,
                   "Attempted to set an array control with an incorrect element size: array elesize: "
                   "%u, control elesize: %u",
                   zelk_array_get_element_size(arr), qctrl->elem_size);
      return FALSE;
    }
    if (zelk_array_get_elements(arr) != qctrl->elems) {
      gtype_log_as(func,
                   "Attempted to set an array control with an incorrect element no: array len: %u, "
                   "control len: %u",
                   zelk_array_get_elements(arr), qctrl->elems);
      return FALSE;
    }
    // Handed over in place, the driver reads and writes the array's own bytes.
    if (!packed_in_host_order(arr)) {
      gtype_log_as(func, "Attempted to set an array control from an array that is not packed in host byte "
                         "order");
      return FALSE;
    }
    // The entry points at element 0 of the caller's array, and its size is taken from the control,
    // not the array.
    extctrl->ptr = const_cast<guint8 *>(first_element(arr));
    extctrl->size = static_cast<guint32>(zelk_v4l2_payload_size(qctrl));
    return TRUE;
  }
  // In copy mode a missing buffer is a zeroed slice of the control's payload size, the kind of
  // block that free_exctrl_mem releases.
  if (!extctrl->ptr) {
    extctrl->ptr = g_slice_alloc0(zelk_v4l2_payload_size(qctrl));
    extctrl->size = static_cast<guint32>(zelk_v4l2_payload_size(qctrl));
  }
  // A copy is made packed and in host order whatever the array's layout.
  ZelkArray *packed = packed_in_host_order(arr) ? zelk_array_ref(arr) : zelk_array_sparse_to_contiguous(arr);
  // A packed copy may still be in the source's byte order, so the order is checked again and
  // swapped to the host's.
  if (zelk_array_get_endianness(packed) != host_order())
    zelk_array_swap_endianness(packed, host_order());
  // Copies the smaller of the array's bytes and the usable entry size: 10 four-byte elements into
  // 32 usable bytes copies 32, and a shorter array leaves the rest of the buffer as it was.
  const gsize bytes = static_cast<gsize>(zelk_array_get_elements(packed)) * zelk_array_get_element_size(packed);
  const gsize size = MIN(static_cast<gsize>(extctrl->size), zelk_v4l2_payload_room(qctrl));
  memcpy(extctrl->ptr, first_element(packed), MIN(size, bytes));
  // Drops the reference or the copy taken above.
  zelk_array_unref(packed);
  return TRUE;
}

// The array that a control's payload is read into, shaped like the control.
gboolean entry_to_array(const struct v4l2_query_ext_ctrl *qctrl, GValue *val, struct v4l2_ext_control *extctrl,
                        gboolean take)
{
  // Returns with no data to read: val stays initialised to the array type but holds no array.
  if (!extctrl->ptr)
    return FALSE;
  ZelkArray *arr = nullptr;
  // The entry's block becomes the array's memory without a copy and is later released through
  // free_exctrl_mem; the entry is cleared so that it no longer names the block.
  if (take) {
    // The block was allocated with the control's shape; the entry's size is the driver's.
    ZelkMemory *mem =
        zelk_memory_new_wrapped(extctrl->ptr, zelk_v4l2_payload_size(qctrl), free_exctrl_mem, extctrl->ptr);
    arr = zelk_array_new_take_endian(mem, qctrl->elem_size, qctrl->elems, host_order());
    extctrl->ptr = nullptr;
    extctrl->size = 0;
  } else {
    // In copy mode, elems elements are copied from the entry into a new array in host order.
    arr = zelk_array_new_endian(qctrl->elem_size, host_order());
    zelk_array_append_vals(arr, extctrl->ptr, qctrl->elems);
  }
  // At most V4L2_CTRL_MAX_DIMS dimensions are copied, so the fixed dims array holds them even when
  // nr_of_dims reports more.
  if (qctrl->nr_of_dims > 0) {
    guint dims[V4L2_CTRL_MAX_DIMS];
    const guint n = MIN(qctrl->nr_of_dims, static_cast<guint>(V4L2_CTRL_MAX_DIMS));
    for (guint i = 0; i < n; i++)
      dims[i] = qctrl->dims[i];
    zelk_array_set_dims_from_array(arr, n, dims);
  }
  // g_value_set_boxed keeps its own copy of the boxed array, so the local reference is released
  // afterwards.
  g_value_set_boxed(val, arr);
  zelk_array_unref(arr);
  return TRUE;
}

// The value already holds what the entry points at: a take found its own data.
bool value_holds_entry_data(const GValue *val, const struct v4l2_ext_control *extctrl)
{
  // Compares pointers, not contents: the answer is true only when the value's string, or its
  // array's first element, is the very buffer the entry names, as after an array is read back in
  // place.
  if (G_VALUE_HOLDS_STRING(val))
    return extctrl->string && g_value_get_string(val) == extctrl->string;
  if (G_VALUE_HOLDS(val, ZELK_TYPE_ARRAY)) {
    auto *arr = static_cast<ZelkArray *>(g_value_get_boxed(val));
    return arr && extctrl->ptr && first_element(arr) == extctrl->ptr;
  }
  return false;
}

// Writes and reads of one control through a one-entry record on the stack.
struct OneControl {
  // entry is the single control; set lists it with a count of 1; private_string owns the copy that
  // is sent, and the destructor frees it.
  struct v4l2_ext_control entry = {};
  struct v4l2_ext_controls set = {};
  gchar *private_string = nullptr;

  explicit OneControl(guint32 id)
  {
    entry.id = id;
    set.count = 1;
    set.controls = &entry;
  }
  // Copying is disabled because set.controls points at this object's own entry, so a copy would
  // point back at the original.
  OneControl(const OneControl &) = delete;
  OneControl &operator=(const OneControl &) = delete;
  ~OneControl()
  {
    g_free(private_string);
  }

  // The value's own string may be static or shared, and the driver writes the settled text
  // back into the buffer it is given: send a private copy with room for any settled text.
  void send_private_string(const struct v4l2_query_ext_ctrl *qctrl)
  {
    // The room is the larger of the control's string room and the current size, so copying
    // entry.size bytes fits; size is then reset to the text length plus one, so "hi" in a 33-byte
    // buffer gets a size of 3.
    const gsize room = MAX(zelk_v4l2_string_room(qctrl), static_cast<gsize>(entry.size));
    private_string = static_cast<gchar *>(g_malloc0(room));
    memcpy(private_string, entry.string, entry.size);
    entry.string = private_string;
    entry.size = static_cast<guint32>(strlen(private_string) + 1);
  }
  // Room for the longest text the driver may settle on.
  void make_room_for_string(const struct v4l2_query_ext_ctrl *qctrl)
  {
    // Used before a read-back: the driver is offered the whole room instead of the length of the
    // text just sent, and the private buffer is at least that large.
    entry.size = static_cast<guint32>(zelk_v4l2_string_room(qctrl));
  }
};

// Fails for an unknown id or a disabled control, and fills q, whose flags the caller reads
// afterwards.
gboolean write_control(ZelkV4l2Dev *dev, guint32 id, const GValue *val, OneControl &one, struct v4l2_query_ext_ctrl *q)
{
  if (!zelk_v4l2_query_by_id(dev, id, q) || (q->flags & V4L2_CTRL_FLAG_DISABLED))
    return FALSE;
  // The value is converted with take, so the entry points at the value's own data; a string is
  // then swapped for a private copy before the request is sent.
  if (!zelk_v4l2_set_v4l2extctrl_from_gvalue_internal(dev, &one.entry, val, TRUE))
    return FALSE;
  if (G_VALUE_HOLDS_STRING(val))
    one.send_private_string(q);
  return zelk_v4l2_set_ext_controls(dev, &one.set);
}

}  // namespace

// Without a payload, the scalar kinds map to int (buttons and control classes included), boolean,
// int64 or string; with a payload, only integer arrays and strings map; everything else logs and
// gives G_TYPE_INVALID.
GType zelk_v4l2_v4l2_to_g_type(const struct v4l2_query_ext_ctrl *qctrl) noexcept
{
  g_return_val_if_fail(qctrl, G_TYPE_INVALID);
  if (!zelk_v4l2_has_payload(qctrl)) {
    switch (qctrl->type) {
    case V4L2_CTRL_TYPE_INTEGER:
    case V4L2_CTRL_TYPE_MENU:
    case V4L2_CTRL_TYPE_BUTTON:
    case V4L2_CTRL_TYPE_CTRL_CLASS:
    case V4L2_CTRL_TYPE_BITMASK:
    case V4L2_CTRL_TYPE_INTEGER_MENU:
      return G_TYPE_INT;
    case V4L2_CTRL_TYPE_BOOLEAN:
      return G_TYPE_BOOLEAN;
    case V4L2_CTRL_TYPE_INTEGER64:
      return G_TYPE_INT64;
    case V4L2_CTRL_TYPE_STRING:
      return G_TYPE_STRING;
    default:
      break;
    }
  } else if (qctrl->type == V4L2_CTRL_TYPE_INTEGER) {
    return ZELK_TYPE_ARRAY;
  } else if (qctrl->type == V4L2_CTRL_TYPE_STRING) {
    return G_TYPE_STRING;
  }
  gtype_log("Unhandled v4l2 type '%u'", qctrl->type);
  return G_TYPE_INVALID;
}

gboolean zelk_v4l2_set_v4l2extctrl_from_gvalue_internal(ZelkV4l2Dev *dev, struct v4l2_ext_control *extctrl,
                                                        const GValue *val, gboolean take) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(val, FALSE);
  g_return_val_if_fail(extctrl, FALSE);
  const struct v4l2_query_ext_ctrl *qctrl = cached_query(dev, extctrl->id);
  if (!qctrl)
    return FALSE;
  // g_type_is_a also accepts subtypes of the expected type, and an unmapped control fails here
  // before any field is written.
  const GType expected = zelk_v4l2_v4l2_to_g_type(qctrl);
  const GType got = G_VALUE_TYPE(val);
  if (expected == G_TYPE_INVALID || !g_type_is_a(got, expected)) {
    gtype_log("Type mismatch beween v4l2 type and receieved type. Expected '%s', got '%s'", type_name(expected),
              type_name(got));
    return FALSE;
  }
  // The scalar kinds are stored straight into value or value64, where take has no effect.
  switch (expected) {
  case G_TYPE_BOOLEAN:
    extctrl->value = g_value_get_boolean(val);
    return TRUE;
  case G_TYPE_INT:
    extctrl->value = g_value_get_int(val);
    return TRUE;
  case G_TYPE_INT64:
    extctrl->value64 = g_value_get_int64(val);
    return TRUE;
  case G_TYPE_STRING:
    return string_to_entry(G_STRFUNC, qctrl, extctrl, g_value_get_string(val), take);
  default:
    break;
  }
  // Integer arrays pass their boxed ZelkArray, which may be NULL; array_to_entry rejects NULL.
  if (expected == ZELK_TYPE_ARRAY)
    return array_to_entry(G_STRFUNC, qctrl, extctrl, static_cast<ZelkArray *>(g_value_get_boxed(val)), take);
  gtype_log("Unhandled GType '%s'", type_name(expected));
  return FALSE;
}

// This public form always copies, so the entry never points into the caller's value.
gboolean zelk_v4l2_set_v4l2extctrl_from_gvalue(ZelkV4l2Dev *dev, struct v4l2_ext_control *extctrl,
                                               const GValue *val) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(val, FALSE);
  g_return_val_if_fail(extctrl, FALSE);
  return zelk_v4l2_set_v4l2extctrl_from_gvalue_internal(dev, extctrl, val, FALSE);
}

gboolean zelk_v4l2_set_gvalue_from_v4l2extctrl(ZelkV4l2Dev *dev, GValue *val, struct v4l2_ext_control *extctrl,
                                               gboolean take) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(val, FALSE);
  g_return_val_if_fail(extctrl, FALSE);
  const struct v4l2_query_ext_ctrl *qctrl = cached_query(dev, extctrl->id);
  if (!qctrl)
    return FALSE;
  // A value that is already set is unset before it is initialised again, unless a take finds that
  // it already holds the entry's own buffer, in which case it is left as it is.
  if (G_IS_VALUE(val)) {
    if (take && value_holds_entry_data(val, extctrl))
      return TRUE;
    g_value_unset(val);
  }
  const GType type = zelk_v4l2_v4l2_to_g_type(qctrl);
  if (type == G_TYPE_INVALID)
    return FALSE;
  g_value_init(val, type);
  switch (type) {
  case G_TYPE_BOOLEAN:
    g_value_set_boolean(val, extctrl->value);
    return TRUE;
  case G_TYPE_INT:
    g_value_set_int(val, extctrl->value);
    return TRUE;
  case G_TYPE_INT64:
    g_value_set_int64(val, extctrl->value64);
    return TRUE;
  case G_TYPE_STRING:
    // With take, the entry's string passes to the value and the entry is cleared; otherwise the
    // value gets its own copy.
    if (take) {
      g_value_take_string(val, extctrl->string);
      extctrl->string = nullptr;
      extctrl->size = 0;
    } else {
      g_value_set_string(val, extctrl->string);
    }
    return TRUE;
  default:
    break;
  }
  if (type == ZELK_TYPE_ARRAY)
    return entry_to_array(qctrl, val, extctrl, take);
  gtype_log("Unhandled GType '%s'", type_name(type));
  return FALSE;
}

// Reads one control: it queries the control, sizes a payload from that query, reads it, and
// converts it with take so the payload moves into val.
gboolean zelk_v4l2_get_ctrl_to_gvalue(ZelkV4l2Dev *dev, guint32 id, GValue *val) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(val, FALSE);
  struct v4l2_query_ext_ctrl q;
  if (!zelk_v4l2_query_by_id(dev, id, &q))
    return FALSE;
  OneControl one(id);
  // The payload is sized by the query that was just made.
  zelk_v4l2_ext_control_allocate_payload(&q, &one.entry);
  const gboolean ok =
      zelk_v4l2_get_ext_controls(dev, &one.set) && zelk_v4l2_set_gvalue_from_v4l2extctrl(dev, val, &one.entry, TRUE);
  // Runs whether the read or the conversion succeeded or failed.
  zelk_v4l2_ext_control_free_payload(&q, &one.entry);
  return ok;
}

gboolean zelk_v4l2_set_ctrl_from_gvalue(ZelkV4l2Dev *dev, guint32 id, const GValue *val) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(val, FALSE);
  OneControl one(id);
  struct v4l2_query_ext_ctrl q;
  // q serves here only as a scratch record for write_control.
  return write_control(dev, id, val, one, &q);
}

// After the write, the value the driver settled on is read back into val, unless the control is
// write-only.
gboolean zelk_v4l2_set_ctrl_from_gvalue_and_update(ZelkV4l2Dev *dev, guint32 id, GValue *val) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(val, FALSE);
  OneControl one(id);
  struct v4l2_query_ext_ctrl q;
  if (!write_control(dev, id, val, one, &q))
    return FALSE;
  // A write-only control cannot be read back, so a successful write is the result.
  if (q.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
    return TRUE;
  // Arrays are read back into the value's own data; a string into the private copy, which
  // the value then copies.
  const gboolean string = G_VALUE_HOLDS_STRING(val);
  if (string)
    one.make_room_for_string(&q);
  // The read reuses one.set, whose entry still points at the value's array or at the private
  // string; a string is copied (take FALSE) because the private buffer belongs to one, while an
  // array is found already in place.
  return zelk_v4l2_get_ext_control_using_struct(dev, id, &one.set) &&
         zelk_v4l2_set_gvalue_from_v4l2extctrl(dev, val, &one.entry, !string);
}

// The size given to g_slice_free1 must be the allocation size; entry_to_array wraps its blocks
// with the control's payload size.
void free_exctrl_mem(gpointer data, ZelkMemory *mem) noexcept
{
  g_slice_free1(zelk_memory_get_size(mem), data);
}

// Legacy single-control query: the caller's record is written only when the ioctl succeeds.
gboolean zelk_v4l2_queryControl(ZelkV4l2Dev *dev, guint32 id, struct v4l2_queryctrl *qctrl) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(qctrl, FALSE);
  struct v4l2_queryctrl q = {};
  q.id = id;
  if (!zelk_core_fd_ioctl(static_cast<gint>(dev->fd), VIDIOC_QUERYCTRL, &q))
    return FALSE;
  *qctrl = q;
  return TRUE;
}

// control_value is left unchanged when the read fails.
gboolean zelk_v4l2_getControl(ZelkV4l2Dev *dev, guint32 id, gint32 *control_value) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(control_value, FALSE);
  struct v4l2_control c = {};
  c.id = id;
  if (!zelk_core_fd_ioctl(static_cast<gint>(dev->fd), VIDIOC_G_CTRL, &c))
    return FALSE;
  *control_value = c.value;
  return TRUE;
}

// Sends one 32-bit value through the legacy request; the result is the ioctl's.
gboolean zelk_v4l2_setControl(ZelkV4l2Dev *dev, guint32 id, gint32 value) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  struct v4l2_control c = {};
  c.id = id;
  c.value = value;
  return zelk_core_fd_ioctl(static_cast<gint>(dev->fd), VIDIOC_S_CTRL, &c);
}
