// Iterators over a device's controls, a menu's items and a group of current control values,
// and the three GValue types their items are handed out in.
#include "v4l2-private.hpp"

#include "zelk/zelk-v4l2-iterators.h"

ZELK_DEFINE_MODULE_LOGGER(_zelk_v4l2_iterators_log)
#define iterators_log(level, ...) ZELK_MODULE_LOG(_zelk_v4l2_iterators_log, level, __VA_ARGS__)

namespace {

// The record of a control value: the query and the control's value.
struct ExtCtrlRecord {
  struct v4l2_query_ext_ctrl query;
  GValue value;
};

// Value tables: the record lives behind the first data word; the menu value keeps its
// control's type in the second.

void query_init(GValue *value)
{
  value->data[0].v_pointer = g_slice_new0(struct v4l2_query_ext_ctrl);
}

void query_free(GValue *value)
{
  g_return_if_fail(value);
  g_slice_free(struct v4l2_query_ext_ctrl, value->data[0].v_pointer);
}

void query_copy(const GValue *src, GValue *dest)
{
  dest->data[0].v_pointer = g_slice_dup(struct v4l2_query_ext_ctrl, src->data[0].v_pointer);
}

void menu_init(GValue *value)
{
  value->data[0].v_pointer = g_slice_new0(struct v4l2_querymenu);
  value->data[1].v_int = 0;
}

void menu_free(GValue *value)
{
  g_return_if_fail(value);
  g_slice_free(struct v4l2_querymenu, value->data[0].v_pointer);
}

void menu_copy(const GValue *src, GValue *dest)
{
  dest->data[0].v_pointer = g_slice_dup(struct v4l2_querymenu, src->data[0].v_pointer);
  dest->data[1].v_int = src->data[1].v_int;
}

void ext_ctrl_init(GValue *value)
{
  value->data[0].v_pointer = g_slice_new0(ExtCtrlRecord);
}

void ext_ctrl_free(GValue *value)
{
  g_return_if_fail(value);
  auto *record = static_cast<ExtCtrlRecord *>(value->data[0].v_pointer);
  if (G_IS_VALUE(&record->value))
    g_value_unset(&record->value);
  g_slice_free(ExtCtrlRecord, record);
}

// The copy's value is its own: a string or an array is copied, not shared.
void copy_inner_value(const GValue *src, GValue *dest)
{
  if (G_IS_VALUE(dest))
    g_value_unset(dest);
  if (!G_IS_VALUE(src))
    return;
  g_value_init(dest, G_VALUE_TYPE(src));
  g_value_copy(src, dest);
}

void ext_ctrl_copy(const GValue *src, GValue *dest)
{
  const auto *from = static_cast<const ExtCtrlRecord *>(src->data[0].v_pointer);
  auto *to = g_slice_new0(ExtCtrlRecord);
  to->query = from->query;
  copy_inner_value(&from->value, &to->value);
  dest->data[0].v_pointer = to;
}

// Set and read only through the accessors: no collect, lcopy or peek functions.
const GTypeValueTable kQueryTable = {query_init, query_free, query_copy, nullptr, nullptr, nullptr, nullptr, nullptr};
const GTypeValueTable kMenuTable = {menu_init, menu_free, menu_copy, nullptr, nullptr, nullptr, nullptr, nullptr};
const GTypeValueTable kExtCtrlTable = {ext_ctrl_init, ext_ctrl_free, ext_ctrl_copy, nullptr,
                                       nullptr,       nullptr,       nullptr,       nullptr};

GType register_value_type(const gchar *name, const GTypeValueTable *table)
{
  GTypeInfo info = {};
  info.value_table = table;
  const GTypeFundamentalInfo finfo = {GTypeFundamentalFlags(0)};
  return g_type_register_fundamental(g_type_fundamental_next(), g_intern_static_string(name), &info, &finfo,
                                     GTypeFlags(0));
}

struct ValueTypes {
  GType query, menu, ext_ctrl;
};

// Each registration takes the next free fundamental id, so the three are registered under
// one once, in a fixed order: types asked for on several threads at once cannot race for
// the same id.
const ValueTypes &value_types()
{
  static ValueTypes types;
  static gsize done;
  if (g_once_init_enter(&done)) {
    types.query = register_value_type("ZelkV4l2Query", &kQueryTable);
    types.menu = register_value_type("ZelkV4l2Menu", &kMenuTable);
    types.ext_ctrl = register_value_type("ZelkV4l2ExtCtrl", &kExtCtrlTable);
    g_once_init_leave(&done, 1);
  }
  return types;
}

template <typename Record> Record *held(const GValue *value)
{
  return static_cast<Record *>(value->data[0].v_pointer);
}

// Every iterator record holds a reference on its device from creation to its free callback.
template <typename Iterator>
Iterator *new_iterator(ZelkV4l2Dev *dev, GType item_type, ZelkIteratorNextFunc next, ZelkIteratorFreeFunc free_func)
{
  auto *it = reinterpret_cast<Iterator *>(zelk_iterator_new(sizeof(Iterator), item_type, next, free_func));
  it->dev = ZELK_V4L2_DEV(g_object_ref(dev));
  return it;
}

template <typename Iterator> void unref_device(ZelkIterator *iterator)
{
  zelk_v4l2_device_unref(reinterpret_cast<Iterator *>(iterator)->dev);
}

// Query iterator: the walk of QUERY_EXT_CTRL with the next flags.

struct QueryIterator {
  ZelkIterator parent;
  ZelkV4l2Dev *dev;
  gboolean subscribe;
  gboolean allow_feedback;
  struct v4l2_query_ext_ctrl current;  // the control handed out last; id 0 before the first
};

ZelkIteratorResult query_iterator_next(ZelkIterator *iterator, GValue *item)
{
  auto *it = reinterpret_cast<QueryIterator *>(iterator);
  if (it->subscribe && it->current.id != 0)
    zelk_v4l2_subscribe_event(it->dev, it->current.id, it->allow_feedback);
  // Asked on a copy: a refused query must not leave the next flags in the last id.
  struct v4l2_query_ext_ctrl next = it->current;
  if (!zelk_v4l2_query_ext_control(it->dev, &next, TRUE))
    return ZELK_ITERATOR_END;
  it->current = next;
  zelk_v4l2_value_set_query(item, &it->current);
  return ZELK_ITERATOR_ITEM;
}

// Menu iterator: the indices from the control's minimum to its maximum that the driver
// accepts.

struct MenuIterator {
  ZelkIterator parent;
  ZelkV4l2Dev *dev;
  struct v4l2_query_ext_ctrl query;
  struct v4l2_querymenu request;  // the index to try next; id 0 once the walk is over
};

bool is_menu_type(guint32 type)
{
  return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

ZelkIteratorResult menu_iterator_next(ZelkIterator *iterator, GValue *item)
{
  auto *it = reinterpret_cast<MenuIterator *>(iterator);
  if (it->request.id == 0)
    return ZELK_ITERATOR_END;
  const gint64 last = MIN(it->query.maximum, static_cast<gint64>(G_MAXUINT32));
  for (gint64 index = it->request.index; index <= last; index++) {
    struct v4l2_querymenu menu = {};
    menu.id = it->query.id;
    menu.index = static_cast<guint32>(index);
    if (!zelk_v4l2_query_menu(it->dev, &menu))
      continue;
    zelk_v4l2_value_set_menu(item, &menu, static_cast<gint>(it->query.type));
    // Past the maximum the index could wrap round to 0.
    if (index == last)
      it->request.id = 0;
    else
      it->request.index = menu.index + 1;
    return ZELK_ITERATOR_ITEM;
  }
  it->request.id = 0;
  return ZELK_ITERATOR_END;
}

// Ext-control iterator: the current values of the selected controls, read in one request.

struct ExtCtrlIterator {
  ZelkIterator parent;
  ZelkV4l2Dev *dev;
  struct v4l2_ext_controls *controls;
  GArray *queries;  // of struct v4l2_query_ext_ctrl, entry i describes controls->controls[i]
  guint position;
};

// Buttons and class entries have no value, write-only controls cannot be read, and one
// disabled control makes the driver refuse the whole set.
bool has_readable_value(const struct v4l2_query_ext_ctrl *q)
{
  return q->type != V4L2_CTRL_TYPE_BUTTON && q->type != V4L2_CTRL_TYPE_CTRL_CLASS &&
         (q->flags & (V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_DISABLED)) == 0;
}

GArray *select_queries(ZelkV4l2Dev *dev, guint32 ctrl_class)
{
  GArray *queries = g_array_new(FALSE, FALSE, sizeof(struct v4l2_query_ext_ctrl));
  const ZelkV4l2CtrlClass *cls = ctrl_class ? zelk_v4l2_get_ctrl_class(dev, ctrl_class) : nullptr;
  if (cls) {
    for (const GList *l = cls->controls; l; l = l->next) {
      const auto *q = static_cast<const struct v4l2_query_ext_ctrl *>(l->data);
      if (has_readable_value(q))
        g_array_append_val(queries, *q);
    }
  } else {
    for (guint i = 0; i < dev->ctrl_count; i++)
      if (has_readable_value(&dev->qctrls[i]))
        g_array_append_val(queries, dev->qctrls[i]);
  }
  return queries;
}

ZelkIteratorResult ext_ctrl_iterator_next(ZelkIterator *iterator, GValue *item)
{
  auto *it = reinterpret_cast<ExtCtrlIterator *>(iterator);
  if (it->position >= it->controls->count)
    return ZELK_ITERATOR_END;
  const guint i = it->position++;
  GValue value = G_VALUE_INIT;
  if (!zelk_v4l2_set_gvalue_from_v4l2extctrl(it->dev, &value, &it->controls->controls[i], FALSE)) {
    if (G_IS_VALUE(&value))
      g_value_unset(&value);
    return ZELK_ITERATOR_ERROR;
  }
  zelk_v4l2_value_set_ext_ctrl(item, &value, &g_array_index(it->queries, struct v4l2_query_ext_ctrl, i));
  g_value_unset(&value);
  return ZELK_ITERATOR_ITEM;
}

}  // namespace

GType zelk_v4l2_value_query_get_type(void) noexcept
{
  return value_types().query;
}

GType zelk_v4l2_value_menu_get_type(void) noexcept
{
  return value_types().menu;
}

GType zelk_v4l2_value_ext_ctrl_get_type(void) noexcept
{
  return value_types().ext_ctrl;
}

ZelkIterator *zelk_v4l2_query_iterator_new(ZelkV4l2Dev *dev, gboolean subscribe, gboolean allow_feedback) noexcept
{
  g_return_val_if_fail(dev, nullptr);
  auto *it = new_iterator<QueryIterator>(dev, ZELK_V4L2_VALUE_QUERY, query_iterator_next, unref_device<QueryIterator>);
  it->subscribe = subscribe;
  it->allow_feedback = allow_feedback;
  return &it->parent;
}

ZelkIterator *zelk_v4l2_query_menu_iterator_new(ZelkV4l2Dev *dev, guint32 id) noexcept
{
  g_return_val_if_fail(dev, nullptr);
  struct v4l2_query_ext_ctrl query = {};
  query.id = id;
  if (!zelk_v4l2_query_ext_control(dev, &query, FALSE)) {
    iterators_log(ZELK_DEBUG_ERROR, "Unable to query control with id %d", static_cast<gint>(id));
    return nullptr;
  }
  if (!is_menu_type(query.type)) {
    iterators_log(ZELK_DEBUG_DEBUG, "Retrieved control is not a menu type");
    return nullptr;
  }
  auto *it = new_iterator<MenuIterator>(dev, ZELK_V4L2_VALUE_MENU, menu_iterator_next, unref_device<MenuIterator>);
  it->query = query;
  it->request.id = query.id;
  it->request.index = static_cast<guint32>(query.minimum);
  return &it->parent;
}

ZelkIterator *zelk_v4l2_get_ext_ctrl_iterator_new(ZelkV4l2Dev *dev, guint32 ctrl_class) noexcept
{
  g_return_val_if_fail(dev, nullptr);
  GArray *queries = select_queries(dev, ctrl_class);
  // alloc refuses a NULL array, which an empty GArray may hold.
  const struct v4l2_query_ext_ctrl none = {};
  const auto *first = queries->len ? &g_array_index(queries, struct v4l2_query_ext_ctrl, 0) : &none;
  struct v4l2_ext_controls *controls = zelk_v4l2_alloc_ext_controls(first, queries->len);
  if (!zelk_v4l2_get_ext_controls(dev, controls)) {
    iterators_log(ZELK_DEBUG_WARNING, "Unable to get controls for iterator");
    zelk_v4l2_free_ext_controls(dev, controls);
    g_array_unref(queries);
    return nullptr;
  }
  auto *it =
      new_iterator<ExtCtrlIterator>(dev, ZELK_V4L2_VALUE_EXT_CTRL, ext_ctrl_iterator_next, get_ext_ctrl_iterator_free);
  it->controls = controls;
  it->queries = queries;
  return &it->parent;
}

void get_ext_ctrl_iterator_free(ZelkIterator *it) noexcept
{
  g_return_if_fail(it);
  auto *ext = reinterpret_cast<ExtCtrlIterator *>(it);
  if (ext->controls)
    zelk_v4l2_free_ext_controls(ext->dev, ext->controls);
  ext->controls = nullptr;
  zelk_v4l2_device_unref(ext->dev);
  ext->dev = nullptr;
  if (ext->queries)
    g_array_unref(ext->queries);
  ext->queries = nullptr;
}

const struct v4l2_query_ext_ctrl *zelk_v4l2_value_get_query(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_QUERY), nullptr);
  return held<struct v4l2_query_ext_ctrl>(value);
}

