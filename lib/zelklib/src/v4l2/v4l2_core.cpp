// Device search and opening, the "zelk-v4l2" option group, the guarded V4L2 requests and
// the memory of extended-control records.
#include "v4l2-private.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/zelk-net.h"

// Logger for this module; core_log forwards a level and printf-style arguments to it.
ZELK_DEFINE_MODULE_LOGGER(_zelk_v4l2_core_log)
#define core_log(level, ...) ZELK_MODULE_LOG(_zelk_v4l2_core_log, level, __VA_ARGS__)

struct _ZelkV4l2Options {
  // The group receives these options as user data without a destroy function, so the group never
  // frees them. device_arg is filled by option parsing, and dev holds a reference set by the
  // post-parse hook.
  GOptionGroup *group;
  ZelkV4l2Dev *dev;
  gchar *device_arg;
};

// The error domain behind ZELK_V4L2_ERROR, used by the option hook's errors.
GQuark zelk_v4l2_error_quark(void) noexcept
{
  return g_quark_from_static_string("zelk-v4l2-error-quark");
}

namespace {

// Device patterns: one printf-style integer conversion, filled with 0 to 29.

constexpr const gchar *kDefaultPatterns[] = {"/dev/vx6600_video%d", "/dev/zelk/video%d", "/dev/video%d"};
// Numbers 0 to 29 are tried in order and the first path that exists wins, so "/dev/video%d" finds
// /dev/video0 before /dev/video1.
constexpr gint kPatternNumbers = 30;
// Width and precision above this are rejected, which keeps a formatted path to bounded length.
constexpr guint kMaxFieldWidth = 4096;  // no path is longer

// One conversion as printf reads it: flags, width, precision, length modifier, letter.
struct Conversion {
  // Byte offsets of the whole conversion; text() returns it, for example "%02d", for log messages.
  gsize start = 0, end = 0;  // bytes of the pattern, end exclusive
  std::string flags, width, precision, length;
  bool has_precision = false;
  gchar letter = 0;

