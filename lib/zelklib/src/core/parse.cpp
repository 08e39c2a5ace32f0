// Strict parsers: read one value at the start of a text and refuse what the C
// library's conversions would silently accept.
#include "core-private.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "zelk/zelk-parse.h"

namespace {

ZELK_DEFINE_MODULE_LOGGER(_zelk_parse_log)
#define parse_log(level, ...) ZELK_MODULE_LOG(_zelk_parse_log, level, __VA_ARGS__)

#define ARRAY_FORMAT "Arrays are of format []:<val1>,<val2>,...<valn> [<pos>]:<val> or [:]:<val>"

struct BoolWord {
  // Fixed-size buffer for the literal; length is kept beside it, so matching compares exactly that
  // many characters without strlen.
  gchar word[32];
  gsize length;
  gboolean value;
};

// Matching is by case-insensitive prefix in table order, so each full word sits before its
// one-letter form: "True" eats 4 characters, while "tx" falls through to "t", eats 1 and leaves
// "x".
const BoolWord kBoolWords[] = {
    {"true", 4, TRUE},   {"yes", 3, TRUE}, {"t", 1, TRUE},  {"1", 1, TRUE},
    {"false", 5, FALSE}, {"no", 2, FALSE}, {"f", 1, FALSE}, {"0", 1, FALSE},
};

void parse_fail(GError **error, const gchar *format, ...) G_GNUC_PRINTF(2, 3);

void parse_fail(GError **error, const gchar *format, ...)
{
  // A NULL error means the caller wants no message, so none is formatted.
  if (!error)
    return;
  va_list args;
  va_start(args, format);
  gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  // The text is already formatted, so the literal setter keeps any '%' in the echoed input from
  // being read as a directive.
  g_set_error_literal(error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_PARSE, message);
  g_free(message);
}

void set_end(const gchar **end, const gchar *at)
{
  if (end)
    *end = at;
}

// Whatever strtol, strtoul and strtod would skip, which is the current locale's isspace
// (in the C locale "\v" too, which g_ascii_isspace leaves out): a value behind it would
// otherwise slip past the checks that look at its first character, such as the minus sign.
gboolean leading_space(const gchar *str, const gchar *type, GError **error)
{
  if (!isspace(static_cast<unsigned char>(str[0])))
    return FALSE;
  parse_fail(error, "Failed to parse '%.10s' to %s. Preceding whitespace detected", str, type);
  return TRUE;
}

// Common tail of the C-library conversions: errno, then whether anything was read.
gboolean conversion_ok(const gchar *str, const gchar *stop, int err, const gchar *type, GError **error)
{
  if (err) {
    parse_fail(error, "Failed to parse '%.10s' to %s. Got error %s", str, type, g_strerror(err));
    return FALSE;
  }
  // Nothing was read, as for "abc" or the empty string: the conversion stops at the first
  // character and errno stays 0.
  if (stop == str) {
    parse_fail(error, "Cannot convert string '%.10s' to %s", str, type);
    return FALSE;
  }
  return TRUE;
}

gboolean parse_str_to_l(const gchar *str, const gchar **end, glong *value, const gchar *type, GError **error)
{
  if (leading_space(str, type, error))
    return FALSE;
  gchar *stop = nullptr;
  // The C conversions set errno only on failure, so it is cleared first; a leftover value would
  // fail a good parse.
  errno = 0;
  // Out-of-range text such as "99999999999999999999" makes strtol return its limit with ERANGE,
  // which conversion_ok turns into an error.
  glong v = strtol(str, &stop, 10);
  if (!conversion_ok(str, stop, errno, type, error))
    return FALSE;
  *value = v;
  set_end(end, stop);
  return TRUE;
}

gboolean parse_str_to_ul(const gchar *str, const gchar **end, gulong *value, int base, const gchar *type,
                         GError **error)
{
  if (leading_space(str, type, error))
    return FALSE;
  // strtoul accepts a minus sign and negates the result, so "-1" would come back as ULONG_MAX; it
  // is refused here instead.
  if (str[0] == '-') {
    parse_fail(error, "Failed to parse '%.10s' to %s. Negative values invalid for unsigned types", str, type);
    return FALSE;
  }
  gchar *stop = nullptr;
  errno = 0;
  gulong v = strtoul(str, &stop, base);
  if (!conversion_ok(str, stop, errno, type, error))
    return FALSE;
  *value = v;
  set_end(end, stop);
  return TRUE;
}

// A single character, never the terminating NUL.
gboolean eat_if(const gchar *str, const gchar **end, gboolean accepted)
{
  if (!accepted || str[0] == '\0')
    return FALSE;
  set_end(end, str + 1);
  return TRUE;
}

gboolean eat_chars(const gchar *str, const gchar **end, const gchar *chars, GError **error)
{
  const gchar *p = str;
  // Each character of chars must follow in order; the first mismatch fails with the message from
  // eat_char, and end is left untouched.
  for (; *chars; chars++)
    if (!zelk_core_parse_eat_char(p, &p, *chars, error))
      return FALSE;
  set_end(end, p);
  return TRUE;
}

}  // namespace

