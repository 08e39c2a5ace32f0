// The ZelkV4l2Dev object: the descriptor, the path-derived names and the control tables.
#include "v4l2-private.hpp"

#include <unistd.h>

#include "zelk/zelk-parse.h"
#include "zelk/zelk-net.h"

// Logger for this module; class_log forwards a level and printf-style arguments to it.
ZELK_DEFINE_MODULE_LOGGER(_zelk_v4l2_class_log)
#define class_log(level, ...) ZELK_MODULE_LOG(_zelk_v4l2_class_log, level, __VA_ARGS__)

namespace {

// GObject reserves property id 0, so PROP_0 is a placeholder and the real ids start at 1;
// N_PROPERTIES is a count and is never installed.
enum Property { PROP_0, PROP_DEVICE_PATH, PROP_FD, PROP_DEVICE_ID, PROP_DEVICE_NAME, N_PROPERTIES };

// The class of a control is its id masked with kClassMask. For example, id 0x00980910 gives
// 0x00980000, which equals kUserClass, so zelk_v4l2_get_ctrl_fpga_core labels that control.
constexpr guint32 kClassMask = 0x0FFF0000u;
constexpr guint32 kUserClass = 0x00980000u;
// add_control copies at most this many bytes of a name into its hash key. Because g_strndup stops
// at the first NUL or at 32 bytes, an unterminated kernel name still yields a terminated key.
constexpr gsize kNameLength = 32;  // v4l2_query_ext_ctrl.name, not always terminated

// Set once in class_init; constructed and finalize chain to it after doing their own work.
gpointer parent_class;

// Maps the block bits of a user-class control id (id & 0xFF00) to the label that
// zelk_v4l2_get_ctrl_fpga_core prints.
struct CoreLabel {
  guint32 block;
  const gchar *label;
};

// Each block appears once, so a lookup finds at most one label; any block not listed is printed as
// "Unnamed Core 0x…".
constexpr CoreLabel kCoreLabels[] = {
    {0x0900, "Standard"},       {0x0A00, "Video"},          {0x0B00, "White Balance"},
    {0x0C00, "CMOSIS"},         {0x0D00, "Xform"},          {0x0E00, "CCD"},
    {0x0F00, "Test Generator"}, {0x1000, "ROIC"},           {0x1100, "Micro 4/3rds"},
    {0x1200, "VEL 472"},        {0x1300, "Encoder"},        {0x1400, "Look up table"},
    {0x1500, "Convolution"},    {0x1600, "Bottle Scanner"}, {0x1700, "Sony"},
    {0x1800, "LED Controller"}, {0x1900, "GSense"},         {0x1A00, "X-ray"},
};

// The number at the end of a path ("/dev/video3" gives 3); FALSE when there is none or it
// does not fit a gint.
gboolean device_id_from_path(const gchar *path, gint *id)
{
  // Compiled once for the process and never freed.
  static gsize compiled;
  // g_once_init_enter is true for the first caller only, and other threads wait until
  // g_once_init_leave stores the pointer. The pattern needs a non-digit before the final digits,
  // so "/dev/video" (no digits) and "123" (no non-digit before them) both fail to match.
  if (g_once_init_enter(&compiled))
    g_once_init_leave(&compiled, reinterpret_cast<gsize>(
                                     g_regex_new("\\D(\\d+)$", GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr)));
  GRegex *regex = reinterpret_cast<GRegex *>(compiled);
  // g_regex_match fills match whether or not it matches, so match is freed on both paths below.
  GMatchInfo *match = nullptr;
  gboolean parsed = FALSE;
  if (g_regex_match(regex, path, GRegexMatchFlags(0), &match)) {
    gchar *digits = g_match_info_fetch(match, 1);
    parsed = zelk_core_parse_int(digits, nullptr, id, nullptr);
    g_free(digits);
  }
  g_match_info_free(match);
  return parsed;
}

// Always replaces device_path, even with null. For a null path it returns early, so device_name
// and device_id keep their earlier values. When no number parses, device_id stays at the -1 set by
// instance_init.
void extract_dev_info_from_path(ZelkV4l2Dev *dev, const gchar *path)
{
  g_free(dev->device_path);
  dev->device_path = g_strdup(path);
  if (!path)
    return;
  g_free(dev->device_name);
  dev->device_name = g_path_get_basename(path);
  gint id = -1;
  if (device_id_from_path(path, &id)) {
    dev->device_id = id;
    class_log(ZELK_DEBUG_DEBUG, "Parsed devid %d", dev->device_id);
  }
}

// Only the path and the descriptor can be written, and both are construct-only, so g_object_new
// sets them before constructed runs.
void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  ZelkV4l2Dev *dev = ZELK_V4L2_DEV(object);
  switch (id) {
  case PROP_DEVICE_PATH:
    extract_dev_info_from_path(dev, g_value_get_string(value));
    break;
  case PROP_FD:
    // A descriptor of 0 means "none": finalize will not close it, and
    // zelk_v4l2_load_device_controls refuses to query through it.
    dev->fd = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The fd property is write-only, so only the path and the two derived values are served here.
void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  ZelkV4l2Dev *dev = ZELK_V4L2_DEV(object);
  switch (id) {
  case PROP_DEVICE_PATH:
    g_value_set_string(value, dev->device_path);
    break;
  case PROP_DEVICE_ID:
    g_value_set_int(value, dev->device_id);
    break;
  case PROP_DEVICE_NAME:
    g_value_set_string(value, dev->device_name);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Runs after every construct property is set, so the descriptor and path are known when controls
// are loaded. An object built with fd 0 fails the load's guard and keeps empty tables.
void constructed(GObject *object)
{
  zelk_v4l2_load_device_controls(ZELK_V4L2_DEV(object));
  G_OBJECT_CLASS(parent_class)->constructed(object);
}

void finalize(GObject *object)
{
  ZelkV4l2Dev *dev = ZELK_V4L2_DEV(object);
  // The event loop is torn down while the descriptor is still open; the descriptor is closed only
  // after that.
  zelk_v4l2_event_loop_cleanup(dev);
  // 0 means the object never held a descriptor: never close someone's standard input.
  if (dev->fd != 0)
    zelk_core_fd_close(static_cast<gint>(dev->fd));
  g_free(dev->device_path);
  g_free(dev->device_name);
  // The tables are destroyed before qctrls is freed. ctrls_by_name frees its key strings and
  // ctrl_classes frees each class and its list. Both only borrow the records, so each record is
  // freed once, with qctrls.
  g_hash_table_destroy(dev->ctrls_by_id);
  g_hash_table_destroy(dev->ctrls_by_name);
  g_hash_table_destroy(dev->ctrl_classes);
  g_free(dev->qctrls);
  g_mutex_clear(&dev->lock);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

constexpr GParamFlags kStatic = GParamFlags(G_PARAM_STATIC_STRINGS);

void class_init(gpointer klass, gpointer)
{
  parent_class = g_type_class_peek_parent(klass);
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->constructed = constructed;
  object_class->finalize = finalize;
  // The device's signals are installed by the event-loop module on this class.
  zelk_v4l2_event_loop_create_signals(static_cast<ZelkV4l2DevClass *>(klass));

  g_object_class_install_property(
      object_class, PROP_DEVICE_PATH,
      g_param_spec_string("device-path", "Device path", "The path to the v4l2 device", nullptr,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | kStatic)));
  // The descriptor is construct-only and write-only; it covers the whole guint range, and 0 is
  // read as no descriptor.
  g_object_class_install_property(object_class, PROP_FD,
                                  g_param_spec_uint("fd", "File descriptor", "The device file descriptor", 0,
                                                    G_MAXUINT32, 0,
                                                    GParamFlags(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | kStatic)));
  // The default of -1 matches instance_init and is the value reported when the path ends in no
  // number.
  g_object_class_install_property(
      object_class, PROP_DEVICE_ID,
      g_param_spec_int("device-id", "Device ID",
                       "The suffix number of a device path, e.g. /dev/video3 would return 3. -1 for "
                       "no valid id",
                       -1, G_MAXINT32, -1, GParamFlags(G_PARAM_READABLE | kStatic)));
  g_object_class_install_property(object_class, PROP_DEVICE_NAME,
                                  g_param_spec_string("device-name", "Device name",
                                                      "The device name, e.g. for /dev/video3 the device name is video3",
                                                      nullptr, GParamFlags(G_PARAM_READABLE | kStatic)));
}

void instance_init(GTypeInstance *instance, gpointer)
{
  ZelkV4l2Dev *dev = reinterpret_cast<ZelkV4l2Dev *>(instance);
  dev->fd = 0;
  dev->device_path = nullptr;
  dev->device_id = -1;
  // ctrls_by_id keys are ids stored in pointers and its values borrow records in qctrls.
  // ctrls_by_name owns copies of the names, freed by StrKeyDestroyFunc. ctrl_classes owns its
  // ZelkV4l2CtrlClass structs, freed by zelk_v4l2_free_ctrl_class.
  dev->ctrls_by_id = g_hash_table_new(g_direct_hash, g_direct_equal);
  dev->ctrls_by_name = g_hash_table_new_full(g_str_hash, g_str_equal, StrKeyDestroyFunc, nullptr);
  dev->ctrl_classes = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, zelk_v4l2_free_ctrl_class);
  g_mutex_init(&dev->lock);
}

// The tables are emptied before qctrls is freed because all three point into it. ctrl_count
// returns to 0 because the fill loop uses it as the next array index.
void clear_control_tables(ZelkV4l2Dev *dev)
{
  g_hash_table_remove_all(dev->ctrls_by_id);
  g_hash_table_remove_all(dev->ctrls_by_name);
  g_hash_table_remove_all(dev->ctrl_classes);
  g_clear_pointer(&dev->qctrls, g_free);
  dev->ctrl_count = 0;
}

// The driver's list of controls: ask for the one after `q`, any kind.
gboolean query_next(ZelkV4l2Dev *dev, struct v4l2_query_ext_ctrl *q)
{
  // With the next flags set, the driver returns the first control after q->id and writes that
  // control's id back into q. Each call therefore advances one control, and a zeroed q starts at
  // the first one.
  q->id |= kZelkV4l2NextFlags;
  return zelk_core_fd_ioctl(static_cast<gint>(dev->fd), VIDIOC_QUERY_EXT_CTRL, q);
}

// `last` is the class of the previous control: drivers list a class's controls together.
void add_control(ZelkV4l2Dev *dev, struct v4l2_query_ext_ctrl *record, ZelkV4l2CtrlClass *&last)
{
  // ctrls_by_id and ctrls_by_name both point at the same record inside qctrls.
  g_hash_table_insert(dev->ctrls_by_id, GUINT_TO_POINTER(record->id), record);
  g_hash_table_insert(dev->ctrls_by_name, g_strndup(reinterpret_cast<const gchar *>(record->name), kNameLength),
                      record);
  // The class is looked up only when it changes. For example, five controls in a row from class
  // 0x00980000 cost one lookup. A class that reappears later is found again in the table, not
  // created twice.
  if (!last || last->class_id != (record->id & kClassMask))
    last = zelk_v4l2_get_ctrl_class(dev, record->id);
  ZelkV4l2CtrlClass *ctrl_class = last;
  // Prepending reverses the order: each class's list holds its controls last-listed first.
  ctrl_class->controls = g_list_prepend(ctrl_class->controls, record);
  ctrl_class->count++;
  dev->ctrl_count++;
}

}  // namespace

// Registration happens once per process, even if several threads call this at the same time.
GType zelk_v4l2_dev_get_type(void) noexcept
{
  static gsize type_id;
  if (g_once_init_enter(&type_id))
    g_once_init_leave(&type_id, g_type_register_static_simple(G_TYPE_OBJECT, g_intern_static_string("ZelkV4l2Dev"),
                                                              sizeof(ZelkV4l2DevClass), class_init, sizeof(ZelkV4l2Dev),
                                                              instance_init, GTypeFlags(0)));
  return type_id;
}

// A null path is rejected, but the descriptor is not checked here. Construction loads the controls
// through it before this returns.
ZelkV4l2Dev *zelk_v4l2_create_device(guint fd, const gchar *devpath) noexcept
{
  g_return_val_if_fail(devpath, nullptr);
  return ZELK_V4L2_DEV(g_object_new(ZELK_TYPE_V4L2_DEV, "fd", fd, "device-path", devpath, nullptr));
}

// Accepts null, so it can serve as the destroy function for g_clear_pointer.
void zelk_v4l2_device_unref(ZelkV4l2Dev *dev) noexcept
{
  if (dev)
    g_object_unref(dev);
}

// Nothing shown here takes this mutex; callers pair zelk_v4l2_lock with zelk_v4l2_unlock around
// work that must not overlap.
void zelk_v4l2_lock(ZelkV4l2Dev *dev) noexcept
{
  g_return_if_fail(dev);
  g_mutex_lock(&dev->lock);
}

void zelk_v4l2_unlock(ZelkV4l2Dev *dev) noexcept
{
  g_return_if_fail(dev);
  g_mutex_unlock(&dev->lock);
}

// Two passes: the first only counts controls, and the second fills an array of exactly that size.
// Records therefore never move once the tables point at them.
void zelk_v4l2_load_device_controls(ZelkV4l2Dev *dev) noexcept
{
  g_return_if_fail(dev);
  // Descriptor 0 means no device, so nothing is queried and the tables stay as they were.
  g_return_if_fail(dev->fd);
  // A second load starts from empty tables: the old ones point into the old records.
  clear_control_tables(dev);

  guint counted = 0;
  struct v4l2_query_ext_ctrl q = {};
  while (query_next(dev, &q))
    counted++;

  dev->qctrls = g_new0(struct v4l2_query_ext_ctrl, counted);
  q = {};
  ZelkV4l2CtrlClass *last = nullptr;
  // Stops at the count from the first pass even if the driver now lists more. If it lists fewer,
  // the loop ends early and ctrl_count is smaller than the array.
  while (dev->ctrl_count < counted && query_next(dev, &q)) {
    struct v4l2_query_ext_ctrl *record = &dev->qctrls[dev->ctrl_count];
    *record = q;
    add_control(dev, record, last);
  }
}

// An exact, case-sensitive match on the 32-byte-limited name. The returned record belongs to the
// device and stays valid until the next load or finalize.
gboolean zelk_v4l2_lookup_qctrl_by_name(ZelkV4l2Dev *dev, const gchar *name,
                                        const struct v4l2_query_ext_ctrl **retqry) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(name, FALSE);
  g_return_val_if_fail(ZELK_DOUBLE_PTR_CHECK(retqry), FALSE);
  *retqry = static_cast<const struct v4l2_query_ext_ctrl *>(g_hash_table_lookup(dev->ctrls_by_name, name));
  return *retqry != nullptr;
}