  std::string text(const gchar *pattern) const
  {
    return std::string(pattern + start, end - start);
  }
};

// The conversions of a pattern, left to right. "%%" is a literal percent sign; a '%' that
// starts no conversion is literal text.
std::vector<Conversion> find_conversions(const gchar *pattern)
{
  // The regex is compiled on every call. With G_REGEX_ANCHORED the match must begin exactly at the
  // start offset given below, so each '%' is tried as the start of a conversion.
  GRegex *regex = g_regex_new("%(?<flags>[ +0#-]*)(?<width>[0-9]+|\\*)?(?:(?<dot>\\.)(?<precision>[0-9]+|\\*))?"
                              "(?<length>ll|hh|[lhjztL])?(?<letter>[a-zA-Z])",
                              G_REGEX_ANCHORED, GRegexMatchFlags(0), nullptr);
  std::vector<Conversion> found;
  const gsize n = strlen(pattern);
  for (gsize i = 0; i < n; i++) {
    if (pattern[i] != '%')
      continue;
    // A "%%" pair is skipped as a whole so its second '%' cannot begin a conversion. At the last
    // byte, pattern[i + 1] is the terminating NUL.
    if (pattern[i + 1] == '%') {
      i++;
      continue;
    }
    GMatchInfo *match = nullptr;
    // For "/dev/video%02d" at offset 10 this matches flags "0", width "2" and letter 'd', spanning
    // bytes 10 to 14. A '%' that fails to match, such as "%!", is left as literal text.
    if (g_regex_match_full(regex, pattern, static_cast<gssize>(n), static_cast<gint>(i), GRegexMatchFlags(0), &match,
                           nullptr)) {
      auto group = [&](const gchar *name) {
        gchar *value = g_match_info_fetch_named(match, name);
        std::string text = value ? value : "";
        g_free(value);
        return text;
      };
      Conversion c;
      gint start = 0, end = 0;
      g_match_info_fetch_pos(match, 0, &start, &end);
      c.start = static_cast<gsize>(start);
      c.end = static_cast<gsize>(end);
      c.flags = group("flags");
      c.width = group("width");
      // The dot group separates "%.d" (precision written but empty) from a conversion that has no
      // precision at all.
      c.has_precision = !group("dot").empty();
      c.precision = group("precision");
      c.length = group("length");
      // The letter group always matches exactly one letter, so index 0 exists.
      c.letter = group("letter")[0];
      // i jumps to the last byte of the conversion, and the loop's increment moves past it.
      i = c.end - 1;
      found.push_back(std::move(c));
    }
    g_match_info_free(match);
  }
  g_regex_unref(regex);
  return found;
}

// An empty field means the field was not written. Digits are accumulated with an early stop past
// kMaxFieldWidth, so "5000" fails at its fourth digit and a very long digit string never
// overflows.
bool field_supported(const std::string &digits)
{
  if (digits.empty())
    return true;
  if (digits == "*")  // would read an argument that is never passed
    return false;
  guint64 value = 0;
  for (gchar c : digits) {
    value = value * 10 + static_cast<guint64>(c - '0');
    if (value > kMaxFieldWidth)
      return false;
  }
  return true;
}

// A 'd' or 'u' conversion whose number can be passed with the type its modifier names.
bool conversion_supported(const Conversion &c)
{
  // Accepts the flags space, '+', '0' and '-', and the length modifiers hh, h, l, ll, j, z and t;
  // '#', 'L' and '*' fields are refused.
  return c.flags.find('#') == std::string::npos && field_supported(c.width) && field_supported(c.precision) &&
         c.length != "L";
}

// printf of one validated conversion, with an argument of the type its length modifier names.
gchar *format_number(const Conversion &c, gint number)
{
  // Rebuilds the conversion from its parts; for example flags "0", width "2" and 'd' give "%02d",
  // which formats 7 as "07".
  std::string spec = "%" + c.flags + c.width;
  if (c.has_precision)
    spec += "." + c.precision;
  spec += c.length;
  spec += c.letter;
  const gchar *format = spec.c_str();
  const bool is_signed = c.letter == 'd';
  const std::string &len = c.length;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Each branch passes the argument as the type its modifier names, so the variadic read matches
  // what printf expects. The numbers 0 to 29 fit every one of these types.
  if (len == "hh")
    return is_signed ? g_strdup_printf(format, static_cast<signed char>(number))
                     : g_strdup_printf(format, static_cast<unsigned char>(number));
  if (len == "h")
    return is_signed ? g_strdup_printf(format, static_cast<short>(number))
                     : g_strdup_printf(format, static_cast<unsigned short>(number));
  if (len == "l")
    return is_signed ? g_strdup_printf(format, static_cast<long>(number))
                     : g_strdup_printf(format, static_cast<unsigned long>(number));
  if (len == "ll")
    return is_signed ? g_strdup_printf(format, static_cast<long long>(number))
                     : g_strdup_printf(format, static_cast<unsigned long long>(number));
  if (len == "j")
    return is_signed ? g_strdup_printf(format, static_cast<intmax_t>(number))
                     : g_strdup_printf(format, static_cast<uintmax_t>(number));
  if (len == "z" || len == "t")
    return is_signed ? g_strdup_printf(format, static_cast<ssize_t>(number))
                     : g_strdup_printf(format, static_cast<size_t>(number));
  // Without a length modifier the argument is an int for 'd' or an unsigned for 'u'.
  return is_signed ? g_strdup_printf(format, number) : g_strdup_printf(format, static_cast<unsigned>(number));
#pragma GCC diagnostic pop
}

// Literal text of a pattern as printf writes it: "%%" becomes "%".
void append_literal(std::string &out, std::string_view text)
{
  // Only a "%%" pair collapses to one '%'; a lone '%' is copied as is, matching how
  // find_conversions left it as text.
  for (gsize i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%')
      i++;
  }
}

// The text before and after the conversion is literal; for example "/dev/zelk/video%d" with 5
// gives "/dev/zelk/video5". The caller frees the result with g_free.
gchar *format_pattern(const gchar *pattern, const Conversion &c, gint number)
{
  const std::string_view all(pattern);
  std::string path;
  append_literal(path, all.substr(0, c.start));
  gchar *digits = format_number(c, number);
  path += digits;
  g_free(digits);
  append_literal(path, all.substr(c.end));
  return g_strdup(path.c_str());
}

// func carries the public caller's name into the log. On success *found_name is a new string owned
// by the caller; the test is only for existence, not for whether the path can be opened.
gboolean find_by_pattern(const gchar *func, const gchar *pattern, const Conversion &c, gchar **found_name)
{
  for (gint i = 0; i < kPatternNumbers; i++) {
    gchar *path = format_pattern(pattern, c, i);
    if (g_file_test(path, G_FILE_TEST_EXISTS)) {
      ZELK_MODULE_LOG_AS(_zelk_v4l2_core_log, func, ZELK_DEBUG_DEBUG, "Found v4l2 device at '%s'", path);
      *found_name = path;
      return TRUE;
    }
    g_free(path);
  }
  ZELK_MODULE_LOG_AS(_zelk_v4l2_core_log, func, ZELK_DEBUG_DEBUG, "Unable to find device with pattern:'%s'", pattern);
  return FALSE;
}

// Descriptor 0 stands for "no descriptor" in the device object.
gint keep_off_descriptor_zero(gint fd)
{
  // F_DUPFD returns the lowest free descriptor of 3 or more, and the original 0 is then closed. If
  // the duplicate fails, 0 is returned unchanged.
  if (fd != 0)
    return fd;
  const gint moved = fcntl(fd, F_DUPFD, 3);
  if (moved < 0)
    return fd;
  close(fd);
  return moved;
}

// With --device, the value goes through pattern search and opening. Without it, the default
// patterns are searched. Either failure sets an error with code 0 and fails the parse.
gboolean options_post_parse(GOptionContext *, GOptionGroup *, gpointer data, GError **error)
{
  auto *opts = static_cast<ZelkV4l2Options *>(data);
  // A second parse opens the device again.
  g_clear_pointer(&opts->dev, zelk_v4l2_device_unref);
  if (opts->device_arg) {
    if (!zelk_v4l2_find_and_open_device(opts->device_arg, &opts->dev)) {
      g_set_error(error, ZELK_V4L2_ERROR, 0, "Unable to open device at '%s'", opts->device_arg);
      return FALSE;
    }
    return TRUE;
  }
  if (!zelk_v4l2_video_dev_search_and_open(&opts->dev)) {
    g_set_error_literal(error, ZELK_V4L2_ERROR, 0, "Failed to find device in default device paths");
    return FALSE;
  }
  return TRUE;
}

// Requests.

gboolean request(ZelkV4l2Dev *dev, gulong code, gpointer arg)
{
  // Returns whether zelk_core_fd_ioctl reports success for the request on the device's descriptor.
  return zelk_core_fd_ioctl(static_cast<gint>(dev->fd), code, arg);
}

// The result of the subscribe or unsubscribe request is dropped, so callers cannot tell whether it
// took effect.
void event_subscription(ZelkV4l2Dev *dev, gulong code, guint32 type, guint32 id, guint32 flags)
{
  struct v4l2_event_subscription sub = {};
  sub.type = type;
  sub.id = id;
  sub.flags = flags;
  request(dev, code, &sub);
}

// Extended-control payloads.

gpointer payload_new(const struct v4l2_query_ext_ctrl *qctrl)
{
  // Strings come from g_malloc0 and other types from slices, each sized elems * elem_size.
  // payload_free must follow the same rule and size, which is why the entry's own size is never
  // used.
  return qctrl->type == V4L2_CTRL_TYPE_STRING ? g_malloc0(zelk_v4l2_payload_size(qctrl))
                                              : g_slice_alloc0(zelk_v4l2_payload_size(qctrl));
}

void payload_free(const struct v4l2_query_ext_ctrl *qctrl, gpointer payload)
{
  if (qctrl->type == V4L2_CTRL_TYPE_STRING)
    g_free(payload);
  else
    g_slice_free1(zelk_v4l2_payload_size(qctrl), payload);
}

// The entries array is freed with count * sizeof(entry), so count must be the value it was
// allocated with.
void free_entries(struct v4l2_ext_controls *ctrls)
{
  if (ctrls->controls)
    g_slice_free1(sizeof(struct v4l2_ext_control) * ctrls->count, ctrls->controls);
  g_slice_free(struct v4l2_ext_controls, ctrls);
}

// Copies the low elem_size bytes of value into each element; on a little-endian host, elem_size 2
// and value 5 give bytes 05 00 per element.
void fill_elements(gpointer payload, guint32 elems, guint32 elem_size, guint64 value)
{
  auto *bytes = static_cast<guint8 *>(payload);
  for (guint32 i = 0; i < elems; i++)
    memcpy(bytes + static_cast<gsize>(i) * elem_size, &value, elem_size);
}

// The default of a payload control, written into every element of its payload.
bool set_payload_default(const struct v4l2_query_ext_ctrl *qctrl, struct v4l2_ext_control *ctrl)
{
  // Only these integer-like types have a single default to repeat across the payload; strings and
  // the other types return false.
  switch (qctrl->type) {
  case V4L2_CTRL_TYPE_INTEGER:
  case V4L2_CTRL_TYPE_BOOLEAN:
  case V4L2_CTRL_TYPE_MENU:
  case V4L2_CTRL_TYPE_BITMASK:
  case V4L2_CTRL_TYPE_INTEGER_MENU:
  case V4L2_CTRL_TYPE_BUTTON:
  case V4L2_CTRL_TYPE_INTEGER64:
  case V4L2_CTRL_TYPE_U8:
  case V4L2_CTRL_TYPE_U16:
    break;
  default:
    return false;
  }
  const guint32 elem_size = qctrl->elem_size;
  // Only sizes that a guint64 can supply in whole are filled, since fill_elements copies from one.
  if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
    return false;
  // A missing buffer, or a size below elems * elem_size, is refused so that the fill stays inside
  // the buffer.
  if (!ctrl->ptr || ctrl->size < zelk_v4l2_payload_size(qctrl))
    return false;
  const guint64 value = qctrl->type == V4L2_CTRL_TYPE_BUTTON ? 0 : static_cast<guint64>(qctrl->default_value);
  fill_elements(ctrl->ptr, qctrl->elems, elem_size, value);  // little-endian: the low bytes
  return true;
}

// Types that keep their value inside the entry: 32-bit types take the default cast to gint32, and
// INTEGER64 takes it whole in value64.
bool set_value_default(const struct v4l2_query_ext_ctrl *qctrl, struct v4l2_ext_control *ctrl)
{
  switch (qctrl->type) {
  case V4L2_CTRL_TYPE_INTEGER:
  case V4L2_CTRL_TYPE_BOOLEAN:
  case V4L2_CTRL_TYPE_MENU:
  case V4L2_CTRL_TYPE_BITMASK:
  case V4L2_CTRL_TYPE_INTEGER_MENU:
    ctrl->value = static_cast<gint32>(qctrl->default_value);
    return true;
  case V4L2_CTRL_TYPE_BUTTON:
    ctrl->value = 0;
    return true;
  case V4L2_CTRL_TYPE_INTEGER64:
    ctrl->value64 = qctrl->default_value;
    return true;
  default:
    return false;
  }
}

}  // namespace