gboolean zelk_core_parse_is_space(gint c) noexcept
{
  // Values outside 0..127, including negative ones from a signed char, are refused before the
  // ASCII table lookup.
  return c >= 0 && c < 128 && g_ascii_isspace(c);
}

gboolean zelk_core_parse_int(const gchar *string, const gchar **end, gint *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  set_end(end, string);
  glong v = 0;
  const gchar *stop = string;
  // The value is read into a glong and a local stop, so end moves only once the range check below
  // also passes.
  if (!parse_str_to_l(string, &stop, &v, "gint", error))
    return FALSE;
  // Where glong is wider than gint, "3000000000" parses but exceeds G_MAXINT and is refused here,
  // with end still at the start.
  if (v < G_MININT || v > G_MAXINT) {
    parse_fail(error, "Parsed value %ld out of range of gint[%d,%d], string: '%.10s'", v, G_MININT, G_MAXINT, string);
    return FALSE;
  }
  *value = static_cast<gint>(v);
  set_end(end, stop);
  return TRUE;
}

gboolean zelk_core_parse_int64(const gchar *string, const gchar **end, gint64 *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  set_end(end, string);
  glong v = 0;
  // end is handed straight through: parse_str_to_l moves it only on success, so a failure leaves
  // it at the input.
  if (!parse_str_to_l(string, end, &v, "gint64", error))
    return FALSE;
  *value = v;
  return TRUE;
}

gboolean zelk_core_parse_uint(const gchar *string, const gchar **end, guint *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  set_end(end, string);
  gulong v = 0;
  const gchar *stop = string;
  if (!parse_str_to_ul(string, &stop, &v, 10, "guint", error))
    return FALSE;
  if (v > G_MAXUINT) {
    parse_fail(error, "Parsed value %lu out of range of guint[0,%u], string: '%.10s'", v, G_MAXUINT, string);
    return FALSE;
  }
  *value = static_cast<guint>(v);
  set_end(end, stop);
  return TRUE;
}

gboolean zelk_core_parse_bitmask(const gchar *string, const gchar **end, gulong *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  set_end(end, string);
  // With a "0x" prefix, base 0 reads it as hex; without one, base 16 reads bare hex, so "ff" and
  // "0xff" both give 255.
  const int base = g_str_has_prefix(string, "0x") ? 0 : 16;
  return parse_str_to_ul(string, end, value, base, "bitmask", error);
}

gboolean zelk_core_parse_double(const gchar *string, const gchar **end, gdouble *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  set_end(end, string);
  if (leading_space(string, "double", error))
    return FALSE;
  gchar *stop = nullptr;
  errno = 0;
  // Overflow gives HUGE_VAL with ERANGE, which conversion_ok catches.
  gdouble v = strtod(string, &stop);
  if (!conversion_ok(string, stop, errno, "double", error))
    return FALSE;
  // strtod also accepts "inf" and "infinity" without setting errno; those are refused here as out
  // of range.
  if (std::isinf(v)) {
    parse_fail(error, "Parsed value %f out of range of gdouble, string: '%.10s'", v, string);
    return FALSE;
  }
  *value = v;
  set_end(end, stop);
  return TRUE;
}

