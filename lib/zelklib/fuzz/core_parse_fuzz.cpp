// The strict parsers of libzelk-core on any text. The first byte picks the parser (and the
// array size), the rest is the text. A value that parses is printed again and must parse back
// to itself; the same call without end and error locations must agree with the full one.
#include "fuzz-check.hpp"

#include <zelk/zelk-error.h>
#include <zelk/zelk-parse.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The shape every parser shares: the result, where it stopped, and an error exactly on failure.
template <typename Call>
gboolean
run (const gchar *str, const gchar **end, Call call)
{
  GError *error = nullptr;
  // The digit parser leaves the end location as it was on failure; the others set it to str.
  *end = str;
  const gboolean ok = call (str, end, &error);
  FUZZ_CHECK (ok ? error == nullptr : error != nullptr);
  if (error) {
    FUZZ_CHECK (error->message != nullptr);
    g_error_free (error);
  }
  FUZZ_CHECK (*end >= str && *end <= str + strlen (str));
  if (!ok)
    FUZZ_CHECK (*end == str);
  return ok;
}

template <typename T, typename Parse>
void
scalar (const gchar *str, Parse parse, const gchar *format)
{
  T value{}, quiet{};
  const gchar *end = nullptr;
  const gboolean ok = run (str, &end, [&] (const gchar *s, const gchar **e, GError **error) {
    return parse (s, e, &value, error);
  });
  FUZZ_CHECK (parse (str, nullptr, &quiet, nullptr) == ok);
  if (!ok)
    return;
  if constexpr (std::is_floating_point_v<T>)
    FUZZ_CHECK ((std::isnan (value) && std::isnan (quiet)) || value == quiet);
  else
    FUZZ_CHECK (value == quiet);
  if (!format)
    return;
  gchar *text = g_strdup_printf (format, value);
  T again{};
  const gchar *again_end = nullptr;
  FUZZ_CHECK (parse (text, &again_end, &again, nullptr));
  FUZZ_CHECK (*again_end == '\0');
  if constexpr (std::is_floating_point_v<T>)
    FUZZ_CHECK ((std::isnan (value) && std::isnan (again)) || value == again);
  else
    FUZZ_CHECK (value == again);
  g_free (text);
}

void
int_array (const gchar *str, guint size)
{
  gint arr[8], quiet[8];
  for (guint i = 0; i < 8; i++)
    arr[i] = quiet[i] = static_cast<gint> (i) * 7 - 20;
  const gchar *end = nullptr;
  const gboolean ok = run (str, &end, [&] (const gchar *s, const gchar **e, GError **error) {
    return zelk_core_parse_int_array (s, e, arr, size, error);
  });
  FUZZ_CHECK (zelk_core_parse_int_array (str, nullptr, quiet, size, nullptr) == ok);
  FUZZ_CHECK (memcmp (arr, quiet, sizeof arr) == 0);
  if (!ok)
    return;
  GString *text = g_string_new ("[]:");
  for (guint i = 0; i < size; i++)
    g_string_append_printf (text, i ? ",%d" : "%d", arr[i]);
  gint again[8] = { 0 };
  const gchar *again_end = nullptr;
  FUZZ_CHECK (zelk_core_parse_int_array (text->str, &again_end, again, size, nullptr));
  FUZZ_CHECK (*again_end == '\0');
  FUZZ_CHECK (memcmp (arr, again, size * sizeof (gint)) == 0);
  g_string_free (text, TRUE);
}

gboolean
is_x (gint c)
{
  return c == 'x';
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const std::string text (reinterpret_cast<const char *> (data) + 1, size - 1);
  const gchar *str = text.c_str ();
  const gchar *end = nullptr;
  switch (data[0] % 16) {
  case 0:
    scalar<gint> (str, zelk_core_parse_int, "%d");
    break;
  case 1:
    scalar<gint64> (str, zelk_core_parse_int64, "%" G_GINT64_FORMAT);
    break;
  case 2:
    scalar<guint> (str, zelk_core_parse_uint, "%u");
    break;
  case 3:
    scalar<gulong> (str, zelk_core_parse_bitmask, "0x%lx");
    break;
  case 4:
    scalar<gdouble> (str, zelk_core_parse_double, "%.17g");
    break;
  case 5:
    scalar<gboolean> (str, zelk_core_parse_boolean, nullptr);
    break;
  case 6:
    scalar<gint32> (str, zelk_core_parse_digit, "%d");
    break;
  case 7:
    run (str, &end, [] (const gchar *s, const gchar **e, GError **error) {
      return zelk_core_parse_eat_whitespaces (s, e, error);
    });
    break;
  case 8:
    run (str, &end, [] (const gchar *s, const gchar **e, GError **error) {
      gchar c = 0;
      return zelk_core_parse_eat_char_using_func (s, e, is_x, &c, error);
    });
    break;
  default:
    int_array (str, data[0] % 16 - 8);
    break;  // sizes 1 to 7
  }
  return 0;
}