// Search and opening.

gboolean zelk_v4l2_find_device(const gchar *filename, gchar **found_name) noexcept
{
  // A path with no conversion is only tested for existence and is returned as a copy if it exists.
  g_return_val_if_fail(filename && ZELK_DOUBLE_PTR_CHECK(found_name), FALSE);
  const std::vector<Conversion> conversions = find_conversions(filename);
  if (conversions.empty()) {
    if (g_file_test(filename, G_FILE_TEST_EXISTS)) {
      *found_name = g_strdup(filename);
      return TRUE;
    }
    core_log(ZELK_DEBUG_WARNING, "Unable to find device at:'%s'", filename);
    return FALSE;
  }
  const Conversion &first = conversions.front();
  // The first conversion's letter is checked before the count, so "/dev/v%s" fails here and
  // "/dev/v%d_%d" fails at the next check.
  if (first.letter != 'd' && first.letter != 'u') {
    core_log(ZELK_DEBUG_ERROR, "Match '%s' does not utilise a 'd' or 'u' type specifier", first.text(filename).c_str());
    return FALSE;
  }
  if (conversions.size() > 1) {
    core_log(ZELK_DEBUG_ERROR, "multiple format specifiers found, make sure to use only one 'd' or 'u' type "
                               "specifier");
    return FALSE;
  }
  if (!conversion_supported(first)) {
    core_log(ZELK_DEBUG_ERROR,
             "Match '%s' is not supported: use a 'd' or 'u' conversion without '*', '#', 'L' "
             "or a width over %u",
             first.text(filename).c_str(), kMaxFieldWidth);
    return FALSE;
  }
  return find_by_pattern(G_STRFUNC, filename, first, found_name);
}