gboolean zelk_core_parse_boolean(const gchar *string, const gchar **end, gboolean *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  set_end(end, string);
  for (const BoolWord &w : kBoolWords) {
    // Only the word's length is compared, so a match needs no separator after it: "1" matches "10"
    // and leaves end at "0".
    if (g_ascii_strncasecmp(w.word, string, w.length) == 0) {
      *value = w.value;
      set_end(end, string + w.length);
      return TRUE;
    }
  }
  parse_fail(error, "Failed to parse '%.10s' to boolean", string);
  return FALSE;
}

gboolean zelk_core_parse_digit(const gchar *string, const gchar **end, gint32 *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(string && value, error, FALSE);
  // g_ascii_digit_value gives -1 for anything but '0' to '9', NUL included.
  const gint digit = g_ascii_digit_value(string[0]);
  if (digit < 0) {
    parse_fail(error, "Cannot convert string '%.10s' to digit", string);
    return FALSE;
  }
  *value = digit;
  set_end(end, string + 1);
  return TRUE;
}

gboolean zelk_core_parse_eat_char(const gchar *str, const gchar **end, gchar c, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str, error, FALSE);
  set_end(end, str);
  // eat_if refuses NUL, so asking for '\0' fails even at the end of the string.
  if (eat_if(str, end, str[0] == c))
    return TRUE;
  parse_fail(error, "Failed to eat char '%c' from string '%.10s'", c, str);
  return FALSE;
}

gboolean zelk_core_parse_eat_char_using_func(const gchar *str, const gchar **end, ZelkParseCharFunc func,
                                             gchar *character, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str && func, error, FALSE);
  set_end(end, str);
  // The signed char cast makes bytes above 127 negative, which zelk_core_parse_is_space then
  // refuses.
  if (eat_if(str, end, func(static_cast<signed char>(str[0])) != 0)) {
    if (character)
      *character = str[0];
    return TRUE;
  }
  parse_fail(error, "Failed to eat char from string '%.10s'", str);
  return FALSE;
}

gboolean zelk_core_parse_eat_whitespace(const gchar *str, const gchar **end, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str, error, FALSE);
  // The inner call gets no error, so only this function's message is reported.
  if (zelk_core_parse_eat_char_using_func(str, end, zelk_core_parse_is_space, nullptr, nullptr))
    return TRUE;
  parse_fail(error, "Failed to eat whitespace from string '%.10s'", str);
  return FALSE;
}

gboolean zelk_core_parse_eat_whitespaces(const gchar *str, const gchar **end, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str, error, FALSE);
  // Without an end location the run is still eaten, into a local one.
  const gchar *p = str;
  // At least one whitespace character is required; the loop then eats the rest of the run without
  // reporting errors.
  if (!zelk_core_parse_eat_whitespace(str, &p, error)) {
    set_end(end, str);
    return FALSE;
  }
  while (zelk_core_parse_eat_whitespace(p, &p, nullptr))
    ;
  set_end(end, p);
  return TRUE;
}

gboolean zelk_core_parse_is_nul(const gchar *str, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str, error, FALSE);
  if (str[0] == '\0')
    return TRUE;
  parse_fail(error, "String is not NUL, still remaining:'%.10s'", str);
  return FALSE;
}