gboolean zelk_v4l2_lookup_qctrl_by_id(ZelkV4l2Dev *dev, guint32 id, const struct v4l2_query_ext_ctrl **retqry) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(ZELK_DOUBLE_PTR_CHECK(retqry), FALSE);
  *retqry =
      static_cast<const struct v4l2_query_ext_ctrl *>(g_hash_table_lookup(dev->ctrls_by_id, GUINT_TO_POINTER(id)));
  return *retqry != nullptr;
}

// 0xFFFFFFFF means an unknown name, a null device or a null name; a caller cannot tell which from
// the result.
guint32 zelk_v4l2_get_control_id(ZelkV4l2Dev *dev, const gchar *control_name) noexcept
{
  g_return_val_if_fail(dev, 0xFFFFFFFFu);
  g_return_val_if_fail(control_name, 0xFFFFFFFFu);
  const struct v4l2_query_ext_ctrl *record = nullptr;
  return zelk_v4l2_lookup_qctrl_by_name(dev, control_name, &record) ? record->id : 0xFFFFFFFFu;
}

// Creates classes on demand, so for a non-null device it never returns null. The class stays owned
// by ctrl_classes.
ZelkV4l2CtrlClass *zelk_v4l2_get_ctrl_class(ZelkV4l2Dev *dev, guint32 id) noexcept
{
  g_return_val_if_fail(dev, nullptr);
  const guint32 class_id = id & kClassMask;
  auto *ctrl_class =
      static_cast<ZelkV4l2CtrlClass *>(g_hash_table_lookup(dev->ctrl_classes, GUINT_TO_POINTER(class_id)));
  if (!ctrl_class) {
    ctrl_class = g_new0(ZelkV4l2CtrlClass, 1);
    ctrl_class->class_id = class_id;
    g_hash_table_insert(dev->ctrl_classes, GUINT_TO_POINTER(class_id), ctrl_class);
  }
  return ctrl_class;
}