// Tries each default pattern in order and stops at the first path found; *devloc is then a new
// string owned by the caller.
gboolean zelk_v4l2_video_dev_search(gchar **devloc) noexcept
{
  g_return_val_if_fail(ZELK_DOUBLE_PTR_CHECK(devloc), FALSE);
  for (const gchar *pattern : kDefaultPatterns) {
    if (zelk_v4l2_find_device(pattern, devloc)) {
      core_log(ZELK_DEBUG_DEBUG, "Found video dev at '%s'", *devloc);
      return TRUE;
    }
  }
  core_log(ZELK_DEBUG_WARNING, "No video devices found at the default locations");
  return FALSE;
}

// On success *dev owns the descriptor and has already loaded its controls during construction.
gboolean zelk_v4l2_open_device(const gchar *loc, ZelkV4l2Dev **dev) noexcept
{
  g_return_val_if_fail(loc && ZELK_DOUBLE_PTR_CHECK(dev), FALSE);
  gint fd = -1;
  if (!zelk_core_fd_open(loc, &fd)) {
    core_log(ZELK_DEBUG_INFO, "Unable to open device at:'%s'", loc);
    return FALSE;
  }
  *dev = zelk_v4l2_create_device(static_cast<guint>(keep_off_descriptor_zero(fd)), loc);
  return TRUE;
}