void zelk_v4l2_value_set_query(GValue *value, const struct v4l2_query_ext_ctrl *qry) noexcept
{
  g_return_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_QUERY));
  g_return_if_fail(qry);
  *held<struct v4l2_query_ext_ctrl>(value) = *qry;
}

gboolean zelk_v4l2_value_query_is_menu(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_QUERY), FALSE);
  return is_menu_type(held<struct v4l2_query_ext_ctrl>(value)->type);
}

const struct v4l2_querymenu *zelk_v4l2_value_get_menu(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_MENU), nullptr);
  return held<struct v4l2_querymenu>(value);
}

void zelk_v4l2_value_set_menu(GValue *value, const struct v4l2_querymenu *menu, gint ctrl_type) noexcept
{
  g_return_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_MENU));
  g_return_if_fail(menu);
  *held<struct v4l2_querymenu>(value) = *menu;
  value->data[1].v_int = ctrl_type;
}

gboolean zelk_v4l2_value_is_menu(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_MENU), FALSE);
  return value->data[1].v_int == V4L2_CTRL_TYPE_MENU;
}

gboolean zelk_v4l2_value_is_int_menu(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_MENU), FALSE);
  return value->data[1].v_int == V4L2_CTRL_TYPE_INTEGER_MENU;
}

void zelk_v4l2_value_set_ext_ctrl(GValue *value, const GValue *extval, const struct v4l2_query_ext_ctrl *qry) noexcept
{
  g_return_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_EXT_CTRL));
  g_return_if_fail(G_IS_VALUE(extval));
  g_return_if_fail(qry);
  auto *record = held<ExtCtrlRecord>(value);
  record->query = *qry;
  copy_inner_value(extval, &record->value);
}

guint32 zelk_v4l2_value_ext_ctrl_get_id(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_EXT_CTRL), 0);
  return held<ExtCtrlRecord>(value)->query.id;
}

const gchar *zelk_v4l2_value_ext_ctrl_get_name(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_EXT_CTRL), nullptr);
  return held<ExtCtrlRecord>(value)->query.name;
}

guint32 zelk_v4l2_value_ext_ctrl_get_ctrl_type(const GValue *value) noexcept
{
  g_return_val_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_EXT_CTRL), 0);
  return held<ExtCtrlRecord>(value)->query.type;
}

void zelk_v4l2_value_ext_ctrl_get_value(const GValue *value, GValue *dest) noexcept
{
  g_return_if_fail(G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_EXT_CTRL));
  g_return_if_fail(dest);
  copy_inner_value(&held<ExtCtrlRecord>(value)->value, dest);
}