// Frees only the list links and the struct; the controls in the list are records in qctrls.
void zelk_v4l2_free_ctrl_class(gpointer data) noexcept
{
  g_return_if_fail(data);
  auto *ctrl_class = static_cast<ZelkV4l2CtrlClass *>(data);
  g_list_free(ctrl_class->controls);
  g_free(ctrl_class);
}

// Returns a new string for the caller to g_free, or null when the id is outside kUserClass. For
// example, 0x00980A05 gives block 0x0A00 and "Video controls", while block 0x2000 gives "Unnamed
// Core 0x2000 controls".
gchar *zelk_v4l2_get_ctrl_fpga_core(guint32 id) noexcept
{
  if ((id & kClassMask) != kUserClass)
    return nullptr;
  const guint32 block = id & 0xFF00u;
  GString *text = g_string_new("");
  const gchar *label = nullptr;
  for (const CoreLabel &entry : kCoreLabels)
    if (entry.block == block)
      label = entry.label;
  if (label)
    g_string_append(text, label);
  else
    g_string_append_printf(text, "Unnamed Core 0x%x", block);
  g_string_append(text, " controls");
  return g_string_free(text, FALSE);
}

// The key destroy function of ctrls_by_name: it frees the g_strndup copy made in add_control.
void StrKeyDestroyFunc(gpointer data) noexcept
{
  g_return_if_fail(data);
  g_free(data);
}