gboolean zelk_v4l2_video_dev_search_and_open(ZelkV4l2Dev **dev) noexcept
{
  g_return_val_if_fail(ZELK_DOUBLE_PTR_CHECK(dev), FALSE);
  gchar *path = nullptr;
  if (!zelk_v4l2_video_dev_search(&path))
    return FALSE;
  const gboolean opened = zelk_v4l2_open_device(path, dev);
  if (!opened)
    core_log(ZELK_DEBUG_WARNING, "Failed to open dev '%s'", path);
  g_free(path);
  return opened;
}

// Like zelk_v4l2_video_dev_search_and_open, but for one caller-given path or pattern.
gboolean zelk_v4l2_find_and_open_device(const gchar *filename, ZelkV4l2Dev **dev) noexcept
{
  g_return_val_if_fail(filename && ZELK_DOUBLE_PTR_CHECK(dev), FALSE);
  gchar *path = nullptr;
  if (!zelk_v4l2_find_device(filename, &path))
    return FALSE;
  const gboolean opened = zelk_v4l2_open_device(path, dev);
  g_free(path);
  return opened;
}

// The option group.

ZelkV4l2Options *zelk_v4l2_new_v4l2_options(void) noexcept
{
  // Zero-filled, so dev and device_arg start null until parsing sets them.
  ZelkV4l2Options *opts = g_slice_new0(ZelkV4l2Options);
  opts->group = g_option_group_new("zelk-v4l2", "Zelk V4l2 Options", "Show Zelk V4l2 Options", opts, nullptr);
  const GOptionEntry entries[] = {
      {"device", 'd', 0, G_OPTION_ARG_STRING, &opts->device_arg,
       "Set device path. If not set the default paths will be tested", "<DEVICE_PATH>"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_option_group_add_entries(opts->group, entries);
  // Only a post-parse hook is set, so the device is opened after every option has been read.
  g_option_group_set_parse_hooks(opts->group, nullptr, options_post_parse);
  return opts;
}

// Returns a new reference, suited to handing to a GOptionContext, which takes ownership of the
// group it is given.
GOptionGroup *zelk_v4l2_get_option_group(ZelkV4l2Options *opts) noexcept
{
  g_return_val_if_fail(opts, nullptr);
  return g_option_group_ref(opts->group);
}

// A new reference, or null before parsing or after a failed parse.
ZelkV4l2Dev *zelk_v4l2_get_dev(ZelkV4l2Options *opts) noexcept
{
  g_return_val_if_fail(opts, nullptr);
  return opts->dev ? ZELK_V4L2_DEV(g_object_ref(opts->dev)) : nullptr;
}

// Releases the group reference held here, the device reference and the parsed path; a group still
// held by a context keeps pointing at these options.
void zelk_v4l2_free_v4l2_options(ZelkV4l2Options *opts) noexcept
{
  g_return_if_fail(opts);
  g_option_group_unref(opts->group);
  zelk_v4l2_device_unref(opts->dev);
  g_free(opts->device_arg);
  g_slice_free(ZelkV4l2Options, opts);
}

// Requests.

gboolean zelk_v4l2_get_fmt(ZelkV4l2Dev *dev, guint32 type, struct v4l2_format *fmt) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(fmt, FALSE);
  // The request fills a local copy, so the caller's fmt is left unchanged when it fails.
  struct v4l2_format f = {};
  f.type = type;
  if (!request(dev, VIDIOC_G_FMT, &f))
    return FALSE;
  *fmt = f;
  return TRUE;
}

gboolean zelk_v4l2_get_caps(ZelkV4l2Dev *dev, struct v4l2_capability *caps) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(caps, FALSE);
  struct v4l2_capability c = {};
  if (!request(dev, VIDIOC_QUERYCAP, &c))
    return FALSE;
  *caps = c;
  return TRUE;
}

gboolean zelk_v4l2_enum_fmt(ZelkV4l2Dev *dev, struct v4l2_fmtdesc *fmt) noexcept
{
  g_return_val_if_fail(dev && fmt, FALSE);
  return request(dev, VIDIOC_ENUM_FMT, fmt);
}

