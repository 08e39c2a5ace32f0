// Internal conventions of libzelk-v4l2, shared by every source module.
#pragma once

#include "zelk-private.hpp"

#include <cstring>

#include "zelk/zelk-v4l2.h"

// The control flags that ask a query for the next control of any kind.
constexpr guint32 kZelkV4l2NextFlags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;

// The kernel's 32-byte names (of controls and menu items) need not end in a NUL: a
// terminated copy to print or look up.
struct ZelkV4l2Name {
  static constexpr gsize kLength = 32;
  explicit ZelkV4l2Name(const void *name) noexcept
  {
    memcpy(text, name, kLength);
    text[kLength] = '\0';
  }
  gchar text[kLength + 1];
};

// The bytes of a payload control's buffer: its shape. The entry's `size` is the driver's to
// rewrite, so it never decides how much memory is allocated or freed.
inline gsize zelk_v4l2_payload_size(const struct v4l2_query_ext_ctrl *qctrl) noexcept
{
  return static_cast<gsize>(qctrl->elems) * qctrl->elem_size;
}

// A control that carries its value in a buffer behind the entry's pointer.
inline bool zelk_v4l2_has_payload(const struct v4l2_query_ext_ctrl *qctrl) noexcept
{
  return (qctrl->flags & V4L2_CTRL_FLAG_HAS_PAYLOAD) != 0;
}

// The buffer that a string conversion gives an entry without one: the control's longest
// text and its NUL.
inline gsize zelk_v4l2_string_room(const struct v4l2_query_ext_ctrl *qctrl) noexcept
{
  return static_cast<gsize>(MAX(qctrl->maximum, 0)) + 1;
}

// The bytes a write into an entry's buffer may touch: what the library allocates for the
// control (a string's buffer may come from either rule, so the smaller), however far a
// driver has rewritten the entry's `size`.
inline gsize zelk_v4l2_payload_room(const struct v4l2_query_ext_ctrl *qctrl) noexcept
{
  if (qctrl->type == V4L2_CTRL_TYPE_STRING)
    return zelk_v4l2_has_payload(qctrl) ? MIN(zelk_v4l2_payload_size(qctrl), zelk_v4l2_string_room(qctrl))
                                        : zelk_v4l2_string_room(qctrl);
  return zelk_v4l2_has_payload(qctrl) ? zelk_v4l2_payload_size(qctrl) : 0;
}

// The driver's record of one control, asked by its exact id.
inline gboolean zelk_v4l2_query_by_id(ZelkV4l2Dev *dev, guint32 id, struct v4l2_query_ext_ctrl *q) noexcept
{
  *q = {};
  q->id = id;
  return zelk_v4l2_query_ext_control(dev, q, FALSE);
}