gboolean zelk_core_parse_int_array_all_positions(const gchar *str, const gchar **end, gint *arr, guint array_size,
                                                 GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str && arr && (array_size > 0), error, FALSE);
  set_end(end, str);
  const gchar *p = str;
  // The format is "[]:" followed by exactly array_size comma-separated ints, such as "[]:1,2,3"
  // for size 3.
  if (!eat_chars(p, &p, "[]:", error))
    return FALSE;
  guint count = 0;
  // Element errors are dropped: a stop at a bad int or at a missing comma is reported only as a
  // count of missing elements.
  while (zelk_core_parse_int(p, &p, &arr[count], nullptr)) {
    // Parsing stops after the last element without looking further, so "[]:1,2,3,4" with size 3
    // succeeds and leaves end at ",4".
    if (++count == array_size) {
      set_end(end, p);
      return TRUE;
    }
    if (!zelk_core_parse_eat_char(p, &p, ',', nullptr))
      break;
  }
  // This code, unlike the PARSE code from a bad "[]:" prefix, marks that the prefix was read. With
  // size 3, "[]:1,2" reads 2 elements, finds no comma and reports 1 missing.
  g_set_error(error, ZELK_CORE_ERROR, ZELK_CORE_ERROR_ARRAY_ELEMENTS,
              "Failed to parse '%.10s' to array. Missing %u array elements", str, array_size - count);
  return FALSE;
}

gboolean zelk_core_parse_int_array_single_position(const gchar *str, const gchar **end, guint *position, gint *value,
                                                   GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str && position && value, error, FALSE);
  set_end(end, str);
  const gchar *p = str;
  // Takes the form "[<pos>]:<val>": "[2]:5" gives position 2 and value 5, and the unsigned parser
  // refuses "[-1]:5". The position is not checked against a size here.
  if (!zelk_core_parse_eat_char(p, &p, '[', error) || !zelk_core_parse_uint(p, &p, position, error) ||
      !eat_chars(p, &p, "]:", error) || !zelk_core_parse_int(p, &p, value, error))
    return FALSE;
  set_end(end, p);
  return TRUE;
}

gboolean zelk_core_parse_int_array_wildcard(const gchar *str, const gchar **end, gint *value, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str && value, error, FALSE);
  set_end(end, str);
  const gchar *p = str;
  if (!eat_chars(p, &p, "[:]:", error) || !zelk_core_parse_int(p, &p, value, error))
    return FALSE;
  set_end(end, p);
  return TRUE;
}

gboolean zelk_core_parse_int_array(const gchar *str, const gchar **end, gint *arr, guint array_size,
                                   GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(str && arr && (array_size > 0), error, FALSE);
  set_end(end, str);
  GError *all_error = nullptr;
  // The three forms are tried in order; each resets end to str first, so a failed try leaves end
  // at str for the next one.
  if (zelk_core_parse_int_array_all_positions(str, end, arr, array_size, &all_error))
    return TRUE;

  guint position = 0;
  gint value = 0;
  if (zelk_core_parse_int_array_single_position(str, end, &position, &value, nullptr)) {
    if (position >= array_size) {
      // The single-position try has already moved end past the value, so it is put back.
      set_end(end, str);
      g_clear_error(&all_error);
      parse_fail(error, "Failed to parse '%.10s' to array, Position %u is larger than array size %u", str, position,
                 array_size);
      return FALSE;
    }
    parse_log(ZELK_DEBUG_DEBUG, "Applying value %d to position %d", value, static_cast<int>(position));
    arr[position] = value;
    g_clear_error(&all_error);
    return TRUE;
  }

  if (zelk_core_parse_int_array_wildcard(str, end, &value, nullptr)) {
    parse_log(ZELK_DEBUG_DEBUG, "Appying value %d to array", value);
    for (guint i = 0; i < array_size; i++)
      arr[i] = value;
    g_clear_error(&all_error);
    return TRUE;
  }

  // Only an all-positions error that got past "[]:" is kept, prefixed with the accepted formats;
  // g_propagate_prefixed_error takes ownership of all_error.
  if (all_error && all_error->code == ZELK_CORE_ERROR_ARRAY_ELEMENTS) {
    g_propagate_prefixed_error(error, all_error, ARRAY_FORMAT ". Error info: ");
    return FALSE;
  }
  g_clear_error(&all_error);
  parse_fail(error, "Failed to parse '%.10s' to array. " ARRAY_FORMAT, str);
  return FALSE;
}