gboolean zelk_v4l2_enum_frame_sizes(ZelkV4l2Dev *dev, struct v4l2_frmsizeenum *fs) noexcept
{
  g_return_val_if_fail(dev && fs, FALSE);
  return request(dev, VIDIOC_ENUM_FRAMESIZES, fs);
}

gboolean zelk_v4l2_enum_frame_intervals(ZelkV4l2Dev *dev, struct v4l2_frmivalenum *fi) noexcept
{
  g_return_val_if_fail(dev && fi, FALSE);
  return request(dev, VIDIOC_ENUM_FRAMEINTERVALS, fi);
}

gboolean zelk_v4l2_get_param(ZelkV4l2Dev *dev, struct v4l2_streamparm *streamaparm) noexcept
{
  g_return_val_if_fail(dev && streamaparm, FALSE);
  return request(dev, VIDIOC_G_PARM, streamaparm);
}

gboolean zelk_v4l2_set_param(ZelkV4l2Dev *dev, struct v4l2_streamparm *streamaparm) noexcept
{
  g_return_val_if_fail(dev && streamaparm, FALSE);
  return request(dev, VIDIOC_S_PARM, streamaparm);
}

gboolean zelk_v4l2_query_ext_control(ZelkV4l2Dev *dev, struct v4l2_query_ext_ctrl *qctrl, gboolean next) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(qctrl, FALSE);
  // With next set, the query returns the control after qctrl->id instead of qctrl->id itself.
  if (next)
    qctrl->id |= kZelkV4l2NextFlags;
  return request(dev, VIDIOC_QUERY_EXT_CTRL, qctrl);
}

gboolean zelk_v4l2_get_ext_controls(ZelkV4l2Dev *dev, struct v4l2_ext_controls *controls) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(controls, FALSE);
  return request(dev, VIDIOC_G_EXT_CTRLS, controls);
}

gboolean zelk_v4l2_set_ext_controls(ZelkV4l2Dev *dev, struct v4l2_ext_controls *controls) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(controls, FALSE);
  return request(dev, VIDIOC_S_EXT_CTRLS, controls);
}

gboolean zelk_v4l2_get_event(ZelkV4l2Dev *dev, struct v4l2_event *event) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(event, FALSE);
  return request(dev, VIDIOC_DQEVENT, event);
}

gboolean zelk_v4l2_query_menu(ZelkV4l2Dev *dev, struct v4l2_querymenu *qmenu) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(qmenu, FALSE);
  return request(dev, VIDIOC_QUERYMENU, qmenu);
}

gboolean zelk_v4l2_get_selection(ZelkV4l2Dev *dev, struct v4l2_selection *sel) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(sel, FALSE);
  return request(dev, VIDIOC_G_SELECTION, sel);
}

gboolean zelk_v4l2_set_fmt_full(ZelkV4l2Dev *dev, struct v4l2_format *format, gboolean try_only) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(format, FALSE);
  GError *error = nullptr;
  // try_only selects VIDIOC_TRY_FMT, which only checks and adjusts format without applying it;
  // either way the driver may rewrite format.
  if (zelk_core_fd_ioctl_ret_err(static_cast<gint>(dev->fd), try_only ? VIDIOC_TRY_FMT : VIDIOC_S_FMT, format, &error))
    return TRUE;
  core_log(ZELK_DEBUG_ERROR, "VIDIOC_S_FMT: %s", error->message);
  g_error_free(error);
  return FALSE;
}

// Control events.

void zelk_v4l2_subscribe_event(ZelkV4l2Dev *dev, guint32 id, gboolean allow_feedback) noexcept
{
  g_return_if_fail(dev);
  event_subscription(dev, VIDIOC_SUBSCRIBE_EVENT, V4L2_EVENT_CTRL, id,
                     allow_feedback ? V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK : 0);
}

void zelk_v4l2_unsubscribe_event(ZelkV4l2Dev *dev, guint32 id) noexcept
{
  g_return_if_fail(dev);
  event_subscription(dev, VIDIOC_UNSUBSCRIBE_EVENT, V4L2_EVENT_CTRL, id, 0);
}

// Walks the driver's live list rather than the device tables, subscribing each control by the id
// the driver writes back into q.
void zelk_v4l2_subscribe_ctrl_events(ZelkV4l2Dev *dev, gboolean allow_feedback) noexcept
{
  g_return_if_fail(dev);
  struct v4l2_query_ext_ctrl q = {};
  while (zelk_v4l2_query_ext_control(dev, &q, TRUE))
    zelk_v4l2_subscribe_event(dev, q.id, allow_feedback);
}

void zelk_v4l2_unsubscribe_all_events(ZelkV4l2Dev *dev) noexcept
{
  g_return_if_fail(dev);
  event_subscription(dev, VIDIOC_UNSUBSCRIBE_EVENT, V4L2_EVENT_ALL, 0, 0);
}

// Control events are signalled as priority data, hence POLLPRI. The result is poll's: above 0 when
// ready, 0 on timeout, -1 on error. A null device also returns 0.
gint zelk_v4l2_poll_for_event(ZelkV4l2Dev *dev, gint timeout) noexcept
{
  g_return_val_if_fail(dev, 0);
  struct pollfd pfd = {static_cast<int>(dev->fd), POLLPRI, 0};
  return poll(&pfd, 1, timeout);
}

// Extended-control records.

void zelk_v4l2_ext_control_allocate_payload(const struct v4l2_query_ext_ctrl *qctrl,
                                            struct v4l2_ext_control *ctrl) noexcept
{
  // For a control without a payload, only id and size are set; the value is left as it was, which
  // is zeroed when it comes from zelk_v4l2_alloc_ext_controls.
  g_return_if_fail(qctrl);
  g_return_if_fail(ctrl);
  ctrl->id = qctrl->id;
  if (zelk_v4l2_has_payload(qctrl)) {
    ctrl->size = static_cast<guint32>(zelk_v4l2_payload_size(qctrl));
    ctrl->ptr = payload_new(qctrl);
  } else {
    ctrl->size = 0;
  }
}

void zelk_v4l2_ext_control_free_payload(const struct v4l2_query_ext_ctrl *qctrl, struct v4l2_ext_control *ctrl) noexcept
{
  g_return_if_fail(qctrl);
  g_return_if_fail(ctrl);
  // The payload is freed only for payload controls that hold a buffer; id and size are reset in
  // either case.
  if (zelk_v4l2_has_payload(qctrl) && ctrl->ptr) {
    payload_free(qctrl, ctrl->ptr);
    ctrl->ptr = nullptr;
  }
  ctrl->id = 0;
  ctrl->size = 0;
}

void zelk_v4l2_ext_control_copy_payload(const struct v4l2_query_ext_ctrl *qctrl, const struct v4l2_ext_control *srcctrl,
                                        struct v4l2_ext_control *targetctrl) noexcept
{
  g_return_if_fail(qctrl);
  g_return_if_fail(srcctrl);
  g_return_if_fail(targetctrl);
  if (zelk_v4l2_has_payload(qctrl)) {
    // Copies the smaller of the source size and elems * elem_size. A 40-byte source into a 32-byte
    // payload copies 32 bytes, and a shorter source leaves the rest zeroed.
    targetctrl->ptr = payload_new(qctrl);
    if (srcctrl->ptr)
      memcpy(targetctrl->ptr, srcctrl->ptr, std::min<gsize>(srcctrl->size, zelk_v4l2_payload_size(qctrl)));
  } else {
    // Copying value64 copies the whole value union, so 32-bit values come across too.
    targetctrl->value64 = srcctrl->value64;
  }
  targetctrl->id = qctrl->id;
  targetctrl->size = static_cast<guint32>(zelk_v4l2_payload_size(qctrl));
}

struct v4l2_ext_controls *zelk_v4l2_alloc_ext_controls(const struct v4l2_query_ext_ctrl *qctrlarr, guint n) noexcept
{
  g_return_val_if_fail(qctrlarr, nullptr);
  // The header is zero-filled and each entry is given the id and payload of its record, so entry i
  // matches qctrlarr[i].
  auto *ctrls = g_slice_new0(struct v4l2_ext_controls);
  ctrls->count = n;
  if (n > 0)
    ctrls->controls = static_cast<struct v4l2_ext_control *>(g_slice_alloc0(sizeof(struct v4l2_ext_control) * n));
  for (guint i = 0; i < n; i++)
    zelk_v4l2_ext_control_allocate_payload(&qctrlarr[i], &ctrls->controls[i]);
  return ctrls;
}

void zelk_v4l2_free_ext_controls(ZelkV4l2Dev *dev, struct v4l2_ext_controls *ctrls) noexcept
{
  g_return_if_fail(dev);
  g_return_if_fail(ctrls);
  // Entries are matched to records through the device's tables; an entry whose id the tables lack
  // is logged and its payload is not freed.
  for (guint i = 0; i < ctrls->count; i++) {
    struct v4l2_ext_control *ctrl = &ctrls->controls[i];
    const struct v4l2_query_ext_ctrl *qctrl = nullptr;
    if (zelk_v4l2_lookup_qctrl_by_id(dev, ctrl->id, &qctrl))
      zelk_v4l2_ext_control_free_payload(qctrl, ctrl);
    else
      core_log(ZELK_DEBUG_ERROR, "Unable to retrieve info on control with id '%d' on cleanup",
               static_cast<gint>(ctrl->id));
  }
  free_entries(ctrls);
}

struct v4l2_ext_controls *zelk_v4l2_copy_ext_controls(ZelkV4l2Dev *dev,
                                                      const struct v4l2_ext_controls *srcctrls) noexcept
{
  g_return_val_if_fail(dev, nullptr);
  g_return_val_if_fail(srcctrls, nullptr);
  // Header fields are copied from the source, then given new entries. An entry whose id is not in
  // the tables stays zeroed.
  auto *copy = g_slice_new(struct v4l2_ext_controls);
  *copy = *srcctrls;
  copy->controls = nullptr;
  if (copy->count > 0)
    copy->controls =
        static_cast<struct v4l2_ext_control *>(g_slice_alloc0(sizeof(struct v4l2_ext_control) * copy->count));
  for (guint i = 0; i < copy->count; i++) {
    const struct v4l2_query_ext_ctrl *qctrl = nullptr;
    if (zelk_v4l2_lookup_qctrl_by_id(dev, srcctrls->controls[i].id, &qctrl))
      zelk_v4l2_ext_control_copy_payload(qctrl, &srcctrls->controls[i], &copy->controls[i]);
  }
  return copy;
}

gboolean zelk_v4l2_set_ext_ctrl_default(ZelkV4l2Dev *dev, struct v4l2_ext_control *ctrl) noexcept
{
  g_return_val_if_fail(dev != NULL, FALSE);
  g_return_val_if_fail(ctrl != NULL, FALSE);
  const struct v4l2_query_ext_ctrl *qctrl = nullptr;
  if (!zelk_v4l2_lookup_qctrl_by_id(dev, ctrl->id, &qctrl)) {
    core_log(ZELK_DEBUG_ERROR, "Unable to retrieve info for control with id '%d'", static_cast<gint>(ctrl->id));
    return FALSE;
  }
  // A payload control's value lives in its buffer: the union holds the buffer's pointer.
  const bool written = zelk_v4l2_has_payload(qctrl) ? set_payload_default(qctrl, ctrl) : set_value_default(qctrl, ctrl);
  if (!written)
    core_log(ZELK_DEBUG_ERROR, "Unable to set ext ctrl '%s' to default", ZelkV4l2Name(qctrl->name).text);
  return written;
}

// The control is queried afresh, so its current flags decide: a disabled or unknown control gives
// FALSE. On success the caller owns *ret_controls, one entry allocated from that query.
gboolean zelk_v4l2_get_ext_control(ZelkV4l2Dev *dev, guint32 id, struct v4l2_ext_controls **ret_controls) noexcept
{
  g_return_val_if_fail(dev && ZELK_DOUBLE_PTR_CHECK(ret_controls), FALSE);
  struct v4l2_query_ext_ctrl q;
  if (!zelk_v4l2_query_by_id(dev, id, &q) || (q.flags & V4L2_CTRL_FLAG_DISABLED))
    return FALSE;
  struct v4l2_ext_controls *ctrls = zelk_v4l2_alloc_ext_controls(&q, 1);
  if (!zelk_v4l2_get_ext_controls(dev, ctrls)) {
    // Freed by the record just queried: the device's tables may not know the control.
    zelk_v4l2_ext_control_free_payload(&q, &ctrls->controls[0]);
    free_entries(ctrls);
    return FALSE;
  }
  *ret_controls = ctrls;
  return TRUE;
}

// The caller's struct is sent as is; id is only queried to confirm that the control exists and is
// not disabled.
gboolean zelk_v4l2_get_ext_control_using_struct(ZelkV4l2Dev *dev, guint32 id,
                                                struct v4l2_ext_controls *controls) noexcept
{
  g_return_val_if_fail(dev, FALSE);
  g_return_val_if_fail(controls, FALSE);
  struct v4l2_query_ext_ctrl q;
  if (!zelk_v4l2_query_by_id(dev, id, &q) || (q.flags & V4L2_CTRL_FLAG_DISABLED))
    return FALSE;
  return zelk_v4l2_get_ext_controls(dev, controls);
}
